// A start source that reaches up into the connection: the build must refuse it.
#include "queue.hpp"
#include "net.hpp"
