// The "elf32" linker class: loading, dependencies, relocation and symbol lookups of ELF
// files, and the kernel's own linker file.
#include "kern/linker/link_elf.h"
#include "kern/linker/linker_preload.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

int link_elf_parse_dynamic(elf_file* ef, uint32_t size);
int link_elf_layout(const void* buf, size_t len, caddr_t* block, uint32_t* size, uint32_t* dynoff);
int link_elf_section_symbols(elf_file* ef, const void* buf, size_t len);

namespace {

constexpr uint8_t STB_LOCAL = 0;

elf_file* ef_of(linker_file_t lf) { return static_cast<elf_file*>(lf->priv); }

// A symbol of the file's table is defined when it has a section, or is a function with a value.
bool defined(const Elf32_Sym& s) {
    return s.st_shndx != SHN_UNDEF || (elf32_st_type(s.st_info) == STT_FUNC && s.st_value != 0);
}

int corrupt_symbols() {
    printf("link_elf_lookup_symbol: corrupt symbol table\n");
    return ENOENT;
}

int hash_lookup(elf_file* ef, const char* name, c_linker_sym_t* sym) {
    if (ef->nbuckets == 0) return ENOENT;
    uint32_t symnum = ef->buckets[elf_hash(name) % ef->nbuckets];
    // A chain longer than the table has a cycle in it.
    for (uint32_t steps = 0; symnum != 0; steps++) {
        if (symnum >= ef->nchains || steps >= ef->nchains) return corrupt_symbols();
        const Elf32_Sym& s = ef->symtab[symnum];
        if (s.st_name == 0) return corrupt_symbols();
        const char* sname = elf_string(ef->strtab, ef->strsz, s.st_name);
        if (sname == nullptr) return corrupt_symbols();
        if (strcmp(name, sname) == 0) {
            if (!defined(s)) return ENOENT;
            *sym = &s;
            return 0;
        }
        symnum = ef->chains[symnum];
    }
    return ENOENT;
}

// A global symbol is preferred: local ones of the same name may lie in several objects.
int linear_lookup(elf_file* ef, const char* name, c_linker_sym_t* sym) {
    const Elf32_Sym* local = nullptr;
    for (uint32_t i = 0; i < ef->ddbsymcnt; i++) {
        const Elf32_Sym& s = ef->ddbsymtab[i];
        const char* sname = elf_string(ef->ddbstrtab, ef->ddbstrcnt, s.st_name);
        if (s.st_name == 0 || sname == nullptr || strcmp(name, sname) != 0) continue;
        if ((s.st_info >> 4) == STB_LOCAL) {
            if (local == nullptr) local = &s;
            continue;
        }
        if (!defined(s)) return ENOENT;
        *sym = &s;
        return 0;
    }
    if (local == nullptr || !defined(*local)) return ENOENT;
    *sym = local;
    return 0;
}

int lookup_symbol(linker_file_t lf, const char* name, c_linker_sym_t* sym) {
    elf_file* ef = ef_of(lf);
    if (hash_lookup(ef, name, sym) == 0) return 0;
    if (ef->ddbsymtab != ef->symtab) return linear_lookup(ef, name, sym);
    return ENOENT;
}

bool in_table(const Elf32_Sym* tab, uint32_t count, c_linker_sym_t sym) {
    auto* s = static_cast<const Elf32_Sym*>(sym);
    return tab != nullptr && s >= tab && s < tab + count;
}

int symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval* val) {
    elf_file* ef = ef_of(lf);
    auto* s = static_cast<const Elf32_Sym*>(sym);
    const char* name;
    if (in_table(ef->symtab, ef->nchains, sym)) name = elf_string(ef->strtab, ef->strsz, s->st_name);
    else if (in_table(ef->ddbsymtab, ef->ddbsymcnt, sym)) name = elf_string(ef->ddbstrtab, ef->ddbstrcnt, s->st_name);
    else return ENOENT;
    val->name = name;
    // The kernel's file has no block: its values are addresses as they stand.
    val->value = s->st_value != 0 ? reinterpret_cast<caddr_t>(reinterpret_cast<uintptr_t>(ef->address) + s->st_value)
                                  : nullptr;
    val->size = s->st_size;
    return 0;
}

int search_symbol(linker_file_t lf, caddr_t value, c_linker_sym_t* sym, long* diffp) {
    elf_file* ef = ef_of(lf);
    uintptr_t off = reinterpret_cast<uintptr_t>(value);
    uintptr_t best = off;
    const Elf32_Sym* es = nullptr;
    for (uint32_t i = 0; i < ef->ddbsymcnt && best != 0; i++) {
        const Elf32_Sym& s = ef->ddbsymtab[i];
        // An absolute symbol is a constant (a page-table bit), not a place.
        if (s.st_name == 0 || s.st_shndx == SHN_ABS) continue;
        uintptr_t st = reinterpret_cast<uintptr_t>(ef->address) + s.st_value;
        if (off >= st && off - st <= best) {
            best = off - st;
            es = &s;
        }
    }
    *sym = es;
    *diffp = static_cast<long>(es != nullptr ? best : off);
    return 0;
}

void free_elf(elf_file* ef, bool block) {
    if (block && ef->address != nullptr) free(ef->address, M_LINKER);
    if (ef->symbase != nullptr) free(ef->symbase, M_LINKER);
    if (ef->strbase != nullptr) free(ef->strbase, M_LINKER);
    free(ef, M_LINKER);
}

void unload_file(linker_file_t lf) { free_elf(ef_of(lf), true); }

void unload_module(linker_file_t lf) {
    elf_file* ef = ef_of(lf);
    // Our loader hands over file bytes, so a preloaded module has a block of its own too.
    free_elf(ef, true);
    preload_delete_name(lf->filename);
}

void unload_kernel(linker_file_t lf) { free_elf(ef_of(lf), false); }

const linker_file_ops kernel_file_ops = {lookup_symbol, symbol_values, search_symbol, unload_kernel};

int load_dependancies(linker_file_t lf) {
    if (linker_kernel_file != nullptr) {
        linker_kernel_file->refs++;
        if (int error = linker_file_add_dependancy(lf, linker_kernel_file)) {
            linker_kernel_file->refs--;
            return error;
        }
    }
    elf_file* ef = ef_of(lf);
    const Elf32_Dyn* d = ef->dynamic;
    for (; d->d_tag != DT_NULL; d++) {
        if (d->d_tag != DT_NEEDED) continue;
        const char* name = elf_string(ef->strtab, ef->strsz, d->d_val);
        if (name == nullptr) {
            printf("kldload: bad dependency name\n");
            return ENOEXEC;
        }
        linker_file_t dep;
        if (int error = linker_load_file(name, &dep)) return error;
        if (int error = linker_file_add_dependancy(lf, dep)) {
            (void)linker_file_unload(dep);
            return error;
        }
    }
    return 0;
}

// The name of the entry's symbol (null for index 0); false when the index or its name lies
// outside the tables.
bool symbol_name(elf_file* ef, uint32_t info, const char** name) {
    uint32_t symidx = elf32_r_sym(info);
    *name = nullptr;
    if (symidx == 0) return true;
    if (symidx >= ef->nchains) return false;
    *name = elf_string(ef->strtab, ef->strsz, ef->symtab[symidx].st_name);
    return *name != nullptr;
}

template <typename Rel>
int relocate_table(linker_file_t lf, const Rel* tab, uint32_t bytes, int kind) {
    elf_file* ef = ef_of(lf);
    for (uint32_t i = 0; i < bytes / sizeof(Rel); i++) {
        const char* name;
        if (!symbol_name(ef, tab[i].r_info, &name)) {
            printf("link_elf: bad symbol index %u\n", elf32_r_sym(tab[i].r_info));
            return ENOEXEC;
        }
        int r = elf_reloc(lf, &tab[i], kind, name);
        if (r == ELF_RELOC_RANGE) return ENOEXEC;
        if (r != 0) {
            printf("link_elf: symbol %s undefined\n", name != nullptr ? name : "(none)");
            return ENOENT;
        }
    }
    return 0;
}

int relocate_file(linker_file_t lf) {
    elf_file* ef = ef_of(lf);
    if (int error = relocate_table(lf, ef->rel, ef->relsize, ELF_RELOC_REL)) return error;
    if (int error = relocate_table(lf, ef->rela, ef->relasize, ELF_RELOC_RELA)) return error;
    if (int error = relocate_table(lf, ef->pltrel, ef->pltrelsize, ELF_RELOC_REL)) return error;
    return relocate_table(lf, ef->pltrela, ef->pltrelasize, ELF_RELOC_RELA);
}

}  // namespace

const linker_class_ops link_elf_class_ops = {link_elf_load_module};

const linker_file_ops link_elf_file_ops = {lookup_symbol, symbol_values, search_symbol, unload_file};
const linker_file_ops link_elf_module_ops = {lookup_symbol, symbol_values, search_symbol, unload_module};

int link_elf_load_image(const char* name, const void* buf, size_t len, const linker_file_ops* ops,
                        caddr_t modptr, linker_file_t* result) {
    caddr_t block;
    uint32_t size, dynoff;
    if (int error = link_elf_layout(buf, len, &block, &size, &dynoff)) return error;
    auto* ef = static_cast<elf_file*>(malloc(sizeof(elf_file), M_LINKER, M_WAITOK | M_ZERO));
    if (ef == nullptr) {
        free(block, M_LINKER);
        return ENOMEM;
    }
    ef->address = block;
    ef->dynamic = reinterpret_cast<const Elf32_Dyn*>(block + dynoff);
    ef->modptr = modptr;
    linker_file_t lf = linker_make_file(name, ef, ops);
    if (lf == nullptr) {
        free_elf(ef, true);
        return ENOMEM;
    }
    lf->address = block;
    lf->size = size;
    int error = link_elf_parse_dynamic(ef, size);
    if (error == 0) error = load_dependancies(lf);
    if (error == 0) error = relocate_file(lf);
    if (error == 0) error = link_elf_section_symbols(ef, buf, len);
    if (error != 0) {
        (void)linker_file_unload(lf);
        return error;
    }
    *result = lf;
    return 0;
}

int link_elf_load_module(const char* filename, linker_file_t* result) {
    caddr_t modptr = preload_search_by_name(filename);
    if (modptr == nullptr) return link_elf_load_file(filename, result);
    auto* type = static_cast<const char*>(static_cast<void*>(preload_search_info(modptr, MODINFO_TYPE)));
    if (type == nullptr || strcmp(type, "elf module") != 0) return EFTYPE;
    caddr_t addr = preload_search_info(modptr, MODINFO_ADDR);
    caddr_t size = preload_search_info(modptr, MODINFO_SIZE);
    if (addr == nullptr || size == nullptr) return EINVAL;
    uint32_t a, s;
    memcpy(&a, addr, sizeof(a));
    memcpy(&s, size, sizeof(s));
    return link_elf_load_image(filename, reinterpret_cast<const void*>(a), s, &link_elf_module_ops, modptr, result);
}

bool link_elf_kernel_symbols(elf_file* ef, uintptr_t ssym, uintptr_t esym) {
    if (ssym == 0 || esym <= ssym || (ssym & 3) != 0) return false;
    uintptr_t total = esym - ssym;
    uint32_t symsz, strsz;
    if (total < 2 * sizeof(uint32_t)) return false;
    memcpy(&symsz, reinterpret_cast<const void*>(ssym), sizeof symsz);
    if (symsz % sizeof(Elf32_Sym) != 0 || symsz > total - 2 * sizeof(uint32_t)) return false;
    uintptr_t strp = ssym + sizeof(uint32_t) + symsz;
    memcpy(&strsz, reinterpret_cast<const void*>(strp), sizeof strsz);
    if (strsz > total - 2 * sizeof(uint32_t) - symsz) return false;
    ef->ddbsymtab = reinterpret_cast<const Elf32_Sym*>(ssym + sizeof(uint32_t));
    ef->ddbsymcnt = symsz / sizeof(Elf32_Sym);
    ef->ddbstrtab = reinterpret_cast<const char*>(strp + sizeof(uint32_t));
    ef->ddbstrcnt = strsz;
    return true;
}

void link_elf_init(void*) {
    if (linker_add_class("elf32", nullptr, &link_elf_class_ops) != 0)
        panic("link_elf_init: Can't create linker structures for kernel");
    auto* ef = static_cast<elf_file*>(malloc(sizeof(elf_file), M_LINKER, M_NOWAIT | M_ZERO));
    caddr_t modptr = preload_search_by_type("elf kernel");
    const char* name = modptr != nullptr ? static_cast<const char*>(static_cast<void*>(preload_search_info(modptr, MODINFO_NAME))) : nullptr;
    linker_file_t lf = ef != nullptr ? linker_make_file(name != nullptr ? name : "kernel", ef, &kernel_file_ops) : nullptr;
    if (lf == nullptr) panic("link_elf_init: Can't create linker structures for kernel");
    // The kernel is linked statically: its symbols for modules come from the symbol table the
    // loader passes beside it, when it passes one.
    ef->modptr = modptr;
    caddr_t ssym = preload_search_info(modptr, MODINFO_METADATA | MODINFOMD_SSYM);
    caddr_t esym = preload_search_info(modptr, MODINFO_METADATA | MODINFOMD_ESYM);
    if (ssym != nullptr && esym != nullptr) {
        uint32_t s, e;
        memcpy(&s, ssym, sizeof s);
        memcpy(&e, esym, sizeof e);
        if (!link_elf_kernel_symbols(ef, s, e)) printf("link_elf: the kernel's symbol table is malformed: ignored\n");
    }
    lf->address = reinterpret_cast<caddr_t>(0xc0000000u);
    lf->size = 0x40000000u;
    if (caddr_t a = preload_search_info(modptr, MODINFO_ADDR)) memcpy(&lf->address, a, sizeof(uint32_t));
    if (caddr_t s = preload_search_info(modptr, MODINFO_SIZE)) memcpy(&lf->size, s, sizeof(uint32_t));
    linker_kernel_file = lf;
    linker_current_file = lf;
    lf->flags |= LINKER_FILE_LINKED;
}
SYSINIT(link_elf, STARTUP_KLD, STARTUP_ORDER_SECOND, link_elf_init, nullptr);

}  // namespace rk
