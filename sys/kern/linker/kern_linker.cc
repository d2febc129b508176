// The kernel linker's file list: classes, loading by name, dependencies and unloading.
// Lookups hold "klink" shared, changes exclusive; a file's own start-up records and module
// events run without it.
#include "kern/cred/ucred.h"
#include "kern/linker/linker.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

linker_file_list linker_files;
lock lock_klink;
linker_file_t linker_kernel_file;
linker_file_t linker_current_file;

namespace {

Tailq<linker_class, &linker_class::link> classes;
int next_file_id = 1;

void klink(uint32_t how) {
    if (lockmgr(&lock_klink, how, nullptr, curproc) != 0) panic("linker: klink lock failed");
}

// "NAME.ko" in a fresh M_LINKER block; null when memory ran out.
char* with_ko(const char* filename) {
    size_t len = strlen(filename);
    auto* s = static_cast<char*>(malloc(len + 4, M_LINKER, M_WAITOK));
    if (s == nullptr) return nullptr;
    memcpy(s, filename, len);
    memcpy(s + len, ".ko", 4);
    return s;
}

// Asks each class in turn for `name`; *found notes a class that knew the name.
int ask_classes(const char* name, linker_file_t* result, bool* found) {
    for (linker_class* lc : classes) {
        linker_file_t lf = nullptr;
        int error = lc->ops->load_file(name, &lf);
        if (error != ENOENT) *found = true;
        if (lf != nullptr) {
            *result = lf;
            return 0;
        }
    }
    return ENOENT;
}

// Sends every module of the file the unload event and releases those that agree; the first
// refusal stops here and leaves the rest on the file's list.
int unload_modules(linker_file_t file) {
    for (module* mod = file->modules.first(); mod != nullptr;) {
        module* next = module_file_list::next(mod);
        int error = module_unload(mod);
        if (error != 0) return error;
        module_release(mod);
        mod = next;
    }
    return 0;
}

void free_file(linker_file_t file) {
    // A module someone still holds a reference to outlives its file.
    while (module* mod = file->modules.first()) {
        file->modules.remove(mod);
        mod->file = nullptr;
    }
    for (int i = 0; i < file->ndeps; i++) (void)linker_file_unload(file->deps[i]);
    if (file->deps != nullptr) free(file->deps, M_LINKER);
    while (common_symbol* cp = file->common.first()) {
        file->common.remove(cp);
        free(cp, M_LINKER);
    }
    file->ops->unload(file);
    free(file, M_LINKER);
}

}  // namespace

void linker_init(void*) {
    classes.init();
    linker_files.init();
    lockinit(&lock_klink, PVM, "klink", 0, 0);
}
SYSINIT(linker, STARTUP_KLD, STARTUP_ORDER_FIRST, linker_init, nullptr);

int linker_add_class(const char* desc, void* priv, const linker_class_ops* ops) {
    auto* lc = static_cast<linker_class*>(malloc(sizeof(linker_class), M_LINKER, M_NOWAIT));
    if (lc == nullptr) return ENOMEM;
    *lc = linker_class{};
    lc->desc = desc;
    lc->priv = priv;
    lc->ops = ops;
    classes.insert_head(lc);
    return 0;
}

linker_class* linker_class_first() { return classes.first(); }
linker_class* linker_class_next(linker_class* lc) { return decltype(classes)::next(lc); }

const char* linker_basename(const char* path) {
    const char* slash = nullptr;
    for (const char* p = path; *p != '\0'; p++)
        if (*p == '/') slash = p;
    return slash != nullptr ? slash + 1 : path;
}

char* linker_strdup(const char* str) {
    size_t len = strlen(str) + 1;
    auto* s = static_cast<char*>(malloc(len, M_LINKER, M_WAITOK));
    if (s != nullptr) memcpy(s, str, len);
    return s;
}

int linker_load_file(const char* filename, linker_file_t* result) {
    if (securelevel > 0) return EPERM;
    char* koname = with_ko(filename);
    if (koname == nullptr) return ENOMEM;
    linker_file_t lf = linker_find_file_by_name(koname);
    if (lf == nullptr) lf = linker_find_file_by_name(filename);
    if (lf != nullptr) {
        lf->refs++;
        *result = lf;
        free(koname, M_LINKER);
        return 0;
    }
    bool found = false;
    int error = ask_classes(koname, &lf, &found);
    if (lf == nullptr && !found) error = ask_classes(filename, &lf, &found);
    free(koname, M_LINKER);
    if (lf == nullptr) return found ? ENOEXEC : ENOENT;
    (void)error;
    linker_file_register_sysctls(lf);
    linker_file_sysinit(lf);
    lf->flags |= LINKER_FILE_LINKED;
    *result = lf;
    return 0;
}

linker_file_t linker_find_file_by_name(const char* filename) {
    klink(LK_SHARED);
    linker_file_t found = nullptr;
    for (linker_file* lf : linker_files)
        if (strcmp(lf->filename, filename) == 0) {
            found = lf;
            break;
        }
    klink(LK_RELEASE);
    return found;
}

linker_file_t linker_find_file_by_id(int fileid) {
    klink(LK_SHARED);
    linker_file_t found = nullptr;
    for (linker_file* lf : linker_files)
        if (lf->id == fileid) {
            found = lf;
            break;
        }
    klink(LK_RELEASE);
    return found;
}

linker_file_t linker_make_file(const char* pathname, void* priv, const linker_file_ops* ops) {
    const char* name = linker_basename(pathname);
    size_t namelen = strlen(name) + 1;
    klink(LK_EXCLUSIVE);
    auto* lf = static_cast<linker_file*>(malloc(sizeof(linker_file) + namelen, M_LINKER, M_WAITOK));
    if (lf != nullptr) {
        new (lf) linker_file{};
        lf->refs = 1;
        lf->filename = reinterpret_cast<char*>(lf + 1);
        memcpy(lf->filename, name, namelen);
        lf->id = next_file_id++;
        lf->priv = priv;
        lf->ops = ops;
        linker_files.insert_tail(lf);
    }
    klink(LK_RELEASE);
    return lf;
}

int linker_file_unload(linker_file_t file) {
    if (securelevel > 0) return EPERM;
    klink(LK_EXCLUSIVE);
    if (file->refs == 1) {
        int error = unload_modules(file);
        if (error != 0) {
            klink(LK_RELEASE);
            return error;
        }
    }
    if (--file->refs > 0) {
        klink(LK_RELEASE);
        return 0;
    }
    if (file->flags & LINKER_FILE_LINKED) {
        linker_file_sysuninit(file);
        linker_file_unregister_sysctls(file);
    }
    linker_files.remove(file);
    klink(LK_RELEASE);
    free_file(file);
    return 0;
}

int linker_file_add_dependancy(linker_file_t file, linker_file_t dep) {
    auto** deps = static_cast<linker_file_t*>(
        malloc((file->ndeps + 1) * sizeof(linker_file_t), M_LINKER, M_WAITOK));
    if (deps == nullptr) return ENOMEM;
    for (int i = 0; i < file->ndeps; i++) deps[i] = file->deps[i];
    deps[file->ndeps] = dep;
    if (file->deps != nullptr) free(file->deps, M_LINKER);
    file->deps = deps;
    file->ndeps++;
    return 0;
}

}  // namespace rk
