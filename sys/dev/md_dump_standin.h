// Stand-in: a dump device in memory, waiting for the disk drivers (their dump and size slots
// replace it). One partition of `blocks` 512-byte blocks held in physical memory the kernel
// does not use, so a dump never copies the device into itself.
#pragma once

#include "kern/types.h"

namespace rk {

struct specinfo;

constexpr int MDDUMP_MAJOR = 250;

// Makes "mddump0" over physical [base, base + blocks * 512), a dump partition.
specinfo* mddump_attach(vm_paddr_t base, u_int blocks);
// Copies len bytes from block blkno of the device; EINVAL past its end.
[[nodiscard]] int mddump_read(specinfo* dev, long blkno, void* dst, size_t len);

}  // namespace rk
