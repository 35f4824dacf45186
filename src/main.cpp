// tarvex-desktop: the start of the process. Reads the command line, finds the folders, sets up
// logging, answers --list-calls, makes the run's Setup and hands over.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <csignal>

#include <unistd.h>

#include "app.hpp"
#include "config.hpp"
#include "files.hpp"
#include "interface.hpp"
#include "log.hpp"
#include "options.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "start.hpp"

namespace {

using namespace tarvex;

int run_error(const Error& error) {
    const std::string text = error.text();
    log::error(targets::start, "{}", text);
    start::say(text);
    return 1;
}

// "No calls going on." only when the system said so: without a sound server to ask, the exit
// status and standard error say that nothing could be listed.
int list_calls(const Platform& platform) {
    const auto calls = platform.calls_or_why();
    if (!calls) {
        start::say(fmt::format("the calls cannot be listed: {}", calls.error().text()));
        return 1;
    }
    if (calls->empty()) log::print_line("No calls going on.");
    for (const Call& call : *calls) log::print_line(platform::call_line(call));
    return 0;
}

// The UI callback of a headless run: there is no interface to tell anything.
void silent_sink(ToUi) {}

// Headless, the app thread takes the run and the main thread waits for its end, whose exit
// status tells a script whether the run did what it asked; otherwise the interface takes the
// main thread and the process ends from its loop.
Result<int> hand_over(Setup setup, std::shared_ptr<Platform> platform) {
    if (!setup.headless) {
        TRY(interface::run(std::move(setup), std::move(platform)));
        return 0;
    }
    Handle handle = TRY(app::start(std::move(setup), std::move(platform), silent_sink));
    return std::move(handle).join();
}

extern "C" void on_broken_pipe(int) {}

// A write into a pipe or socket without a reader fails with EPIPE instead of ending the process:
// standard output's reader may go (a closed terminal, an ended `| head`) in the middle of a
// meeting, which must still end in order. A handler rather than SIG_IGN, which programs started
// from here would inherit.
void survive_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

int run(int argc, char** argv) {
    survive_broken_pipes();
    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto env = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    };
    start::Parsed parsed = start::parse_args(arguments, env);
    switch (parsed.kind) {
        case start::Parsed::Kind::Help:
        case start::Parsed::Kind::Version:
            (void)files::write_all(STDOUT_FILENO, parsed.text);
            return 0;
        case start::Parsed::Kind::Wrong:
            (void)files::write_all(STDERR_FILENO, parsed.text);
            return 2;
        case start::Parsed::Kind::Run:
            break;
    }
    const start::Args& args = parsed.args;

    std::optional<Paths> paths;
    if (auto found = Paths::find())
        paths = std::move(found).value();
    else
        start::say(fmt::format("{}; nothing will be remembered", found.error().text()));

    const start::Environment environment = start::Environment::of_process();
    start::set_up_logging(args, paths, environment);

    const std::shared_ptr<Platform> platform = this_computer();

    if (args.list_calls) return list_calls(*platform);

    auto setup = start::make_setup(args, std::move(paths), environment);
    if (!setup) return run_error(setup.error());
    const std::string account = setup->current ? setup->accounts[*setup->current].server : std::string("none yet");
    log::info(targets::start, "{} {} on {}, account {}", start::command_name, start::version, setup->os, account);

    // A launcher's address only asks for the window, as a bare second launch does.
    setup->more_than_background = std::any_of(arguments.begin(), arguments.end(), [&args](std::string_view a) {
        return a != "--background" && a != args.address;
    });
    // Held until the process ends.
    auto listening = start::hold_listening(*setup);
    if (!listening) return run_error(listening.error());
    auto handed = hand_over(std::move(setup).value(), platform);
    if (!handed) return run_error(handed.error());
    return *handed;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
