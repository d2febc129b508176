// Resource lists: recording and updating entries, allocation through a parent that reserves
// from a resource manager with gaps, release and its misuse, leak-checked per test.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "dev/bus/resource_list.h"
#include "dev/bus/rman.h"
#include "host.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

using Rec = std::tuple<uint32_t, uint32_t, uint32_t>;  // start, end, flags
using Request = std::tuple<int, int, uint32_t, uint32_t, uint32_t>;  // type, rid, start, end, count
device* const child = reinterpret_cast<device*>(0x1000);

std::vector<Rec> records(const rman& rm) {
    std::vector<Rec> v;
    for (resource* r : rm.rm_list) v.emplace_back(r->r_start, r->r_end, r->r_flags);
    return v;
}

std::vector<std::tuple<int, int, uint32_t, uint32_t, uint32_t, bool>> entries(resource_list& rl) {
    std::vector<std::tuple<int, int, uint32_t, uint32_t, uint32_t, bool>> v;
    for (resource_list_entry* e : rl) v.emplace_back(e->type, e->rid, e->start, e->end, e->count, e->res != nullptr);
    return v;
}

// The bus's parent: reserves from one manager, recording every request; release can be made
// to fail.
struct RmanParent {
    rman rm{};
    std::vector<Request> requests;
    int release_error = 0;

    static resource* alloc(void* arg, int type, int* rid, uint32_t start, uint32_t end, uint32_t count,
                           uint32_t flags) {
        auto* p = static_cast<RmanParent*>(arg);
        p->requests.emplace_back(type, *rid, start, end, count);
        return rman_reserve_resource(&p->rm, start, end, count, flags, child);
    }
    static int release(void* arg, int, int, resource* r) {
        auto* p = static_cast<RmanParent*>(arg);
        if (p->release_error != 0) return p->release_error;
        return rman_release_resource(r);
    }
    resource_list_parent parent() { return {alloc, release, this}; }
};

class ResourceList : public ::testing::Test {
protected:
    void SetUp() override {
        pin_ = malloc(1, M_BUS, M_WAITOK);  // the type's limit is set; memuse never 0
        bus_limit_ = M_BUS->ks_limit;
        bus_memuse_ = M_BUS->ks_memuse;
        rman_memuse_ = M_RMAN->ks_memuse;
        resource_list_init(&rl_);
        p_.rm.rm_type = RMAN_ARRAY;
        p_.rm.rm_descr = "ports";
        ASSERT_EQ(rman_init(&p_.rm), 0);
        ASSERT_EQ(rman_manage_region(&p_.rm, 0x100, 0x1ff), 0);
        ASSERT_EQ(rman_manage_region(&p_.rm, 0x300, 0x3ff), 0);
    }
    void TearDown() override {
        M_BUS->ks_limit = bus_limit_;
        for (resource_list_entry* e : rl_)
            if (e->res != nullptr) {
                rman_release_resource(e->res);
                e->res = nullptr;
            }
        resource_list_free(&rl_);
        EXPECT_TRUE(rl_.empty());
        EXPECT_EQ(records(p_.rm), (std::vector<Rec>{{0x100, 0x1ff, 0}, {0x300, 0x3ff, 0}}));
        EXPECT_EQ(rman_fini(&p_.rm), 0);
        EXPECT_EQ(M_BUS->ks_memuse, bus_memuse_) << "leak";
        EXPECT_EQ(M_RMAN->ks_memuse, rman_memuse_) << "leak";
        free(pin_, M_BUS);
    }
    resource* alloc(int rid, uint32_t start, uint32_t end, uint32_t count, int type = SYS_RES_IOPORT) {
        return resource_list_alloc_from(&rl_, p_.parent(), type, &rid, start, end, count, 0);
    }

    resource_list rl_;
    RmanParent p_;
    void* pin_ = nullptr;
    int32_t bus_limit_ = 0, bus_memuse_ = 0, rman_memuse_ = 0;
};

TEST_F(ResourceList, AddReplaceFindDelete) {
    resource_list_add(&rl_, SYS_RES_IOPORT, 0, 0x3f8, 0x3ff, 8);
    resource_list_add(&rl_, SYS_RES_IRQ, 0, 4, 4, 1);
    resource_list_add(&rl_, SYS_RES_IOPORT, 1, 0x2f8, 0x2ff, 8);
    resource_list_add(&rl_, SYS_RES_IOPORT, 0, 0x3e8, 0x3ef, 8);  // replaces, in place
    using E = std::tuple<int, int, uint32_t, uint32_t, uint32_t, bool>;
    EXPECT_EQ(entries(rl_), (std::vector<E>{{SYS_RES_IOPORT, 1, 0x2f8, 0x2ff, 8, false},
                                            {SYS_RES_IRQ, 0, 4, 4, 1, false},
                                            {SYS_RES_IOPORT, 0, 0x3e8, 0x3ef, 8, false}}))
        << "newest first; one entry per (type, rid)";
    resource_list_entry* e = resource_list_find(&rl_, SYS_RES_IRQ, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->start, 4u);
    EXPECT_EQ(resource_list_find(&rl_, SYS_RES_IRQ, 1), nullptr);
    EXPECT_EQ(resource_list_find(&rl_, SYS_RES_DRQ, 0), nullptr);
    resource_list_delete(&rl_, SYS_RES_IRQ, 0);
    resource_list_delete(&rl_, SYS_RES_IRQ, 0);  // absent: nothing
    resource_list_delete(&rl_, SYS_RES_MEMORY, 7);
    EXPECT_EQ(entries(rl_), (std::vector<E>{{SYS_RES_IOPORT, 1, 0x2f8, 0x2ff, 8, false},
                                            {SYS_RES_IOPORT, 0, 0x3e8, 0x3ef, 8, false}}));
}

TEST_F(ResourceList, AllocationRequests) {
    struct Case {
        const char* name;
        uint32_t e_start, e_end, e_count;   // the entry
        uint32_t start, end, count;         // the driver's request
        Request sent;                       // what the parent was asked (rid 0)
        bool granted;
        uint32_t r_start, r_end;
    };
    constexpr uint32_t ANY = ~0u;
    const Case cases[] = {
        {"default fills from the entry", 0x3f8, 0x3ff, 8, 0, ANY, 1, {SYS_RES_IOPORT, 0, 0x3f8, 0x3ff, 8}, true, 0x3f8, 0x3ff},
        {"a larger count widens the end", 0x3f8, 0x3ff, 8, 0, ANY, 16, {SYS_RES_IOPORT, 0, 0x3f8, 0x407, 16}, false, 0, 0},
        {"a larger count inside the region", 0x300, 0x307, 8, 0, ANY, 16, {SYS_RES_IOPORT, 0, 0x300, 0x30f, 16}, true, 0x300, 0x30f},
        {"an entry end beyond start + count", 0x100, 0x1ff, 4, 0, ANY, 1, {SYS_RES_IOPORT, 0, 0x100, 0x1ff, 4}, true, 0x100, 0x103},
        {"an explicit request goes unchanged", 0x3f8, 0x3ff, 8, 0x320, 0x33f, 2, {SYS_RES_IOPORT, 0, 0x320, 0x33f, 2}, true, 0x320, 0x321},
        {"start 0 with an explicit end is explicit", 0x3f8, 0x3ff, 8, 0, 0x1ff, 2, {SYS_RES_IOPORT, 0, 0, 0x1ff, 2}, true, 0x100, 0x101},
        {"an entry in the gap", 0x200, 0x207, 8, 0, ANY, 1, {SYS_RES_IOPORT, 0, 0x200, 0x207, 8}, false, 0, 0},
        {"an entry across the gap", 0x1fc, 0x303, 8, 0, ANY, 1, {SYS_RES_IOPORT, 0, 0x1fc, 0x303, 8}, false, 0, 0},
        {"start + count wraps", 0xfffffffe, 0xfffffffe, 4, 0, ANY, 1, {SYS_RES_IOPORT, 0, 0xfffffffe, 0xfffffffe, 4}, false, 0, 0},
        {"count 0 in the entry", 0x310, 0x310, 0, 0, ANY, 0, {SYS_RES_IOPORT, 0, 0x310, 0x310, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resource_list_add(&rl_, SYS_RES_IOPORT, 0, c.e_start, c.e_end, c.e_count);
        p_.requests.clear();
        resource* r = alloc(0, c.start, c.end, c.count);
        EXPECT_EQ(p_.requests, std::vector<Request>{c.sent});
        resource_list_entry* e = resource_list_find(&rl_, SYS_RES_IOPORT, 0);
        EXPECT_EQ(e->res, r);
        ASSERT_EQ(r != nullptr, c.granted);
        if (r == nullptr) {
            EXPECT_EQ(std::make_tuple(e->start, e->end, e->count), std::make_tuple(c.e_start, c.e_end, c.e_count))
                << "a refusal changes nothing";
            continue;
        }
        EXPECT_EQ(std::make_tuple(r->r_start, r->r_end), std::make_tuple(c.r_start, c.r_end));
        EXPECT_EQ(std::make_tuple(e->start, e->end, e->count), std::make_tuple(c.r_start, c.r_end, std::get<4>(c.sent)));
        EXPECT_EQ(resource_list_release_to(&rl_, p_.parent(), SYS_RES_IOPORT, 0, r), 0);
        EXPECT_EQ(e->res, nullptr);
    }
}

TEST_F(ResourceList, AllocationWithoutEntryAsksNobody) {
    resource_list_add(&rl_, SYS_RES_IOPORT, 0, 0x300, 0x307, 8);
    EXPECT_EQ(alloc(1, 0, ~0u, 1), nullptr);
    EXPECT_EQ(alloc(0, 0, ~0u, 1, SYS_RES_IRQ), nullptr);
    EXPECT_TRUE(p_.requests.empty());
}

// Two entries share nothing: each holds its own piece and gives back only its own.
TEST_F(ResourceList, ReleaseAndItsMisuse) {
    resource_list_add(&rl_, SYS_RES_IOPORT, 0, 0x300, 0x307, 8);
    resource_list_add(&rl_, SYS_RES_IOPORT, 1, 0x100, 0x10f, 16);
    resource* a = alloc(0, 0, ~0u, 1);
    resource* b = alloc(1, 0, ~0u, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_PANIC(alloc(0, 0, ~0u, 1), "resource_list_alloc: resource entry is busy");
    EXPECT_PANIC(resource_list_add(&rl_, SYS_RES_IOPORT, 0, 0x380, 0x387, 8), "resource entry is busy");
    EXPECT_PANIC((void)resource_list_release_to(&rl_, p_.parent(), SYS_RES_IOPORT, 0, b),
                 "resource is not the entry's");
    EXPECT_PANIC((void)resource_list_release_to(&rl_, p_.parent(), SYS_RES_IOPORT, 2, a), "can't find resource");
    EXPECT_PANIC(resource_list_free(&rl_), "resource_list_free: resource entry is busy");
    EXPECT_EQ(entries(rl_).size(), 2u) << "a refused free frees nothing";
    EXPECT_EQ(records(p_.rm), (std::vector<Rec>{{0x100, 0x10f, RF_ALLOCATED}, {0x110, 0x1ff, 0},
                                                {0x300, 0x307, RF_ALLOCATED}, {0x308, 0x3ff, 0}}));
    // The parent's error keeps the entry busy; a later release goes through.
    p_.release_error = EBUSY;
    EXPECT_EQ(resource_list_release_to(&rl_, p_.parent(), SYS_RES_IOPORT, 0, a), EBUSY);
    EXPECT_EQ(resource_list_find(&rl_, SYS_RES_IOPORT, 0)->res, a);
    p_.release_error = 0;
    EXPECT_EQ(resource_list_release_to(&rl_, p_.parent(), SYS_RES_IOPORT, 0, a), 0);
    EXPECT_PANIC((void)resource_list_release_to(&rl_, p_.parent(), SYS_RES_IOPORT, 0, a),
                 "resource_list_release: resource entry is not busy");
    EXPECT_EQ(records(p_.rm), (std::vector<Rec>{{0x100, 0x10f, RF_ALLOCATED}, {0x110, 0x1ff, 0}, {0x300, 0x3ff, 0}}))
        << "the double release reached nobody";
    // The freed entry allocates again, from its recorded range.
    resource* again = alloc(0, 0, ~0u, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->r_start, 0x300u);
    EXPECT_EQ(resource_list_release_to(&rl_, p_.parent(), SYS_RES_IOPORT, 0, again), 0);
    EXPECT_EQ(resource_list_release_to(&rl_, p_.parent(), SYS_RES_IOPORT, 1, b), 0);
}

TEST_F(ResourceList, AddOutOfMemoryPanics) {
    resource_list_add(&rl_, SYS_RES_IRQ, 0, 4, 4, 1);
    M_BUS->ks_limit = 1;  // below the pin's use: every allocation fails
    EXPECT_PANIC(resource_list_add(&rl_, SYS_RES_IRQ, 1, 3, 3, 1), "resource_list_add: can't record entry");
    resource_list_add(&rl_, SYS_RES_IRQ, 0, 5, 5, 1);  // an update needs no memory
    M_BUS->ks_limit = bus_limit_;
    EXPECT_EQ(resource_list_find(&rl_, SYS_RES_IRQ, 0)->start, 5u);
    EXPECT_EQ(resource_list_find(&rl_, SYS_RES_IRQ, 1), nullptr);
}

}  // namespace
}  // namespace rk
