// The machine's pmap_pv for machine-independent code: the one place that names the architecture.
#pragma once

#include "i386/pmap/pmap_pv.h"
