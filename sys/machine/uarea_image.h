// The exported u-area for machine-independent code (core files, the debugger).
#pragma once

#include "i386/proc/uarea_image.h"
