// The clock's time-zone settings machine-independent code converts local times with.
#pragma once

#include "i386/clock/clock.h"
