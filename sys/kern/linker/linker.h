// The kernel linker: the list of linker files (the kernel, preloaded and loaded objects), the
// classes that load them, their dependencies and symbol resolution across them. The file list
// is guarded by the lock "klink": shared for lookups, exclusive for changes; loading and
// unloading run in process context and may sleep.
#pragma once

#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/support/queue.h"
#include "kern/support/lock.h"
#include "kern/types.h"

namespace rk {

using c_linker_sym_t = const void*;  // a symbol, opaque outside its class

struct linker_symval {
    const char* name;
    caddr_t value;
    size_t size;
};

struct linker_file_ops {
    int (*lookup_symbol)(linker_file* lf, const char* name, c_linker_sym_t* sym);  // 0 or ENOENT
    int (*symbol_values)(linker_file* lf, c_linker_sym_t sym, linker_symval* val);
    int (*search_symbol)(linker_file* lf, caddr_t value, c_linker_sym_t* sym, long* diffp);
    void (*unload)(linker_file* lf);
};

// Storage for a common symbol nobody defines, private to the file that references it;
// the zeroed storage and then the name follow the record.
struct common_symbol {
    TailqEntry<common_symbol> link;
    char* name;
    caddr_t address;
};

enum : int32_t { LINKER_FILE_LINKED = 0x1 };

// A loaded object; its name is stored right behind the record.
struct linker_file {
    int32_t refs;      // 1 at creation; +1 per dependant file and per repeated load
    int32_t userrefs;  // kldload and preloading; kldunload needs it positive
    int32_t flags;
    TailqEntry<linker_file> link;  // on linker_files, load order
    char* filename;
    int32_t id;
    caddr_t address;
    size_t size;
    int32_t ndeps;
    linker_file** deps;
    Tailq<common_symbol, &common_symbol::link> common;
    module_file_list modules;
    void* priv;
    const linker_file_ops* ops;
};
using linker_file_t = linker_file*;
using linker_file_list = Tailq<linker_file, &linker_file::link>;

// A class's load function: 0 with *result set (loaded), 0 with null (not this class's
// object), ENOENT (no such file) or another error.
struct linker_class_ops {
    int (*load_file)(const char* filename, linker_file_t* result);
};

struct linker_class {
    TailqEntry<linker_class> link;
    const char* desc;
    void* priv;
    const linker_class_ops* ops;
};
static_assert(sizeof(linker_class) == 20);

// The file status record of kldstat, version 1044.
constexpr size_t MAXPATHLEN_KLD = 1024;
struct kld_file_stat {
    int32_t version;
    char name[MAXPATHLEN_KLD];
    int32_t refs;
    int32_t id;
    uint32_t address;
    uint32_t size;
};
static_assert(sizeof(kld_file_stat) == 1044);

// The symbol request of kldsym, version 16.
struct kld_sym_lookup {
    int32_t version;
    uint32_t symname;  // user address of the name
    uint32_t symvalue;
    uint32_t symsize;
};
static_assert(sizeof(kld_sym_lookup) == 16);
constexpr int32_t KLDSYM_LOOKUP = 1;

extern linker_file_list linker_files;
extern lock lock_klink;
extern linker_file_t linker_kernel_file;
extern linker_file_t linker_current_file;
extern char linker_path[1024];

void linker_init(void*);
[[nodiscard]] int linker_add_class(const char* desc, void* priv, const linker_class_ops* ops);
// The classes newest first (ownership stays with the linker).
linker_class* linker_class_first();
linker_class* linker_class_next(linker_class* lc);

// Loads `filename` (trying NAME.ko first) or takes one more reference on the loaded file.
[[nodiscard]] int linker_load_file(const char* filename, linker_file_t* result);
linker_file_t linker_find_file_by_name(const char* filename);
linker_file_t linker_find_file_by_id(int fileid);
// Null when the record cannot be allocated.
linker_file_t linker_make_file(const char* pathname, void* priv, const linker_file_ops* ops);
// Drops one reference; at the last one the file's modules are unloaded first (the first
// refusal is returned and leaves the file loaded), then the file is taken apart.
[[nodiscard]] int linker_file_unload(linker_file_t file);
[[nodiscard]] int linker_file_add_dependancy(linker_file_t file, linker_file_t dep);
// The symbol's address, or null; with `deps` also the dependencies and then every other file.
caddr_t linker_file_lookup_symbol(linker_file_t file, const char* name, int deps);
void linker_file_sysinit(linker_file_t lf);
void linker_file_sysuninit(linker_file_t lf);
void linker_file_register_sysctls(linker_file_t lf);
void linker_file_unregister_sysctls(linker_file_t lf);
// The file's linker set `name` as [*start, *stop), when it has one lying inside its image.
bool linker_file_set(linker_file_t lf, const char* name, void*** start, void*** stop);
void linker_preload(void*);
// Where a module named `name` lies along kern.module_path; null when nowhere.
char* linker_search_path(const char* name);
// The whole file `filename` found along the path, in a fresh M_LINKER block the caller frees.
[[nodiscard]] int linker_read_file(const char* filename, void** buf, size_t* len);
char* linker_strdup(const char* str);
// The last path component (the text behind the last '/').
const char* linker_basename(const char* path);

[[nodiscard]] int linker_ddb_lookup(const char* symstr, c_linker_sym_t* sym);
[[nodiscard]] int linker_ddb_search_symbol(caddr_t value, c_linker_sym_t* sym, long* diffp);
[[nodiscard]] int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval* symval);

}  // namespace rk
