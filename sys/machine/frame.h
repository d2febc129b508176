// The machine's frame for machine-independent code: the one place that names the architecture.
#pragma once

#include "i386/base/frame.h"
