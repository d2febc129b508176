// I/O permission bitmap edits: clear a port's bit to allow it, set it to deny it.
#include "i386/proc/ioperm.h"

namespace rk {

static bool denied(const uint8_t* iomap, uint32_t port) { return (iomap[port >> 3] >> (port & 7)) & 1; }

void ioperm_set(uint8_t* iomap, uint32_t start, uint32_t length, bool allow) {
    for (uint32_t port = start; port < start + length; port++) {
        auto bit = static_cast<uint8_t>(1u << (port & 7));
        if (allow) iomap[port >> 3] = static_cast<uint8_t>(iomap[port >> 3] & ~bit);
        else iomap[port >> 3] = static_cast<uint8_t>(iomap[port >> 3] | bit);
    }
}

uint32_t ioperm_get(const uint8_t* iomap, uint32_t start, bool* allowed) {
    bool d = denied(iomap, start);
    *allowed = !d;
    uint32_t n = 1;
    while (start + n < IOMAP_PORTS && denied(iomap, start + n) == d) n++;
    return n;
}

}  // namespace rk
