// Moves between regions and the kernel, byte reads, hash tables and byte scans.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/support/lock.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/vm_kern.h"

namespace rk {
namespace {

// A request over regions of given lengths cut from one backing buffer, filled with 'a'...
struct Request {
    explicit Request(std::vector<size_t> lens, uio_seg seg, uio_rw rw, off_t offset = 1000) {
        size_t total = 0;
        for (size_t l : lens) total += l;
        backing.assign(total, '.');
        size_t at = 0;
        for (size_t l : lens) {
            iov.push_back({backing.data() + at, l});
            at += l;
        }
        u = {iov.data(), static_cast<int>(iov.size()), offset, static_cast<int>(total), seg, rw, nullptr};
    }
    std::string backing;
    std::vector<iovec> iov;
    uio u;
};

// Fails every user copy that touches [bad, bad + len).
struct BadRange {
    static inline const char* bad;
    static inline size_t len;
    static int hook(const void* from, void* to, size_t n, bool out) {
        auto* user = static_cast<const char*>(out ? to : from);
        return user < bad + len && bad < user + n ? EFAULT : 0;
    }
    BadRange(const char* b, size_t l) {
        bad = b;
        len = l;
        host::copy_hook = hook;
    }
    ~BadRange() { host::copy_hook = nullptr; }
};

struct MoveCase {
    std::vector<size_t> lens;
    uio_seg seg;
    uio_rw rw;
    int n;
    const char* backing_after;  // for a read; for a write, what the kernel buffer received
    int resid_after;
    int iov_index_after;  // regions fully consumed and skipped
};

TEST(Uiomove, SegmentsDirectionsAndPartialRegions) {
    const MoveCase cases[] = {
        {{4, 0, 6}, UIO_SYSSPACE, UIO_READ, 10, "ABCDEFGHIJ", 0, 2},
        {{4, 0, 6}, UIO_USERSPACE, UIO_READ, 6, "ABCDEF....", 4, 2},
        {{3, 3}, UIO_SYSSPACE, UIO_READ, 2, "AB....", 4, 0},
        {{0, 0, 5}, UIO_USERSPACE, UIO_READ, 20, "ABCDE", 0, 2},
        {{4, 6}, UIO_SYSSPACE, UIO_WRITE, 7, "abcdefg", 3, 1},
        {{4, 6}, UIO_USERSPACE, UIO_WRITE, 10, "abcdefghij", 0, 1},
    };
    for (const MoveCase& c : cases) {
        Request r(c.lens, c.seg, c.rw);
        char kbuf[32] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        if (c.rw == UIO_WRITE) {
            for (size_t i = 0; i < r.backing.size(); i++) r.backing[i] = static_cast<char>('a' + i);
            memset(kbuf, '.', sizeof kbuf);
        }
        int resid0 = r.u.uio_resid;
        ASSERT_EQ(uiomove(kbuf, c.n, &r.u), 0);
        std::string got = c.rw == UIO_READ ? r.backing : std::string(kbuf, strlen(c.backing_after));
        EXPECT_EQ(got, c.backing_after) << "case n=" << c.n;
        EXPECT_EQ(r.u.uio_resid, c.resid_after);
        EXPECT_EQ(r.u.uio_offset, 1000 + resid0 - c.resid_after);
        EXPECT_EQ(r.u.uio_iov - r.iov.data(), c.iov_index_after);
        EXPECT_EQ(r.u.uio_iovcnt, static_cast<int>(c.lens.size()) - c.iov_index_after);
    }
}

// A read into three regions whose second is not writable copies the first, fails with
// EFAULT and leaves the residual count over the second and third.
TEST(Uiomove, FaultInTheSecondRegionStopsTheMove) {
    for (uio_rw rw : {UIO_READ, UIO_WRITE}) {
        Request r({4, 5, 6}, UIO_USERSPACE, rw);
        BadRange bad(r.backing.data() + 4, 5);
        char kbuf[15] = {};
        EXPECT_EQ(uiomove(kbuf, 15, &r.u), EFAULT);
        EXPECT_EQ(r.u.uio_resid, 11);
        EXPECT_EQ(r.u.uio_offset, 1004);
        EXPECT_EQ(r.u.uio_iov, &r.iov[1]);
        EXPECT_EQ(r.iov[1].iov_len, 5u);
        EXPECT_EQ(r.iov[1].iov_base, r.backing.data() + 4);
    }
}

TEST(Uiomove, KernelSegmentsNeverReachTheUserCopies) {
    Request r({8}, UIO_SYSSPACE, UIO_READ);
    BadRange bad(r.backing.data(), 8);
    char kbuf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(uiomove(kbuf, 8, &r.u), 0);
    EXPECT_EQ(r.u.uio_resid, 0);
}

// uiomove marks the process for deadlock treatment while it copies and restores the flag as
// it was; uiomoveco leaves it alone.
struct FlagSeen {
    static inline uint32_t seen;
    static int hook(const void*, void*, size_t, bool) {
        seen = curproc->p_flag;
        return 0;
    }
};

TEST(Uiomove, DeadlockTreatmentDuringTheCopyOnly) {
    proc p{};
    curproc = &p;
    host::copy_hook = FlagSeen::hook;
    for (uint32_t before : {0u, P_DEADLKTREAT}) {
        p.p_flag = before | P_KERNPROC;
        Request r({4}, UIO_USERSPACE, UIO_READ);
        char kbuf[4] = {};
        FlagSeen::seen = 0;
        EXPECT_EQ(uiomove(kbuf, 4, &r.u), 0);
        EXPECT_EQ(FlagSeen::seen, P_DEADLKTREAT | P_KERNPROC);
        EXPECT_EQ(p.p_flag, before | P_KERNPROC);

        Request r2({4}, UIO_USERSPACE, UIO_READ);
        FlagSeen::seen = 0;
        EXPECT_EQ(uiomoveco(kbuf, 4, &r2.u), 0);
        EXPECT_EQ(FlagSeen::seen, before | P_KERNPROC);
    }
    // A failed copy restores the flag too.
    p.p_flag = 0;
    Request r({4}, UIO_USERSPACE, UIO_WRITE);
    BadRange bad(r.backing.data(), 4);
    char kbuf[4] = {};
    EXPECT_EQ(uiomove(kbuf, 4, &r.u), EFAULT);
    EXPECT_EQ(p.p_flag, 0u);
    curproc = nullptr;
}

TEST(Ureadc, SkipsEmptyRegionsStoresAndAdvances) {
    Request r({0, 0, 2}, UIO_SYSSPACE, UIO_READ);
    EXPECT_EQ(ureadc('x', &r.u), 0);
    EXPECT_EQ(ureadc('y', &r.u), 0);
    EXPECT_EQ(r.backing, "xy");
    EXPECT_EQ(r.u.uio_resid, 0);
    EXPECT_EQ(r.u.uio_offset, 1002);
    EXPECT_EQ(r.u.uio_iovcnt, 1);
    EXPECT_PANIC((void)ureadc('z', &r.u), "ureadc");

    Request none({0, 0}, UIO_SYSSPACE, UIO_READ);
    none.u.uio_resid = 1;  // a count with no region left to hold it
    EXPECT_PANIC((void)ureadc('z', &none.u), "ureadc");
}

TEST(Ureadc, UserStoreFaultIsEfaultAndLeavesTheRequest) {
    Request r({3}, UIO_USERSPACE, UIO_READ);
    EXPECT_EQ(ureadc('a', &r.u), 0);
    BadRange bad(r.backing.data() + 1, 1);
    EXPECT_EQ(ureadc('b', &r.u), EFAULT);
    EXPECT_EQ(r.u.uio_resid, 2);
    EXPECT_EQ(r.u.uio_offset, 1001);
    EXPECT_EQ(r.backing, "a..");
}

TEST(HashTables, SizesMasksAndEmptyHeads) {
    struct Case {
        bool prime;
        int n;
        u_long size;
    };
    const Case cases[] = {
        {false, 1, 1},  {false, 2, 2},   {false, 63, 32},   {false, 64, 64},  {false, 100, 64},
        {true, 1, 1},   {true, 12, 1},   {true, 13, 13},    {true, 100, 61},  {true, 8191, 8191},
        {true, 12280, 8191}, {true, 40000, 32749},
    };
    uint32_t inuse = M_TEMP->ks_inuse;
    for (const Case& c : cases) {
        u_long out = 0;
        void* t = c.prime ? phashinit(c.n, M_TEMP, &out) : hashinit(c.n, M_TEMP, &out);
        EXPECT_EQ(out, c.prime ? c.size : c.size - 1) << (c.prime ? "phashinit " : "hashinit ") << c.n;
        auto** heads = static_cast<void**>(t);
        for (u_long i = 0; i < c.size; i++) ASSERT_EQ(heads[i], nullptr);
        free(t, M_TEMP);
    }
    EXPECT_EQ(M_TEMP->ks_inuse, inuse);
}

TEST(HashTables, NonPositiveElementsPanic) {
    u_long out = 7;
    for (int n : {0, -1}) {
        EXPECT_PANIC((void)hashinit(n, M_TEMP, &out), "hashinit: bad elements");
        EXPECT_PANIC((void)phashinit(n, M_TEMP, &out), "phashinit: bad elements");
    }
    EXPECT_EQ(out, 7u);
}

TEST(ByteScans, ScancAndSkpc) {
    u_char table[256] = {};
    table[static_cast<u_char>('!')] = 0x2;
    table[static_cast<u_char>('?')] = 0x4;
    const auto* s = reinterpret_cast<const u_char*>("abc!d?");
    EXPECT_EQ(scanc(6, s, table, 0x2), 3);
    EXPECT_EQ(scanc(6, s, table, 0x4), 1);
    EXPECT_EQ(scanc(6, s, table, 0x6), 3);
    EXPECT_EQ(scanc(3, s, table, 0x6), 0);  // none matches
    EXPECT_EQ(scanc(0, s, table, 0xff), 0);
    EXPECT_EQ(skpc('x', 4, "xxxx"), 0);  // a run of equal bytes
    EXPECT_EQ(skpc('x', 5, "xxyxx"), 3);
    EXPECT_EQ(skpc('x', 2, "ab"), 2);
}

}  // namespace
}  // namespace rk
