// The machine's register records for machine-independent code.
#pragma once

#include "i386/proc/reg.h"
