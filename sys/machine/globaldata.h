// The machine's globaldata for machine-independent code: the one place that names the architecture.
#pragma once

#include "i386/globaldata.h"
