// The kernel stack's depth for machine-independent code: the deepest-path probe.
#pragma once

#include "i386/proc/kstack.h"
