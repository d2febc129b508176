// Host user-memory copy routines: a plain copy, with a hook a test can use to watch each copy
// or make it fail as a bad user address would.
#include "host.h"
#include "kern/systm.h"

namespace rk {

namespace host {
int (*copy_hook)(const void* from, void* to, size_t len, bool out);
}

int copyin(const void* uaddr, void* kaddr, size_t len) {
    if (host::copy_hook != nullptr) {
        if (int error = host::copy_hook(uaddr, kaddr, len, false)) return error;
    }
    bcopy(uaddr, kaddr, len);
    return 0;
}

int copyout(const void* kaddr, void* uaddr, size_t len) {
    if (host::copy_hook != nullptr) {
        if (int error = host::copy_hook(kaddr, uaddr, len, true)) return error;
    }
    bcopy(kaddr, uaddr, len);
    return 0;
}

int subyte(void* uaddr, int byte) {
    auto c = static_cast<uint8_t>(byte);
    if (host::copy_hook != nullptr && host::copy_hook(&c, uaddr, 1, true) != 0) return -1;
    *static_cast<uint8_t*>(uaddr) = c;
    return 0;
}

}  // namespace rk
