// The interface lives in a module of its own, beside the program, opened only by runs that show
// it: a headless run or a listing of calls never maps GTK, WebKit and what they bring along.
// The module takes every layer below it from the program, so both share one copy of them.
#pragma once

#include <memory>
#include <optional>

#include "platform.hpp"
#include "result.hpp"
#include "setup.hpp"

namespace tarvex::interface {

// The module's file name, beside the program (or, installed, in ../lib/tarvex-desktop/).
inline constexpr char module_file[] = "tarvex-desktop-ui.so";

// What the program hands the module's entry, and what the entry answers when the interface
// could not start.
struct Start {
    Setup setup;
    std::shared_ptr<Platform> platform;
    std::optional<Error> error;
};

// The module's entry, a function with C linkage of this name: it runs the interface on the
// calling thread, which must be the main thread, and returns only when the interface could not
// start (with the error filled in).
inline constexpr char entry_name[] = "tarvex_interface_run";
using Entry = void (*)(Start& start);

// Opens the module and runs the interface in it.
Result<void> run(Setup setup, std::shared_ptr<Platform> platform);

}  // namespace tarvex::interface
