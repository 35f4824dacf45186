// Notifications through the desktop's notification service (libnotify), and the one yes/no
// question the app asks, as a GTK dialog on the interface's main loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarvex::ui::notify {


// Once, on the main thread, when the interface's loop starts: a click on any notification
// shown from then on calls `on_click` on the main loop. A later call keeps the first handler.
// It also marks the main loop as there to ask questions on.
void setup(std::function<void()> on_click);

// Returns at once; the notification is shown by the one thread "tarvex-notify", after those
// before it. When a few already wait, it is dropped (one WARN line for a burst of them). Other
// failures end in a WARN line too. Any thread.
void show(std::string_view title, std::string_view body);

// Blocks until the question is answered: true for the yes button, false for any other answer;
// an error when there is no interface to ask on. Never on the main thread.
Result<bool> ask(std::string_view title, std::string_view message, std::string_view yes, std::string_view no);

// The body as notification markup, for a service that reads "<", ">" and "&" as markup.
std::string escape(std::string_view body);

}  // namespace tarvex::ui::notify
