// The identity system calls: their records and handlers are generated (kern/syscall/sysargs.h).
#pragma once

#include "kern/proc/pgrp.h"  // the login-name calls
#include "kern/syscall/sysargs.h"
