// The single-item user-memory routines, built on copyin and copyout, whose range check is
// the bound they need (the item's last byte below the top of user space).
#include "kern/systm.h"

namespace rk {

int fubyte(const void* uaddr) {
    uint8_t v;
    return copyin(uaddr, &v, sizeof v) == 0 ? v : -1;
}

int fusword(const void* uaddr) {
    uint16_t v;
    return copyin(uaddr, &v, sizeof v) == 0 ? v : -1;
}

long fuword(const void* uaddr) {
    int32_t v;
    return copyin(uaddr, &v, sizeof v) == 0 ? v : -1;
}

int subyte(void* uaddr, int byte) {
    uint8_t v = static_cast<uint8_t>(byte);
    return copyout(&v, uaddr, sizeof v) == 0 ? 0 : -1;
}

int susword(void* uaddr, int word) {
    uint16_t v = static_cast<uint16_t>(word);
    return copyout(&v, uaddr, sizeof v) == 0 ? 0 : -1;
}

int suword(void* uaddr, long word) {
    int32_t v = static_cast<int32_t>(word);
    return copyout(&v, uaddr, sizeof v) == 0 ? 0 : -1;
}

int fuswintr(void*) { return -1; }
int suswintr(void*, int) { return -1; }

}  // namespace rk
