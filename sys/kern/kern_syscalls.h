// Loadable system calls: installing a handler in a free slot of sysent and putting the old
// entry back; and the trivial operations of operation tables.
#pragma once

#include "kern/sysent.h"

namespace rk {

constexpr int SYSCALL_ANY_SLOT = -1;

// Installs new_sysent at *offset (SYSCALL_ANY_SLOT: the first free slot, stored back through
// offset), saving the old entry. 0, EINVAL (no such slot), EEXIST (slot taken) or ENFILE.
[[nodiscard]] int syscall_register(int* offset, const sysent_entry* new_sysent, sysent_entry* old_sysent);
// Puts the saved entry back; slot 0 is never replaced.
int syscall_deregister(const int* offset, const sysent_entry* old_sysent);

int eopnotsupp();
int einval();
int nullop();

}  // namespace rk
