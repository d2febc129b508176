// Stand-in for subyte: waiting for the fault-safe user-memory copies (helper traps). A plain
// store below the top of user space, like the copyin and copyout stand-ins.
#include "i386/pmap.h"
#include "kern/systm.h"

namespace rk {

int subyte(void* uaddr, int byte) {
    if (reinterpret_cast<vm_offset_t>(uaddr) >= VM_MAXUSER_ADDRESS) return -1;
    *static_cast<volatile uint8_t*>(uaddr) = static_cast<uint8_t>(byte);
    return 0;
}

}  // namespace rk
