// Shutdown and panic in the booted kernel: the handler phases, the uptime, the reboot record
// and the reset; the panic message and its stack trace; a panic inside the sync; a crash dump
// to an ATA disk, compared afterwards with QEMU's own copy of memory.
#include "dev/ata/ata.h"
#include "i386/base/cpufunc.h"
#include "i386/pmap/pmap.h"
#include "kern/conf/conf.h"
#include "kern/shutdown/shutdown.h"
#include "kern/support/eventhandler.h"
#include "kern/support/msgbuf.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/clock.h"
#include "ktest.h"
#include "tests/host/support/mem_dump_dev.h"
#include "tty/cons.h"
#include "vfs/mount/vfs_sync.h"
#include "vm/page/vm_page.h"

namespace rk {

namespace {

constexpr u_int kDevBlocks = (8u << 20) / 512;  // an 8 MB partition above the kernel's memory

char order[32];
size_t order_len;
void note(void* arg, int) {
    if (order_len + 1 < sizeof order) order[order_len++] = *static_cast<const char*>(arg);
}

specinfo* attach_dump_device(u_int blocks) {
    specinfo* dev = memdump::attach(static_cast<vm_paddr_t>(Maxmem) * PAGE_SIZE, blocks);
    KCHECK(dev != nullptr, "the memory dump device attaches above the kernel's memory");
    if (dev == nullptr) ktest::qemu_exit(1);
    KCHECK_EQ(setdumpdev(dev->si_udev), 0, "it becomes the dump device");
    return dev;
}

void register_phases() {
    eventhandler_register(nullptr, "shutdown_pre_sync", note, const_cast<char*>("b"), SHUTDOWN_PRI_DEFAULT + 1);
    eventhandler_register(nullptr, "shutdown_pre_sync", note, const_cast<char*>("a"), SHUTDOWN_PRI_DEFAULT);
    eventhandler_register(nullptr, "shutdown_post_sync", note, const_cast<char*>("c"), SHUTDOWN_PRI_DEFAULT);
}

specinfo* reset_dev;

void check_orderly_shutdown(void*, int howto) {
    KCHECK_EQ(howto, 0, "the final handlers see the flags");
    KCHECK_STR(order, "abc", "pre-sync handlers in priority order, then post-sync");
    KCHECK_EQ(ktest::console_count("\nsyncing disks... \ndone\n"), 1, "the disks were synced once");
    KCHECK_EQ(ktest::console_count("Uptime: "), 1, "the uptime was printed");
    static dumphdr rec;
    KCHECK_EQ(memdump::read(reset_dev, kDevBlocks - BLOCKS_PER_PAGE, &rec, sizeof rec), 0, "the last page reads back");
    KCHECK_EQ(rec.dh_magic, REBOOT_MAGIC, "a reboot record ends the dump partition");
    KCHECK_EQ(ktest::console_count("Selective dump"), 0, "and no dump was written");
}

// Writes or reads an int-sized leaf by name through the meta node; the error.
int sysctl_by_name(const char* name, void* old, const void* val) {
    int meta[2] = {CTL_SYSCTL, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
    size_t len = sizeof oid;
    if (int error = kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len)) return error;
    size_t vlen = sizeof(int);
    return kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), old, old ? &vlen : nullptr, val,
                         val ? sizeof(int) : 0, nullptr);
}

void check_dump_sysctls(specinfo* dev) {
    dev_t none = NOUDEV, got = 0;
    KCHECK_EQ(sysctl_by_name("kern.dumpdev", nullptr, &none), 0, "kern.dumpdev takes none");
    KCHECK_EQ(dumpdev, NOUDEV, "and clears the dump device");
    KCHECK_EQ(sysctl_by_name("kern.dumpdev", nullptr, &dev->si_udev), 0, "kern.dumpdev takes the dump partition");
    KCHECK_EQ(sysctl_by_name("kern.dumpdev", &got, nullptr), 0, "and reads back");
    KCHECK_EQ(got, dev->si_udev, "as the device number");
    int v = 0;
    KCHECK(sysctl_by_name("kern.shutdown.poweroff_delay", &v, nullptr) == 0 && v == 5000, "kern.shutdown.poweroff_delay");
    KCHECK(sysctl_by_name("machdep.do_dump", &v, nullptr) == 0 && v == 1, "machdep.do_dump");
}

}  // namespace

KSCENARIO(shutdown_reset, STARTUP_CONFIGURE) {
    ktest::expect_reset();
    reset_dev = attach_dump_device(kDevBlocks);
    check_dump_sysctls(reset_dev);
    register_phases();
    eventhandler_register(nullptr, "shutdown_final", check_orderly_shutdown, nullptr, SHUTDOWN_PRI_DEFAULT);
    cold = 0;
    boot(0);
}

namespace {

// The stack trace goes to the console only, never into the message buffer: a console that
// keeps a copy of what it prints.
char seen[2048];
size_t seen_len;
consdev* real_cons;
consdev copying_cons;

void copy_putc(consdev*, int c) {
    if (c != '\r' && seen_len + 1 < sizeof seen) seen[seen_len++] = static_cast<char>(c);
    real_cons->cn_putc(real_cons, c);
}

int seen_count(const char* text) {
    size_t n = strlen(text);
    int count = 0;
    for (size_t i = 0; i + n <= seen_len; i++)
        if (memcmp(seen + i, text, n) == 0) count++;
    return count;
}

bool seen_has(const char* text) { return seen_count(text) > 0; }

void check_panic(void*, int howto) {
    cn_tab = real_cons;
    KCHECK_EQ(howto, RB_DUMP | RB_NOSYNC, "the second panic asked for a dump and no sync");
    // One line per frame, "function(arguments) at pc"; this boot has no symbol table, so
    // the functions are "?" and the pcs numbers.
    KCHECK(seen_has("panic: trace test 7\n?("), "the message, then the trace");
    KCHECK(seen_has("panic: a panic inside the sync\n?("), "the second panic prints too");
    // Both traces end at the start-up code: the first has at least 3 frames, the second
    // runs through the first panic and so has more.
    KCHECK(seen_count(") at 0xc") >= 3 + 5, "the traces go past the callers, the second through the first panic");
    KCHECK_EQ(ktest::console_count("syncing disks"), 1, "the second panic did not sync again");
    KCHECK(wdog_countdown > 0, "the panic armed the watchdog again");
}

int panic_in_sync(bool) { panic("a panic inside the sync"); }

}  // namespace

KSCENARIO(panic_trace, STARTUP_CONFIGURE) {
    ktest::expect_panic("trace test 7");
    eventhandler_register(nullptr, "shutdown_final", check_panic, nullptr, SHUTDOWN_PRI_DEFAULT);
    busy_buffers_hook = panic_in_sync;
    real_cons = cn_tab;
    copying_cons = *cn_tab;
    copying_cons.cn_putc = copy_putc;
    cn_tab = &copying_cons;
    cold = 0;
    panic("trace test %d", 7);
}

namespace {

// The dump device's own dump routine, then at once the reset: QEMU saves its memory while
// nothing has run since the last page was written.
cdevsw dump_then_reset_sw;
d_dump_t disk_dump;

int dump_then_reset(specinfo* dev) {
    disable_intr();
    int error = disk_dump(dev);
    if (error != 0) {
        printf("dump failed: %d\n", error);
        ktest::qemu_exit(1);
    }
    cpu_reset();
}

void print_volatile(const void* p, size_t len) {
    auto va = reinterpret_cast<vm_offset_t>(p);
    for (vm_offset_t page = trunc_page(va); page < va + len; page += PAGE_SIZE)
        printf("dumpcmp: volatile 0x%x\n", static_cast<u_int>(trunc_page(pmap_kextract(page))));
}

// Pages the dump itself changes after writing them: the stack below here, the page table of
// the crash-dump window, the channel's and the disk's records (status, mode) and the message
// buffer the progress goes to.
void print_volatile_frames(ad_softc* adp) {
    auto sp = reinterpret_cast<vm_offset_t>(__builtin_frame_address(0));
    for (vm_offset_t va = trunc_page(sp) - 3 * PAGE_SIZE; va <= trunc_page(sp); va += PAGE_SIZE)
        printf("dumpcmp: volatile 0x%x\n", static_cast<u_int>(trunc_page(pmap_kextract(va))));
    print_volatile(pt_crashdumpmap, 4);
    print_volatile(adp->controller, sizeof(ata_softc));
    print_volatile(adp, sizeof(ad_softc));
    print_volatile(msgbufp, sizeof(msgbuf));
    print_volatile(msgbuf_text(msgbufp), msgbufp->msg_size);
}

}  // namespace

// ad0 (a host image file) becomes the dump device; after the panic the host compares the dump
// in the image with QEMU's memory save.
KSCENARIO(dump_ata, STARTUP_ROOT_CONF) {
    ktest::expect_panic("dump test");
    // The VGA screen echoes the console: the dump's progress would change its window and
    // buffers after they were written.
    cn_nfollowers = 0;
    ad_softc* adp = ad_by_lun(0);
    KCHECK(adp != nullptr, "ad0 attached");
    if (adp == nullptr) ktest::qemu_exit(1);
    specinfo* dev = adp->dev;
    dev->si_flags |= SI_DUMP_PART;
    KCHECK_EQ(setdumpdev(dev->si_udev), 0, "ad0 becomes the dump device");
    dump_then_reset_sw = *devsw(dev);
    disk_dump = dump_then_reset_sw.d_dump;
    dump_then_reset_sw.d_dump = dump_then_reset;
    dev->si_devsw = &dump_then_reset_sw;
    printf("dumpcmp: device 0x0 blocks %ld maxmem %u\n", dump_psize, Maxmem);
    print_volatile_frames(adp);
    debugger_on_panic = 0;
    panic("dump test");
}

}  // namespace rk
