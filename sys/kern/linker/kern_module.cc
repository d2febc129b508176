// The module registry: registration, lookups, events and the status record. Changes run in
// process context (loads and unloads hold the linker's exclusive lock) or during start-up.
#include "kern/linker/linker.h"
#include "kern/support/eventhandler.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

module_list modules;
namespace {
int nextid = 1;
}

int modevent_nop(module_t, int, void*) { return 0; }

void module_init(void*) {
    modules.init();
    (void)eventhandler_register(nullptr, "shutdown_post_sync", module_shutdown, nullptr, SHUTDOWN_PRI_DEFAULT);
}
SYSINIT(module, STARTUP_KLD, STARTUP_ORDER_FIRST, module_init, nullptr);

void module_shutdown(void*, int) {
    for (module* mod : modules) (void)mod->handler(mod, MOD_SHUTDOWN, mod->arg);
}

int module_register(const moduledata* data, linker_file* file) {
    if (module_lookupbyname(data->name) != nullptr) {
        printf("module_register: module %s already exists!\n", data->name);
        return EEXIST;
    }
    size_t namelen = strlen(data->name) + 1;
    auto* mod = static_cast<module*>(malloc(sizeof(module) + namelen, M_TEMP, M_WAITOK));
    if (mod == nullptr) return ENOMEM;
    *mod = module{};
    mod->refs = 1;
    mod->id = nextid++;
    char* name = reinterpret_cast<char*>(mod + 1);
    memcpy(name, data->name, namelen);
    mod->name = name;
    mod->handler = data->evhand != nullptr ? data->evhand : modevent_nop;
    mod->arg = data->priv;
    modules.insert_tail(mod);
    if (file == nullptr) file = linker_current_file;
    if (file != nullptr) file->modules.insert_tail(mod);
    mod->file = file;
    return 0;
}

void module_register_init(void* arg) {
    const auto* data = static_cast<const moduledata*>(arg);
    module_t mod = module_lookupbyname(data->name);
    if (mod == nullptr) {
        int error = module_register(data, linker_kernel_file);
        if (error != 0) panic("module_register_init: register of module failed! %d", error);
        mod = module_lookupbyname(data->name);
        if (mod == nullptr) panic("module_register_init: module STILL not found!");
    }
    int error = mod->handler(mod, MOD_LOAD, mod->arg);
    if (error != 0) {
        (void)mod->handler(mod, MOD_UNLOAD, mod->arg);
        module_release(mod);
        printf("module_register_init: MOD_LOAD (%s, %lx, %p) error %d\n", data->name,
               reinterpret_cast<u_long>(data->evhand), data->priv, error);
    }
}

void module_reference(module_t mod) { mod->refs++; }

void module_release(module_t mod) {
    if (mod->refs <= 0) panic("module_release: bad reference count");
    if (--mod->refs > 0) return;
    modules.remove(mod);
    if (mod->file != nullptr) mod->file->modules.remove(mod);
    free(mod, M_TEMP);
}

module_t module_lookupbyname(const char* name) {
    for (module* mod : modules)
        if (strcmp(mod->name, name) == 0) return mod;
    return nullptr;
}

module_t module_lookupbyid(int id) {
    for (module* mod : modules)
        if (mod->id == id) return mod;
    return nullptr;
}

int module_unload(module_t mod) { return mod->handler(mod, MOD_UNLOAD, mod->arg); }

int module_getid(module_t mod) { return mod->id; }

module_t module_getfnext(module_t mod) { return module_file_list::next(mod); }

void module_setspecific(module_t mod, void* datap) { mod->data = *static_cast<intptr_t*>(datap); }

int module_stat_fill(int id, int32_t vers, module_stat* stat) {
    module_t mod = module_lookupbyid(id);
    if (mod == nullptr) return ENOENT;
    if (vers != MODULE_STAT_V1 && vers != MODULE_STAT_V2) return EINVAL;
    *stat = module_stat{};
    stat->version = vers;
    strlcpy(stat->name, mod->name, sizeof(stat->name));
    stat->refs = mod->refs;
    stat->id = mod->id;
    if (vers == MODULE_STAT_V2) stat->data = mod->data;
    return 0;
}

}  // namespace rk
