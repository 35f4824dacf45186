/*
 * Logs a notification at info level instead of showing it, and answers every question with an
 * error.
 */
#include "notify.hpp"

#include "log.hpp"

namespace tarvex::notify {

void show(std::string_view title, std::string_view body) {
    log::info(target, "no notification can be shown in this build: {}: {}", title, body);
}

Result<bool> ask(std::string_view, std::string_view, std::string_view, std::string_view) {
    return Error("there is no interface to ask with");
}

}  // namespace tarvex::notify
