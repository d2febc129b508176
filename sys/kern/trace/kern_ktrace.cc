// Tracing of system calls to a file is not built: the calls say so.
#include "kern/trace/ptrace.h"
#include "kern/systm.h"

namespace rk {

int ktrace(proc*, void*) { return ENOSYS; }

int utrace(proc*, void*) { return ENOSYS; }

int ktrace_isroot(proc*) { return 0; }

}  // namespace rk
