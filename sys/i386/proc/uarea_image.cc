// The exported u-area image: what a core file's start and a u-area read contain.
#include "i386/base/frame.h"
#include "i386/base/user.h"
#include "i386/proc/uarea_image.h"
#include "kern/proc/kinfo_proc.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"

namespace rk {

static_assert(UAREA_FRAME + sizeof(trapframe) <= UAREA_SIZE);
static_assert(UAREA_KINFO == sizeof(user) && UAREA_KINFO + sizeof(kinfo_proc) == UAREA_EXPORTED,
              "the listing records fill the exported part after the u-area record");

bool uarea_offset_exported(uint32_t off) {
    return off < sizeof(user) || (off >= UAREA_FRAME && off < UAREA_FRAME + sizeof(trapframe));
}

void uarea_image(const user* u, uint8_t* out) {
    const auto* src = reinterpret_cast<const uint8_t*>(u);
    memset(out, 0, UAREA_SIZE);
    memcpy(out, src, sizeof(user));
    memcpy(out + UAREA_FRAME, src + UAREA_FRAME, sizeof(trapframe));
}

uint32_t uarea_debugger_word(proc* p, uint32_t off) {
    uint32_t word = 0;
    if (off >= UAREA_KINFO && off < UAREA_EXPORTED) {
        auto* kp = static_cast<kinfo_proc*>(malloc(sizeof(kinfo_proc), M_TEMP, M_WAITOK));
        memcpy(&kp->kp_proc, p, sizeof(proc));
        fill_eproc(p, &kp->kp_eproc);
        memcpy(&word, reinterpret_cast<const uint8_t*>(kp) + (off - UAREA_KINFO), sizeof word);
        free(kp, M_TEMP);
    } else if (uarea_offset_exported(off)) {
        memcpy(&word, reinterpret_cast<const uint8_t*>(p->p_addr) + off, sizeof word);
    }
    return word;
}

int cpu_coredump(proc* p, vnode* vp, cred* cr) {
    auto* image = static_cast<uint8_t*>(malloc(UAREA_SIZE, M_TEMP, M_WAITOK));
    if (image == nullptr) return EINVAL;
    uarea_image(p->p_addr, image);
    int error = vn_rdwr(UIO_WRITE, vp, image, static_cast<int>(UAREA_SIZE), 0, UIO_SYSSPACE, IO_UNIT | IO_NODELOCKED,
                        cr, nullptr, p);
    free(image, M_TEMP);
    return error;
}

}  // namespace rk
