// The ELF core file: a header with one load segment per writable mapping and three notes
// (status with the registers, FPU registers, process information), then the segments'
// memory. Written by the dying process itself, from its own address space.
#include "kern/errno.h"
#include "kern/exec/imgact_elf.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "machine/reg.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"

namespace rk {

namespace {

constexpr uint32_t NOTE_NAME_SIZE = sizeof ELF_NOTE_NAME;  // with its NUL: 8
static_assert(NOTE_NAME_SIZE == 8);
constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }
constexpr uint32_t note_size(uint32_t desc) { return sizeof(Elf32_Nhdr) + pad4(NOTE_NAME_SIZE) + pad4(desc); }
constexpr uint32_t NOTES_SIZE = note_size(sizeof(prstatus_t)) + note_size(sizeof(fpreg)) + note_size(sizeof(prpsinfo_t));
constexpr uint32_t CORE_ALIGN = PAGE_SIZE;

uint32_t notes_offset(int nseg) { return sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) * static_cast<uint32_t>(nseg + 1); }

char* put_note(char* at, uint32_t type, const void* desc, uint32_t size) {
    Elf32_Nhdr nh = {NOTE_NAME_SIZE, size, type};
    memcpy(at, &nh, sizeof nh);
    at += sizeof nh;
    memcpy(at, ELF_NOTE_NAME, NOTE_NAME_SIZE);
    at += pad4(NOTE_NAME_SIZE);
    memcpy(at, desc, size);
    return at + pad4(size);
}

void put_notes(proc* p, char* at) {
    prstatus_t st = {1, sizeof(prstatus_t), sizeof(reg), sizeof(fpreg), osreldate, p->p_sig, p->p_pid, {}};
    reg regs;
    fill_regs(p, &regs);
    static_assert(sizeof st.pr_reg == sizeof regs);
    memcpy(st.pr_reg, &regs, sizeof regs);
    fpreg fp;
    fill_fpregs(p, &fp);
    prpsinfo_t ps = {1, sizeof(prpsinfo_t), {}, {}, {}};
    strlcpy(ps.pr_fname, p->p_comm, sizeof ps.pr_fname);
    strlcpy(ps.pr_psargs, p->p_comm, sizeof ps.pr_psargs);
    at = put_note(at, NT_PRSTATUS, &st, sizeof st);
    at = put_note(at, NT_FPREGSET, &fp, sizeof fp);
    (void)put_note(at, NT_PRPSINFO, &ps, sizeof ps);
}

uint32_t phdr_flags(vm_prot_t prot) {
    return ((prot & VM_PROT_READ) ? PF_R : 0) | ((prot & VM_PROT_WRITE) ? PF_W : 0) |
           ((prot & VM_PROT_EXECUTE) ? PF_X : 0);
}

}  // namespace

uint32_t elf_core_header_size(int nseg) { return round_page(notes_offset(nseg) + NOTES_SIZE); }

void elf_corehdr(proc* p, char* buf, const core_segment* segs, int nseg) {
    uint32_t hdrsize = elf_core_header_size(nseg);
    memset(buf, 0, hdrsize);
    Elf32_Ehdr eh = {};
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', ELFCLASS32, ELFDATA2LSB, EV_CURRENT, ELFOSABI_OAKVALE};
    memcpy(eh.e_ident, ident, sizeof ident);
    eh.e_type = ET_CORE;
    eh.e_machine = EM_386;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Elf32_Ehdr);
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = static_cast<uint16_t>(nseg + 1);
    eh.e_shentsize = 40;
    memcpy(buf, &eh, sizeof eh);
    auto* ph = reinterpret_cast<Elf32_Phdr*>(buf + sizeof eh);
    ph[0] = {PT_NOTE, notes_offset(nseg), 0, 0, NOTES_SIZE, 0, 0, 0};
    uint32_t off = hdrsize;
    for (int i = 0; i < nseg; i++) {
        ph[i + 1] = {PT_LOAD, off, segs[i].start, 0, segs[i].size, segs[i].size, phdr_flags(segs[i].prot), CORE_ALIGN};
        off += round_page(segs[i].size);
    }
    put_notes(p, buf + notes_offset(nseg));
}

namespace {

bool core_worthy(const vm_map_entry* e) {
    if (e->eflags & (MAP_ENTRY_IS_SUB_MAP | MAP_ENTRY_NOCOREDUMP)) return false;
    if ((e->protection & (VM_PROT_READ | VM_PROT_WRITE)) != (VM_PROT_READ | VM_PROT_WRITE)) return false;
    const vm_object* o = e->object.vm_object;
    if (o == nullptr) return false;
    while (o->backing_object != nullptr) o = o->backing_object;
    return o->type == OBJT_DEFAULT || o->type == OBJT_SWAP || o->type == OBJT_VNODE;
}

// The writable segments into segs (at most max); their number.
int each_writable_segment(proc* p, core_segment* segs, int max) {
    vm_map* map = &p->p_vmspace->vm_map;
    int n = 0;
    vm_map_lock_read(map);
    for (vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if (!core_worthy(e)) continue;
        if (segs != nullptr && n < max) segs[n] = {e->start, e->end - e->start, e->protection};
        n++;
    }
    vm_map_unlock_read(map);
    return n;
}

}  // namespace

int elf_coredump(proc* p, vnode* vp, int64_t limit) {
    int nseg = each_writable_segment(p, nullptr, 0);
    auto* segs = static_cast<core_segment*>(malloc(sizeof(core_segment) * static_cast<uint32_t>(nseg + 1), M_TEMP,
                                                   M_WAITOK));
    nseg = min(nseg, each_writable_segment(p, segs, nseg));
    uint32_t hdrsize = elf_core_header_size(nseg);
    int64_t total = hdrsize;
    for (int i = 0; i < nseg; i++) total += segs[i].size;
    int error = 0;
    char* hdr = nullptr;
    if (total >= limit) error = EFAULT;
    if (error == 0) {
        hdr = static_cast<char*>(malloc(hdrsize, M_TEMP, M_WAITOK | M_ZERO));
        elf_corehdr(p, hdr, segs, nseg);
        error = vn_rdwr(UIO_WRITE, vp, hdr, static_cast<int>(hdrsize), 0, UIO_SYSSPACE, IO_UNIT | IO_NODELOCKED,
                        nullptr, nullptr, p);
    }
    off_t off = hdrsize;
    for (int i = 0; error == 0 && i < nseg; i++) {
        error = vn_rdwr(UIO_WRITE, vp, reinterpret_cast<void*>(segs[i].start), static_cast<int>(segs[i].size), off,
                        UIO_USERSPACE, IO_UNIT | IO_NODELOCKED, nullptr, nullptr, p);
        off += round_page(segs[i].size);
    }
    if (hdr != nullptr) free(hdr, M_TEMP);
    free(segs, M_TEMP);
    return error;
}

}  // namespace rk
