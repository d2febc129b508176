// The machine side of processes for machine-independent code.
#pragma once

#include "i386/base/md_proc.h"
