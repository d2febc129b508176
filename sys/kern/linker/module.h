// Modules: named units with an event handler (load, unload, shutdown), each registered with the
// linker file that carries it. The module list changes only in process context, under the
// kernel linker's exclusive lock or during start-up.
#pragma once

#include "kern/kernel.h"
#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct module;
struct linker_file;
using module_t = module*;

enum : int { MOD_LOAD = 0, MOD_UNLOAD = 1, MOD_SHUTDOWN = 2 };
using modeventhand_t = int (*)(module_t mod, int what, void* arg);

// What declaring code provides; the start-up record of a declaration registers it.
struct moduledata {
    const char* name;
    modeventhand_t evhand;  // null: modevent_nop
    void* priv;
};

// The module record; its name is stored right behind it.
struct module {
    TailqEntry<module> link;   // on `modules`, registration order
    TailqEntry<module> flink;  // on its file's module list
    linker_file* file;
    int32_t refs;
    int32_t id;
    const char* name;
    modeventhand_t handler;
    void* arg;
    intptr_t data;  // module-specific word (module_setspecific)
};

using module_list = Tailq<module, &module::link>;
using module_file_list = Tailq<module, &module::flink>;
extern module_list modules;

constexpr size_t MAXMODNAME = 32;

// The module status record of modstat, versions 44 and 48 (48 adds the specific data).
struct module_stat {
    int32_t version;
    char name[MAXMODNAME];
    int32_t refs;
    int32_t id;
    intptr_t data;
};
static_assert(sizeof(module_stat) == 48);
constexpr int32_t MODULE_STAT_V1 = 44, MODULE_STAT_V2 = 48;

int modevent_nop(module_t mod, int what, void* arg);

void module_init(void*);
// 0, EEXIST (name taken) or ENOMEM. With no file the module joins linker_current_file's.
[[nodiscard]] int module_register(const moduledata* data, linker_file* file);
// Start-up function of every declared module: registers it with the kernel file and loads it.
void module_register_init(void* arg);
void module_reference(module_t mod);
void module_release(module_t mod);
module_t module_lookupbyname(const char* name);
module_t module_lookupbyid(int id);
// Sends the unload event; 0 or the handler's refusal.
[[nodiscard]] int module_unload(module_t mod);
int module_getid(module_t mod);
module_t module_getfnext(module_t mod);
void module_setspecific(module_t mod, void* datap);
void module_shutdown(void*, int);
// Fills the status record of module `id` (version read from *stat); 0, ENOENT or EINVAL.
[[nodiscard]] int module_stat_fill(int id, int32_t vers, module_stat* stat);

// Declares module `name`: its start-up record registers it at (stage, order).
#define DECLARE_MODULE(name, data, stage, order) \
    SYSINIT(name##module, stage, order, ::rk::module_register_init, &(data))

}  // namespace rk
