// The handlers of empty and free system-call slots, and the kernel's own ABI descriptor.
#include "kern/proc.h"
#include "kern/signalvar.h"
#include "kern/sysent.h"

namespace rk {

int nosys(proc* p, void*) {
    psignal(p, SIGSYS);
    return EINVAL;
}

int lkmnosys(proc* p, void* uap) { return nosys(p, uap); }

sysvec native_sysvec = {SYS_MAXSYSCALL, sysent, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, "native"};

}  // namespace rk
