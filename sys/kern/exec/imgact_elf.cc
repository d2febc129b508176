// The ELF activator: checks the header page, replaces the address space, loads the segments
// and the program interpreter, and leaves the auxiliary arguments for the stack fix-up.
// Until the vnode pager exists, segments are copied from the file into anonymous memory.
#include "kern/errno.h"
#include "kern/exec/imgact_elf.h"
#include "kern/exec/sigcode.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysent.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/vm_kern.h"
#include "vm/vm_param.h"

namespace rk {

int elf_trace = 0;
SYSCTL_INT(_debug, OID_AUTO, elf_trace, CTLFLAG_RW, &elf_trace, 0);

sysvec elf_oakvale_sysvec = {
    .sv_size = SYS_MAXSYSCALL,
    .sv_table = sysent,
    .sv_name = "Oakvale ELF",
    .sv_fixup = elf_oakvale_fixup,
    .sv_sigcode = sigcode,
    .sv_szsigcode = &sigcode_size,
    .sv_coredump = elf_coredump,
};

int elf_load_section(proc* p, vmspace* vm, vnode* vp, uint32_t offset, uint32_t vaddr, uint32_t memsz,
                     uint32_t filesz, vm_prot_t prot) {
    vattr va;
    if (int error = VOP_GETATTR(vp, &va, nullptr, p); error != 0) return error;
    if (uint64_t{offset} + filesz > va.va_size || filesz > memsz) {
        uprintf("elf_load_section: truncated ELF file\n");
        return ENOEXEC;
    }
    return exec_map_segment(p, vm, vp, offset, vaddr, memsz, filesz, prot);
}

namespace {

// Each PT_LOAD header of the page at base; the lowest page-truncated address in *first.
[[nodiscard]] int load_segments(proc* p, vnode* vp, const char* header, uint32_t base, uint32_t* first) {
    const auto* hdr = reinterpret_cast<const Elf32_Ehdr*>(header);
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(header + hdr->e_phoff);
    *first = ~0u;
    for (int i = 0; i < hdr->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        if (int error = elf_load_section(p, p->p_vmspace, vp, ph[i].p_offset, base + ph[i].p_vaddr, ph[i].p_memsz,
                                         ph[i].p_filesz, elf_prot(ph[i].p_flags)))
            return error;
        *first = min(*first, trunc_page(base + ph[i].p_vaddr));
    }
    return 0;
}

}  // namespace

int elf_load_file(proc* p, const char* path, uint32_t* addr, uint32_t* entry) {
    auto* header = reinterpret_cast<char*>(kmem_alloc_wait(exec_map, PAGE_SIZE));
    if (header == nullptr) return ENOMEM;
    image_params image = {};
    vattr attr = {};
    image.proc = p;
    image.attr = &attr;
    image.image_header = header;
    nameidata nd;
    NDINIT(&nd, LOOKUP, LOCKLEAF | FOLLOW, UIO_SYSSPACE, path, p);
    int error = namei(&nd);
    if (error == 0) {
        image.vp = nd.ni_vp;
        error = exec_check_permissions(&image);
        if (error == 0) error = exec_map_first_page(&image);
        if (error == 0) vn_pages_vnode(image.vp)->v_flag |= VTEXT;
        VOP_UNLOCK(image.vp, 0, p);
    }
    const auto* hdr = reinterpret_cast<const Elf32_Ehdr*>(header);
    uint32_t base = 0;
    if (error == 0 && elf_check_header(hdr) != 0) error = ENOEXEC;
    if (error == 0 && hdr->e_type == ET_DYN)
        base = *addr;
    else if (error == 0 && hdr->e_type != ET_EXEC)
        error = ENOEXEC;
    if (error == 0 && !elf_phdrs_in_first_page(hdr)) error = ENOEXEC;
    uint32_t first = 0;
    if (error == 0) error = load_segments(p, image.vp, header, base, &first);
    if (error == 0) {
        *addr = first;
        *entry = base + hdr->e_entry;
    }
    if (image.vp != nullptr) vrele(image.vp);
    kmem_free_wakeup(exec_map, reinterpret_cast<vm_offset_t>(header), PAGE_SIZE);
    return error;
}

namespace {

struct segment_scan {
    uint32_t text_addr, text_size, data_addr, data_size, phdr;
    const char* interp;
};

// Maps the load segments and notes the text, the data, the program headers and the
// interpreter.
[[nodiscard]] int scan_segments(image_params* imgp, const Elf32_Ehdr* hdr, segment_scan* s) {
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(imgp->image_header + hdr->e_phoff);
    for (int i = 0; i < hdr->e_phnum; i++) {
        const Elf32_Phdr& h = ph[i];
        if (h.p_type == PT_INTERP) {
            if ((s->interp = elf_interp_name(imgp->image_header, &h)) == nullptr) return ENOEXEC;
        } else if (h.p_type == PT_LOAD) {
            if (int error = elf_load_section(imgp->proc, imgp->proc->p_vmspace, imgp->vp, h.p_offset, h.p_vaddr,
                                             h.p_memsz, h.p_filesz, elf_prot(h.p_flags)))
                return error;
            uint32_t a = trunc_page(h.p_vaddr), size = round_page(h.p_memsz + (h.p_vaddr - a));
            if (hdr->e_entry >= h.p_vaddr && hdr->e_entry < h.p_vaddr + h.p_memsz) {
                s->text_addr = a;
                s->text_size = size;
            } else {
                s->data_addr = a;
                s->data_size = size;
            }
        } else if (h.p_type == PT_PHDR) {
            s->phdr = h.p_vaddr;
        }
    }
    return 0;
}

void set_segments(vmspace* vm, const segment_scan& s) {
    vm->vm_tsize = static_cast<int>(s.text_size >> PAGE_SHIFT);
    vm->vm_taddr = reinterpret_cast<caddr_t>(s.text_addr);
    vm->vm_dsize = static_cast<int>(s.data_size >> PAGE_SHIFT);
    vm->vm_daddr = reinterpret_cast<caddr_t>(s.data_addr);
}

// The interpreter under the brand's emulation prefix, else as named; its base and entry.
[[nodiscard]] int load_interpreter(image_params* imgp, const brand_info* bi, const char* interp, uint32_t* base,
                                   uint32_t* entry) {
    char path[MAXPATHLEN];
    snprintf(path, sizeof path, "%s%s", bi->emul_path, interp);
    int error = elf_load_file(imgp->proc, path, base, entry);
    if (error != 0) error = elf_load_file(imgp->proc, interp, base, entry);
    if (error != 0) uprintf("ELF interpreter %s not found\n", path);
    return error;
}

}  // namespace

int exec_elf_imgact(image_params* imgp) {
    const auto* hdr = reinterpret_cast<const Elf32_Ehdr*>(imgp->image_header);
    if (elf_check_header(hdr) != 0 || hdr->e_type != ET_EXEC) return -1;
    if (!elf_phdrs_in_first_page(hdr)) return ENOEXEC;
    vn_pages_vnode(imgp->vp)->v_flag |= VTEXT;
    if (int error = exec_extract_strings(imgp)) return error;
    if (int error = exec_new_vmspace(imgp)) return error;
    segment_scan s = {};
    if (int error = scan_segments(imgp, hdr, &s)) return error;
    set_segments(imgp->proc->p_vmspace, s);
    uint32_t interp_base = s.data_addr + ELF_INTERP_BASE_OFFSET;
    const brand_info* bi = elf_choose_brand(hdr, s.interp);
    if (bi == nullptr) {
        uprintf("ELF binary type \"%u\" not known.\n", hdr->e_ident[EI_OSABI]);
        return ENOEXEC;
    }
    imgp->proc->p_sysent = bi->sysvec;
    imgp->entry_addr = hdr->e_entry;
    if (s.interp != nullptr) {
        if (int error = load_interpreter(imgp, bi, s.interp, &interp_base, &imgp->entry_addr)) return error;
    }
    auto* aux = static_cast<elf_auxargs*>(malloc(sizeof(elf_auxargs), M_TEMP, M_WAITOK));
    *aux = {-1, s.phdr, hdr->e_phentsize, hdr->e_phnum, PAGE_SIZE, s.interp != nullptr ? interp_base : 0,
            0, hdr->e_entry, static_cast<uint32_t>(elf_trace)};
    imgp->auxargs = aux;
    imgp->interpreted = 0;
    return 0;
}

void elf_oakvale_fixup(uint32_t** stack_base, image_params* imgp) {
    const elf_auxargs* a = imgp->auxargs;
    // Right after the environment vector's null.
    uint32_t* pos = *stack_base + imgp->argc + 1 + imgp->envc + 1;
    auto put = [&pos](uint32_t type, uint32_t val) {
        (void)suword(pos++, static_cast<long>(type));
        (void)suword(pos++, static_cast<long>(val));
    };
    if (a->trace != 0) put(AT_DEBUG, 1);
    if (a->execfd != -1) put(AT_EXECFD, static_cast<uint32_t>(a->execfd));
    put(AT_PHDR, a->phdr);
    put(AT_PHENT, a->phent);
    put(AT_PHNUM, a->phnum);
    put(AT_PAGESZ, a->pagesz);
    put(AT_FLAGS, a->flags);
    put(AT_ENTRY, a->entry);
    put(AT_BASE, a->base);
    put(AT_NULL, 0);
    free(imgp->auxargs, M_TEMP);
    imgp->auxargs = nullptr;
    --*stack_base;
    (void)suword(*stack_base, imgp->argc);
}

}  // namespace rk
