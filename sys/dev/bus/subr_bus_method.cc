// The method registry and compiled dispatch tables. Slots are handed out by operation name on
// first registration and never reused, so a table compiled earlier stays valid; an operation
// registered later lies past its count and dispatch falls back to the descriptor's default.
#include "dev/bus/bus_if.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

struct method_entry {
    ListEntry<method_entry> link;
    uint32_t offset;
    int refs;
    devop_t deflt;
    char* name;   // stored right behind the entry
};

namespace {

List<method_entry, &method_entry::link> methods;
uint32_t next_method_offset = 1;

// The table of a device without driver: one slot, error_method.
struct {
    device_ops ops;
    devop_t slot0;
} null_ops_storage = {{1}, reinterpret_cast<devop_t>(error_method)};
static_assert(offsetof(decltype(null_ops_storage), slot0) == sizeof(device_ops));

method_entry* find_method(const char* name) {
    for (method_entry* m : methods)
        if (strcmp(m->name, name) == 0) return m;
    return nullptr;
}

}  // namespace

device_ops* const null_ops = &null_ops_storage.ops;

int error_method() { return ENXIO; }

void register_method(device_op_desc* desc) {
    if (desc->refs++ > 0) {
        desc->method->refs++;
        return;
    }
    if (desc->deflt == nullptr) desc->deflt = reinterpret_cast<devop_t>(error_method);
    method_entry* m = find_method(desc->name);
    if (m == nullptr) {
        size_t len = strlen(desc->name);
        m = static_cast<method_entry*>(malloc(sizeof(method_entry) + len + 1, M_BUS, M_NOWAIT | M_ZERO));
        if (m == nullptr) panic("register_method: out of memory");
        m->offset = next_method_offset++;
        m->refs = 1;
        m->deflt = desc->deflt;
        m->name = reinterpret_cast<char*>(m + 1);
        memcpy(m->name, desc->name, len + 1);
        methods.insert_head(m);
    } else {
        m->refs++;
    }
    desc->offset = m->offset;
    desc->method = m;
}

void unregister_method(device_op_desc* desc) {
    method_entry* m = desc->method;
    if (m == nullptr) return;
    // Another record of the same name may hold the entry still: each record drops its own
    // pointer when its own registrations end, so none points at a freed entry.
    if (--desc->refs == 0) desc->method = nullptr;
    if (--m->refs > 0) return;
    methods.remove(m);
    free(m, M_BUS);
}

void compile_methods(driver* drv) {
    for (device_method* dm = drv->methods; dm->desc != nullptr; dm++) register_method(dm->desc);
    uint32_t n = next_method_offset;
    auto* ops = static_cast<device_ops*>(
        malloc(sizeof(device_ops) + n * sizeof(devop_t), M_BUS, M_NOWAIT | M_ZERO));
    if (ops == nullptr) panic("compile_methods: out of memory");
    ops->count = n;
    for (uint32_t i = 0; i < n; i++) ops->slots()[i] = reinterpret_cast<devop_t>(error_method);
    for (method_entry* m : methods)
        if (m->deflt != nullptr) ops->slots()[m->offset] = m->deflt;
    for (device_method* dm = drv->methods; dm->desc != nullptr; dm++)
        ops->slots()[dm->desc->offset] = dm->func;
    drv->ops = ops;
}

void free_methods(driver* drv) {
    for (device_method* dm = drv->methods; dm->desc != nullptr; dm++) unregister_method(dm->desc);
    free(drv->ops, M_BUS);
    drv->ops = nullptr;
}

}  // namespace rk
