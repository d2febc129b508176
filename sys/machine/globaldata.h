// The machine's per-processor record for machine-independent code.
#pragma once

#include "i386/base/globaldata.h"
