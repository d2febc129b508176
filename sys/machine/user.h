// The machine's u-area record for machine-independent code.
#pragma once

#include "i386/base/user.h"
