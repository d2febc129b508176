// The machine's bus DMA for machine-independent drivers: the one place that names the architecture.
#pragma once

#include "i386/bus/busdma.h"
