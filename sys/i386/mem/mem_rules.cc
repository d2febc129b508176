// The memory devices' bookkeeping that needs no hardware: the I/O-privilege field of a user
// frame and the table of interrupt lines hooked into the entropy pool. The caller holds
// interrupts off around a handler swap so that no interrupt sees half a pair.
#include "chassis/crv_re.h"
#include "dev/pci/pci_bridges.h"
#include "dev/pci/pcivar.h"
#include "i386/base/frame.h"
#include "i386/bios/vm86.h"
#include "i386/mem/mem.h"
#include "kern/errno.h"

namespace rk {

void mem_iopl_grant(trapframe* tf) {
    if (tf != nullptr) tf->tf_eflags |= PSL_IOPL;
}

void mem_iopl_revoke(trapframe* tf) {
    if (tf != nullptr) tf->tf_eflags &= ~PSL_IOPL;
}

int bios_flash_write_enable(uint32_t board, bool on) {
    constexpr int REG = 0x4c;
    constexpr uint32_t ENABLE = 0xc40000;
    switch (board) {
    case CRV_BOARD_FORCE: return 0;
    case CRV_BOARD_TEKNOR: {
        // The bridge is found on the PCI bus; a board without it has no window to open.
        if (tekbios_dev == nullptr) return ENODEV;
        uint32_t v = pci_read_config(tekbios_dev, REG, 4);
        pci_write_config(tekbios_dev, REG, on ? v | ENABLE : v & ~ENABLE, 4);
        return 0;
    }
    default: return ENODEV;
    }
}

constexpr int ENTROPY_LINES = RANDOM_NIRQ;

int entropy_hook(mem_entropy_hooks* h, int n, void (**handlers)(void*), void** args, void (*pool_handler)(void*)) {
    if (n < 0 || n >= ENTROPY_LINES) return EINVAL;
    auto bit = static_cast<uint16_t>(1u << n);
    if (h->mask & bit) return 0;
    h->mask |= bit;
    h->sc[n] = {handlers[n], args[n], n};
    handlers[n] = pool_handler;
    args[n] = &h->sc[n];
    return 0;
}

int entropy_unhook(mem_entropy_hooks* h, int n, void (**handlers)(void*), void** args) {
    if (n < 0 || n >= ENTROPY_LINES) return EINVAL;
    auto bit = static_cast<uint16_t>(1u << n);
    if ((h->mask & bit) == 0) return 0;
    h->mask &= static_cast<uint16_t>(~bit);
    handlers[n] = h->sc[n].sc_handler;
    args[n] = h->sc[n].sc_arg;
    return 0;
}

}  // namespace rk
