// A platform header may use its own layer's headers and those of every layer below it.
#pragma once

#include "move_function.hpp"
#include "platform.hpp"
