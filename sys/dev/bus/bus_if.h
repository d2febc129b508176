// The six driver interfaces: one descriptor per operation, its function type, and the
// dispatch function named after it in capitals. A slot below the table's count is called,
// else the descriptor's default; error_method answers ENXIO (null for a device or resource
// result, nothing for none).
#pragma once

#include "dev/bus/bus.h"
#include "kern/errno.h"

namespace rk {

struct isa_resource_config;
struct isa_pnp_id;
using isa_config_cb = void (*)(void* arg, isa_resource_config* config, int enable);

#define RK_DEVOP(name, ret, ...)                 \
    using name##_t = ret (*)(__VA_ARGS__);       \
    extern device_op_desc name##_desc

RK_DEVOP(device_probe, int, device*);
RK_DEVOP(device_identify, void, driver*, device*);
RK_DEVOP(device_attach, int, device*);
RK_DEVOP(device_detach, int, device*);
RK_DEVOP(device_shutdown, int, device*);
RK_DEVOP(device_suspend, int, device*);
RK_DEVOP(device_resume, int, device*);

RK_DEVOP(bus_print_child, int, device*, device*);
RK_DEVOP(bus_probe_nomatch, void, device*, device*);
RK_DEVOP(bus_read_ivar, int, device*, device*, int, uintptr_t*);
RK_DEVOP(bus_write_ivar, int, device*, device*, int, uintptr_t);
RK_DEVOP(bus_child_detached, void, device*, device*);
RK_DEVOP(bus_driver_added, void, device*, driver*);
RK_DEVOP(bus_add_child, device*, device*, int, const char*, int);
RK_DEVOP(bus_alloc_resource, resource*, device*, device*, int, int*, u_long, u_long, u_long, u_int);
RK_DEVOP(bus_activate_resource, int, device*, device*, int, int, resource*);
RK_DEVOP(bus_deactivate_resource, int, device*, device*, int, int, resource*);
RK_DEVOP(bus_release_resource, int, device*, device*, int, int, resource*);
RK_DEVOP(bus_setup_intr, int, device*, device*, resource*, int, driver_intr_t, void*, void**);
RK_DEVOP(bus_teardown_intr, int, device*, device*, resource*, void*);
RK_DEVOP(bus_set_resource, int, device*, device*, int, int, u_long, u_long);
RK_DEVOP(bus_get_resource, int, device*, device*, int, int, u_long*, u_long*);
RK_DEVOP(bus_delete_resource, void, device*, device*, int, int);

RK_DEVOP(card_set_res_flags, int, device*, device*, int, int, uint32_t);
RK_DEVOP(card_get_res_flags, int, device*, device*, int, int, uint32_t*);
RK_DEVOP(card_set_memory_offset, int, device*, device*, int, uint32_t);
RK_DEVOP(card_get_memory_offset, int, device*, device*, int, uint32_t*);
RK_DEVOP(card_attach_card, int, device*);
RK_DEVOP(card_detach_card, int, device*, int);
RK_DEVOP(card_get_type, int, device*, int*);

RK_DEVOP(power_enable_socket, int, device*, device*);
RK_DEVOP(power_disable_socket, int, device*, device*);

RK_DEVOP(pci_read_config, uint32_t, device*, device*, int, int);
RK_DEVOP(pci_write_config, void, device*, device*, int, uint32_t, int);

RK_DEVOP(isa_add_config, int, device*, device*, int, isa_resource_config*);
RK_DEVOP(isa_set_config_callback, void, device*, device*, isa_config_cb, void*);
RK_DEVOP(isa_pnp_probe, int, device*, device*, isa_pnp_id*);

#undef RK_DEVOP

// A method-list entry; the function must have the operation's type. Folded to a constant by
// the compiler: the kernel runs no constructors of globals.
#define DEVMETHOD(name, func) \
    ::rk::device_method{&::rk::name##_desc, reinterpret_cast<::rk::devop_t>(static_cast<::rk::name##_t>(func))}
#define DEVMETHOD_END ::rk::device_method{nullptr, nullptr}

namespace devop_detail {
template <typename T> struct is_pointer { static constexpr bool value = false; };
template <typename T> struct is_pointer<T*> { static constexpr bool value = true; };
template <typename T> struct is_void { static constexpr bool value = false; };
template <> struct is_void<void> { static constexpr bool value = true; };
}  // namespace devop_detail

// The function a table gives for desc: its slot, or the default past the table's end. An
// operation no driver has registered yet (slot 0) also takes its default, so that a bus
// without driver_added still probes its children when a driver arrives.
inline devop_t devop_lookup(const device_ops* ops, const device_op_desc* desc) {
    if (desc->offset == 0 || desc->offset >= ops->count) return desc->deflt;
    return ops->slots()[desc->offset];
}

template <typename F, typename... A>
auto devop_call(const device_ops* ops, const device_op_desc* desc, A... args) {
    devop_t fn = devop_lookup(ops, desc);
    using R = decltype(reinterpret_cast<F>(fn)(args...));
    if (fn == nullptr || fn == reinterpret_cast<devop_t>(error_method)) {
        if constexpr (devop_detail::is_void<R>::value) return;
        else if constexpr (devop_detail::is_pointer<R>::value) return static_cast<R>(nullptr);
        else return static_cast<R>(ENXIO);
    }
    return reinterpret_cast<F>(fn)(args...);
}

#define RK_DISPATCH(name, self, ...) devop_call<name##_t>((self)->ops, &name##_desc, __VA_ARGS__)

inline int DEVICE_PROBE(device* d) { return RK_DISPATCH(device_probe, d, d); }
inline void DEVICE_IDENTIFY(driver* drv, device* parent) {
    devop_call<device_identify_t>(drv->ops, &device_identify_desc, drv, parent);
}
inline int DEVICE_ATTACH(device* d) { return RK_DISPATCH(device_attach, d, d); }
inline int DEVICE_DETACH(device* d) { return RK_DISPATCH(device_detach, d, d); }
inline int DEVICE_SHUTDOWN(device* d) { return RK_DISPATCH(device_shutdown, d, d); }
inline int DEVICE_SUSPEND(device* d) { return RK_DISPATCH(device_suspend, d, d); }
inline int DEVICE_RESUME(device* d) { return RK_DISPATCH(device_resume, d, d); }

inline int BUS_PRINT_CHILD(device* b, device* c) { return RK_DISPATCH(bus_print_child, b, b, c); }
inline void BUS_PROBE_NOMATCH(device* b, device* c) { RK_DISPATCH(bus_probe_nomatch, b, b, c); }
inline int BUS_READ_IVAR(device* b, device* c, int i, uintptr_t* r) {
    return RK_DISPATCH(bus_read_ivar, b, b, c, i, r);
}
inline int BUS_WRITE_IVAR(device* b, device* c, int i, uintptr_t v) {
    return RK_DISPATCH(bus_write_ivar, b, b, c, i, v);
}
inline void BUS_CHILD_DETACHED(device* b, device* c) { RK_DISPATCH(bus_child_detached, b, b, c); }
inline void BUS_DRIVER_ADDED(device* b, driver* drv) { RK_DISPATCH(bus_driver_added, b, b, drv); }
inline device* BUS_ADD_CHILD(device* b, int order, const char* name, int unit) {
    return RK_DISPATCH(bus_add_child, b, b, order, name, unit);
}
inline resource* BUS_ALLOC_RESOURCE(device* b, device* c, int type, int* rid, u_long start,
                                    u_long end, u_long count, u_int flags) {
    return RK_DISPATCH(bus_alloc_resource, b, b, c, type, rid, start, end, count, flags);
}
inline int BUS_ACTIVATE_RESOURCE(device* b, device* c, int type, int rid, resource* r) {
    return RK_DISPATCH(bus_activate_resource, b, b, c, type, rid, r);
}
inline int BUS_DEACTIVATE_RESOURCE(device* b, device* c, int type, int rid, resource* r) {
    return RK_DISPATCH(bus_deactivate_resource, b, b, c, type, rid, r);
}
inline int BUS_RELEASE_RESOURCE(device* b, device* c, int type, int rid, resource* r) {
    return RK_DISPATCH(bus_release_resource, b, b, c, type, rid, r);
}
inline int BUS_SETUP_INTR(device* b, device* c, resource* irq, int flags, driver_intr_t h,
                          void* arg, void** cookiep) {
    return RK_DISPATCH(bus_setup_intr, b, b, c, irq, flags, h, arg, cookiep);
}
inline int BUS_TEARDOWN_INTR(device* b, device* c, resource* irq, void* cookie) {
    return RK_DISPATCH(bus_teardown_intr, b, b, c, irq, cookie);
}
inline int BUS_SET_RESOURCE(device* b, device* c, int type, int rid, u_long start, u_long count) {
    return RK_DISPATCH(bus_set_resource, b, b, c, type, rid, start, count);
}
inline int BUS_GET_RESOURCE(device* b, device* c, int type, int rid, u_long* startp,
                            u_long* countp) {
    return RK_DISPATCH(bus_get_resource, b, b, c, type, rid, startp, countp);
}
inline void BUS_DELETE_RESOURCE(device* b, device* c, int type, int rid) {
    RK_DISPATCH(bus_delete_resource, b, b, c, type, rid);
}

inline int CARD_SET_RES_FLAGS(device* d, device* c, int type, int rid, uint32_t v) {
    return RK_DISPATCH(card_set_res_flags, d, d, c, type, rid, v);
}
inline int CARD_GET_RES_FLAGS(device* d, device* c, int type, int rid, uint32_t* v) {
    return RK_DISPATCH(card_get_res_flags, d, d, c, type, rid, v);
}
inline int CARD_SET_MEMORY_OFFSET(device* d, device* c, int rid, uint32_t off) {
    return RK_DISPATCH(card_set_memory_offset, d, d, c, rid, off);
}
inline int CARD_GET_MEMORY_OFFSET(device* d, device* c, int rid, uint32_t* off) {
    return RK_DISPATCH(card_get_memory_offset, d, d, c, rid, off);
}
inline int CARD_ATTACH_CARD(device* d) { return RK_DISPATCH(card_attach_card, d, d); }
inline int CARD_DETACH_CARD(device* d, int flags) { return RK_DISPATCH(card_detach_card, d, d, flags); }
inline int CARD_GET_TYPE(device* d, int* type) { return RK_DISPATCH(card_get_type, d, d, type); }

inline int POWER_ENABLE_SOCKET(device* d, device* c) { return RK_DISPATCH(power_enable_socket, d, d, c); }
inline int POWER_DISABLE_SOCKET(device* d, device* c) { return RK_DISPATCH(power_disable_socket, d, d, c); }

inline uint32_t PCI_READ_CONFIG(device* d, device* c, int reg, int width) {
    return RK_DISPATCH(pci_read_config, d, d, c, reg, width);
}
inline void PCI_WRITE_CONFIG(device* d, device* c, int reg, uint32_t v, int width) {
    RK_DISPATCH(pci_write_config, d, d, c, reg, v, width);
}

inline int ISA_ADD_CONFIG(device* d, device* c, int prio, isa_resource_config* config) {
    return RK_DISPATCH(isa_add_config, d, d, c, prio, config);
}
inline void ISA_SET_CONFIG_CALLBACK(device* d, device* c, isa_config_cb fn, void* arg) {
    RK_DISPATCH(isa_set_config_callback, d, d, c, fn, arg);
}
inline int ISA_PNP_PROBE(device* d, device* c, isa_pnp_id* ids) {
    return RK_DISPATCH(isa_pnp_probe, d, d, c, ids);
}

#undef RK_DISPATCH

}  // namespace rk
