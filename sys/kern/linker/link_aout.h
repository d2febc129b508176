// The "a.out" linker class: dynamic a.out objects, from a file along the module path or a
// preloaded image. Every offset the object gives (dispatch table, tables, symbol and string
// indexes, needed-object records, relocation places) is checked against its block before use.
#pragma once

#include "kern/linker/linker.h"

namespace rk {

// The a.out header, the first 32 bytes of the object (and of its text).
struct aout_exec {
    uint32_t a_midmag;  // flags (top 6 bits), machine, magic (low 16 bits)
    uint32_t a_text;
    uint32_t a_data;
    uint32_t a_bss;
    uint32_t a_syms;
    uint32_t a_entry;
    uint32_t a_trsize;
    uint32_t a_drsize;
};
static_assert(sizeof(aout_exec) == 32);

constexpr uint32_t AOUT_EX_DYNAMIC = 0x80000000u;
constexpr uint16_t AOUT_OMAGIC = 0407, AOUT_NMAGIC = 0410, AOUT_ZMAGIC = 0413, AOUT_QMAGIC = 0314;

// At the start of the data segment.
struct aout_dynamic {
    int32_t d_version;  // must be AOUT_LD_VERSION
    uint32_t d_debug;
    uint32_t d_sdt;  // the dispatch table, relative to the load address
    uint32_t d_entry;
};
static_assert(sizeof(aout_dynamic) == 16);
constexpr int32_t AOUT_LD_VERSION = 8;

// The section dispatch table; offsets are relative to the load address.
struct aout_sdt {
    uint32_t sdt_loaded;
    uint32_t sdt_sods;  // the needed-object list
    uint32_t sdt_paths;
    uint32_t sdt_got;
    uint32_t sdt_plt;
    uint32_t sdt_rel;  // relocations, up to sdt_hash
    uint32_t sdt_hash;  // hash records, up to sdt_nzlist
    uint32_t sdt_nzlist;  // symbols, up to sdt_strings
    uint32_t sdt_filler2;
    uint32_t sdt_buckets;
    uint32_t sdt_strings;
    uint32_t sdt_str_sz;
    uint32_t sdt_text_sz;
    uint32_t sdt_plt_sz;
};
static_assert(sizeof(aout_sdt) == 56);

struct aout_sod {
    uint32_t sod_name;  // relative to the load address
    uint32_t sod_flags;
    uint16_t sod_major;
    uint16_t sod_minor;
    uint32_t sod_next;  // relative to the load address; 0 ends the list
};
static_assert(sizeof(aout_sod) == 16);

struct aout_reloc {
    uint32_t r_address;  // the place, relative to the load address
    uint32_t r_info;     // symbol number (low 24 bits), flags (high byte)
};
static_assert(sizeof(aout_reloc) == 8);
enum : uint8_t {
    AOUT_R_PCREL = 0x01,
    AOUT_R_LENGTH = 0x06,  // 0 byte, 1 half-word, 2 word
    AOUT_R_EXTERN = 0x08,
    AOUT_R_JMPTABLE = 0x20,
    AOUT_R_COPY = 0x80,
};
constexpr uint32_t aout_r_symbolnum(uint32_t info) { return info & 0xffffff; }
constexpr uint8_t aout_r_flags(uint32_t info) { return static_cast<uint8_t>(info >> 24); }

struct aout_nzlist {
    uint32_t nz_strx;  // into the string table; 0: no name
    uint8_t nz_type;
    uint8_t nz_other;
    uint16_t nz_desc;
    uint32_t nz_value;
    uint32_t nz_size;
};
static_assert(sizeof(aout_nzlist) == 16);
enum : uint8_t { AOUT_N_UNDF_EXT = 0x01, AOUT_N_INDR_EXT = 0x0b, AOUT_N_SETV_EXT = 0x1d, AOUT_AUX_FUNC = 2 };

struct aout_rrs_hash {
    int32_t rh_symbolnum;  // -1: an empty bucket
    int32_t rh_next;       // index of the next record; 0 ends the chain
};
static_assert(sizeof(aout_rrs_hash) == 8);

// The class-private data of an a.out linker file.
struct aout_file {
    caddr_t address;        // the loaded block
    aout_dynamic* dynamic;  // in the block; d_sdt relocated to an address
};
static_assert(sizeof(aout_file) == 8);

// The largest block (text + data + bss) an object may ask for.
constexpr uint32_t LINK_AOUT_MAX_IMAGE = 32 * 1024 * 1024;

extern const linker_file_ops link_aout_file_ops;
extern const linker_file_ops link_aout_module_ops;
extern const linker_class_ops link_aout_class_ops;

void link_aout_init(void*);
[[nodiscard]] int link_aout_load_module(const char* filename, linker_file_t* result);
[[nodiscard]] int link_aout_load_file(const char* filename, linker_file_t* result);
// Loads the object whose header is `hdr` and whose text and data are buf[0, len) as a new
// linker file. 0 with *result null when it is not a dynamic a.out object of ours (another
// class may take it); ENOEXEC for a corrupt one (nothing written outside its block, nothing
// left allocated); ENOENT (unresolved symbol or missing dependency) or ENOMEM.
[[nodiscard]] int link_aout_load_image(const char* name, const aout_exec& hdr, const void* buf, size_t len,
                                       const linker_file_ops* ops, linker_file_t* result);
// The name's hash bucket over "_" + name.
uint32_t link_aout_hash(const char* name, uint32_t nbuckets);

}  // namespace rk
