// The linker sets of a loaded file: its start-up and shut-down records and its sysctl nodes.
// A set's bounds come from the file's symbols, so they are checked against its image first.
#include "kern/linker/linker.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

namespace {

caddr_t set_bound(linker_file_t lf, const char* prefix, const char* name) {
    char sym[64];
    size_t plen = strlen(prefix), nlen = strlen(name);
    if (plen + nlen + 1 > sizeof(sym)) return nullptr;
    memcpy(sym, prefix, plen);
    memcpy(sym + plen, name, nlen + 1);
    c_linker_sym_t s;
    linker_symval val;
    if (lf->ops->lookup_symbol(lf, sym, &s) != 0 || lf->ops->symbol_values(lf, s, &val) != 0) return nullptr;
    return val.value;
}

// A copy of the set's record pointers sorted by (stage, order), ascending or descending;
// null when the file has none or memory ran out. *count gets the length.
sysinit** sorted_records(linker_file_t lf, const char* set, bool descending, size_t* count) {
    void **start, **stop;
    if (!linker_file_set(lf, set, &start, &stop) || start == stop) return nullptr;
    size_t n = static_cast<size_t>(stop - start);
    auto** recs = static_cast<sysinit**>(malloc(n * sizeof(sysinit*), M_TEMP, M_WAITOK));
    if (recs == nullptr) return nullptr;
    for (size_t i = 0; i < n; i++) recs[i] = static_cast<sysinit*>(start[i]);
    auto before = [descending](const sysinit* a, const sysinit* b) {
        if (a->subsystem != b->subsystem) return descending ? a->subsystem > b->subsystem : a->subsystem < b->subsystem;
        return descending ? a->order > b->order : a->order < b->order;
    };
    for (size_t i = 1; i < n; i++)  // insertion sort: stable, and sets are short
        for (size_t j = i; j > 0 && before(recs[j], recs[j - 1]); j--) {
            sysinit* t = recs[j];
            recs[j] = recs[j - 1];
            recs[j - 1] = t;
        }
    *count = n;
    return recs;
}

void run_records(sysinit** recs, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (recs[i]->subsystem != STARTUP_DUMMY) recs[i]->func(recs[i]->udata);
}

bool is_register_init(const sysinit* rec) {
    return rec->func == module_register_init;
}

}  // namespace

bool linker_file_set(linker_file_t lf, const char* name, void*** start, void*** stop) {
    caddr_t s = set_bound(lf, "__start_set_", name);
    caddr_t e = set_bound(lf, "__stop_set_", name);
    if (s == nullptr || e == nullptr) return false;
    uintptr_t lo = reinterpret_cast<uintptr_t>(lf->address);
    uintptr_t hi = lo + lf->size;
    uintptr_t a = reinterpret_cast<uintptr_t>(s), b = reinterpret_cast<uintptr_t>(e);
    if (a < lo || b > hi || a > b || (a - lo) % sizeof(void*) != 0 || (b - a) % sizeof(void*) != 0) return false;
    *start = reinterpret_cast<void**>(s);
    *stop = reinterpret_cast<void**>(e);
    return true;
}

void linker_file_sysinit(linker_file_t lf) {
    size_t n = 0;
    sysinit** recs = sorted_records(lf, "sysinit_set", false, &n);
    if (recs == nullptr) return;
    for (size_t i = 0; i < n; i++) {
        if (!is_register_init(recs[i])) continue;
        int error = module_register(static_cast<const moduledata*>(recs[i]->udata), lf);
        if (error != 0) printf("linker_file_sysinit \"%s\" failed to register! %d\n", lf->filename, error);
    }
    run_records(recs, n);
    free(recs, M_TEMP);
}

void linker_file_sysuninit(linker_file_t lf) {
    size_t n = 0;
    sysinit** recs = sorted_records(lf, "sysuninit_set", true, &n);
    if (recs == nullptr) return;
    run_records(recs, n);
    free(recs, M_TEMP);
}

void linker_file_register_sysctls(linker_file_t lf) {
    void **start, **stop;
    if (!linker_file_set(lf, "sysctl_set", &start, &stop)) return;
    for (void** p = start; p < stop; p++)
        if (*p != nullptr) sysctl_register_oid(static_cast<sysctl_oid*>(*p));
}

void linker_file_unregister_sysctls(linker_file_t lf) {
    void **start, **stop;
    if (!linker_file_set(lf, "sysctl_set", &start, &stop)) return;
    for (void** p = start; p < stop; p++)
        if (*p != nullptr) sysctl_unregister_oid(static_cast<sysctl_oid*>(*p));
}

}  // namespace rk
