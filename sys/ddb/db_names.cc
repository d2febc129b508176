// The readable names of the kernel's symbols. The block is the loader's copy of the kernel's
// symbol table: every offset is checked against it before use, a bad part is ignored whole.
#include "ddb/db_names.h"
#include "kern/exec/elf.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t kSymSize = sizeof(Elf32_Sym);
constexpr char kOwnPrefix[] = "rk::";

struct names_table {
    const char* syms;
    uint32_t nsyms;
    const char* offs;  // short and printed name of each symbol, two words
    const char* text;
    uint32_t textsz;
} names;

uint32_t word(const char* p) {
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// Index of a symbol of the block; nsyms when it is not one.
uint32_t index_of(db_sym_t sym) {
    auto* p = static_cast<const char*>(sym);
    if (names.syms == nullptr || p < names.syms || p >= names.syms + names.nsyms * kSymSize) return names.nsyms;
    uint32_t off = static_cast<uint32_t>(p - names.syms);
    return off % kSymSize == 0 ? off / kSymSize : names.nsyms;
}

// Name k (0 short, 1 printed) of symbol i.
uint32_t name_off(uint32_t i, int k) { return word(names.offs + 4 * (2 * i + static_cast<uint32_t>(k))); }
const char* name_of(uint32_t i, int k) {
    uint32_t off = name_off(i, k);
    return off != 0 ? names.text + off : nullptr;
}

bool defined(uint32_t i) {
    uint16_t shndx;
    memcpy(&shndx, names.syms + i * kSymSize + offsetof(Elf32_Sym, st_shndx), sizeof shndx);
    return shndx != SHN_UNDEF && shndx != SHN_ABS;
}

}  // namespace

bool db_names_attach(const void* block, size_t len) {
    db_names_detach();
    auto* b = static_cast<const char*>(block);
    if (b == nullptr || len < 4) return false;
    uint32_t symsz = word(b);
    if (symsz % kSymSize != 0 || symsz > len - 4 || len - 4 - symsz < 4) return false;
    size_t at = 4 + symsz;
    uint32_t strsz = word(b + at);
    if (strsz > len - at - 4) return false;
    at = (at + 4 + strsz + 3) & ~size_t{3};
    if (at > len || len - at < 4) return false;
    uint32_t namesz = word(b + at);
    uint32_t nsyms = symsz / kSymSize;
    at += 4;
    if (namesz > len - at || namesz / 8 < nsyms || namesz - nsyms * 8 == 0) return false;
    const char* text = b + at + nsyms * 8;
    uint32_t textsz = namesz - nsyms * 8;
    if (text[textsz - 1] != '\0') return false;  // every name ends inside the part
    for (uint32_t i = 0; i < 2 * nsyms; i++)
        if (word(b + at + 4 * i) >= textsz) return false;
    names = {b + 4, nsyms, b + at, text, textsz};
    return true;
}

void db_names_detach() { names = {}; }

const char* db_names_short(db_sym_t sym) {
    uint32_t i = index_of(sym);
    return i < names.nsyms ? name_of(i, 0) : nullptr;
}

const char* db_names_printed(db_sym_t sym) {
    uint32_t i = index_of(sym);
    return i < names.nsyms ? name_of(i, 1) : nullptr;
}

bool db_names_ambiguous(db_sym_t sym) {
    uint32_t i = index_of(sym);
    return i < names.nsyms && name_off(i, 0) != name_off(i, 1);
}

db_sym_t db_names_lookup(const char* name) {
    const char* unqualified = strncmp(name, kOwnPrefix, sizeof kOwnPrefix - 1) == 0 ? name + sizeof kOwnPrefix - 1 : name;
    for (int pass = 0; pass < 2; pass++) {
        const char* wanted = pass == 0 ? name : unqualified;
        for (uint32_t i = 0; i < names.nsyms; i++) {
            const char* s = name_of(i, 1 - pass);
            if (s != nullptr && defined(i) && strcmp(s, wanted) == 0) return names.syms + i * kSymSize;
        }
    }
    return nullptr;
}

}  // namespace rk
