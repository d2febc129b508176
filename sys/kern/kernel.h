// Start-up records and the globals every subsystem reads during start-up.
#pragma once

#include "kern/linker/linker_set.h"
#include "kern/types.h"

namespace rk {

// Stages of start-up, run in increasing order.
enum sysinit_sub_id : uint32_t {
    STARTUP_DUMMY = 0x0000000,
    STARTUP_DONE = 0x0000001,
    STARTUP_BANNER = 0x0800001,
    STARTUP_VM = 0x1000000,
    STARTUP_MBUF_MAP = 0x1400000,
    STARTUP_KMEM = 0x1800000,
    STARTUP_KVM_LIMITS = 0x1a00000,
    STARTUP_CPU = 0x2000000,
    STARTUP_KLD = 0x2100000,
    STARTUP_PROC0 = 0x2200000,
    STARTUP_DEVFS = 0x2300000,
    STARTUP_DRIVERS = 0x2400000,
    STARTUP_IFSTATE = 0x2500000,
    STARTUP_CONFIGURE = 0x2600000,
    STARTUP_RUNQUEUE = 0x3000000,
    STARTUP_VM_LIMITS = 0x3800000,
    STARTUP_VFS = 0x4000000,
    STARTUP_CLOCKS = 0x4800000,
    STARTUP_MBUF = 0x5000000,
    STARTUP_CLIST = 0x5800000,
    STARTUP_POSIX4 = 0x6e00000,
    STARTUP_PSEUDO = 0x7000000,
    STARTUP_EXEC = 0x7400000,
    STARTUP_DOMAINS = 0x8800000,
    STARTUP_PROFILE = 0x9000000,
    STARTUP_SCHED = 0xa000000,
    STARTUP_CONFIG_HOOKS = 0xa800000,
    STARTUP_ROOT_CONF = 0xb000000,
    STARTUP_ROOT_DEV = 0xb100000,
    STARTUP_DUMP_CONF = 0xb200000,
    STARTUP_MOUNT_ROOT = 0xb400000,
    STARTUP_ROOT_FDTAB = 0xb800000,
    STARTUP_PROC0_POST = 0xd000000,
    STARTUP_INIT = 0xe000000,
    STARTUP_PAGEDAEMON = 0xe400000,
    STARTUP_VMDAEMON = 0xe800000,
    STARTUP_BUFDAEMON = 0xea00000,
    STARTUP_SYNCER = 0xec00000,
    STARTUP_DAEMONS = 0xed00000,
    STARTUP_SCHEDULER = 0xfffffff,
};

enum sysinit_elem_order : uint32_t {
    STARTUP_ORDER_FIRST = 0,
    STARTUP_ORDER_SECOND = 1,
    STARTUP_ORDER_THIRD = 2,
    STARTUP_ORDER_MIDDLE = 0x1000000,
    STARTUP_ORDER_LAST = 0xfffffff,
    STARTUP_ORDER_ANY = 0xfffffff,
};

using sysinit_cfunc_t = void (*)(void*);

// A start-up record; the layout is the one every linked file shares.
struct sysinit {
    uint32_t subsystem;  // stage; STARTUP_DONE once run
    uint32_t order;
    sysinit_cfunc_t func;
    void* udata;
};
static_assert(sizeof(sysinit) == 16);

// mi_startup sorts the records by (stage, order) with an exchange sort that leaves records of
// equal keys in an order that follows from the initial list. That list is the linker set's:
// object files in link order (CMake sorts the source list by path; the test kernel's scenario
// files come last), within a file the definition order; mi_startup first groups it by stage,
// keeping that order within each stage. So the run order of a stage's equal keys depends
// only on that stage's records and where they are defined, never on other stages' files.
//
// The compiler checks a record's function against its argument: func must be void(T*) and
// ident convertible to T* (or null). Declared only; used in unevaluated context.
template <typename T>
struct sysinit_type_of {
    using type = T;
};
template <typename T>
bool sysinit_takes(void (*func)(T*), typename sysinit_type_of<T>::type* ident);

// Declares a start-up record `uniq` running func(ident) at (stage, order).
#define SYSINIT(uniq, stage, order, func, ident)                                             \
    using uniq##_sys_init_check = decltype(::rk::sysinit_takes(func, ident));               \
    static ::rk::sysinit uniq##_sys_init = {static_cast<uint32_t>(stage),                   \
                                            static_cast<uint32_t>(order),                   \
                                            reinterpret_cast<::rk::sysinit_cfunc_t>(func),  \
                                            (void*)(ident)};                                 \
    DATA_SET(sysinit_set, uniq##_sys_init)

#define SYSUNINIT(uniq, stage, order, func, ident)                                           \
    using uniq##_sys_uninit_check = decltype(::rk::sysinit_takes(func, ident));             \
    static ::rk::sysinit uniq##_sys_uninit = {static_cast<uint32_t>(stage),                 \
                                              static_cast<uint32_t>(order),                 \
                                              reinterpret_cast<::rk::sysinit_cfunc_t>(func),\
                                              (void*)(ident)};                               \
    DATA_SET(sysuninit_set, uniq##_sys_uninit)

// Boot flags handed over by the loader.
enum : uint32_t {
    RB_ASKNAME = 0x1,
    RB_SINGLE = 0x2,
    RB_NOSYNC = 0x4,
    RB_HALT = 0x8,
    RB_INITNAME = 0x10,
    RB_DFLTROOT = 0x20,
    RB_KDB = 0x40,
    RB_RDONLY = 0x80,
    RB_DUMP = 0x100,
    RB_MINIROOT = 0x200,
    RB_CONFIG = 0x400,
    RB_VERBOSE = 0x800,
    RB_SERIAL = 0x1000,
    RB_CDROM = 0x2000,
    RB_POWEROFF = 0x4000,
    RB_GDB = 0x8000,
    RB_MUTE = 0x10000,
    RB_SELFTEST = 0x20000,
    RB_BOOTINFO = 0x80000000,
};

extern "C" {
extern uint32_t boothowto;  // stored by the boot entry code
[[noreturn]] void mi_startup(void* framep);  // entered from the boot code
}
extern int bootverbose;
extern int cold;  // 1 until device configuration ends
extern int hz;
extern volatile int ticks;
extern char version[];  // the banner text
extern char init_path[1024];  // where process 1 looks for its program, colon-separated

// The start-up list: the linker set's items until a loaded file adds records; newsysinit is
// the merged list waiting to replace it after the current record.
extern sysinit** sysinit_list;
extern sysinit** newsysinit;
extern void* init_framep;  // process 0's initial trap frame
// Adds a null-terminated list of records (a preloaded file's) to the running start-up.
void sysinit_add(sysinit** set);
void print_caddr_t(void* text);

}  // namespace rk
