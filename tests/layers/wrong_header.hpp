// A platform header that reaches up into the capture thread: the build must refuse it.
#pragma once

#include "platform.hpp"
#include "capture.hpp"
