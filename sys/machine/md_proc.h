// The machine side of processes for machine-independent code.
#pragma once

#include "i386/md_proc.h"
