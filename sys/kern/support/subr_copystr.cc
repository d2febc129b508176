// copystr: a bounded string copy between kernel buffers, with the result codes of copyinstr.
#include "kern/systm.h"

namespace rk {

int copystr(const void* kfrom, void* kto, size_t maxlen, size_t* done) {
    const char* from = static_cast<const char*>(kfrom);
    char* to = static_cast<char*>(kto);
    size_t n = 0;
    int error = ENAMETOOLONG;
    while (n < maxlen) {
        char c = from[n];
        to[n++] = c;
        if (c == '\0') {
            error = 0;
            break;
        }
    }
    if (done != nullptr) *done = n;
    return error;
}

}  // namespace rk
