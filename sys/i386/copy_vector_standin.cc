// Stand-in for the user-copy vectors and the FPU-based user copies: waiting for the
// fault-safe user-memory copy routines (helper traps). The vectors hold the plain copies.
#include "i386/md_var.h"
#include "kern/systm.h"

namespace rk {

int (*copyin_vector)(const void*, void*, size_t) = copyin;
int (*copyout_vector)(const void*, void*, size_t) = copyout;

int i586_copyin(const void* uaddr, void* kaddr, size_t len) { return copyin(uaddr, kaddr, len); }
int i586_copyout(const void* kaddr, void* uaddr, size_t len) { return copyout(kaddr, uaddr, len); }

}  // namespace rk
