// Kernel and process profiling (profil's buckets, the owed tick, kern.prof's states and its
// guards) and the accounting record's compressed times.
#include <mutex>

#include "cred_fixture.h"
#include "kern/time/gmon.h"
#include "kern/acct/acct.h"
#include "kern/linker/linker_set.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/clock.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "machine/globaldata.h"

SET_DECLARE(sysctl_set);

namespace rk {
namespace {

using credt::Ids;
using credt::TestProc;

constexpr Ids ROOT = {0, 0, 0};
constexpr Ids USER = {1000, 1000, 1000};

TEST(CompTime, EncodesAsTheRecordExpects) {
    struct Row {
        uint32_t s, us;
        uint16_t want;
    } rows[] = {
        {0, 0, 0},          {0, 15625, 1},       {127, 0, 8128},
        {128, 0, 9216},     // exponent 1, mantissa 1024
        {128, 62500, 9217},  // 8196 sixty-fourths: the dropped bit 2 rounds up
        {0, 15624, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(encode_comp_t(r.s, r.us), r.want) << r.s << "s " << r.us << "us";
    // Large values keep their size within the mantissa's precision.
    for (uint32_t s : {1000u, 86400u, 10000000u}) {
        uint16_t c = encode_comp_t(s, 0);
        uint64_t back = static_cast<uint64_t>(c & 0x1fff) << (3 * (c >> 13));
        uint64_t exact = uint64_t{s} * 64;
        EXPECT_LE(back > exact ? back - exact : exact - back, exact / 1024 + 8) << s;
    }
}

// The space watchdog against a file system whose free space the test sets.
TEST(AcctWatch, SuspendsShortOfSpaceAndResumesWithRoom) {
    static std::vector<uint32_t> mem(callout_tables_layout(0) / sizeof(uint32_t) + 1);
    (void)callout_tables_layout(static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(mem.data())));
    callout_tables_setup();
    static int32_t blocks = 100, avail = 2;
    vfsops ops{};
    ops.vfs_statfs = [](mount*, statfs* sb, proc*) {
        sb->f_blocks = blocks;
        sb->f_bavail = avail;
        return 0;
    };
    mount mnt{};
    mnt.mnt_op = &ops;
    vnode vn{};
    vn.v_type = VREG;
    vn.v_mount = &mnt;
    acctp = &vn;
    struct Step {
        int32_t avail;
        bool active;
    } steps[] = {{3, true}, {2, false}, {4, false}, {5, true}, {3, true}};
    for (const Step& st : steps) {
        avail = st.avail;
        acctwatch(nullptr);
        EXPECT_EQ(acctp == &vn, st.active) << st.avail << " of 100 free";
        EXPECT_EQ(savacctp == &vn, !st.active) << st.avail << " of 100 free";
    }
    untimeout(acctwatch, nullptr, acctwatch_handle);
    acctp = savacctp = nullptr;
}

class Profiling : public credt::CredFixture {
protected:
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] { sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set)); });
        credt::CredFixture::SetUp();
    }
    void TearDown() override {
        int st = GMON_PROF_NOMEM;
        (void)set_state(nullptr, st);
        credt::CredFixture::TearDown();
    }
    int prof(proc* p, std::vector<int> tail, void* old, size_t* oldlen, const void* nv = nullptr, size_t nl = 0) {
        std::vector<int> name = {CTL_KERN, KERN_PROF};
        name.insert(name.end(), tail.begin(), tail.end());
        return kernel_sysctl(p, name.data(), static_cast<u_int>(name.size()), old, oldlen, nv, nl, nullptr);
    }
    int set_state(proc* p, int state) { return prof(p, {GPROF_STATE}, nullptr, nullptr, &state, sizeof state); }
    int state() {
        int s = -1;
        size_t len = sizeof s;
        EXPECT_EQ(prof(nullptr, {GPROF_STATE}, &s, &len), 0);
        return s;
    }
};

TEST_F(Profiling, ProfilBucketsFollowOffsetAndScale) {
    TestProc t(ROOT, ROOT);
    uint16_t buf[8] = {};
    auto call = [&](uint32_t off, uint32_t scale) {
        profil_args a = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf)), sizeof buf, off, scale};
        return profil(&t.p, &a);
    };
    EXPECT_EQ(call(0x1000, 0x10001), EINVAL);
    EXPECT_EQ(t.p.p_flag & P_PROFILING, 0u) << "a refused scale started profiling";
    ASSERT_EQ(call(0x1000, 0x10000), 0);
    EXPECT_NE(t.p.p_flag & P_PROFILING, 0u);
    struct Row {
        uint32_t pc;
        int64_t bucket;
    } full[] = {{0xfff, -1}, {0x1000, 0}, {0x1001, 0}, {0x1002, 2}, {0x100f, 14}, {0x1010, -1}};
    for (const Row& r : full) EXPECT_EQ(prof_bucket(&t.p, r.pc), r.bucket) << std::hex << r.pc;
    ASSERT_EQ(call(0x1000, 0x4000), 0);  // a quarter: 8 bytes of text a counter
    // offset + size * 65536 / scale is the first pc past the buffer
    EXPECT_EQ(prof_bucket(&t.p, 0x1000 + 16 * 4), -1);
    EXPECT_EQ(prof_bucket(&t.p, 0x1000 + 16 * 4 - 1), 14);
    EXPECT_EQ(prof_bucket(&t.p, 0xffffffff), -1) << "the product must not wrap into the buffer";

    // The interrupt cannot touch user memory: the tick is owed and charged on the way out.
    astpending = 0;
    addupc_intr(&t.p, 0x1000 + 9, 3);
    EXPECT_NE(t.p.p_flag & P_OWEUPC, 0u);
    EXPECT_NE(astpending & AST_PENDING, 0u);
    addupc_task(&t.p, t.p.p_stats->p_prof.pr_addr, t.p.p_stats->p_prof.pr_ticks);
    EXPECT_EQ(buf[1], 3);
    addupc_task(&t.p, 0x1000 + 9, 2);
    EXPECT_EQ(buf[1], 5);

    // A buffer the process unmapped ends its profiling rather than failing every tick.
    credt::bad_user_addr = &buf[1];
    host::copy_hook = credt::fail_bad_addr;
    addupc_task(&t.p, 0x1000 + 9, 1);
    EXPECT_EQ(t.p.p_flag & P_PROFILING, 0u);
    host::copy_hook = nullptr;
    EXPECT_EQ(call(0, 0), 0);
    astpending = 0;
}

TEST_F(Profiling, KernProfStatesAndGuards) {
    TestProc root(ROOT, ROOT), user(USER, USER);
    EXPECT_EQ(state(), GMON_PROF_NOMEM);
    EXPECT_EQ(set_state(&user.p, GMON_PROF_ON), EPERM);
    EXPECT_EQ(set_state(&root.p, 7), EINVAL);
    EXPECT_EQ(set_state(&root.p, GMON_PROF_NOMEM), 0) << "the current state is accepted";

    std::string out;
    host::console_take();
    ASSERT_EQ(set_state(&root.p, GMON_PROF_ON), 0);
    out = host::console_take();
    EXPECT_NE(out.find("Profiling kernel, textsize=131072 [100000..120000]"), std::string::npos) << out;
    EXPECT_EQ(state(), GMON_PROF_ON);
    gmonparam g{};
    size_t len = sizeof g;
    ASSERT_EQ(prof(&user.p, {GPROF_GMONPARAM}, &g, &len), 0) << "reading is open to all";
    EXPECT_EQ(len, 92u);
    EXPECT_EQ(g.kcountsize, 131072u / 8);
    EXPECT_EQ(g.fromssize, 131072u / 8);
    EXPECT_EQ(g.tolimit, 131072u * 2 / 100);
    EXPECT_EQ(g.tossize, g.tolimit * 12);
    EXPECT_EQ(g.tos + g.tossize, g.kcount) << "targets, histogram, call sites in one block";
    EXPECT_EQ(g.profrate, profhz);

    // A tick in kernel mode lands in the counter of its 16 bytes.
    kprof_tick(0x100000 + 35);
    kprof_tick(0x120000);  // past the text
    std::vector<uint16_t> hist(g.kcountsize / 2);
    len = g.kcountsize;
    ASSERT_EQ(prof(&root.p, {GPROF_COUNT}, hist.data(), &len), 0);
    EXPECT_EQ(hist[2], 1);
    uint32_t sum = 0;
    for (uint16_t c : hist) sum += c;
    EXPECT_EQ(sum, 1u);

    EXPECT_EQ(prof(&root.p, {GPROF_GMONPARAM}, nullptr, nullptr, &g, sizeof g), EPERM) << "item 4 is read-only";
    EXPECT_EQ(prof(&root.p, {5}, &g, &len), EOPNOTSUPP);
    EXPECT_EQ(prof(&root.p, {GPROF_STATE, 0}, &g, &len), ENOTDIR);
    EXPECT_EQ(prof(&user.p, {GPROF_COUNT}, nullptr, nullptr, hist.data(), 2), EPERM);

    ASSERT_EQ(set_state(&root.p, GMON_PROF_OFF), 0);
    kprof_tick(0x100000 + 35);
    len = g.kcountsize;
    ASSERT_EQ(prof(&root.p, {GPROF_COUNT}, hist.data(), &len), 0);
    EXPECT_EQ(hist[2], 1) << "off stops counting";
    ASSERT_EQ(set_state(&root.p, GMON_PROF_NOMEM), 0);
    EXPECT_EQ(M_GPROF->ks_inuse, 0u) << "the arrays went with the memory";
    // The freed arrays are gone from the items too: nothing is read through a stale size.
    for (int item : {GPROF_COUNT, GPROF_FROMS, GPROF_TOS}) {
        int name[] = {CTL_KERN, KERN_PROF, item};
        len = g.kcountsize;
        size_t got = 1;
        EXPECT_EQ(kernel_sysctl(&user.p, name, 3, hist.data(), &len, nullptr, 0, &got), 0) << item;
        EXPECT_EQ(got, 0u) << item;
    }
    ASSERT_EQ(set_state(&root.p, GMON_PROF_ON), 0) << "on again after the memory went";
    len = g.kcountsize;
    ASSERT_EQ(prof(&root.p, {GPROF_COUNT}, hist.data(), &len), 0);
    EXPECT_EQ(len, g.kcountsize);
    EXPECT_EQ(hist[2], 0) << "fresh counters";
}

}  // namespace
}  // namespace rk
