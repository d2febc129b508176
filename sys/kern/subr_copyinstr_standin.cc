// Stand-in until the fault-recovering user copies land: copyinstr through copyin, one byte
// at a time, so a bad user address fails the same way.
#include "kern/systm.h"

namespace rk {

int copyinstr(const void* uaddr, void* kaddr, size_t maxlen, size_t* done) {
    auto* from = static_cast<const char*>(uaddr);
    auto* to = static_cast<char*>(kaddr);
    for (size_t i = 0; i < maxlen; i++) {
        if (int error = copyin(from + i, to + i, 1)) return error;
        if (to[i] == '\0') {
            if (done != nullptr) *done = i + 1;
            return 0;
        }
    }
    if (done != nullptr) *done = maxlen;
    return ENAMETOOLONG;
}

}  // namespace rk
