// User-memory copy routines (stand-in: a plain copy until the fault-recovering versions land).
#include "kern/systm.h"

namespace rk {

int copyin(const void* uaddr, void* kaddr, size_t len) {
    bcopy(uaddr, kaddr, len);
    return 0;
}

int copyout(const void* kaddr, void* uaddr, size_t len) {
    bcopy(kaddr, uaddr, len);
    return 0;
}

}  // namespace rk
