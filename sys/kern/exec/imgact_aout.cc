// The a.out activator (demand-paged images) and the a.out core writer.
#include "kern/errno.h"
#include "kern/exec/imgact_elf.h"
#include "kern/exec/sigcode.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/syscall/sysent.h"
#include "kern/systm.h"
#include "machine/uarea_image.h"
#include "vm/map/vm_vmspace.h"

namespace rk {

int64_t exec_data_limit(proc* p) { return p->p_limit->pl_rlimit[RLIMIT_DATA].rlim_cur; }

sysvec aout_sysvec = {
    .sv_size = SYS_MAXSYSCALL,
    .sv_table = sysent,
    .sv_name = "Oakvale a.out",
    .sv_sigcode = sigcode,
    .sv_szsigcode = &sigcode_size,
    .sv_coredump = aout_coredump,
};

namespace {

struct exec_hdr {
    uint32_t a_midmag, a_text, a_data, a_bss, a_syms, a_entry, a_trsize, a_drsize;
};
static_assert(sizeof(exec_hdr) == 32);

constexpr uint32_t ZMAGIC = 0x10b, QMAGIC = 0xcc;
constexpr uint32_t MID_ZERO = 0, MID_I386 = 0x86;
constexpr uint32_t MAXTSIZ = 128 * 1024 * 1024;

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint32_t mid_of(uint32_t midmag) { return (midmag >> 16) & 0xff; }

struct aout_layout {
    uint32_t virtual_offset, file_offset;
};

// -1 when the header is not an a.out image this machine runs.
int layout_of(image_params* imgp, const exec_hdr* a, aout_layout* l) {
    uint32_t mid = mid_of(a->a_midmag);
    if (mid != MID_I386 && mid != MID_ZERO && mid_of(swap32(a->a_midmag)) != MID_I386) return -1;
    switch (a->a_midmag & 0xffff) {
    case ZMAGIC: *l = {0, a->a_text != 0 ? PAGE_SIZE : 0}; break;
    case QMAGIC:
        *l = {PAGE_SIZE, 0};
        if (mid == MID_ZERO) imgp->ps_strings = PS_STRINGS;
        break;
    default:
        switch (swap32(a->a_midmag) & 0xffff) {
        case ZMAGIC:
        case QMAGIC: *l = {PAGE_SIZE, 0}; break;
        default: return -1;
        }
    }
    return 0;
}

}  // namespace

int exec_aout_imgact(image_params* imgp) {
    const auto* a = reinterpret_cast<const exec_hdr*>(imgp->image_header);
    aout_layout l;
    if (layout_of(imgp, a, &l) != 0) return -1;
    if (a->a_entry < l.virtual_offset || a->a_entry >= uint64_t{l.virtual_offset} + a->a_text ||
        (a->a_text & PAGE_MASK) != 0 || (a->a_data & PAGE_MASK) != 0)
        return -1;
    if (uint64_t{a->a_text} + a->a_data > imgp->attr->va_size) return EFAULT;
    uint64_t bss = round_page(uint64_t{a->a_bss});
    if (a->a_text > MAXTSIZ || a->a_data + bss > static_cast<uint64_t>(exec_data_limit(imgp->proc))) return ENOMEM;
    if (int error = exec_extract_strings(imgp)) return error;
    if (int error = exec_new_vmspace(imgp)) return error;
    proc* p = imgp->proc;
    vmspace* vm = p->p_vmspace;
    uint32_t text = l.virtual_offset, data = text + a->a_text;
    if (int error = exec_map_segment(p, vm, imgp->vp, l.file_offset, text, a->a_text, a->a_text,
                                     VM_PROT_READ | VM_PROT_EXECUTE))
        return error;
    if (int error = exec_map_segment(p, vm, imgp->vp, l.file_offset + a->a_text, data,
                                     a->a_data + static_cast<uint32_t>(bss), a->a_data, VM_PROT_ALL))
        return error;
    vm->vm_tsize = static_cast<int>(a->a_text >> PAGE_SHIFT);
    vm->vm_dsize = static_cast<int>((a->a_data + bss) >> PAGE_SHIFT);
    vm->vm_taddr = reinterpret_cast<caddr_t>(text);
    vm->vm_daddr = reinterpret_cast<caddr_t>(data);
    imgp->interpreted = 0;
    imgp->entry_addr = a->a_entry;
    p->p_sysent = &aout_sysvec;
    vn_pages_vnode(imgp->vp)->v_flag |= VTEXT;
    return 0;
}

namespace {
constexpr uint32_t UAREA_BYTES = 2 * PAGE_SIZE;
}

// The u-area, then the data segment, then the stack.
int aout_coredump(proc* p, vnode* vp, int64_t limit) {
    vmspace* vm = p->p_vmspace;
    int64_t need = (2 + int64_t{vm->vm_dsize} + vm->vm_ssize) * PAGE_SIZE;
    if (need >= limit) return EFAULT;
    // The u-area as it may be shown: never the stale kernel stack.
    int error = cpu_coredump(p, vp, nullptr);
    uint32_t dbytes = static_cast<uint32_t>(vm->vm_dsize) * PAGE_SIZE;
    uint32_t sbytes = static_cast<uint32_t>(vm->vm_ssize) * PAGE_SIZE;
    if (error == 0)
        error = vn_rdwr(UIO_WRITE, vp, vm->vm_daddr, static_cast<int>(dbytes), UAREA_BYTES, UIO_USERSPACE,
                        IO_UNIT | IO_NODELOCKED, nullptr, nullptr, p);
    if (error == 0)
        error = vn_rdwr(UIO_WRITE, vp, reinterpret_cast<void*>(USRSTACK - sbytes), static_cast<int>(sbytes),
                        UAREA_BYTES + dbytes, UIO_USERSPACE, IO_UNIT | IO_NODELOCKED, nullptr, nullptr, p);
    return error;
}

}  // namespace rk
