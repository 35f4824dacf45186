// The one way the app opens an address outside, in the desktop's default browser: for the
// server's pages, the menu, the window's pages and their window.open alike. The desktop's
// launcher can take its time (D-Bus activation), so launches happen on one thread of their own;
// what waits is bounded and paced by an OpenQueue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "result.hpp"

namespace tarvex::app {

class Opener {
public:
    using Launch = std::function<Result<void>(const std::string&)>;

    explicit Opener(Launch launch);
    // Whatever still waits is dropped; a launch under way is waited for.
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    // Returns at once. A failed launch is logged as a WARN; repeats and a full queue are
    // dropped with one WARN per burst.
    void open(std::string address);

    // From now on, launches go through `launch` (tests stand in for the desktop with it).
    void launch_with(Launch launch);

    // The process's opener, launching with the desktop's default browser.
    static Opener& shared();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Asks the desktop to open the address with its default application; never through a shell.
Result<void> launch_default(const std::string& address);

}  // namespace tarvex::app
