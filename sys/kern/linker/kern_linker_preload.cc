// Files the boot loader preloaded: each is handed to the classes during start-up, its modules
// register with it and its start-up records join the running start-up sequence.
#include "kern/linker/linker.h"
#include "kern/linker/linker_preload.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

const char* info_string(caddr_t rec, uint32_t type) {
    return static_cast<const char*>(static_cast<void*>(preload_search_info(rec, type)));
}

linker_file_t ask_classes(const char* name) {
    for (linker_class* lc = linker_class_first(); lc != nullptr; lc = linker_class_next(lc)) {
        linker_file_t lf = nullptr;
        int error = lc->ops->load_file(name, &lf);
        if (lf != nullptr) return lf;
        if (error != 0 && error != ENOENT) return nullptr;
    }
    return nullptr;
}

// The file's start-up records as a null-terminated list for sysinit_add.
void merge_sysinits(linker_file_t lf) {
    void **start, **stop;
    if (!linker_file_set(lf, "sysinit_set", &start, &stop)) return;
    size_t n = static_cast<size_t>(stop - start);
    auto** list = static_cast<sysinit**>(malloc((n + 1) * sizeof(sysinit*), M_TEMP, M_NOWAIT));
    if (list == nullptr) return;
    for (size_t i = 0; i < n; i++) list[i] = static_cast<sysinit*>(start[i]);
    list[n] = nullptr;
    sysinit_add(list);
    free(list, M_TEMP);
}

void register_modules(linker_file_t lf, const char* type, const char* name) {
    void **start, **stop;
    if (!linker_file_set(lf, "sysinit_set", &start, &stop)) return;
    for (void** p = start; p < stop; p++) {
        auto* rec = static_cast<sysinit*>(*p);
        if (rec->func != module_register_init) continue;
        int error = module_register(static_cast<const moduledata*>(rec->udata), lf);
        if (error != 0) printf("Preloaded %s \"%s\" failed to register: %d\n", type, name, error);
    }
}

}  // namespace

void linker_preload(void*) {
    for (caddr_t rec = preload_search_next_name(nullptr); rec != nullptr; rec = preload_search_next_name(rec)) {
        const char* name = info_string(rec, MODINFO_NAME);
        const char* type = info_string(rec, MODINFO_TYPE);
        if (name == nullptr) {
            printf("Preloaded module at %p does not have a name!\n", rec);
            continue;
        }
        if (type == nullptr) {
            printf("Preloaded module at %p does not have a type!\n", rec);
            continue;
        }
        printf("Preloaded %s \"%s\" at %p.\n", type, name, rec);
        linker_file_t lf = linker_find_file_by_name(name);
        if (lf != nullptr) {
            if (lf != linker_kernel_file) lf->userrefs++;
            continue;
        }
        lf = ask_classes(name);
        if (lf == nullptr) continue;
        lf->userrefs++;
        register_modules(lf, type, name);
        merge_sysinits(lf);
        linker_file_register_sysctls(lf);
        lf->flags |= LINKER_FILE_LINKED;
    }
}
SYSINIT(preload, STARTUP_KLD, STARTUP_ORDER_MIDDLE, linker_preload, nullptr);

}  // namespace rk
