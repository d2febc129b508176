// ELF executables: the header checks, the brand table choosing the ABI, segment loading, the
// stack fix-up and the core-file writer.
#pragma once

#include "kern/exec/elf.h"
#include "kern/exec/imgact.h"
#include "kern/proc/proc.h"
#include "vm/vm.h"

namespace rk {

struct vmspace;
struct sysvec;

struct brand_info {
    int32_t brand;            // OS ABI value
    const char* compat_3_brand;  // brand name matched against the identification bytes from 8
    const char* emul_path;
    const char* interp_path;
    sysvec* sysvec;
};

constexpr int MAX_BRANDS = 8;
constexpr uint32_t ELF_INTERP_MAX = 1024;  // longest interpreter path header
constexpr uint32_t ELF_INTERP_BASE_OFFSET = 0x40000000;  // interpreter base above the data
extern brand_info* elf_brand_list[MAX_BRANDS];
extern brand_info oakvale_brand_info;
extern int fallback_elf_brand;
extern int elf_trace;

[[nodiscard]] int elf_check_header(const Elf32_Ehdr* hdr);
// The program headers lie within the first page.
[[nodiscard]] bool elf_phdrs_in_first_page(const Elf32_Ehdr* hdr);
// The interpreter path of a PT_INTERP header, checked against the first page; null: ENOEXEC.
[[nodiscard]] const char* elf_interp_name(const char* image_header, const Elf32_Phdr* ph);
// The brand for a header and its interpreter path (or null); null when none matches.
[[nodiscard]] const brand_info* elf_choose_brand(const Elf32_Ehdr* hdr, const char* interp);
[[nodiscard]] int elf_insert_brand_entry(brand_info* entry);
[[nodiscard]] int elf_remove_brand_entry(brand_info* entry);
// 1 while a live process runs under the brand's ABI, else 0.
[[nodiscard]] int elf_brand_inuse(const brand_info* entry);

[[nodiscard]] int elf_load_section(proc* p, vmspace* vm, vnode* vp, uint32_t offset, uint32_t vaddr,
                                   uint32_t memsz, uint32_t filesz, vm_prot_t prot);
[[nodiscard]] int elf_load_file(proc* p, const char* path, uint32_t* addr, uint32_t* entry);
void elf_oakvale_fixup(uint32_t** stack_base, image_params* imgp);
vm_prot_t elf_prot(uint32_t p_flags);

// Core files.
constexpr char ELF_NOTE_NAME[] = "Oakvale";
enum : uint32_t { NT_PRSTATUS = 1, NT_FPREGSET = 2, NT_PRPSINFO = 3 };
constexpr int PRARGSZ = 80;

struct prstatus_t {
    int32_t pr_version;  // 1
    uint32_t pr_statussz, pr_gregsetsz, pr_fpregsetsz;
    int32_t pr_osreldate, pr_cursig, pr_pid;
    uint32_t pr_reg[19];
};
static_assert(sizeof(prstatus_t) == 104, "core-file readers parse this note");

struct prpsinfo_t {
    int32_t pr_version;  // 1
    uint32_t pr_psinfosz;
    char pr_fname[PROC_COMM_LEN + 1];
    char pr_psargs[PRARGSZ + 1];
    uint8_t pr_pad[2];
};
static_assert(sizeof(prpsinfo_t) == 108, "core-file readers parse this note");

// One writable segment of a core file.
struct core_segment {
    uint32_t start, size;
    vm_prot_t prot;
};

// The size of a core file's header with nseg segments (notes included, page-rounded).
uint32_t elf_core_header_size(int nseg);
// Fills the core header into buf (elf_core_header_size bytes): the ELF header, the note
// header, one load header per segment, the three notes.
void elf_corehdr(proc* p, char* buf, const core_segment* segs, int nseg);
[[nodiscard]] int elf_coredump(proc* p, vnode* vp, int64_t limit);
[[nodiscard]] int aout_coredump(proc* p, vnode* vp, int64_t limit);

}  // namespace rk
