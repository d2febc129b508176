// The resource manager against an interval model: carving and merging, sharing and
// time-sharing (with a sleep through the fake scheduler), allocation failures and leaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

#include "dev/bus/rman.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "proc_world.h"

namespace rk {
namespace {

using Rec = std::tuple<uint32_t, uint32_t, uint32_t>;  // start, end, flags
device* const dev_a = reinterpret_cast<device*>(0x1000);
device* const dev_b = reinterpret_cast<device*>(0x2000);

std::vector<Rec> records(const rman& rm) {
    std::vector<Rec> v;
    for (resource* r : rm.rm_list) v.emplace_back(r->r_start, r->r_end, r->r_flags);
    return v;
}

// Ascending, non-overlapping records covering exactly the managed elements of [0, domain).
void expect_covers(const rman& rm, const std::vector<std::pair<uint32_t, uint32_t>>& regions,
                   uint32_t domain) {
    std::vector<bool> managed(domain), covered(domain);
    for (auto [s, e] : regions)
        for (uint32_t i = s; i <= e; i++) managed[i] = true;
    const resource* prev = nullptr;
    for (resource* r : rm.rm_list) {
        ASSERT_LE(r->r_start, r->r_end);
        ASSERT_LT(r->r_end, domain);
        if (prev != nullptr) ASSERT_LT(prev->r_end, r->r_start) << "ascending, no overlap";
        for (uint32_t i = r->r_start; i <= r->r_end; i++) covered[i] = true;
        prev = r;
    }
    EXPECT_EQ(covered, managed);
}

class Rman : public ::testing::Test {
protected:
    void SetUp() override {
        pin_ = malloc(1, M_RMAN, M_WAITOK);  // sets the type's limit; memuse never 0 (no limit)
        limit_ = M_RMAN->ks_limit;
        memuse_ = M_RMAN->ks_memuse;
        rm_.rm_type = RMAN_ARRAY;
        rm_.rm_descr = "test";
    }
    void TearDown() override {
        M_RMAN->ks_limit = limit_;
        if (rm_.rm_slock != nullptr) {
            bool held = false;
            for (resource* r : rm_.rm_list) held |= (r->r_flags & RF_ALLOCATED) != 0;
            EXPECT_FALSE(held) << "test left a reservation";
            if (held) rman_head.remove(&rm_);
            else EXPECT_EQ(rman_fini(&rm_), 0);
        }
        EXPECT_EQ(M_RMAN->ks_memuse, memuse_) << "leak";
        free(pin_, M_RMAN);
    }
    void manage(std::initializer_list<std::pair<uint32_t, uint32_t>> regions) {
        ASSERT_EQ(rman_init(&rm_), 0);
        for (auto [s, e] : regions) ASSERT_EQ(rman_manage_region(&rm_, s, e), 0);
    }
    // Lets `n` more allocations of the type succeed.
    void allow_allocations(int n) {
        M_RMAN->ks_limit = M_RMAN->ks_memuse + (n == 0 ? 0 : 1);
        ASSERT_LE(n, 1);
    }
    resource* reserve(uint32_t s, uint32_t e, uint32_t n, uint32_t flags = 0, device* d = dev_a) {
        return rman_reserve_resource(&rm_, s, e, n, flags, d);
    }

    rman rm_{};
    void* pin_ = nullptr;
    int32_t limit_ = 0;
    int32_t memuse_ = 0;
};

constexpr uint32_t A = RF_ALLOCATED;
constexpr uint32_t S = RF_ALLOCATED | RF_SHAREABLE;

TEST_F(Rman, IrqManagerWithoutTwo) {
    manage({{0, 1}, {3, 15}});
    int32_t before = M_RMAN->ks_memuse;
    EXPECT_EQ(reserve(2, 2, 1), nullptr);
    EXPECT_EQ(M_RMAN->ks_memuse, before) << "a refusal allocates nothing";
    resource* r = reserve(0, 15, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->r_start, 0u);
    EXPECT_EQ(r->r_dev, dev_a);
    EXPECT_EQ(r->r_rm, &rm_);
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 0, A}, {1, 1, 0}, {3, 15, 0}}));
    rman_release_resource(r);
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 1, 0}, {3, 15, 0}}));
}

TEST_F(Rman, PortsCarvedAndMergedBack) {
    manage({{0, 0xffff}});
    resource* r = reserve(0x3f8, 0x3ff, 8);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 0x3f7, 0}, {0x3f8, 0x3ff, A}, {0x400, 0xffff, 0}}));
    rman_release_resource(r);
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 0xffff, 0}}));
}

// Release merges with free neighbours on either side, both, or neither.
TEST_F(Rman, ReleaseMergesOnlyWithTouchingFreeNeighbours) {
    struct Case {
        const char* name;
        std::vector<int> keep;  // indexes of the three pieces [0,9] [10,19] [20,29] still held
        std::vector<Rec> after;
    };
    const Case cases[] = {
        {"both free", {}, {{0, 29, 0}}},
        {"previous free", {2}, {{0, 19, 0}, {20, 29, S}}},
        {"next free", {0}, {{0, 9, S}, {10, 29, 0}}},
        {"neither free", {0, 2}, {{0, 9, S}, {10, 19, 0}, {20, 29, S}}},
    };
    manage({{0, 29}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resource* p[3];
        for (uint32_t i = 0; i < 3; i++) p[i] = reserve(i * 10, i * 10 + 9, 10, RF_SHAREABLE);
        for (int i : {0, 2})
            if (std::find(c.keep.begin(), c.keep.end(), i) == c.keep.end()) rman_release_resource(p[i]);
        rman_release_resource(p[1]);
        EXPECT_EQ(records(rm_), c.after) << "a free record keeps no flags of its holder";
        for (int i : c.keep) rman_release_resource(p[i]);
        EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 29, 0}}));
    }
    // Regions with a gap between them: a release must not bridge it, in either direction.
    ASSERT_EQ(rman_fini(&rm_), 0);
    manage({{0, 9}, {20, 29}});
    resource* a = reserve(0, 4, 5);
    resource* b = reserve(5, 9, 5);
    rman_release_resource(b);
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 4, A}, {5, 9, 0}, {20, 29, 0}}));
    b = reserve(5, 9, 5);
    resource* c = reserve(20, 24, 5);
    rman_release_resource(a);
    rman_release_resource(c);
    rman_release_resource(b);
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 9, 0}, {20, 29, 0}}));
    expect_covers(rm_, {{0, 9}, {20, 29}}, 40);
}

TEST_F(Rman, ReleasedSharerLeavesNoFlagsBehind) {
    manage({{0, 2}});
    resource* a = reserve(0, 0, 1);
    resource* s = reserve(1, 1, 1, RF_SHAREABLE | RF_TIMESHARE);
    resource* c = reserve(2, 2, 1);
    rman_release_resource(s);
    resource* x = reserve(1, 1, 1);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->r_flags, A) << "exclusive, not shareable";
    EXPECT_EQ(reserve(1, 1, 1, RF_SHAREABLE), nullptr);
    for (resource* r : {a, x, c}) rman_release_resource(r);
}

TEST_F(Rman, ShareableIrqTen) {
    manage({{0, 15}});
    resource* a = reserve(10, 10, 1, RF_SHAREABLE, dev_a);
    resource* b = reserve(10, 10, 1, RF_SHAREABLE, dev_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->r_dev, dev_b);
    EXPECT_EQ(a->r_flags, A | RF_SHAREABLE | RF_FIRSTSHARE);
    EXPECT_EQ(b->r_flags, A | RF_SHAREABLE);
    EXPECT_EQ(a->r_sharehead, b->r_sharehead);
    EXPECT_EQ(reserve(10, 10, 1), nullptr) << "exclusive over sharers";
    EXPECT_EQ(reserve(10, 11, 2, RF_SHAREABLE), nullptr) << "sharers share the same size";
    EXPECT_EQ(reserve(10, 10, 1, RF_TIMESHARE), nullptr) << "sharers share the same kind";
    rman_release_resource(a);
    EXPECT_EQ(b->r_sharehead, nullptr) << "the last sharer drops the list";
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 9, 0}, {10, 10, A | RF_SHAREABLE}, {11, 15, 0}}));
    EXPECT_EQ(rm_.rm_list.prev(b)->r_end, 9u);
    // Three sharers; one in the middle of the list goes, then the one in the manager's list.
    resource* c = reserve(10, 10, 1, RF_SHAREABLE);
    resource* d = reserve(10, 10, 1, RF_SHAREABLE);
    rman_release_resource(c);
    EXPECT_EQ(b->r_flags & RF_FIRSTSHARE, RF_FIRSTSHARE);
    rman_release_resource(b);
    EXPECT_EQ(d->r_flags, A | RF_SHAREABLE);
    EXPECT_EQ(std::get<2>(records(rm_)[1]), A | RF_SHAREABLE);
    EXPECT_EQ(rm_.rm_list.prev(d)->r_end, 9u);
    rman_release_resource(d);
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 15, 0}}));
}

std::function<void(proc*)> on_switch;
void switch_hook(proc* p) { on_switch(p); }

TEST_F(Rman, TimeSharedHoldersTakeTurns) {
    manage({{0, 15}});
    resource* a = reserve(5, 5, 1, RF_TIMESHARE | RF_ACTIVE, dev_a);
    resource* b = reserve(5, 5, 1, RF_TIMESHARE, dev_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(a->r_flags & RF_ACTIVE);
    EXPECT_EQ(rman_activate_resource(b), EBUSY);
    int32_t before = M_RMAN->ks_memuse;
    EXPECT_EQ(reserve(5, 5, 1, RF_TIMESHARE | RF_ACTIVE), nullptr)
        << "activation refused: the new sharer is given back";
    EXPECT_EQ(M_RMAN->ks_memuse, before);

    // b awaits: the fake switch sees it asleep and a's holder lets go.
    host::process_world_reset();
    proc p{};
    p.p_pid = 40;
    p.p_stat = PSTATE_RUN;
    p.p_flag = P_RESIDENT;
    p.p_priority = p.p_usrpri = PUSER;
    curproc = &p;
    int sleeps = 0;
    on_switch = [&](proc* q) {
        sleeps++;
        EXPECT_EQ(q->p_wchan, b->r_sharehead);
        EXPECT_STREQ(q->p_wmesg, "rmwait");
        EXPECT_TRUE(a->r_flags & RF_WANTED);
        EXPECT_EQ(rman_deactivate_resource(a), 0);
        EXPECT_EQ(q->p_wchan, nullptr) << "woken";
        curproc = q;
    };
    host::cpu_switch_hook = switch_hook;
    int rv = rman_await_resource(b, PZERO, 0);
    host::cpu_switch_hook = nullptr;
    on_switch = nullptr;
    curproc = nullptr;
    host::process_world_reset();  // the woken process leaves the run queue with the test
    cold = 1;
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(sleeps, 1);
    EXPECT_TRUE(b->r_flags & RF_ACTIVE);
    EXPECT_FALSE(a->r_flags & (RF_ACTIVE | RF_WANTED));
    EXPECT_EQ(getcpl(), 0u) << "the level comes back";
    EXPECT_EQ(rman_activate_resource(a), EBUSY);
    rman_release_resource(b);
    EXPECT_EQ(rman_activate_resource(a), 0);
    rman_release_resource(a);
}

TEST_F(Rman, AwaitWithoutContentionActivatesAtOnce) {
    manage({{0, 15}});
    resource* ex = reserve(1, 1, 1);
    resource* ts = reserve(2, 2, 1, RF_TIMESHARE);
    for (resource* r : {ex, ts}) {
        EXPECT_EQ(rman_await_resource(r, PZERO, 0), 0);
        EXPECT_TRUE(r->r_flags & RF_ACTIVE);
        EXPECT_EQ(rman_deactivate_resource(r), 0);
        EXPECT_FALSE(r->r_flags & RF_ACTIVE);
        rman_release_resource(r);
    }
}

TEST_F(Rman, HostileRequestsFailWithoutAllocating) {
    manage({{0, 0xffff}});
    struct Case {
        uint32_t start, end, count;
    };
    const Case cases[] = {
        {0x10000, 0x20000, 1},          // above every region
        {0xffffffff, 0xffffffff, 1},
        {0, 0xffff, 0x10001},           // larger than the space
        {0, 0xffff, 0},                 // nothing
        {0x200, 0x100, 1},              // end below start
        {0xfffffff0, 0xffffffff, 0x20}, // start + count wraps
    };
    int32_t before = M_RMAN->ks_memuse;
    for (const Case& c : cases) {
        EXPECT_EQ(reserve(c.start, c.end, c.count), nullptr) << std::hex << c.start;
        EXPECT_EQ(reserve(c.start, c.end, c.count, RF_SHAREABLE), nullptr);
    }
    EXPECT_EQ(M_RMAN->ks_memuse, before);
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 0xffff, 0}}));
    EXPECT_EQ(rman_manage_region(&rm_, 10, 9), EINVAL);
}

TEST_F(Rman, FiniRefusesWhileAllocated) {
    manage({{0, 7}, {8, 15}});
    resource* r = reserve(9, 9, 1);
    EXPECT_EQ(rman_fini(&rm_), EBUSY);
    EXPECT_EQ(rman_head.last(), &rm_);
    rman_release_resource(r);
    ASSERT_EQ(rman_fini(&rm_), 0);
    for (rman* m : rman_head) EXPECT_NE(m, &rm_) << "unlinked";
}

TEST_F(Rman, AllocationFailures) {
    allow_allocations(0);
    EXPECT_EQ(rman_init(&rm_), ENOMEM);
    for (rman* m : rman_head) EXPECT_NE(m, &rm_);
    M_RMAN->ks_limit = limit_;
    manage({{0, 99}});
    allow_allocations(0);
    EXPECT_EQ(rman_manage_region(&rm_, 200, 299), ENOMEM);
    struct Case {
        const char* name;
        uint32_t start, end, count;
        int allowed;
    };
    const Case cases[] = {
        {"new record at an edge", 0, 9, 10, 0},
        {"new record in the middle", 40, 49, 10, 0},
        {"remainder in the middle", 40, 49, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t before = M_RMAN->ks_memuse;
        allow_allocations(c.allowed);
        EXPECT_EQ(reserve(c.start, c.end, c.count), nullptr);
        EXPECT_EQ(M_RMAN->ks_memuse, before);
        EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 99, 0}}));
    }
    // The whole free record needs no allocation.
    resource* whole = reserve(0, 99, 100, RF_SHAREABLE);
    ASSERT_NE(whole, nullptr);
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        allow_allocations(allowed);
        EXPECT_EQ(reserve(0, 99, 100, RF_SHAREABLE), nullptr) << "sharer or its list";
        EXPECT_EQ(whole->r_sharehead, nullptr);
        EXPECT_EQ(whole->r_flags, A | RF_SHAREABLE);
    }
    M_RMAN->ks_limit = limit_;
    rman_release_resource(whole);
}

// Seeded reservations and releases against a model of who holds each element; every
// reservation is the first fit the model predicts.
TEST_F(Rman, RandomAgainstModel) {
    const std::vector<std::pair<uint32_t, uint32_t>> regions = {{0, 99}, {150, 249}, {300, 363}};
    constexpr uint32_t domain = 400;
    manage({{150, 249}, {0, 99}, {300, 363}});  // out of order: inserted in address order
    std::vector<int> owner(domain, -1);  // -1 unmanaged, 0 free, else the holder's number
    for (auto [s, e] : regions)
        for (uint32_t i = s; i <= e; i++) owner[i] = 0;
    std::vector<resource*> held(1, nullptr);  // by number
    std::mt19937 rng(24);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // The model's first fit: free runs inside one region, cut to the request.
    auto expect_fit = [&](uint32_t start, uint32_t end, uint32_t count) -> int64_t {
        uint32_t want_end = std::max(start + count - 1, end);
        for (auto [rs, re] : regions) {
            for (uint32_t i = rs; i <= re;) {
                if (owner[i] != 0) { i++; continue; }
                uint32_t j = i;
                while (j < re && owner[j + 1] == 0) j++;
                if (i > end) return -1;
                if (j >= start) {
                    uint32_t lo = std::max(i, start), hi = std::min(j, want_end);
                    if (hi >= lo && hi - lo + 1 >= count) return lo;
                }
                i = j + 1;
            }
        }
        return -1;
    };
    for (int step = 0; step < 4000; step++) {
        SCOPED_TRACE(step);
        if (held.size() > 1 && pick(3) == 0) {
            size_t k = 1 + pick(static_cast<uint32_t>(held.size() - 1));
            resource* r = held[k];
            if (r == nullptr) continue;
            for (uint32_t i = r->r_start; i <= r->r_end; i++) owner[i] = 0;
            if (pick(2)) ASSERT_EQ(rman_activate_resource(r), 0);
            rman_release_resource(r);
            held[k] = nullptr;
        } else {
            uint32_t start = pick(domain), end = start + pick(60), count = 1 + pick(12);
            int64_t want = expect_fit(start, end, count);
            resource* r = reserve(start, end, count, pick(2) ? RF_ACTIVE : 0);
            if (want < 0) {
                ASSERT_EQ(r, nullptr) << start << "-" << end << " count " << count;
            } else {
                ASSERT_NE(r, nullptr) << start << "-" << end << " count " << count;
                ASSERT_EQ(r->r_start, want);
                ASSERT_EQ(r->r_end - r->r_start + 1, count);
                int num = static_cast<int>(held.size());
                held.push_back(r);
                for (uint32_t i = r->r_start; i <= r->r_end; i++) owner[i] = num;
            }
        }
        expect_covers(rm_, regions, domain);
        for (resource* r : rm_.rm_list)
            for (uint32_t i = r->r_start; i <= r->r_end; i++)
                ASSERT_EQ(owner[i] != 0, (r->r_flags & RF_ALLOCATED) != 0) << i;
        if (HasFatalFailure()) return;
    }
    for (resource* r : held)
        if (r != nullptr) rman_release_resource(r);
    EXPECT_EQ(records(rm_), (std::vector<Rec>{{0, 99, 0}, {150, 249, 0}, {300, 363, 0}}));
}

}  // namespace
}  // namespace rk
