// The shutdown path against a memory dump device: which of a dump, a reboot record or
// nothing each flag set writes, the handler order, the dump layout, the uptime text, and the
// dump device's checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"
#include "host_shutdown.h"
#include "i386/pmap/pmap_const.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/kernel.h"
#include "kern/proc/proclist.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/support/eventhandler.h"
#include "kern/systm.h"
#include "mem_dump_dev.h"
#include "tc_fixed.h"
#include "vfs/mount/vfs_sync.h"
#include "vm/map/vm_vmspace.h"
#include "vm/page/vm_page.h"

namespace rk {
namespace {

constexpr u_int kMaxmem = 64;
constexpr u_int kDevPages = 80;
constexpr u_int kDevBlocks = kDevPages * BLOCKS_PER_PAGE;
constexpr vm_paddr_t kDevBase = kMaxmem * PAGE_SIZE;

// One page-aligned page for each of the header, the bitmap, and the fake tables.
struct Page {
    void* mem = std::aligned_alloc(PAGE_SIZE, PAGE_SIZE);
    Page() { memset(mem, 0, PAGE_SIZE); }
    ~Page() { std::free(mem); }
    uint32_t* words() const { return static_cast<uint32_t*>(mem); }
};

// A machine of 64 frames: kernel pages 0-9 on frames 20-29 and page 10 on device memory, the
// kernel's page table on frame 30, one process's stack table on frame 40, the kernel image
// in frames 0-7.
struct FakeTables {
    Page pdir, pt, kpdir, upd;
    proc live{}, zombie{};
    vmspace vs{};
    FakeTables() {
        pdir.words()[KPTDI] = PG_V;
        for (u_int i = 0; i < 10; i++) pt.words()[i] = (20 + i) * PAGE_SIZE | PG_V;
        pt.words()[10] = 100 * PAGE_SIZE | PG_V;
        kpdir.words()[KPTDI] = 30 * PAGE_SIZE | PG_V;
        kpdir.words()[KPTDI + 1] = 200 * PAGE_SIZE | PG_V;
        upd.words()[DUMP_USTACK_PDI] = 40 * PAGE_SIZE | PG_V;
        vs.vm_pmap.pm_pdir = upd.words();
        live.p_vmspace = &vs;
        allproc.insert_head(&live);
        zombproc.insert_head(&zombie);  // its address space is gone
    }
    ~FakeTables() {
        proclist::remove(&live);
        proclist::remove(&zombie);
    }
    static const uint32_t* table(int, void* arg) { return static_cast<FakeTables*>(arg)->pt.words(); }
    dump_page_source source() {
        return {kMaxmem, 1, 8 * PAGE_SIZE, pdir.words(), table, kpdir.words(), dump_proc_directory, this};
    }
};

const std::vector<u_int> kChosen = {0, 1, 2, 3, 4, 5, 6, 7, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 40};

std::string events;
void mark(void* arg, int howto) {
    events += static_cast<const char*>(arg);
    printf("<%s:%x>", static_cast<const char*>(arg), howto);
}

class Shutdown : public ::testing::Test {
protected:
    FakeTables tables;
    dump_page_source src = tables.source();
    Page header, bitmap;
    u_int saved_maxmem = Maxmem;
    int saved_cold = cold;
    intrmask_t saved_spl = splhigh();
    std::vector<eventhandler_tag> tags;
    specinfo* dev = nullptr;

    void SetUp() override {
        splx(saved_spl);
        static bool conf_done = [] { shutdown_conf(nullptr); return true; }();
        (void)conf_done;
        Maxmem = kMaxmem;
        cold = 0;
        waittime = -1;
        dumping = 0;
        dodump = 1;
        dump_all = 0;
        shutdown_howto = 0;
        dump_meta = reinterpret_cast<vm_offset_t>(header.mem);
        dump_map = bitmap.words();
        dump_map_size = kMaxmem / 32 + 1;
        host::dump_source = &src;
        host::delay_total_usec = 0;
        host::phys_mem.assign((kMaxmem + kDevPages) * PAGE_SIZE, 0);
        for (u_int f = 0; f < kMaxmem; f++) memset(&host::phys_mem[f * PAGE_SIZE], static_cast<int>(f + 1), PAGE_SIZE);
        dev = memdump::attach(kDevBase, kDevBlocks);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(setdumpdev(dev->si_udev), 0);
        events.clear();
        const char* names[] = {"shutdown_pre_sync", "shutdown_pre_sync", "shutdown_post_sync", "shutdown_final"};
        const char* ids[] = {"pre2", "pre1", "post", "final0"};
        int prios[] = {SHUTDOWN_PRI_DEFAULT + 1, SHUTDOWN_PRI_DEFAULT, SHUTDOWN_PRI_DEFAULT, SHUTDOWN_PRI_FIRST};
        for (int i = 0; i < 4; i++) tags.push_back(eventhandler_register(nullptr, names[i], mark, const_cast<char*>(ids[i]), prios[i]));
        host::console_take();
    }
    void TearDown() override {
        const char* names[] = {"shutdown_pre_sync", "shutdown_pre_sync", "shutdown_post_sync", "shutdown_final"};
        for (size_t i = 0; i < tags.size(); i++) eventhandler_deregister(eventhandler_find_list(names[i]), tags[i]);
        tags.clear();
        splx(saved_spl);
        Maxmem = saved_maxmem;
        cold = saved_cold;
        dumpdev = NOUDEV;
        dump_meta = 0;
        dump_map = nullptr;
        host::dump_source = nullptr;
        busy_buffers_hook = nullptr;
        panicstr = nullptr;
        host::console_take();
    }

    // Runs boot and returns how it ended ("cpu_reset" or "cpu_halt").
    std::string run_boot(int howto) {
        try {
            boot(howto);
        } catch (const host::Panic& p) {
            return p.what();
        }
        return "returned";
    }
    const uint8_t* dev_page(u_int page) const { return &host::phys_mem[kDevBase + page * PAGE_SIZE]; }
    const dumphdr* dev_header(u_int page) const { return reinterpret_cast<const dumphdr*>(dev_page(page)); }
    bool dev_blank() const {
        for (u_int i = 0; i < kDevPages * PAGE_SIZE; i++)
            if (host::phys_mem[kDevBase + i] != 0) return false;
        return true;
    }
};

TEST(DumpPageSet, ChoosesKernelPagesTablesImageAndStackTables) {
    FakeTables t;
    dump_page_source src = t.source();
    std::vector<uint32_t> map(kMaxmem / 32 + 1, 0xffffffff);
    EXPECT_EQ(dump_mark_pages(map.data(), map.size(), src), kChosen.size());
    std::vector<uint32_t> want(map.size(), 0);
    for (u_int f : kChosen) want[f / 32] |= 1u << (f % 32);
    EXPECT_EQ(map, want);  // frames 100 and 200 lie beyond memory; the zombie adds nothing
}

TEST(DumpPageSet, BitOrderAtTheTopOf64MegabytesAndTheIsaHole) {
    FakeTables t;
    dump_page_source src = t.source();
    constexpr u_int kMax = 16384;
    src.maxmem = kMax;
    src.avail_start = 0x200000;  // frames 0-511 but for the ISA hole (160-255)
    t.kpdir.words()[5] = (kMax - 1) * PAGE_SIZE | PG_V;
    t.kpdir.words()[6] = kMax * PAGE_SIZE | PG_V;  // device memory: never chosen
    std::vector<uint32_t> map(kMax / 32 + 1);
    ASSERT_EQ(map.size(), 513u);
    u_int n = dump_mark_pages(map.data(), map.size(), src);
    EXPECT_EQ(map[511], 1u << 31);
    EXPECT_EQ(map[512], 0u);
    EXPECT_EQ(map[5], 0u) << "frames 160-191 lie in the ISA hole";
    EXPECT_EQ(map[6], 1u << 8) << "the second kernel page table, frame 200, now lies below the top";
    EXPECT_EQ(map[7], 0u);
    EXPECT_EQ(map[8], 0xffffffffu);
    EXPECT_EQ(n, 512u - 96 + 2);  // frames 20-30 and 40 lie in the image range already
}

TEST(DumpPageSet, EmptySlotsNameFrameZeroOnly) {
    Page pdir, kpdir, upd;
    proc p{};
    vmspace vs{};
    vs.vm_pmap.pm_pdir = upd.words();
    p.p_vmspace = &vs;
    allproc.insert_head(&p);
    dump_page_source src{kMaxmem, 0, 0, pdir.words(), nullptr, kpdir.words(), dump_proc_directory, nullptr};
    std::vector<uint32_t> map(3);
    EXPECT_EQ(dump_mark_pages(map.data(), map.size(), src), 1u);
    EXPECT_EQ(map[0], 1u);
    proclist::remove(&p);
}

TEST_F(Shutdown, HandlersRunInPhasesAroundTheSyncAndTheUptime) {
    EXPECT_EQ(run_boot(0), "cpu_reset");
    std::string out = host::console_take();
    std::vector<std::string> order = {"<pre1:0>", "<pre2:0>", "syncing disks... ", "done\n", "Uptime: ",
                                      "<post:0>", "<final0:0>", "Rebooting...\n"};
    size_t at = 0;
    for (const std::string& s : order) {
        size_t next = out.find(s, at);
        ASSERT_NE(next, std::string::npos) << s << " after offset " << at << " in:\n" << out;
        at = next + s.size();
    }
    EXPECT_EQ(events, "pre1pre2postfinal0");
    EXPECT_EQ(vfs_unmountall_runs > 0, true);
}

// Which of a dump, a reboot record or nothing each flag set writes, and how boot ends.
TEST_F(Shutdown, FlagMatrix) {
    enum Wrote { None, Record, Selective, Full };
    struct Case {
        int howto, dump_all, dodump;
        const char* end;
        bool synced;
        Wrote wrote;
    } cases[] = {
        {0, 0, 1, "cpu_reset", true, Record},
        {RB_NOSYNC, 0, 1, "cpu_reset", false, Record},
        {RB_HALT, 0, 1, "cpu_halt", true, Record},
        {RB_DUMP, 0, 1, "cpu_reset", true, Selective},
        {RB_DUMP | RB_HALT, 0, 1, "cpu_halt", true, None},
        {RB_DUMP, 1, 1, "cpu_reset", true, Full},
        {0, 1, 1, "cpu_reset", true, None},
        {RB_DUMP, 0, 0, "cpu_reset", true, None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "howto 0x" << std::hex << c.howto << " dump_all " << c.dump_all << " dodump " << c.dodump);
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        dump_all = c.dump_all;
        dodump = c.dodump;
        EXPECT_EQ(run_boot(c.howto), c.end);
        std::string out = host::console_take();
        EXPECT_EQ(out.find("syncing disks") != std::string::npos, c.synced);
        if (std::string(c.end) == "cpu_halt")
            EXPECT_NE(out.find("\nThe operating system has halted.\nPlease press any key to reboot.\n\n"), std::string::npos);
        const dumphdr* last = dev_header(kDevPages - 1);
        switch (c.wrote) {
            case None: EXPECT_TRUE(dev_blank()) << out; break;
            case Record:
                EXPECT_EQ(last->dh_magic, REBOOT_MAGIC);
                EXPECT_EQ(last->dh_dumpsize, 0u) << "a reboot record is the magic alone";
                break;
            case Selective:
                EXPECT_EQ(last->dh_magic, DUMP_MAGIC);
                EXPECT_NE(out.find("Selective dump"), std::string::npos);
                EXPECT_NE(out.find("Automatic reboot in 15 seconds"), std::string::npos);
                break;
            case Full:
                EXPECT_EQ(memcmp(dev_page(0), host::phys_mem.data(), kMaxmem * PAGE_SIZE), 0);
                EXPECT_NE(out.find("Full dump"), std::string::npos);
                break;
        }
    }
}

// The selective dump: bitmap pages, the chosen frames in order, the header last, ending at
// the end of the partition.
TEST_F(Shutdown, SelectiveDumpLayout) {
    panicstr = "the panic text";
    EXPECT_EQ(run_boot(RB_DUMP), "cpu_reset");
    u_int size = kChosen.size() + 2;
    EXPECT_EQ(dumpsize, size);
    EXPECT_EQ(dumplo, static_cast<long>(kDevBlocks - size * BLOCKS_PER_PAGE));
    u_int first = kDevPages - size;
    EXPECT_EQ(memcmp(dev_page(first), bitmap.mem, PAGE_SIZE), 0);
    for (size_t i = 0; i < kChosen.size(); i++)
        EXPECT_EQ(memcmp(dev_page(first + 1 + i), &host::phys_mem[kChosen[i] * PAGE_SIZE], PAGE_SIZE), 0) << "frame " << kChosen[i];
    const dumphdr* h = dev_header(kDevPages - 1);
    EXPECT_EQ(h->dh_dev, dumpdev);
    EXPECT_EQ(h->dh_dumplo, static_cast<uint32_t>(dumplo));
    EXPECT_EQ(h->dh_dumpsize, size);
    EXPECT_EQ(h->dh_bitmap_pages, 1u);
    EXPECT_EQ(h->dh_map_words, 3u);
    EXPECT_EQ(h->dh_data_pages, kChosen.size());
    EXPECT_STREQ(h->dh_version, version);
    EXPECT_STREQ(h->dh_panic, "the panic text");
    for (uint8_t b : h->dh_zero) ASSERT_EQ(b, 0);
    EXPECT_TRUE(std::string(h->dh_version).size() < DUMP_TEXT_LEN);
    EXPECT_NE(host::console_take().find("dumping to dev mddump0, offset " + std::to_string(dumplo) + "\nsucceeded\n"),
              std::string::npos);
}

TEST_F(Shutdown, DumpThatDoesNotFitThePartitionIsRefused) {
    dev = memdump::attach(kDevBase, 8 * BLOCKS_PER_PAGE);  // room for 8 pages, 22 wanted
    ASSERT_EQ(setdumpdev(dev->si_udev), 0);
    EXPECT_EQ(run_boot(RB_DUMP), "cpu_reset");
    EXPECT_NE(host::console_take().find("failed, reason: area improper\n"), std::string::npos);
    EXPECT_TRUE(dev_blank());
}

TEST_F(Shutdown, SecondDumpBailsOut) {
    dumping = 1;
    EXPECT_EQ(run_boot(RB_DUMP), "cpu_reset");
    EXPECT_NE(host::console_take().find("Dump already in progress, bailing...\n"), std::string::npos);
    EXPECT_TRUE(dev_blank());
}

TEST_F(Shutdown, SyncGivesUpOnBuffersThatDoNotDrain) {
    busy_buffers_hook = [](bool) { return 3; };
    int unmounts = vfs_unmountall_runs;
    EXPECT_EQ(run_boot(RB_POWEROFF), "cpu_reset");
    std::string out = host::console_take();
    EXPECT_NE(out.find("syncing disks... 3 3 3"), std::string::npos);
    EXPECT_NE(out.find("giving up on 3 buffers\n"), std::string::npos);
    EXPECT_EQ(vfs_unmountall_runs, unmounts) << "file systems stay mounted";
    // 50 ms times passes 0-19, 5 s of giving up, 100 ms settling, the 5 s power-off wait, 1 s reset
    EXPECT_EQ(host::delay_total_usec, 50000LL * 190 + 5000000 + 100000 + 5000000 + 1000000);
}

TEST(Panic, ANestedPanicKeepsTheFirstMessage) {
    EXPECT_PANIC(panic("first %d", 1), "first 1");
    try {
        panic("first %d", 1);
    } catch (const host::Panic&) {
    }
    EXPECT_STREQ(panicstr, "first 1");
    try {
        panic("second %d", 2);
        ADD_FAILURE() << "no panic";
    } catch (const host::Panic& p) {
        EXPECT_STREQ(p.what(), "second 2");
    }
    EXPECT_STREQ(panicstr, "first 1") << "the dump header records the first panic";
    panicstr = nullptr;
    host::console_take();
}

TEST(Uptime, PrintsOnlyTheUnitsThatMatter) {
    struct {
        int32_t sec;
        const char* text;
    } cases[] = {{90061, "Uptime: 1d1h1m1s\n"}, {59, "Uptime: 59s\n"}, {86400, "Uptime: 1d0h0m0s\n"},
                 {3600, "Uptime: 1h0m0s\n"}, {61, "Uptime: 1m1s\n"}};
    host::console_take();
    for (const auto& c : cases) {
        testing::tc_fixed_set_uptime({c.sec, 0});
        print_uptime();
        EXPECT_EQ(host::console_take(), c.text);
    }
}

int dump_size_seen, dumplo_seen;
int recording_dump(specinfo*) {
    dump_size_seen = static_cast<int>(dumpsize);
    dumplo_seen = static_cast<int>(dumplo);
    return 0;
}
int size_100000(specinfo*) { return 100000; }
int size_unknown(specinfo*) { return -1; }
cdevsw fake_disk = {.d_name = "fakedisk", .d_maj = 251, .d_dump = recording_dump, .d_psize = size_100000, .d_bmaj = -1};
cdevsw sizeless_disk = {.d_name = "sizeless", .d_maj = 252, .d_dump = recording_dump, .d_psize = size_unknown, .d_bmaj = -1};

specinfo* fake_partition(cdevsw* sw, int minor, bool dump_part) {
    EXPECT_EQ(cdevsw_add(sw), 0);
    specinfo* d = make_dev(sw, minor, UID_ROOT, GID_WHEEL, 0600, "%s%d", sw->d_name, minor);
    if (dump_part) d->si_flags |= SI_DUMP_PART;
    else d->si_flags &= ~SI_DUMP_PART;
    return d;
}

TEST_F(Shutdown, SixtyFourMegabytesWithAThousandPagesChosen) {
    constexpr u_int kMax = 16384;
    Page kpdir;
    std::vector<uint32_t> map(kMax / 32 + 1);
    dump_page_source big{kMax, 0, 1096 * PAGE_SIZE, nullptr, nullptr, kpdir.words(), dump_proc_directory, nullptr};
    for (proc* p : allproc) p->p_vmspace = nullptr;  // the fixture's process adds nothing here
    host::dump_source = &big;
    Maxmem = kMax;
    dump_map = map.data();
    dump_map_size = map.size();
    ASSERT_EQ(setdumpdev(fake_partition(&fake_disk, 0, true)->si_udev), 0);
    EXPECT_EQ(run_boot(RB_DUMP), "cpu_reset");
    EXPECT_EQ(dump_bitmap_pages(), 1u);
    EXPECT_EQ(dump_size_seen, 1002);
    EXPECT_EQ(dumplo_seen, 100000 - 8016);
    // next_addr_to_dump walks the bitmap page, frames 0-159 and 256-1095, then the header.
    EXPECT_EQ(next_addr_to_dump(0, 0), reinterpret_cast<vm_paddr_t>(map.data()));
    EXPECT_EQ(next_addr_to_dump(1, 0x1000), 0u);
    EXPECT_EQ(next_addr_to_dump(161, 159 * PAGE_SIZE + PAGE_SIZE), 256u * PAGE_SIZE);
    EXPECT_EQ(next_addr_to_dump(1001, 1095 * PAGE_SIZE + PAGE_SIZE), reinterpret_cast<vm_paddr_t>(header.mem));
}

TEST_F(Shutdown, DumpDeviceMustBeASizedSwapOrDumpPartition) {
    EXPECT_EQ(setdumpdev(fake_partition(&fake_disk, 1, false)->si_udev), ENXIO) << "a file-system partition";
    EXPECT_EQ(setdumpdev(fake_partition(&sizeless_disk, 0, true)->si_udev), ENXIO);
    EXPECT_EQ(setdumpdev(0x7777), ENXIO) << "no such device";
    EXPECT_EQ(dumpdev, dev->si_udev) << "a refused device leaves the old one";
    EXPECT_EQ(setdumpdev(NOUDEV), 0);
    EXPECT_EQ(dumpdev, NOUDEV);
    EXPECT_FALSE(pre_dump_checks());
}

TEST_F(Shutdown, DumpdevSysctlReadsAnyoneWritesRootOnly) {
    proc user{}, root{};
    cred user_cr{}, root_cr{};
    user_cr.cr_uid = 1000;
    proc_cred user_pc{}, root_pc{};
    user_pc.pc_ucred = &user_cr;
    root_pc.pc_ucred = &root_cr;
    user.p_cred = &user_pc;
    root.p_cred = &root_pc;
    dev_t got = 0;
    size_t len = sizeof got;
    EXPECT_EQ(sysctl_kern_dumpdev(&user, &got, &len, nullptr, 0), 0);
    EXPECT_EQ(got, dev->si_udev);
    EXPECT_EQ(len, sizeof(dev_t));
    len = 2;
    EXPECT_EQ(sysctl_kern_dumpdev(&user, &got, &len, nullptr, 0), ENOMEM);
    dev_t none = NOUDEV;
    EXPECT_EQ(sysctl_kern_dumpdev(&user, nullptr, nullptr, &none, sizeof none), EPERM);
    EXPECT_EQ(dumpdev, dev->si_udev);
    reboot_args args{RB_HALT};
    EXPECT_EQ(reboot(&user, &args), EPERM);
    EXPECT_EQ(sysctl_kern_dumpdev(&root, nullptr, nullptr, &none, 2), EINVAL);
    EXPECT_EQ(sysctl_kern_dumpdev(&root, nullptr, nullptr, &none, sizeof none), 0);
    EXPECT_EQ(dumpdev, NOUDEV);
    dev_t back = dev->si_udev;
    EXPECT_EQ(sysctl_kern_dumpdev(nullptr, nullptr, nullptr, &back, sizeof back), 0) << "the kernel itself";
    EXPECT_EQ(dumpdev, dev->si_udev);
}

TEST_F(Shutdown, MemoryDumpDeviceReadsBackAndStaysInside) {
    uint8_t buf[600];
    host::phys_mem[kDevBase + 511] = 0xab;
    host::phys_mem[kDevBase + 512] = 0xcd;
    ASSERT_EQ(memdump::read(dev, 0, buf, sizeof buf), 0);
    EXPECT_EQ(buf[511], 0xab);
    EXPECT_EQ(buf[512], 0xcd);
    EXPECT_EQ(memdump::read(dev, kDevBlocks - 1, buf, 513), EINVAL);
    EXPECT_EQ(memdump::read(dev, -1, buf, 1), EINVAL);
}

}  // namespace
}  // namespace rk
