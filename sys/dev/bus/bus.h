// Device framework services drivers call: the device tree (devices, device classes, drivers),
// probing and attaching, busy counts, and the bus wrappers drivers use on their own device.
// The tree changes only at process level on the one processor, never from interrupts.
#pragma once

#include "dev/bus/resource_list.h"  // the resource types
#include "kern/linker/module.h"
#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

// Looks up the device hint "hint.<name>.<unit>.<resource>": 0 and *result when it is an
// integer, EFTYPE when it is not, ENOENT when absent; *result is untouched on failure.
[[nodiscard]] int resource_int_value(const char* name, int unit, const char* resource, int* result);

struct device;
struct devclass;
struct driver;
struct resource;
struct method_entry;

// The untyped form of a driver operation; dispatch casts it back to the operation's type.
using devop_t = void (*)();

// One static record per interface operation.
struct device_op_desc {
    uint32_t offset;        // slot; 0 until first registered
    method_entry* method;   // registry entry, null until registered
    devop_t deflt;          // null in the static record means error_method
    const char* name;
    uint32_t refs;          // registrations through this record; method is null at 0
};

struct device_method {
    device_op_desc* desc;   // null ends a method list
    devop_t func;
};

// A compiled dispatch table: count slots follow the count word.
struct device_ops {
    uint32_t count;
    devop_t* slots() { return reinterpret_cast<devop_t*>(this + 1); }
    const devop_t* slots() const { return reinterpret_cast<const devop_t*>(this + 1); }
};

// Returns ENXIO. In a table it stands for "answer ENXIO", which dispatch gives in the
// operation's own result type.
int error_method();

struct driver {
    const char* name;        // also the name of the class its devices join
    device_method* methods;
    size_t softc;            // bytes of driver-private storage
    void* priv;              // for the old-style bus wrappers
    device_ops* ops;         // null until compiled
    int refs;                // bus classes listing it
};

struct driverlink {
    driver* drv;
    TailqEntry<driverlink> link;
};
static_assert(sizeof(void*) != 4 || sizeof(driverlink) == 12);
using driver_list = Tailq<driverlink, &driverlink::link>;

struct devclass {
    TailqEntry<devclass> link;
    driver_list drivers;
    char* name;              // stored right behind the record
    device** devices;        // index = unit
    int maxunit;             // size of devices
};
static_assert(sizeof(void*) != 4 || sizeof(devclass) == 28);

enum device_state : int { DS_NOTPRESENT = 0, DS_ALIVE = 1, DS_ATTACHED = 2, DS_BUSY = 3 };

// Flags of a device.
constexpr uint16_t DF_ENABLED = 0x1;
constexpr uint16_t DF_FIXEDCLASS = 0x2;   // class given at creation
constexpr uint16_t DF_WILDCARD = 0x4;     // unit chosen by the framework
constexpr uint16_t DF_DESCMALLOCED = 0x8;
constexpr uint16_t DF_QUIET = 0x10;
constexpr uint16_t DF_DONENOMATCH = 0x20;
constexpr uint16_t DF_EXTERNALSOFTC = 0x40;

struct device {
    TailqEntry<device> link;            // among the parent's children
    device* parent;
    Tailq<device, &device::link> children;
    device_ops* ops;
    driver* drv;
    devclass* dc;
    int unit;                           // -1 until assigned
    char* nameunit;
    const char* desc;
    int busy;
    device_state state;
    uint32_t devflags;
    uint16_t flags;
    uint8_t order;
    void* ivars;
    void* softc;
};
using device_list = Tailq<device, &device::link>;

using driver_intr_t = void (*)(void* arg);

extern device* root_bus;
extern devclass* root_devclass;
extern device_ops* const null_ops;

// Method registry and compiled tables.
void register_method(device_op_desc* desc);
void unregister_method(device_op_desc* desc);
void compile_methods(driver* drv);
void free_methods(driver* drv);

// Device classes.
devclass* devclass_create(const char* name);
devclass* devclass_find(const char* name);
[[nodiscard]] int devclass_add_driver(devclass* busclass, driver* drv);
[[nodiscard]] int devclass_delete_driver(devclass* busclass, driver* drv);
driver* devclass_find_driver(devclass* dc, const char* name);
const char* devclass_get_name(devclass* dc);
device* devclass_get_device(devclass* dc, int unit);
void* devclass_get_softc(devclass* dc, int unit);
[[nodiscard]] int devclass_get_devices(devclass* dc, device*** listp, int* countp);
int devclass_get_maxunit(devclass* dc);
[[nodiscard]] int devclass_add_device(devclass* dc, device* dev);
void devclass_delete_device(devclass* dc, device* dev);

// Devices. make_device creates one outside any child list (the root bus).
device* make_device(device* parent, const char* name, int unit);
device* device_add_child(device* parent, const char* name, int unit);
device* device_add_child_ordered(device* parent, int order, const char* name, int unit);
[[nodiscard]] int device_delete_child(device* parent, device* child);
device* device_find_child(device* parent, const char* classname, int unit);
[[nodiscard]] int device_get_children(device* dev, device*** listp, int* countp);
device* device_get_parent(device* dev);
driver* device_get_driver(device* dev);
devclass* device_get_devclass(device* dev);
const char* device_get_name(device* dev);
const char* device_get_nameunit(device* dev);
int device_get_unit(device* dev);
const char* device_get_desc(device* dev);
uint32_t device_get_flags(device* dev);
void device_set_flags(device* dev, uint32_t flags);
void* device_get_softc(device* dev);
void device_set_softc(device* dev, void* softc);
void* device_get_ivars(device* dev);
void device_set_ivars(device* dev, void* ivars);
device_state device_get_state(device* dev);
void device_enable(device* dev);
void device_disable(device* dev);
bool device_is_enabled(device* dev);
void device_quiet(device* dev);
void device_verbose(device* dev);
bool device_is_quiet(device* dev);
bool device_is_alive(device* dev);
void device_set_desc(device* dev, const char* desc);
void device_set_desc_copy(device* dev, const char* desc);
int device_print_prettyname(device* dev);
int device_printf(device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] int device_set_devclass(device* dev, const char* classname);
[[nodiscard]] int device_set_driver(device* dev, driver* drv);
[[nodiscard]] int device_set_unit(device* dev, int unit);
int device_probe_and_attach(device* dev);
[[nodiscard]] int device_probe_child(device* bus, device* child);
[[nodiscard]] int device_detach(device* dev);
int device_shutdown(device* dev);
void device_busy(device* dev);
void device_unbusy(device* dev);

// Printing a child's attach line.
int bus_print_child_header(device* bus, device* child);
int bus_print_child_footer(device* bus, device* child);

// Bus wrappers a driver uses on its own device; they dispatch to the parent's table.
resource* bus_alloc_resource(device* dev, int type, int* rid, u_long start, u_long end,
                             u_long count, u_int flags);
[[nodiscard]] int bus_activate_resource(device* dev, int type, int rid, resource* r);
[[nodiscard]] int bus_deactivate_resource(device* dev, int type, int rid, resource* r);
int bus_release_resource(device* dev, int type, int rid, resource* r);
[[nodiscard]] int bus_setup_intr(device* dev, resource* r, int flags, driver_intr_t handler,
                                 void* arg, void** cookiep);
int bus_teardown_intr(device* dev, resource* r, void* cookie);
[[nodiscard]] int bus_set_resource(device* dev, int type, int rid, u_long start, u_long count);
[[nodiscard]] int bus_get_resource(device* dev, int type, int rid, u_long* startp, u_long* countp);
u_long bus_get_resource_start(device* dev, int type, int rid);
u_long bus_get_resource_count(device* dev, int type, int rid);
void bus_delete_resource(device* dev, int type, int rid);

// Generic bus methods.
int bus_generic_probe(device* dev);
int bus_generic_attach(device* dev);
int bus_generic_detach(device* dev);
int bus_generic_shutdown(device* dev);
int bus_generic_suspend(device* dev);
int bus_generic_resume(device* dev);
int bus_generic_print_child(device* bus, device* child);
int bus_generic_read_ivar(device* bus, device* child, int index, uintptr_t* result);
int bus_generic_write_ivar(device* bus, device* child, int index, uintptr_t value);
void bus_generic_driver_added(device* bus, driver* drv);
resource* bus_generic_alloc_resource(device* bus, device* child, int type, int* rid, u_long start,
                                     u_long end, u_long count, u_int flags);
int bus_generic_activate_resource(device* bus, device* child, int type, int rid, resource* r);
int bus_generic_deactivate_resource(device* bus, device* child, int type, int rid, resource* r);
int bus_generic_release_resource(device* bus, device* child, int type, int rid, resource* r);
int bus_generic_setup_intr(device* bus, device* child, resource* irq, int flags,
                           driver_intr_t handler, void* arg, void** cookiep);
int bus_generic_teardown_intr(device* bus, device* child, resource* irq, void* cookie);

// A bus's resource list: for the bus's own child the entry fills a default request and
// records the result, through the bus's parent; a deeper descendant's request passes to the
// bus's parent unchanged.
resource* resource_list_alloc(resource_list* rl, device* bus, device* child, int type, int* rid, u_long start,
                              u_long end, u_long count, u_int flags);
[[nodiscard]] int resource_list_release(resource_list* rl, device* bus, device* child, int type, int rid,
                                        resource* r);

// Driver modules: the handler argument of a module that adds drivers to a bus class.
struct driver_module_data {
    modeventhand_t chainevh;   // may be null
    void* chainarg;
    const char* busname;
    driver** drivers;
    int driver_count;
    devclass** devclass_out;   // receives the class of the first driver
};

int driver_module_handler(module_t mod, int what, void* arg);
int root_bus_module_handler(module_t mod, int what, void* arg);
void root_bus_configure();

// Swaps the units of two devices of a class (one serial board numbers its ports backwards).
void switch_devices(devclass* dc, int unit_a, int unit_b);

}  // namespace rk
