// Symbol resolution across linker files: the file itself, its dependencies, then every other
// file in load order; common symbols nobody defines get storage private to the file.
#include "kern/linker/linker.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

// The address of `name` in lf's own table; 0 when absent. *common_size notes a common symbol.
caddr_t own_symbol(linker_file_t lf, const char* name, size_t* common_size) {
    c_linker_sym_t sym;
    linker_symval val;
    if (lf->ops->lookup_symbol(lf, name, &sym) != 0) return nullptr;
    if (lf->ops->symbol_values(lf, sym, &val) != 0) return nullptr;
    if (val.value == nullptr) {
        if (val.size != 0 && common_size != nullptr) *common_size = val.size;
        return nullptr;
    }
    return val.value;
}

bool is_dependency(linker_file_t file, linker_file_t other) {
    for (int i = 0; i < file->ndeps; i++)
        if (file->deps[i] == other) return true;
    return false;
}

caddr_t common_address(linker_file_t file, const char* name, size_t size) {
    for (common_symbol* cp : file->common)
        if (strcmp(cp->name, name) == 0) return cp->address;
    size = (size + 3) & ~size_t{3};
    size_t namelen = strlen(name) + 1;
    auto* cp = static_cast<common_symbol*>(malloc(sizeof(common_symbol) + size + namelen, M_LINKER, M_WAITOK));
    if (cp == nullptr) return nullptr;
    *cp = common_symbol{};
    cp->address = reinterpret_cast<caddr_t>(cp + 1);
    bzero(cp->address, size);
    cp->name = cp->address + size;
    memcpy(cp->name, name, namelen);
    file->common.insert_tail(cp);
    return cp->address;
}

}  // namespace

caddr_t linker_file_lookup_symbol(linker_file_t file, const char* name, int deps) {
    size_t common_size = 0;
    if (caddr_t addr = own_symbol(file, name, &common_size)) return addr;
    if (deps) {
        for (int i = 0; i < file->ndeps; i++)
            if (caddr_t addr = own_symbol(file->deps[i], name, nullptr)) return addr;
        for (linker_file* lf : linker_files) {
            if (lf == file || is_dependency(file, lf)) continue;
            if (caddr_t addr = own_symbol(lf, name, nullptr)) return addr;
        }
    }
    if (common_size > 0) return common_address(file, name, common_size);
    return nullptr;
}

int linker_ddb_lookup(const char* symstr, c_linker_sym_t* sym) {
    for (linker_file* lf : linker_files)
        if (lf->ops->lookup_symbol(lf, symstr, sym) == 0) return 0;
    return ENOENT;
}

int linker_ddb_search_symbol(caddr_t value, c_linker_sym_t* sym, long* diffp) {
    long bestdiff = reinterpret_cast<long>(value);
    c_linker_sym_t best = nullptr;
    for (linker_file* lf : linker_files) {
        c_linker_sym_t es;
        long diff;
        if (lf->ops->search_symbol(lf, value, &es, &diff) != 0 || es == nullptr) continue;
        if (best == nullptr || diff < bestdiff) {
            best = es;
            bestdiff = diff;
        }
        if (bestdiff == 0) break;
    }
    *sym = best;
    *diffp = bestdiff;
    return best != nullptr ? 0 : ENOENT;
}

int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval* symval) {
    for (linker_file* lf : linker_files)
        if (lf->ops->symbol_values(lf, sym, symval) == 0) return 0;
    return ENOENT;
}

}  // namespace rk
