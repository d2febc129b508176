// A process's registers as debuggers and core files see them.
#pragma once

#include "i386/sig_frame.h"
