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

namespace rk {

// Section headers, dynamic entries, symbols and relocations: what the module loader reads.
constexpr uint32_t SHT_SYMTAB = 2, SHT_STRTAB = 3;

struct Elf32_Shdr {
    uint32_t sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(Elf32_Shdr) == 40);

enum : int32_t {
    DT_NULL = 0, DT_NEEDED = 1, DT_PLTRELSZ = 2, DT_PLTGOT = 3, DT_HASH = 4, DT_STRTAB = 5,
    DT_SYMTAB = 6, DT_RELA = 7, DT_RELASZ = 8, DT_RELAENT = 9, DT_STRSZ = 10, DT_SYMENT = 11,
    DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19, DT_PLTREL = 20, DT_JMPREL = 23,
};

struct Elf32_Dyn {
    int32_t d_tag;
    uint32_t d_val;  // a value or an address, by tag
};
static_assert(sizeof(Elf32_Dyn) == 8);

constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_ABS = 0xfff1;
constexpr uint8_t STT_FUNC = 2;
inline uint8_t elf32_st_type(uint8_t info) { return info & 0xf; }

struct Elf32_Sym {
    uint32_t st_name, st_value, st_size;
    uint8_t st_info, st_other;
    uint16_t st_shndx;
};
static_assert(sizeof(Elf32_Sym) == 16);

struct Elf32_Rel {
    uint32_t r_offset, r_info;
};
static_assert(sizeof(Elf32_Rel) == 8);

struct Elf32_Rela {
    uint32_t r_offset, r_info;
    int32_t r_addend;
};
static_assert(sizeof(Elf32_Rela) == 12);

inline uint32_t elf32_r_sym(uint32_t info) { return info >> 8; }
inline uint32_t elf32_r_type(uint32_t info) { return info & 0xff; }
inline uint32_t elf32_r_info(uint32_t sym, uint32_t type) { return (sym << 8) | (type & 0xff); }

// i386 relocation types.
enum : uint32_t {
    R_386_NONE = 0, R_386_32 = 1, R_386_PC32 = 2, R_386_GOT32 = 3, R_386_PLT32 = 4, R_386_COPY = 5,
    R_386_GLOB_DAT = 6, R_386_JMP_SLOT = 7, R_386_RELATIVE = 8,
};

}  // namespace rk
