/*
 * Reports all three permissions as always granted and asks for none.
 */
#include "linux/permissions.hpp"

namespace tarvex::platform::linux::permissions {

Permissions current() { return {Permission::Granted, Permission::Granted, Permission::Granted}; }

void request() {}

}  // namespace tarvex::platform::linux::permissions
