// The account change that waits for its token. The keychain is asked off the app thread: a
// locked keyring that prompts can hold the answer for as long as D-Bus waits, and menus and
// commands go on meanwhile. One lookup runs at a time, so that a user clicking through accounts
// starts no pile of keyring prompts; the change asked for last wins, and the answer of a lookup
// that a later change overtook is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvex::app {

// A lookup of the token of the saved account at `index`; `id` tells its answer from others.
struct Lookup {
    std::uint64_t id = 0;
    std::size_t index = 0;
    friend bool operator==(const Lookup&, const Lookup&) = default;
};

class Switching {
public:
    // A change to the account at `index` is asked for; the lookup to start now, if one is to.
    std::optional<Lookup> want(std::size_t index);
    // The user stays with the current account: a change asked for before is dropped.
    void cancel() { wanted_.reset(); }

    struct Answered {
        std::optional<std::size_t> go_to;  // the account to change to now, with the answer's token
        std::optional<Lookup> next;        // the lookup to start now
        friend bool operator==(const Answered&, const Answered&) = default;
    };
    // The lookup `id` answered.
    Answered answered(std::uint64_t id);

private:
    std::uint64_t last_id_ = 0;
    std::optional<Lookup> running_;
    std::optional<std::size_t> wanted_;
};

}  // namespace tarvex::app
