// Resource limits (sharing, clamps, selectors, the old records, the CPU limit) and usage
// accounting (the CPU-time split, its monotonicity and width, getrusage, ruadd).
#include "cred_fixture.h"
#include "kern/sig/signalvar.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"

namespace rk {
namespace {

using credt::Ids;
using credt::TestProc;

class Resource : public credt::CredFixture {};

constexpr Ids ROOT = {0, 0, 0};
constexpr Ids USER = {100, 100, 100};

int set(TestProc& t, uint32_t which, rlimit lim) {
    setrlimit_args a = {which, &lim};
    return setrlimit(&t.p, &a);
}

rlimit get(TestProc& t, uint32_t which) {
    rlimit lim = {-5, -5};
    getrlimit_args a = {which, &lim};
    EXPECT_EQ(getrlimit(&t.p, &a), 0);
    return lim;
}

TEST_F(Resource, SharedLimitsAreCopiedOnWrite) {
    TestProc parent(ROOT, {});
    TestProc child(ROOT, {}, parent.p.p_limit);
    ASSERT_EQ(parent.p.p_limit->p_refcnt, 2);
    ASSERT_EQ(set(child, RLIMIT_CORE, {0, 0}), 0);
    EXPECT_NE(child.p.p_limit, parent.p.p_limit);
    EXPECT_EQ(parent.p.p_limit->p_refcnt, 1);
    EXPECT_EQ(get(parent, RLIMIT_CORE).rlim_cur, RLIM_INFINITY) << "the parent's limit changed";
    EXPECT_EQ(get(child, RLIMIT_CORE).rlim_cur, 0);

    TestProc sharer(ROOT, {}, parent.p.p_limit);
    parent.p.p_limit->p_lflags |= PL_SHAREMOD;
    ASSERT_EQ(set(sharer, RLIMIT_CORE, {5, 5}), 0);
    EXPECT_EQ(sharer.p.p_limit, parent.p.p_limit) << "a record marked for sharing changes in place";
    EXPECT_EQ(get(parent, RLIMIT_CORE).rlim_cur, 5);
}

TEST_F(Resource, SetClampsAndPermissions) {
    constexpr int64_t INF = RLIM_INFINITY;
    struct Row {
        const char* what;
        Ids ids;
        uint32_t which;
        rlimit hard_before;  // installed first, as root
        rlimit in;
        int error;
        rlimit stored;
    } rows[] = {
        {"open files to infinity", ROOT, RLIMIT_NOFILE, {INF, INF}, {INF, INF}, 0, {552, 552}},
        {"processes to infinity", ROOT, RLIMIT_NPROC, {INF, INF}, {INF, INF}, 0, {275, 275}},
        {"data above 1 GB", ROOT, RLIMIT_DATA, {INF, INF}, {1LL << 32, INF}, 0, {0x40000000, 0x40000000}},
        {"stack above 64 MB", ROOT, RLIMIT_STACK, {INF, INF}, {1LL << 30, 1LL << 30}, 0, {0x4000000, 0x4000000}},
        {"negative values are infinite", ROOT, RLIMIT_CORE, {INF, INF}, {-1, -2}, 0, {INF, INF}},
        {"soft above hard is lowered", USER, RLIMIT_FSIZE, {100, 100}, {80, 50}, 0, {50, 50}},
        {"user lowers the hard limit", USER, RLIMIT_FSIZE, {100, 100}, {10, 20}, 0, {10, 20}},
        {"user raises the hard limit", USER, RLIMIT_FSIZE, {100, 100}, {10, 200}, EPERM, {100, 100}},
        {"user raises soft above hard", USER, RLIMIT_FSIZE, {10, 100}, {150, 100}, EPERM, {10, 100}},
        {"root raises the hard limit", ROOT, RLIMIT_FSIZE, {100, 100}, {10, 200}, 0, {10, 200}},
    };
    for (const Row& r : rows) {
        TestProc t(r.ids, {});
        t.p.p_limit->pl_rlimit[r.which] = r.hard_before;
        EXPECT_EQ(set(t, r.which, r.in), r.error) << r.what;
        rlimit now = get(t, r.which);
        EXPECT_EQ(now.rlim_cur, r.stored.rlim_cur) << r.what;
        EXPECT_EQ(now.rlim_max, r.stored.rlim_max) << r.what;
    }
}

TEST_F(Resource, CpuLimitInMicroseconds) {
    TestProc t(ROOT, {});
    ASSERT_EQ(set(t, RLIMIT_CPU, {10, 20}), 0);
    EXPECT_EQ(t.p.p_limit->p_cpulimit, 10'000'000);
    ASSERT_EQ(set(t, RLIMIT_CPU, {9223372036854, RLIM_INFINITY}), 0);
    EXPECT_EQ(t.p.p_limit->p_cpulimit, 9223372036854'000'000);
    ASSERT_EQ(set(t, RLIMIT_CPU, {9223372036855, RLIM_INFINITY}), 0);
    EXPECT_EQ(t.p.p_limit->p_cpulimit, RLIM_INFINITY) << "beyond the microsecond range: no limit";
}

// Selectors come from user space: negative ones are out of range, never an index.
TEST_F(Resource, BadSelectors) {
    TestProc t(ROOT, {});
    rlimit lim = {1, 1};
    for (uint32_t which : {uint32_t{RLIM_NLIMITS}, static_cast<uint32_t>(-1), 0x80000000u, 0xfffffff6u}) {
        // The four calls' words are alike: each runs on the same two.
        uint32_t a[2] = {which, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&lim))};
        for (sy_call_t* call : {sy_bind<getrlimit_args, getrlimit>, sy_bind<setrlimit_args, setrlimit>,
                                sy_bind<ogetrlimit_args, ogetrlimit>, sy_bind<osetrlimit_args, osetrlimit>})
            EXPECT_EQ(call(&t.p, a), EINVAL) << which;
    }
}

TEST_F(Resource, OldRecords) {
    TestProc t(ROOT, {});
    t.p.p_limit->pl_rlimit[RLIMIT_DATA] = {4096, RLIM_INFINITY};
    orlimit old = {};
    ogetrlimit_args a = {RLIMIT_DATA, &old};
    ASSERT_EQ(ogetrlimit(&t.p, &a), 0);
    EXPECT_EQ(old.rlim_cur, 4096);
    EXPECT_EQ(old.rlim_max, 0x7fffffff) << "unlimited reads as the largest 32-bit value";
    old = {-1, 8192};
    osetrlimit_args b = {RLIMIT_FSIZE, &old};
    ASSERT_EQ(osetrlimit(&t.p, &b), 0);
    EXPECT_EQ(get(t, RLIMIT_FSIZE).rlim_cur, 8192) << "-1 is infinite, then lowered to the hard limit";
    EXPECT_EQ(get(t, RLIMIT_FSIZE).rlim_max, 8192);
}

TEST_F(Resource, CpuLimitSignalsThenKills) {
    TestProc t(ROOT, {});
    ASSERT_EQ(set(t, RLIMIT_CPU, {2, 10}), 0);
    t.p.p_runtime = 2'000'000;
    limit_cpu_check(&t.p);
    EXPECT_EQ(t.p.p_siglist.bits[0], 0u) << "at the limit, not past it";

    t.p.p_runtime = 2'000'001;
    limit_cpu_check(&t.p);
    EXPECT_NE(t.p.p_siglist.bits[0] & (1u << (SIGXCPU - 1)), 0u);
    EXPECT_EQ(get(t, RLIMIT_CPU).rlim_cur, 7) << "five seconds of grace";
    t.p.p_siglist = {};
    limit_cpu_check(&t.p);
    EXPECT_EQ(t.p.p_siglist.bits[0], 0u) << "no signal again inside the grace";

    t.p.p_runtime = 10'000'000;
    limit_cpu_check(&t.p);
    EXPECT_NE(t.p.p_siglist.bits[0] & (1u << (SIGKILL - 1)), 0u);
    EXPECT_NE(host::console_take().find("exceeded maximum CPU limit"), std::string::npos);
}

// The stack pages between the old and the new soft limit open or close below the stack top;
// an old limit beyond the ceiling closes from the ceiling, not from a wrapped address.
TEST_F(Resource, StackLimitOpensAndClosesPages) {
    constexpr uint32_t MB = 1 << 20;
    TestProc t(ROOT, {});
    vmspace* vm = vmspace_alloc(USRSTACK - MAXSSIZ, USRSTACK);
    t.p.p_vmspace = vm;
    vm_map* map = &vm->vm_map;
    ASSERT_EQ(vm_map_insert(map, nullptr, 0, vm_map_min(map), vm_map_max(map), VM_PROT_ALL, VM_PROT_ALL, 0),
              KERN_SUCCESS);
    auto open = [&](uint32_t below_lo, uint32_t below_hi) {
        return vm_map_check_protection(map, USRSTACK - below_lo, USRSTACK - below_hi, VM_PROT_ALL);
    };
    auto closed = [&](uint32_t below_lo, uint32_t below_hi) {
        for (uint32_t a = USRSTACK - below_lo; a < USRSTACK - below_hi; a += PAGE_SIZE)
            if (vm_map_check_protection(map, a, a + PAGE_SIZE, VM_PROT_READ)) return false;
        return true;
    };
    ASSERT_EQ(set(t, RLIMIT_STACK, {8 * MB, 64 * MB}), 0) << "from infinite: closes 64 MB down to 8 MB";
    EXPECT_TRUE(closed(64 * MB, 8 * MB));
    EXPECT_TRUE(open(8 * MB, 0));
    ASSERT_EQ(set(t, RLIMIT_STACK, {2 * MB + 100, 64 * MB}), 0);
    EXPECT_TRUE(closed(8 * MB, 2 * MB)) << "whole pages from the old limit up";
    EXPECT_TRUE(open(2 * MB, 0));
    ASSERT_EQ(set(t, RLIMIT_STACK, {16 * MB, 64 * MB}), 0);
    EXPECT_TRUE(open(16 * MB, 0));
    EXPECT_TRUE(closed(64 * MB, 16 * MB));
    t.p.p_vmspace = nullptr;
    vmspace_free(vm);
}

TEST_F(Resource, MulDivIsExactPastSixtyFourBits) {
    struct Row {
        uint64_t a, b, c, want;
    } rows[] = {
        {10, 3, 4, 7},
        {0, 5, 5, 0},
        {~0ull, 1, 1, ~0ull},
        {~0ull, 3, 4, 13835058055282163711ull},
        {34'560'000'000'000ull, 3'317'760'000ull, 4'423'680'000ull, 25'920'000'000'000ull},
        {1ull << 40, 1ull << 40, 1ull << 41, 1ull << 39},
    };
    for (const Row& r : rows) EXPECT_EQ(muldiv64(r.a, r.b, r.c), r.want) << r.a << "*" << r.b << "/" << r.c;
}

// 400 days of run time at 128 statistics ticks a second: the product of microseconds and
// ticks is far past 64 bits.
TEST_F(Resource, LongRunningDaemonSplit) {
    TestProc t(ROOT, {});
    t.p.p_runtime = 34'560'000'000'000ull;
    t.p.p_uticks = 3'317'760'000ull;
    t.p.p_sticks = 1'105'920'000ull;
    timeval u, s, i;
    calcru(&t.p, &u, &s, &i);
    EXPECT_EQ(u.tv_sec, 25'920'000);
    EXPECT_EQ(s.tv_sec, 8'640'000);
    EXPECT_EQ(i.tv_sec, 0);
    EXPECT_EQ(u.tv_usec + s.tv_usec + i.tv_usec, 0);
}

TEST_F(Resource, SplitNeverGoesBack) {
    TestProc t(ROOT, {});
    t.p.p_runtime = 1'000'000;
    t.p.p_uticks = 90;
    t.p.p_sticks = 10;
    timeval u1, s1, u2, s2;
    calcru(&t.p, &u1, &s1, nullptr);
    EXPECT_EQ(u1.tv_usec, 900'000);
    // The ticks now say the process was mostly in the kernel, and little time passed.
    t.p.p_runtime = 1'100'000;
    t.p.p_sticks = 200;
    calcru(&t.p, &u2, &s2, nullptr);
    EXPECT_GE(u2.tv_usec, u1.tv_usec);
    EXPECT_GE(s2.tv_usec, s1.tv_usec);
    EXPECT_EQ(u2.tv_usec + s2.tv_usec, 1'100'000 - static_cast<int32_t>(t.p.p_iu));

    // Run time below what was reported: the message, and the old sum stands.
    t.p.p_runtime = 10;
    timeval u3, s3;
    calcru(&t.p, &u3, &s3, nullptr);
    EXPECT_EQ(host::console_take(), "calcru: negative time of 10 usec for pid " + std::to_string(t.p.p_pid) +
                                        " (tproc)\n");
    EXPECT_EQ(u3.tv_usec, u2.tv_usec);
    EXPECT_EQ(s3.tv_usec, s2.tv_usec);
}

TEST_F(Resource, NoTicksCountAsSystemTime) {
    TestProc t(ROOT, {});
    t.p.p_runtime = 5000;
    timeval u, s;
    calcru(&t.p, &u, &s, nullptr);
    EXPECT_EQ(u.tv_usec, 0);
    EXPECT_EQ(s.tv_usec, 5000);
}

TEST_F(Resource, GetRusage) {
    TestProc t(ROOT, {});
    t.p.p_runtime = 3'000'000;
    t.p.p_uticks = 1;
    t.stats.p_ru.ru_minflt = 4;
    t.stats.p_cru.ru_majflt = 9;
    rusage out = {};
    getrusage_args a = {RUSAGE_SELF, &out};
    ASSERT_EQ(getrusage(&t.p, &a), 0);
    EXPECT_EQ(out.ru_utime.tv_sec, 3);
    EXPECT_EQ(out.ru_minflt, 4);
    a.who = RUSAGE_CHILDREN;
    ASSERT_EQ(getrusage(&t.p, &a), 0);
    EXPECT_EQ(out.ru_majflt, 9);
    for (int who : {1, -2, 0x7fffffff}) {
        a.who = who;
        EXPECT_EQ(getrusage(&t.p, &a), EINVAL) << who;
    }
}

TEST_F(Resource, RuaddCarriesAndSums) {
    rusage total = {}, add = {};
    total.ru_utime = {1, 700'000};
    add.ru_utime = {2, 400'000};
    total.ru_stime = {0, 999'999};
    add.ru_stime = {0, 1};
    total.ru_maxrss = 10;
    add.ru_maxrss = 30;
    total.ru_ixrss = 1;
    add.ru_ixrss = 2;
    add.ru_nivcsw = 5;
    ruadd(&total, &add);
    EXPECT_EQ(total.ru_utime.tv_sec, 4);
    EXPECT_EQ(total.ru_utime.tv_usec, 100'000);
    EXPECT_EQ(total.ru_stime.tv_sec, 1);
    EXPECT_EQ(total.ru_stime.tv_usec, 0);
    EXPECT_EQ(total.ru_maxrss, 30);
    EXPECT_EQ(total.ru_ixrss, 3);
    EXPECT_EQ(total.ru_nivcsw, 5);
}

}  // namespace
}  // namespace rk
