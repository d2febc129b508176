// The machine's pmap for machine-independent code: the one place that names the architecture.
#pragma once

#include "i386/pmap/pmap.h"
