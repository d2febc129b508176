// Machine-specific process calls: the private TSS extension that carries a process's I/O
// permission bitmap, and the sysarch operations that read and change it.
#include "i386/base/globaldata.h"
#include "i386/base/pcb.h"
#include "i386/base/segments.h"
#include "i386/base/user.h"
#include "i386/bios/tss_ext.h"
#include "i386/proc/ioperm.h"
#include "kern/cred/ucred.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vm/vm_kern.h"

namespace rk {

// The interrupt-redirection and I/O permission bitmaps lie at fixed offsets of the extension.
constexpr uint32_t EXT_INTMAP = 0xfd0, EXT_IOMAP = 0xff0;
constexpr uint32_t EXT_TSS_LIMIT = 0x2ff7;
static_assert(EXT_IOMAP + IOMAP_BYTES <= PCB_EXT_SIZE);

constexpr int I386_GET_IOPERM = 3, I386_SET_IOPERM = 4, I386_VM86 = 6;

struct i386_ioperm_args {
    uint32_t start;
    uint32_t length;
    int32_t enable;
};

int i386_extend_pcb(proc* p) {
    auto va = kmem_alloc(kernel_map, PCB_EXT_SIZE);
    if (va == 0) return ENOMEM;
    auto* ext = reinterpret_cast<pcb_ext*>(va);
    memset(ext, 0, sizeof *ext);
    ext->ext_tss.tss_esp0 = reinterpret_cast<uint32_t>(p->p_addr) + UAREA_KSTACK_TOP;
    ext->ext_tss.tss_ss0 = GSEL(GDATA_SEL, SEL_KPL);
    ext->ext_tss.tss_ioopt = static_cast<uint16_t>(EXT_IOMAP - offsetof(pcb_ext, ext_tss));
    ext->ext_iomap = reinterpret_cast<uint8_t*>(va + EXT_IOMAP);
    ext->ext_vm86.vm86_intmap = reinterpret_cast<uint8_t*>(va + EXT_INTMAP);
    memset(ext->ext_vm86.vm86_intmap, 0xff, EXT_IOMAP - EXT_INTMAP + IOMAP_BYTES);
    soft_segment_descriptor ssd = {static_cast<uint32_t>(va + offsetof(pcb_ext, ext_tss)), EXT_TSS_LIMIT,
                                   SDT_SYS386TSS, SEL_KPL, 1, 0, 0};
    ssdtosd(&ssd, &ext->ext_tssd);
    p->p_addr->u_pcb.pcb_ext_p = ext;
    astpending = AST_PENDING | AST_RESCHED;  // switched out and back in with the new TSS
    return 0;
}

static int i386_set_ioperm(proc* p, char* args) {
    i386_ioperm_args ua;
    if (int error = copyin(args, &ua, sizeof ua); error != 0) return error;
    if (int error = suser(p); error != 0) return error;
    if (securelevel > 0) return EPERM;
    if (p->p_addr->u_pcb.pcb_ext_p == nullptr)
        if (int error = i386_extend_pcb(p); error != 0) return error;
    if (!ioperm_range_ok(ua.start, ua.length)) return EINVAL;
    ioperm_set(p->p_addr->u_pcb.pcb_ext_p->ext_iomap, ua.start, ua.length, ua.enable != 0);
    return 0;
}

static int i386_get_ioperm(proc* p, char* args) {
    i386_ioperm_args ua;
    if (int error = copyin(args, &ua, sizeof ua); error != 0) return error;
    if (ua.start >= IOMAP_PORTS) return EINVAL;
    if (pcb_ext* ext = p->p_addr->u_pcb.pcb_ext_p) {
        bool allowed;
        ua.length = ioperm_get(ext->ext_iomap, ua.start, &allowed);
        ua.enable = allowed ? 1 : 0;
    } else {
        ua.length = 0;
    }
    return copyout(&ua, args, sizeof ua);
}

int sysarch(proc* p, sysarch_args* uap) {
    switch (uap->op) {
    case I386_GET_IOPERM: return i386_get_ioperm(p, uap->parms);
    case I386_SET_IOPERM: return i386_set_ioperm(p, uap->parms);
    case I386_VM86: return vm86_sysarch(p, uap->parms);
    default: return EOPNOTSUPP;
    }
}

}  // namespace rk
