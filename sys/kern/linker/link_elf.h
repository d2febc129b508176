// The "elf32" linker class: shared objects linked at base 0 with two loadable segments, from
// a file along the module path or a preloaded image, and the kernel itself as a linker file.
// Everything an object says (segments, dynamic pointers, table sizes, symbol and string
// indexes, relocation places) is checked against the object or its loaded block before use.
#pragma once

#include "kern/exec/elf.h"
#include "kern/linker/linker.h"

namespace rk {

// The class-private data of an ELF linker file. Table pointers point into the loaded block.
struct elf_file {
    caddr_t address;  // the loaded block (the object's address 0)
    const Elf32_Dyn* dynamic;
    uint32_t nbuckets;
    uint32_t nchains;  // also the number of dynamic symbols
    const uint32_t* buckets;
    const uint32_t* chains;
    uint32_t reserved;
    const char* strtab;
    uint32_t strsz;
    const Elf32_Sym* symtab;
    uint32_t* got;
    const Elf32_Rel* pltrel;
    uint32_t pltrelsize;
    const Elf32_Rela* pltrela;
    uint32_t pltrelasize;
    const Elf32_Rel* rel;
    uint32_t relsize;
    const Elf32_Rela* rela;
    uint32_t relasize;
    caddr_t modptr;  // the preload record, null when loaded from a file
    const Elf32_Sym* ddbsymtab;
    uint32_t ddbsymcnt;
    const char* ddbstrtab;
    uint32_t ddbstrcnt;
    caddr_t symbase;  // separately allocated symbol and string tables (section headers)
    caddr_t strbase;
};
static_assert(sizeof(elf_file) == 104);

// The largest loaded block an object may ask for.
constexpr uint32_t LINK_ELF_MAX_IMAGE = 32 * 1024 * 1024;

extern const linker_file_ops link_elf_file_ops;
extern const linker_file_ops link_elf_module_ops;
extern const linker_class_ops link_elf_class_ops;

void link_elf_init(void*);
[[nodiscard]] int link_elf_load_module(const char* filename, linker_file_t* result);
[[nodiscard]] int link_elf_load_file(const char* filename, linker_file_t* result);
// Loads the object held in buf[0, len) (a file's bytes) as a new linker file named `name`
// with the given operations: lays it out in a block of its own, loads its dependencies and
// relocates it. 0, ENOEXEC (a bad object: nothing written outside its block), ENOENT
// (unresolved symbol or missing dependency) or ENOMEM.
[[nodiscard]] int link_elf_load_image(const char* name, const void* buf, size_t len,
                                      const linker_file_ops* ops, caddr_t modptr, linker_file_t* result);

// Takes the kernel's symbol table from the block [ssym, esym) the loader placed in memory:
// {32-bit size, symbols, 32-bit size, strings}. False (nothing taken) when the sizes do not fit.
bool link_elf_kernel_symbols(elf_file* ef, uintptr_t ssym, uintptr_t esym);

// The NUL-terminated name at offset `off` of a string table of `size` bytes; null when the
// offset or the terminator lies outside it.
const char* elf_string(const char* table, uint32_t size, uint32_t off);
uint32_t elf_hash(const char* name);

// Machine relocation of one entry of file lf (kind ELF_RELOC_REL or ELF_RELOC_RELA), against
// the named symbol (null: none). 0, -1 (unresolved or unsupported) or ELF_RELOC_RANGE (the
// place is not inside the file's block; nothing written).
enum : int { ELF_RELOC_REL = 1, ELF_RELOC_RELA = 2 };
constexpr int ELF_RELOC_RANGE = -2;
[[nodiscard]] int elf_reloc(linker_file_t lf, const void* rel, int type, const char* sym);

}  // namespace rk
