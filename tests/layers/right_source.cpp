// A platform source may use its own layer's headers and those of every layer below it.
#include "platform.hpp"
#include "queue.hpp"
#include "result.hpp"
