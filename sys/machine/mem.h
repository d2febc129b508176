// The machine's memory devices for machine-independent code: the one place that names the architecture.
#pragma once

#include "i386/mem/mem.h"
