// A capture source that reaches for the Linux platform's own header: only the platform's files
// may, so the build must refuse it.
#include "capture.hpp"
#include "linux/pulse.hpp"
