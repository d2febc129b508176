// The memory devices: one character switch (major 2) serving physical and kernel memory, the
// null and zero devices, the random devices, the BIOS flash window and I/O privilege. The
// rules that need no hardware live in mem_rw.cc and mem_rules.cc (also built for the host);
// the windows onto memory are mem.cc's. Process context; one processor.
#pragma once

#include "kern/conf/conf.h"
#include "kern/support/random.h"
#include "kern/types.h"

namespace rk {

struct uio;
struct trapframe;

constexpr int CDEV_MAJOR_MEM = 2;

// Minor numbers, one per node.
enum : int {
    MEM_MINOR_MEM = 0,
    MEM_MINOR_KMEM = 1,
    MEM_MINOR_NULL = 2,
    MEM_MINOR_RANDOM = 3,
    MEM_MINOR_URANDOM = 4,
    MEM_MINOR_BIOS = 11,
    MEM_MINOR_ZERO = 12,
    MEM_MINOR_IO = 14,
};

constexpr int GID_KMEM = 2;

// /dev/kmem reaches this kernel range only, rounded to whole pages.
constexpr vm_offset_t KMEM_LOW = 0xbfc00000;
constexpr vm_offset_t KMEM_HIGH = 0xffc00000;
// The BIOS flash window: the top 512 KB of the 4 GB space.
constexpr uint32_t BIOS_WINDOW_BASE = 0xfff80000;
constexpr uint32_t BIOS_WINDOW_SIZE = 0x80000;
constexpr uint32_t BIOS_WINDOW_MAX_MOVE = 0x7ffff;  // the most one vector moves
// Reads of zero and random come a page at a time.
constexpr uint32_t MEM_CHUNK = 4096;

// Whether [off, off + len) rounded to pages lies inside the kernel range; hostile offsets and
// lengths (negative, wrapping) are false.
bool kmem_range_ok(off_t off, size_t len);
// Bytes /dev/mem moves at once: to the end of the physical page, to the end of the user
// buffer's page, and no more than the vector holds.
size_t mem_phys_chunk(off_t pa, const void* ubase, size_t len);
// The board's write enable of the BIOS flash (on: set, off: cleared): the Teknor board's
// bridge register, nothing on the Force board, ENODEV on boards without a window.
int bios_flash_write_enable(uint32_t board, bool on);

// Bytes of the BIOS window a vector moves at offset (0: end of file).
size_t bios_window_chunk(off_t off, int resid);

// What the machine layer does for mmrw: move bytes through a window onto physical memory,
// check and move kernel memory, and the BIOS window once mapped. Null until mem.cc installs
// them (the host tests install fakes).
struct mem_md_ops {
    int (*phys)(uio* uio, vm_paddr_t pa, size_t n);
    int (*kmem)(uio* uio, vm_offset_t va, size_t n);  // also checks mapping and access
    uint8_t* bios;                                    // the mapped window, or null
};
extern mem_md_ops mem_md;

// The switch's read and write: every vector in turn until the request is spent or fails.
[[nodiscard]] int mmrw(specinfo* dev, uio* uio, int flags);

// I/O privilege of a process's user frame: the saved flags' privilege field.
void mem_iopl_grant(trapframe* tf);
void mem_iopl_revoke(trapframe* tf);

// The interrupts that feed the entropy pool: lines 0-15 whose handler was swapped for the
// pool's, and what they had before. Swaps run with interrupts disabled (by the caller).
struct mem_entropy_hooks {
    uint16_t mask;
    random_softc sc[RANDOM_NIRQ];  // the pool's handler argument for line n is &sc[n]
};
// Hooks line n into the pool (handlers and args are the line tables); EINVAL for a bad line.
[[nodiscard]] int entropy_hook(mem_entropy_hooks* h, int n, void (**handlers)(void*), void** args,
                               void (*pool_handler)(void*));
[[nodiscard]] int entropy_unhook(mem_entropy_hooks* h, int n, void (**handlers)(void*), void** args);

// The entropy ioctls of random and urandom.
constexpr u_long RANDOM_SETIRQ = 0x80027201;    // _IOW('r', 1, u_int16_t)
constexpr u_long RANDOM_CLEARIRQ = 0x80027202;  // _IOW('r', 2, u_int16_t)
constexpr u_long RANDOM_RETURNIRQ = 0x40027203; // _IOR('r', 3, u_int16_t)

// Whether dev is the zero device, which mmap maps as anonymous memory.
bool iszerodev(specinfo* dev);

}  // namespace rk
