// Tracing of system calls to a file is not built: the calls say so.
#include "kern/systm.h"
#include "kern/trace/ptrace.h"

namespace rk {

int ktrace(proc*, void*) { return ENOSYS; }

int utrace(proc*, void*) { return ENOSYS; }

int ktrace_isroot(proc*) { return 0; }

}  // namespace rk
