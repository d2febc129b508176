// ELF header checks and the brand table that picks a program's ABI. The table changes only
// at start-up and module events.
#include "kern/errno.h"
#include "kern/exec/imgact_elf.h"
#include "kern/proc/proc.h"
#include "kern/syscall/sysent.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

brand_info oakvale_brand_info = {ELFOSABI_OAKVALE, "Oakvale", "", "/usr/libexec/ld-elf.so.1", &elf_oakvale_sysvec};
brand_info* elf_brand_list[MAX_BRANDS] = {&oakvale_brand_info};
int fallback_elf_brand = ELFOSABI_OAKVALE;
SYSCTL_INT(_kern, OID_AUTO, fallback_elf_brand, CTLFLAG_RW, &fallback_elf_brand, 0);

namespace {
constexpr uint8_t ELFMAG[4] = {0x7f, 'E', 'L', 'F'};
constexpr size_t BRAND_BYTES = EI_NIDENT - EI_BRAND;
}  // namespace

int elf_check_header(const Elf32_Ehdr* hdr) {
    if (memcmp(hdr->e_ident, ELFMAG, sizeof ELFMAG) != 0 || hdr->e_ident[EI_CLASS] != ELFCLASS32 ||
        hdr->e_ident[EI_DATA] != ELFDATA2LSB || hdr->e_ident[EI_VERSION] != EV_CURRENT)
        return ENOEXEC;
    if (hdr->e_machine != EM_386 && hdr->e_machine != EM_486) return ENOEXEC;
    if (hdr->e_version != EV_CURRENT) return ENOEXEC;
    return 0;
}

bool elf_phdrs_in_first_page(const Elf32_Ehdr* hdr) {
    uint64_t end = uint64_t{hdr->e_phoff} + uint64_t{hdr->e_phentsize} * hdr->e_phnum;
    return hdr->e_phoff <= PAGE_SIZE && end <= PAGE_SIZE && hdr->e_phentsize == sizeof(Elf32_Phdr);
}

// The name must end with its NUL inside the header page: the activator reads it in place.
const char* elf_interp_name(const char* image_header, const Elf32_Phdr* ph) {
    if (ph->p_filesz == 0 || ph->p_filesz > ELF_INTERP_MAX || ph->p_offset > PAGE_SIZE ||
        ph->p_offset + ph->p_filesz > PAGE_SIZE)
        return nullptr;
    const char* name = image_header + ph->p_offset;
    return name[ph->p_filesz - 1] == '\0' ? name : nullptr;
}

const brand_info* elf_choose_brand(const Elf32_Ehdr* hdr, const char* interp) {
    const char* ident_brand = reinterpret_cast<const char*>(hdr->e_ident + EI_BRAND);
    for (const brand_info* bi : elf_brand_list) {
        if (bi == nullptr) continue;
        size_t n = bi->compat_3_brand != nullptr ? strlen(bi->compat_3_brand) : 0;
        if (hdr->e_ident[EI_OSABI] == bi->brand ||
            (n != 0 && n <= BRAND_BYTES && strncmp(ident_brand, bi->compat_3_brand, n) == 0))
            return bi;
    }
    if (interp != nullptr)
        for (const brand_info* bi : elf_brand_list)
            if (bi != nullptr && bi->interp_path != nullptr && strcmp(interp, bi->interp_path) == 0) return bi;
    for (const brand_info* bi : elf_brand_list)
        if (bi != nullptr && bi->brand == fallback_elf_brand) return bi;
    return nullptr;
}

int elf_insert_brand_entry(brand_info* entry) {
    for (int i = 1; i < MAX_BRANDS; i++)
        if (elf_brand_list[i] == nullptr) {
            elf_brand_list[i] = entry;
            return 0;
        }
    return -1;
}

int elf_remove_brand_entry(brand_info* entry) {
    for (int i = 1; i < MAX_BRANDS; i++)
        if (elf_brand_list[i] == entry) {
            elf_brand_list[i] = nullptr;
            return 0;
        }
    return -1;
}

int elf_brand_inuse(const brand_info* entry) {
    for (proc* p : allproc)
        if (p->p_sysent == entry->sysvec) return 1;
    return 0;
}

vm_prot_t elf_prot(uint32_t p_flags) {
    vm_prot_t prot = VM_PROT_NONE;
    if (p_flags & PF_R) prot |= VM_PROT_READ;
    if (p_flags & PF_W) prot |= VM_PROT_WRITE;
    if (p_flags & PF_X) prot |= VM_PROT_EXECUTE;
    return prot;
}

}  // namespace rk
