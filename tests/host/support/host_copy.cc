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

// Host addresses lie anywhere in the 32-bit space, so only a wrapping range is refused here.
namespace {
bool bad_range(const void* uaddr, size_t len) {
    uintptr_t a = reinterpret_cast<uintptr_t>(uaddr);
    return a + len < a;
}
}  // namespace

int copyinstr(const void* uaddr, void* kaddr, size_t maxlen, size_t* done) {
    if (bad_range(uaddr, maxlen)) return EFAULT;
    // The hook sees the string's first byte: enough for a test to fail the copy.
    if (host::copy_hook != nullptr && maxlen != 0) {
        if (int error = host::copy_hook(uaddr, kaddr, 1, false)) return error;
    }
    return copystr(uaddr, kaddr, maxlen, done);
}

}  // namespace rk

namespace rk {

// The copy vectors and the FPU-based copies of the kernel: plain copies here.
int (*copyin_vector)(const void*, void*, size_t) = copyin;
int (*copyout_vector)(const void*, void*, size_t) = copyout;
int i586_copyin(const void* uaddr, void* kaddr, size_t len) { return copyin(uaddr, kaddr, len); }
int i586_copyout(const void* kaddr, void* uaddr, size_t len) { return copyout(kaddr, uaddr, len); }

}  // namespace rk
