// ELF file records of 32-bit i386 programs and core files, as the ELF format publishes them.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int EI_NIDENT = 16;
constexpr int EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6, EI_OSABI = 7, EI_BRAND = 8;
constexpr uint8_t ELFCLASS32 = 1, ELFDATA2LSB = 1, EV_CURRENT = 1;
constexpr uint8_t ELFOSABI_OAKVALE = 9;
constexpr uint16_t ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;
constexpr uint16_t EM_386 = 3, EM_486 = 6;

struct Elf32_Ehdr {
    uint8_t e_ident[EI_NIDENT];
    uint16_t e_type, e_machine;
    uint32_t e_version, e_entry, e_phoff, e_shoff, e_flags;
    uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(Elf32_Ehdr) == 52);

constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_NOTE = 4, PT_PHDR = 6;
constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;

struct Elf32_Phdr {
    uint32_t p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(Elf32_Phdr) == 32);

struct Elf32_Nhdr {
    uint32_t n_namesz, n_descsz, n_type;
};
static_assert(sizeof(Elf32_Nhdr) == 12);

// Auxiliary-vector types.
enum : uint32_t {
    AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6,
    AT_BASE = 7, AT_FLAGS = 8, AT_ENTRY = 9, AT_DEBUG = 11,
};

struct Elf32_Auxinfo {
    uint32_t a_type, a_val;
};
static_assert(sizeof(Elf32_Auxinfo) == 8);

}  // namespace rk
