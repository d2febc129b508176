// Panic, shutdown and the crash dump: the single path out of the running system. Everything
// here runs in the process that called boot or panic, at splhigh once the dump starts.
#pragma once

#include "kern/conf/conf.h"
#include "kern/syscall/sysargs.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct specinfo;
struct pcb;

constexpr uint32_t DUMP_MAGIC = 0x8fca0101;    // a crash dump's header page
constexpr uint32_t REBOOT_MAGIC = 0x8fca0100;  // the reboot record of an orderly shutdown
constexpr int BLOCKS_PER_PAGE = PAGE_SIZE / 512;  // 512-byte disk blocks
constexpr size_t DUMP_TEXT_LEN = 1024;

// The dump header page, written as the last page of a dump; read by user space after the
// next boot.
struct dumphdr {
    uint32_t dh_dev;          // the dump device's in-kernel handle
    uint32_t dh_dumplo;       // first block of the dump within the partition
    uint32_t dh_time_sec;
    uint32_t dh_time_usec;
    uint32_t dh_dumpsize;     // pages, the header included
    uint32_t dh_bitmap_pages;
    uint32_t dh_map_words;    // dump_map_size
    uint32_t dh_data_pages;
    char dh_version[DUMP_TEXT_LEN];
    char dh_panic[DUMP_TEXT_LEN];
    uint32_t dh_magic;
    uint8_t dh_zero[2012];
};
static_assert(sizeof(dumphdr) == PAGE_SIZE);
static_assert(offsetof(dumphdr, dh_version) == 32);
static_assert(offsetof(dumphdr, dh_panic) == 1056);
static_assert(offsetof(dumphdr, dh_magic) == 2080);

// Shutdown state and settings.
extern int shutdown_howto;      // flags recorded for the next boot
extern int waittime;            // -1 until the first sync attempt
extern int debugger_on_panic;   // debug.debugger_on_panic
extern int poweroff_delay;      // kern.shutdown.poweroff_delay, milliseconds
extern int kproc_shutdown_wait; // kern.shutdown.kproc_shutdown_wait, seconds

// Dump device state.
extern int dodump;         // machdep.do_dump
extern int dump_all;       // machdep.dumpall: always a full dump
extern dev_t dumpdev;      // kern.dumpdev; NOUDEV when none
extern long dumplo;        // first 512-byte block of the dump
extern long dump_psize;    // partition size in blocks; 0 when unknown
extern u_int dumpsize;     // pages in the dump
extern int dumping;        // re-entry count of dumpsys
extern vm_offset_t dump_meta;  // the header page, reserved by cpu_startup
extern uint32_t* dump_map;     // the page bitmap right after it
extern u_int dump_map_size;    // its 32-bit words

[[noreturn]] void boot(int howto);
// Records howto and has init (SIGINT) shut the system down; without init, boot at once.
void shutdown_nice(int howto);
// A "shutdown_pre_sync" handler: suspends the kernel process arg, waiting at most
// kproc_shutdown_wait seconds.
void shutdown_kproc(void* arg, int howto);
void print_uptime();
void sync_disks();
void shutdown_conf(void*);

// System call 55.

void dumpsys();
void mark_shutdown();
vm_paddr_t next_addr_to_dump(int index, vm_paddr_t next);
int pre_dump_checks();
[[nodiscard]] int setdumpdev(dev_t dev);
// Handler of kern.dumpdev: reads the device number and writes it through setdumpdev.
// `newp` null means a read only; a write from a process needs the superuser (p null: the kernel).
[[nodiscard]] int sysctl_kern_dumpdev(proc* p, void* oldp, size_t* oldlenp, const void* newp,
                                      size_t newlen);
// Bitmap pages of a selective dump with dump_map_size words.
u_int dump_bitmap_pages();

// The dump device chosen at root configuration (NOUDEV: none), applied by dump_conf.
extern dev_t dumpdev_conf;

// Machine-dependent services of the shutdown path.
[[noreturn]] void cpu_reset();
[[noreturn]] void cpu_halt();
void DELAY(int usec);
extern pcb dumppcb;
void savectx(pcb* p);
// Fills dump_map with the frames of a selective dump; returns how many.
u_int pmap_compute_pages_to_dump();
// Called once the panic message is formatted; the host test build ends the panic here.
void cpu_panic_enter(const char* msg);

// The chassis watchdog hook: 0 disables, -1 and -2 re-arm with the last time.
extern void (*dogreset)(int seconds);

}  // namespace rk
