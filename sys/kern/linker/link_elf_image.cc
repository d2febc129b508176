// Laying an ELF object out in a block of its own: header and segment checks against the
// object's bytes, then the dynamic section's tables checked against the block.
#include "kern/linker/link_elf.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t kHeadBytes = 4096;  // what a file read of the header gives
constexpr uint8_t kElfMagic[4] = {0x7f, 'E', 'L', 'F'};

int refuse(const char* why) {
    printf("kldload: %s\n", why);
    return ENOEXEC;
}

bool fits(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

struct segments {
    Elf32_Phdr load[2];
    int nload;
    Elf32_Phdr dyn;
    bool has_dyn;
    uint32_t size;  // of the block: page-rounded end of the last loadable segment
};

int check_header(const uint8_t* buf, size_t len, Elf32_Ehdr* eh) {
    if (len < sizeof(Elf32_Ehdr)) return ENOEXEC;
    memcpy(eh, buf, sizeof(*eh));
    if (memcmp(eh->e_ident, kElfMagic, sizeof(kElfMagic)) != 0) return ENOEXEC;
    if (eh->e_ident[EI_CLASS] != ELFCLASS32 || eh->e_ident[EI_DATA] != ELFDATA2LSB)
        return refuse("Unsupported file layout");
    if (eh->e_ident[EI_VERSION] != EV_CURRENT || eh->e_version != EV_CURRENT)
        return refuse("Unsupported file version");
    if (eh->e_type != ET_EXEC && eh->e_type != ET_DYN) return refuse("Unsupported file type");
    if (eh->e_machine != EM_386) return refuse("Unsupported machine");
    uint64_t head = len < kHeadBytes ? len : kHeadBytes;
    if (eh->e_phentsize != sizeof(Elf32_Phdr) || !fits(eh->e_phoff, uint64_t{eh->e_phnum} * sizeof(Elf32_Phdr), head))
        return refuse("Unreadable program headers");
    return 0;
}

int check_segments(const uint8_t* buf, size_t len, const Elf32_Ehdr& eh, segments* sg) {
    *sg = segments{};
    for (int i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        memcpy(&ph, buf + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        if (ph.p_type == PT_LOAD) {
            if (sg->nload == 2) return refuse("Too many sections");
            sg->load[sg->nload++] = ph;
        } else if (ph.p_type == PT_DYNAMIC) {
            sg->dyn = ph;
            sg->has_dyn = true;
        }
    }
    if (!sg->has_dyn) return refuse("Object is not dynamically-linked");
    if (sg->nload == 0) return refuse("Object has no loadable segments");
    for (int i = 0; i < sg->nload; i++) {
        const Elf32_Phdr& ph = sg->load[i];
        if (ph.p_filesz > ph.p_memsz || !fits(ph.p_offset, ph.p_filesz, len) ||
            !fits(ph.p_vaddr, ph.p_memsz, LINK_ELF_MAX_IMAGE))
            return refuse("Segments lie outside the object");
    }
    if (trunc_page(sg->load[0].p_vaddr) != 0) return refuse("Object is not linked at address 0");
    const Elf32_Phdr& last = sg->load[sg->nload - 1];
    if (sg->nload == 2 && last.p_vaddr < sg->load[0].p_vaddr + sg->load[0].p_memsz)
        return refuse("Segments overlap");
    sg->size = round_page(last.p_vaddr + last.p_memsz);
    if (sg->dyn.p_vaddr % 4 != 0 || !fits(sg->dyn.p_vaddr, sizeof(Elf32_Dyn), sg->size))
        return refuse("Dynamic section lies outside the object");
    return 0;
}

// Offsets and sizes the dynamic section gives, before they are checked.
struct dyn_values {
    uint32_t hash, strtab, strsz, symtab, got, rel, relsz, rela, relasz, jmprel, pltrelsz;
    int32_t pltrel;
    bool has_hash, has_got, has_jmprel;
};

int read_dynamic(elf_file* ef, uint32_t size, uint32_t dynoff, dyn_values* dv) {
    *dv = dyn_values{};
    dv->pltrel = DT_REL;
    uint32_t n = (size - dynoff) / sizeof(Elf32_Dyn);
    for (uint32_t i = 0;; i++) {
        if (i == n) return refuse("Dynamic section has no end");
        const Elf32_Dyn& d = ef->dynamic[i];
        switch (d.d_tag) {
        case DT_NULL: return 0;
        case DT_HASH: dv->hash = d.d_val; dv->has_hash = true; break;
        case DT_STRTAB: dv->strtab = d.d_val; break;
        case DT_STRSZ: dv->strsz = d.d_val; break;
        case DT_SYMTAB: dv->symtab = d.d_val; break;
        case DT_SYMENT: if (d.d_val != sizeof(Elf32_Sym)) return ENOEXEC; break;
        case DT_PLTGOT: dv->got = d.d_val; dv->has_got = true; break;
        case DT_REL: dv->rel = d.d_val; break;
        case DT_RELSZ: dv->relsz = d.d_val; break;
        case DT_RELENT: if (d.d_val != sizeof(Elf32_Rel)) return ENOEXEC; break;
        case DT_RELA: dv->rela = d.d_val; break;
        case DT_RELASZ: dv->relasz = d.d_val; break;
        case DT_RELAENT: if (d.d_val != sizeof(Elf32_Rela)) return ENOEXEC; break;
        case DT_JMPREL: dv->jmprel = d.d_val; dv->has_jmprel = true; break;
        case DT_PLTRELSZ: dv->pltrelsz = d.d_val; break;
        case DT_PLTREL:
            if (d.d_val != DT_REL && d.d_val != DT_RELA) return ENOEXEC;
            dv->pltrel = static_cast<int32_t>(d.d_val);
            break;
        default: break;
        }
    }
}

// A table of `len` bytes at block offset `off`, aligned to `align`; null when it does not
// lie wholly inside the block.
template <typename T>
const T* table(const elf_file* ef, uint32_t size, uint32_t off, uint64_t len, uint32_t align) {
    if (off % align != 0 || !fits(off, len, size)) return nullptr;
    return reinterpret_cast<const T*>(ef->address + off);
}

int check_relocs(elf_file* ef, uint32_t size, uint32_t off, uint32_t len, bool rela, const void** out) {
    uint32_t ent = rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
    if (len == 0) return 0;
    if (len % ent != 0) return refuse("Relocation table lies outside the object");
    *out = table<void>(ef, size, off, len, 4);
    return *out != nullptr ? 0 : refuse("Relocation table lies outside the object");
}

}  // namespace

const char* elf_string(const char* table, uint32_t size, uint32_t off) {
    if (table == nullptr || off >= size) return nullptr;
    for (uint32_t i = off; i < size; i++)
        if (table[i] == '\0') return table + off;
    return nullptr;
}

uint32_t elf_hash(const char* name) {
    uint32_t h = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; p++) {
        h = (h << 4) + *p;
        uint32_t g = h & 0xf0000000;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// Checks the dynamic section and points the file's tables into the block.
int link_elf_parse_dynamic(elf_file* ef, uint32_t size) {
    dyn_values dv;
    uint32_t dynoff = static_cast<uint32_t>(reinterpret_cast<const char*>(ef->dynamic) - ef->address);
    if (int error = read_dynamic(ef, size, dynoff, &dv)) return error;
    if (dv.has_hash) {
        const uint32_t* h = table<uint32_t>(ef, size, dv.hash, 8, 4);
        if (h == nullptr || h[0] == 0 || table<uint32_t>(ef, size, dv.hash, (2ull + h[0] + h[1]) * 4, 4) == nullptr)
            return refuse("Hash table lies outside the object");
        ef->nbuckets = h[0];
        ef->nchains = h[1];
        ef->buckets = h + 2;
        ef->chains = h + 2 + h[0];
    }
    ef->strtab = table<char>(ef, size, dv.strtab, dv.strsz, 1);
    ef->strsz = dv.strsz;
    ef->symtab = table<Elf32_Sym>(ef, size, dv.symtab, uint64_t{ef->nchains} * sizeof(Elf32_Sym), 4);
    if (ef->strtab == nullptr || ef->symtab == nullptr) return refuse("Symbol table lies outside the object");
    if (dv.has_got) {
        ef->got = const_cast<uint32_t*>(table<uint32_t>(ef, size, dv.got, 4, 4));
        if (ef->got == nullptr) return refuse("Global offset table lies outside the object");
    }
    const void* t = nullptr;
    if (int error = check_relocs(ef, size, dv.rel, dv.relsz, false, &t)) return error;
    ef->rel = static_cast<const Elf32_Rel*>(t);
    ef->relsize = t != nullptr ? dv.relsz : 0;
    t = nullptr;
    if (int error = check_relocs(ef, size, dv.rela, dv.relasz, true, &t)) return error;
    ef->rela = static_cast<const Elf32_Rela*>(t);
    ef->relasize = t != nullptr ? dv.relasz : 0;
    if (dv.has_jmprel) {
        t = nullptr;
        bool rela = dv.pltrel == DT_RELA;
        if (int error = check_relocs(ef, size, dv.jmprel, dv.pltrelsz, rela, &t)) return error;
        if (rela) {
            ef->pltrela = static_cast<const Elf32_Rela*>(t);
            ef->pltrelasize = t != nullptr ? dv.pltrelsz : 0;
        } else {
            ef->pltrel = static_cast<const Elf32_Rel*>(t);
            ef->pltrelsize = t != nullptr ? dv.pltrelsz : 0;
        }
    }
    ef->ddbsymtab = ef->symtab;
    ef->ddbsymcnt = ef->nchains;
    ef->ddbstrtab = ef->strtab;
    ef->ddbstrcnt = ef->strsz;
    return 0;
}

// Checks the object's headers and copies its segments into a fresh zeroed block; 0 with
// *block and *size set (and *dynoff the dynamic section's offset), ENOEXEC or ENOMEM.
int link_elf_layout(const void* buf, size_t len, caddr_t* block, uint32_t* size, uint32_t* dynoff) {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    Elf32_Ehdr eh;
    segments sg;
    if (int error = check_header(bytes, len, &eh)) return error;
    if (int error = check_segments(bytes, len, eh, &sg)) return error;
    auto* b = static_cast<caddr_t>(malloc(sg.size, M_LINKER, M_WAITOK | M_ZERO));
    if (b == nullptr) return ENOMEM;
    for (int i = 0; i < sg.nload; i++) memcpy(b + sg.load[i].p_vaddr, bytes + sg.load[i].p_offset, sg.load[i].p_filesz);
    *block = b;
    *size = sg.size;
    *dynoff = sg.dyn.p_vaddr;
    return 0;
}

// The first symbol-table section and its strings, copied into blocks of their own, become
// the debugger's table. A table that does not lie inside the object is ignored.
int link_elf_section_symbols(elf_file* ef, const void* buf, size_t len) {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    Elf32_Ehdr eh;
    memcpy(&eh, bytes, sizeof(eh));
    if (eh.e_shnum == 0 || eh.e_shentsize != sizeof(Elf32_Shdr) ||
        !fits(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf32_Shdr), len))
        return 0;
    auto shdr = [&](uint32_t i) {
        Elf32_Shdr sh;
        memcpy(&sh, bytes + eh.e_shoff + i * sizeof(sh), sizeof(sh));
        return sh;
    };
    for (uint32_t i = 0; i < eh.e_shnum; i++) {
        Elf32_Shdr sym = shdr(i);
        if (sym.sh_type != SHT_SYMTAB) continue;
        if (sym.sh_link >= eh.e_shnum) return 0;
        Elf32_Shdr str = shdr(sym.sh_link);
        if (!fits(sym.sh_offset, sym.sh_size, len) || !fits(str.sh_offset, str.sh_size, len) ||
            sym.sh_size < sizeof(Elf32_Sym))
            return 0;
        ef->symbase = static_cast<caddr_t>(malloc(sym.sh_size, M_LINKER, M_WAITOK));
        ef->strbase = static_cast<caddr_t>(malloc(str.sh_size + 1, M_LINKER, M_WAITOK));
        if (ef->symbase == nullptr || ef->strbase == nullptr) return ENOMEM;
        memcpy(ef->symbase, bytes + sym.sh_offset, sym.sh_size);
        memcpy(ef->strbase, bytes + str.sh_offset, str.sh_size);
        ef->strbase[str.sh_size] = '\0';
        ef->ddbsymtab = reinterpret_cast<const Elf32_Sym*>(ef->symbase);
        ef->ddbsymcnt = sym.sh_size / sizeof(Elf32_Sym);
        ef->ddbstrtab = ef->strbase;
        ef->ddbstrcnt = str.sh_size;
        return 0;
    }
    return 0;
}

}  // namespace rk
