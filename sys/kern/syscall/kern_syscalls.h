// Loadable system calls: installing a handler in a free slot of sysent and putting the old
// entry back; and the trivial operations of operation tables.
#pragma once

#include "kern/linker/module.h"
#include "kern/syscall/sysent.h"

namespace rk {

constexpr int SYSCALL_ANY_SLOT = -1;

// Installs new_sysent at *offset (SYSCALL_ANY_SLOT: the first free slot, stored back through
// offset), saving the old entry. 0, EINVAL (no such slot), EEXIST (slot taken) or ENFILE.
[[nodiscard]] int syscall_register(int* offset, const sysent_entry* new_sysent, sysent_entry* old_sysent);
// Puts the saved entry back; slot 0 is never replaced.
int syscall_deregister(const int* offset, const sysent_entry* old_sysent);

// What a system-call module declares: the chained event handler, the slot, the new entry
// and room for the old one.
struct syscall_module_data {
    modeventhand_t chainevh;  // null: none
    void* chainarg;
    int* offset;
    sysent_entry* new_sysent;
    sysent_entry old_sysent;
};

// The event handler of a system-call module: registers on load (the slot becomes the
// module's specific data), deregisters on unload after the chained handler agreed.
[[nodiscard]] int syscall_module_handler(module_t mod, int what, void* arg);

int eopnotsupp();
int einval();
int nullop();

}  // namespace rk
