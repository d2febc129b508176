// Address-space services for system calls: may the current process reach a user range, and
// wiring a user range while the kernel copies into it.
#pragma once

#include "kern/types.h"
#include "vm/vm.h"

namespace rk {

constexpr vm_offset_t USERACC_LIMIT = 0xbfc00000;  // no user range ends past this

// 1 when the current process may access [addr, addr + len) with prot, else 0.
int useracc(const void* addr, size_t len, vm_prot_t prot);
void vslock(void* addr, size_t len);
void vsunlock(void* addr, size_t len);

}  // namespace rk
