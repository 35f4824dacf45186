// Linux has no privacy permissions for the microphone, the screen or the sound of other apps:
// whoever may use the session's sound server and X server may record them.
#pragma once

#include "platform.hpp"

namespace tarvex::platform::linux::permissions {

Permissions current();
// There is nothing to ask for.
void request();

}  // namespace tarvex::platform::linux::permissions
