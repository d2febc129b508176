// Byte-scan helpers of the kernel library.
#include "kern/systm.h"

namespace rk {

int scanc(u_int size, const u_char* cp, const u_char table[], int mask) {
    const u_char* end = cp + size;
    while (cp < end && (table[*cp] & mask) == 0) cp++;
    return static_cast<int>(end - cp);
}

int skpc(int mask_byte, int size, const char* cp) {
    const char* end = cp + size;
    while (cp < end && *cp == static_cast<char>(mask_byte)) cp++;
    return static_cast<int>(end - cp);
}

}  // namespace rk
