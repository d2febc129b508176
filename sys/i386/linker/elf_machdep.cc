// Relocation of one ELF entry of a loaded module, i386 types. The place patched is checked
// against the file's block first: an entry that points outside it is refused unwritten.
#include "kern/linker/link_elf.h"
#include "kern/systm.h"

namespace rk {

namespace {

// Where the 4-byte place at `offset` lies in the block, or null when it does not fit.
caddr_t place_of(linker_file_t lf, uint32_t offset) {
    if (lf->size < sizeof(uint32_t) || offset > lf->size - sizeof(uint32_t)) return nullptr;
    return lf->address + offset;
}

uintptr_t symbol_address(linker_file_t lf, const char* sym) {
    if (sym == nullptr) return 0;
    return reinterpret_cast<uintptr_t>(linker_file_lookup_symbol(lf, sym, 1));
}

}  // namespace

int elf_reloc(linker_file_t lf, const void* data, int type, const char* sym) {
    uint32_t offset, info;
    int32_t addend = 0;
    if (type == ELF_RELOC_REL) {
        Elf32_Rel r;
        memcpy(&r, data, sizeof(r));
        offset = r.r_offset;
        info = r.r_info;
    } else if (type == ELF_RELOC_RELA) {
        Elf32_Rela r;
        memcpy(&r, data, sizeof(r));
        offset = r.r_offset;
        info = r.r_info;
        addend = r.r_addend;
    } else {
        panic("unknown reloc type %d\n", type);
    }
    uint32_t rtype = elf32_r_type(info);
    if (rtype == R_386_NONE) return 0;
    caddr_t where = place_of(lf, offset);
    if (where == nullptr) {
        printf("kldload: relocation at %#x outside the module\n", offset);
        return ELF_RELOC_RANGE;
    }
    uint32_t old;
    memcpy(&old, where, sizeof(old));
    if (type == ELF_RELOC_REL) addend = static_cast<int32_t>(old);
    uint32_t value;
    switch (rtype) {
    case R_386_32:
    case R_386_PC32:
    case R_386_GLOB_DAT: {
        uintptr_t addr = symbol_address(lf, sym);
        if (addr == 0) return -1;
        value = static_cast<uint32_t>(addr);
        if (rtype != R_386_GLOB_DAT) value += static_cast<uint32_t>(addend);
        if (rtype == R_386_PC32) value -= static_cast<uint32_t>(reinterpret_cast<uintptr_t>(where));
        break;
    }
    case R_386_RELATIVE:
        value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lf->address)) + static_cast<uint32_t>(addend);
        break;
    case R_386_COPY:
        printf("kldload: unexpected R_COPY relocation\n");
        return -1;
    default:
        printf("kldload: unexpected relocation type %d\n", static_cast<int>(rtype));
        return -1;
    }
    if (value != old) memcpy(where, &value, sizeof(value));
    return 0;
}

}  // namespace rk
