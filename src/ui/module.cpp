// The entry of the interface module, which the program opens for runs that show the interface.
#include "interface.hpp"
#include "loop.hpp"

extern "C" __attribute__((visibility("default"))) void tarvex_interface_run(tarvex::interface::Start& start) {
    auto ran = tarvex::ui::run(std::move(start.setup), std::move(start.platform));
    if (!ran) start.error = std::move(ran).error();
}

// The program checks the entry against this type when it opens the module.
static_assert(std::is_same_v<decltype(&tarvex_interface_run), tarvex::interface::Entry>);
