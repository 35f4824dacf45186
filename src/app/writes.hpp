// The settings and token writes of a run: done one at a time, in the order started, by one
// job of the blocking pool at most. Settings are a whole record each time, so a record that
// has not been written when a newer one comes is replaced by it: however often a server makes
// the app save, the writes cost one thread and end with the newest settings on disk.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config.hpp"
#include "task.hpp"

namespace tarvex::app {

class Runtime;

class Writes {
public:
    // Told, once a run, where the first version of the settings that a save kept aside went.
    using Notice = std::function<void(const SetAside& kept)>;

    // `seen`: config.json's text as the app last read it (none: there was none).
    Writes(Runtime& runtime, std::optional<std::string> seen, Notice notice = nullptr);

    // Writes this settings record to `path` after every write started before it; when the
    // last write waiting is a settings record, that one is replaced instead.
    // The task that ends once every write started so far has ended, when a new one was needed.
    std::optional<Task> settings(Config config, std::filesystem::path path);
    // Runs the job after every write started before it. An exception it throws is logged
    // ("saving failed: …") and the writes go on.
    std::optional<Task> job(std::function<void()> job);

private:
    struct Waiting {
        std::function<void()> job;  // none: the newest settings record
    };
    struct Shared {
        std::mutex lock;
        std::deque<Waiting> waiting;
        std::optional<Config> settings;
        std::filesystem::path settings_path;
        std::optional<std::string> seen;  // used by the running job only
        Notice notice;                    // likewise
        bool told = false;                // likewise
        bool running = false;
    };
    std::optional<Task> push(Waiting waiting);
    static void drain(Shared& shared);

    Runtime& runtime_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarvex::app
