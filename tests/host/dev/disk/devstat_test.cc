// Device statistics: queue order against a stable-sort model, busy time and counters over a
// fake uptime clock, the exported block byte by byte, and user reads with hostile buffers.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "dev/disk/devstat.h"
#include "host.h"
#include "kern/cred/ucred.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "tc_fixed.h"
#include "vfs/bio/buf.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"

SET_DECLARE(sysctl_set);

namespace rk {
namespace {

constexpr size_t RECORD = sizeof(devstat);
constexpr timeval BOOT = {1700000000, 250000};

template <typename T>
T le_at(const std::vector<uint8_t>& b, size_t off) {
    T v{};
    memcpy(&v, b.data() + off, sizeof v);  // the host is little-endian like the target
    return v;
}

class Devstat : public ::testing::Test {
protected:
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] { sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set)); });
        (void)host::console_take();
        boottime = BOOT;
        at(0, 0);
        ASSERT_EQ(devstat_num_devs, 0);
    }
    void TearDown() override {
        for (auto& r : records_)
            if (on_queue(r.get())) devstat_remove_entry(r.get());
        EXPECT_EQ(devstat_num_devs, 0);
        EXPECT_EQ(device_statq.first, nullptr);
        EXPECT_EQ(device_statq.last, &device_statq.first);
        host::copy_hook = nullptr;
        EXPECT_EQ(host::console_take(), expected_console_);
    }

    static void at(int32_t sec, int32_t usec) { testing::tc_fixed_set_uptime({sec, usec}); }

    devstat* add(const char* name, int unit, uint32_t priority, uint32_t flags = DEVSTAT_NO_ORDERED_TAGS) {
        records_.push_back(std::make_unique<devstat>());
        devstat* ds = records_.back().get();
        devstat_add_entry(ds, name, unit, 512, flags, 0x30, priority);
        return ds;
    }
    static bool on_queue(const devstat* ds) {
        for (devstat* c = device_statq.first; c != nullptr; c = c->dev_links)
            if (c == ds) return true;
        return false;
    }
    static std::vector<devstat*> queue() {
        std::vector<devstat*> out;
        for (devstat* c = device_statq.first; c != nullptr; c = c->dev_links) out.push_back(c);
        return out;
    }
    // The queue holds num_devs records and the tail pointer addresses the last link.
    static void expect_queue_sound() {
        std::vector<devstat*> q = queue();
        EXPECT_EQ(q.size(), static_cast<size_t>(devstat_num_devs));
        EXPECT_EQ(device_statq.last, q.empty() ? &device_statq.first : &q.back()->dev_links);
    }

    static std::vector<int> oid_of(const char* text) {
        int out[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
        size_t len = sizeof out;
        EXPECT_EQ(kernel_sysctl(nullptr, meta, 2, out, &len, text, strlen(text), &len), 0) << text;
        return std::vector<int>(out, out + len / sizeof(int));
    }
    // Reads a leaf from the kernel: its error, and the bytes it gave.
    static int read(const char* text, std::vector<uint8_t>* out, size_t room = 4096) {
        std::vector<int> oid = oid_of(text);
        out->assign(room, 0);
        size_t len = room;
        int error = kernel_sysctl(nullptr, oid.data(), static_cast<u_int>(oid.size()), out->data(), &len, nullptr, 0,
                                  &len);
        out->resize(std::min(len, room));
        return error;
    }
    static int32_t read_int(const char* text) {
        std::vector<uint8_t> b;
        EXPECT_EQ(read(text, &b), 0);
        EXPECT_EQ(b.size(), 4u) << text;
        return b.size() == 4 ? le_at<int32_t>(b, 0) : -1;
    }

    std::vector<std::unique_ptr<devstat>> records_;
    std::string expected_console_;
};

// ---------------------------------------------------------------- the queue

TEST_F(Devstat, PrioritiesOrderTheQueueEqualOnesInArrivalOrder) {
    struct Case {
        std::vector<uint32_t> prio;
        std::vector<int> order;  // registration indexes, head first
    } cases[] = {
        {{32, 272, 80, 64, 272}, {1, 4, 2, 3, 0}},
        {{5, 5, 5}, {0, 1, 2}},
        {{1, 2, 3}, {2, 1, 0}},
        {{3, 2, 1}, {0, 1, 2}},
        {{0, 0xffffffff, 0x80000000}, {1, 2, 0}},  // unsigned compare
    };
    for (const Case& c : cases) {
        std::vector<devstat*> recs;
        for (size_t i = 0; i < c.prio.size(); i++) recs.push_back(add("md", static_cast<int>(i), c.prio[i]));
        std::vector<devstat*> want;
        for (int i : c.order) want.push_back(recs[i]);
        EXPECT_EQ(queue(), want) << "case " << &c - cases;
        expect_queue_sound();
        for (devstat* ds : recs) devstat_remove_entry(ds);
    }
}

// Random registrations and removals against a stable sort by descending priority; every
// change moves the generation by one, device numbers are never reused.
TEST_F(Devstat, RandomChurnMatchesAStableSortModel) {
    std::mt19937 rng(1214);
    std::vector<devstat*> model;  // registration order
    long gen = devstat_generation;
    uint32_t last_number = 0;
    bool first = true;
    for (int step = 0; step < 400; step++) {
        if (model.empty() || rng() % 3 != 0) {
            devstat* ds = add("ad", step, rng() % 6);
            if (!first) EXPECT_GT(ds->device_number, last_number);
            last_number = ds->device_number;
            first = false;
            model.push_back(ds);
        } else {
            size_t victim = rng() % model.size();
            devstat_remove_entry(model[victim]);
            EXPECT_EQ(model[victim]->dev_links, nullptr);
            model.erase(model.begin() + static_cast<long>(victim));
        }
        EXPECT_EQ(devstat_generation, ++gen);
        std::vector<devstat*> want = model;
        std::stable_sort(want.begin(), want.end(), [](devstat* a, devstat* b) { return a->priority > b->priority; });
        ASSERT_EQ(queue(), want) << "step " << step;
        expect_queue_sound();
    }
}

TEST_F(Devstat, RegistrationFillsTheRecord) {
    at(7, 500000);
    devstat* ds = add("abcdefghijklmnopqrst", -3, 80, 0);
    EXPECT_STREQ(ds->device_name, "abcdefghijklmno");
    EXPECT_EQ(ds->unit_number, -3);
    EXPECT_EQ(ds->block_size, 512u);
    EXPECT_EQ(ds->flags, 0u);
    EXPECT_EQ(ds->device_type, 0x30u);
    EXPECT_EQ(ds->priority, 80u);
    EXPECT_EQ(ds->dev_creation_time.tv_sec, BOOT.tv_sec + 7 + 0);
    EXPECT_EQ(ds->dev_creation_time.tv_usec, 750000) << "wall clock, not uptime";

    // The only record removed: empty queue, and the next one gets a fresh number.
    uint32_t number = ds->device_number;
    devstat_remove_entry(ds);
    expect_queue_sound();
    EXPECT_EQ(device_statq.first, nullptr);
    devstat* again = add("md", 0, 32);
    EXPECT_EQ(again->device_number, number + 1);
    EXPECT_EQ(queue(), std::vector<devstat*>{again});
}

TEST_F(Devstat, NullRecordsAndStrangersChangeNothing) {
    devstat* ds = add("md", 0, 32);
    long gen = devstat_generation;
    devstat_add_entry(nullptr, "md", 1, 512, 0, 0, 32);
    devstat_remove_entry(nullptr);
    devstat_start_transaction(nullptr);
    devstat_end_transaction(nullptr, 512, 0, DEVSTAT_READ);
    buf bp;
    devstat_end_transaction_buf(nullptr, &bp);
    EXPECT_EQ(devstat_generation, gen);
    EXPECT_EQ(devstat_num_devs, 1);

    devstat stranger{};
    EXPECT_PANIC(devstat_remove_entry(&stranger), "not registered");
    EXPECT_EQ(devstat_generation, gen);
    EXPECT_EQ(queue(), std::vector<devstat*>{ds});
    expect_queue_sound();
}

// ---------------------------------------------------------------- accounting

// Busy time counts the time with at least one transaction outstanding.
TEST_F(Devstat, BusyTimeCoversOverlapsOnce) {
    struct Event {
        int32_t sec, usec;
        bool start;
    };
    struct Case {
        std::vector<Event> events;
        timeval busy;
    } cases[] = {
        {{{0, 0, true}, {1, 0, true}, {3, 0, false}, {5, 0, false}}, {5, 0}},  // 0-3 and 1-5
        {{{10, 0, true}, {12, 0, false}, {20, 0, true}, {21, 0, false}}, {3, 0}},  // two periods
        {{{1, 700000, true}, {2, 0, false}, {4, 0, true}, {4, 700000, false}}, {1, 0}},  // carry
        {{{2, 0, true}, {2, 0, true}, {2, 0, false}, {9, 0, true}, {9, 400000, false}, {9, 400000, false}},
         {7, 400000}},  // the period runs on while one is still out
    };
    for (const Case& c : cases) {
        devstat* ds = add("md", 0, 32);
        for (const Event& e : c.events) {
            at(e.sec, e.usec);
            if (e.start)
                devstat_start_transaction(ds);
            else
                devstat_end_transaction(ds, 512, DEVSTAT_TAG_SIMPLE, DEVSTAT_READ);
        }
        EXPECT_EQ(ds->busy_count, 0);
        EXPECT_EQ(ds->busy_time.tv_sec, c.busy.tv_sec) << "case " << &c - cases;
        EXPECT_EQ(ds->busy_time.tv_usec, c.busy.tv_usec) << "case " << &c - cases;
        EXPECT_EQ(ds->last_comp_time.tv_sec, c.events.back().sec);
        devstat_remove_entry(ds);
    }
}

TEST_F(Devstat, CountersPerKindAndTag) {
    struct End {
        uint32_t bytes;
        int tag, kind;
    };
    const std::vector<End> ends = {
        {512, DEVSTAT_TAG_SIMPLE, DEVSTAT_READ},   {0xffffffff, DEVSTAT_TAG_HEAD, DEVSTAT_READ},
        {0xffffffff, DEVSTAT_TAG_ORDERED, DEVSTAT_READ}, {4096, DEVSTAT_TAG_NONE, DEVSTAT_WRITE},
        {1024, DEVSTAT_TAG_SIMPLE, DEVSTAT_FREE},  {777, DEVSTAT_TAG_SIMPLE, DEVSTAT_NO_DATA},
        {777, -1, 9},                              {777, 1000, -5},  // hostile kinds and tags
    };
    for (uint32_t flags : {0u, DEVSTAT_NO_ORDERED_TAGS}) {
        devstat* ds = add("ad", 0, 272, flags);
        for (const End& e : ends) {
            devstat_start_transaction(ds);
            devstat_end_transaction(ds, e.bytes, e.tag, e.kind);
        }
        EXPECT_EQ(ds->bytes_read, 512ull + 2 * 0xffffffffull) << "64-bit with carry";
        EXPECT_EQ(ds->num_reads, 3u);
        EXPECT_EQ(ds->bytes_written, 4096u);
        EXPECT_EQ(ds->num_writes, 1u);
        EXPECT_EQ(ds->bytes_freed, 1024u);
        EXPECT_EQ(ds->num_frees, 1u);
        EXPECT_EQ(ds->num_other, 3u);
        uint64_t tags[3] = {ds->tag_types[0], ds->tag_types[1], ds->tag_types[2]};
        if (flags == 0) {
            EXPECT_EQ(tags[0], 3u);
            EXPECT_EQ(tags[1], 1u);
            EXPECT_EQ(tags[2], 1u);
        } else {
            EXPECT_EQ(tags[0] + tags[1] + tags[2], 0u) << "flag 0x2: tags never counted";
        }
        EXPECT_EQ(ds->busy_count, 0);
        devstat_remove_entry(ds);
    }
}

TEST_F(Devstat, EndWithoutStartStillCounts) {
    devstat* ds = add("afd", 2, 80);
    at(3, 0);
    devstat_end_transaction(ds, 2048, DEVSTAT_TAG_SIMPLE, DEVSTAT_WRITE);
    EXPECT_EQ(ds->busy_count, -1);
    EXPECT_EQ(ds->bytes_written, 2048u);
    EXPECT_EQ(ds->num_writes, 1u);
    EXPECT_EQ(ds->busy_time.tv_sec, 0);
    EXPECT_EQ(host::console_take(), "devstat_end_transaction: HELP!! busy_count for afd2 is < 0 (-1)!\n");
}

TEST_F(Devstat, BufferRequestsMapTheirFlags) {
    struct Case {
        uint32_t b_flags;
        long bcount, resid;
        uint64_t read, written, freed;
        uint64_t ordered;
    } cases[] = {
        {0, 8192, 512, 0, 7680, 0, 0},
        {B_READ, 4096, 0, 4096, 0, 0, 0},
        {B_READ | B_FREEBUF, 1024, 24, 0, 0, 1000, 0},  // a free wins over the read flag
        {B_ORDERED, 512, 0, 0, 512, 0, 1},
        {B_READ | B_ORDERED, 512, 512, 0, 0, 0, 1},     // all residual: counted, no bytes
    };
    for (const Case& c : cases) {
        devstat* ds = add("md", 0, 32, 0);
        buf bp;
        bp.b_flags = c.b_flags;
        bp.b_bcount = c.bcount;
        bp.b_resid = c.resid;
        devstat_start_transaction(ds);
        devstat_end_transaction_buf(ds, &bp);
        EXPECT_EQ(ds->bytes_read, c.read) << "case " << &c - cases;
        EXPECT_EQ(ds->bytes_written, c.written) << "case " << &c - cases;
        EXPECT_EQ(ds->bytes_freed, c.freed) << "case " << &c - cases;
        EXPECT_EQ(ds->num_reads + ds->num_writes + ds->num_frees, 1u);
        EXPECT_EQ(ds->tag_types[DEVSTAT_TAG_ORDERED], c.ordered);
        EXPECT_EQ(ds->tag_types[DEVSTAT_TAG_SIMPLE], 1 - c.ordered);
        devstat_remove_entry(ds);
    }
}

// ---------------------------------------------------------------- the export

TEST_F(Devstat, ExportedBlockHasTheGoldenLayout) {
    std::vector<uint8_t> b;
    EXPECT_EQ(read("kern.devstat.all", &b), EINVAL) << "no records";
    EXPECT_EQ(read_int("kern.devstat.numdevs"), 0);
    EXPECT_EQ(read_int("kern.devstat.version"), 4);

    at(2, 0);
    devstat* low = add("md", 0, 32);
    devstat* high = add("ad", 1, 272, 0);
    devstat_start_transaction(high);
    at(3, 250000);
    devstat_start_transaction(high);
    devstat_end_transaction(high, 0x12345678, DEVSTAT_TAG_ORDERED, DEVSTAT_READ);

    ASSERT_EQ(read("kern.devstat.all", &b), 0);
    ASSERT_EQ(b.size(), 4 + 2 * RECORD);
    EXPECT_EQ(le_at<int32_t>(b, 0), static_cast<int32_t>(devstat_generation));
    EXPECT_EQ(read_int("kern.devstat.generation"), static_cast<int32_t>(devstat_generation));
    EXPECT_EQ(read_int("kern.devstat.numdevs"), 2);

    const size_t h = 4, l = 4 + RECORD;  // queue order: the higher priority first
    EXPECT_EQ(le_at<uint32_t>(b, h + 0), 0u) << "no kernel address leaves";
    EXPECT_EQ(le_at<uint32_t>(b, l + 0), 0u);
    EXPECT_EQ(le_at<uint32_t>(b, h + 4), high->device_number);
    EXPECT_EQ(le_at<uint32_t>(b, l + 4), low->device_number);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[h + 8])), "ad");
    EXPECT_EQ(b[h + 23], 0);
    EXPECT_EQ(le_at<int32_t>(b, h + 24), 1);
    EXPECT_EQ(le_at<uint64_t>(b, h + 28), 0x12345678u);
    EXPECT_EQ(le_at<uint64_t>(b, h + 52), 1u);
    EXPECT_EQ(le_at<int32_t>(b, h + 84), 1);
    EXPECT_EQ(le_at<uint32_t>(b, h + 88), 512u);
    EXPECT_EQ(le_at<uint64_t>(b, h + 92 + 16), 1u) << "ordered tag";
    EXPECT_EQ(le_at<int32_t>(b, h + 116), BOOT.tv_sec + 2);
    EXPECT_EQ(le_at<int32_t>(b, h + 120), BOOT.tv_usec);
    EXPECT_EQ(le_at<int32_t>(b, h + 132), 2) << "busy since";
    EXPECT_EQ(le_at<int32_t>(b, h + 140), 3);
    EXPECT_EQ(le_at<int32_t>(b, h + 144), 250000);
    EXPECT_EQ(le_at<uint32_t>(b, h + 148), 0u);
    EXPECT_EQ(le_at<uint32_t>(b, h + 152), 0x30u);
    EXPECT_EQ(le_at<uint32_t>(b, h + 156), 272u);
    EXPECT_EQ(le_at<uint32_t>(b, l + 148), DEVSTAT_NO_ORDERED_TAGS);
    EXPECT_EQ(le_at<uint32_t>(b, l + 156), 32u);

    // A reader comparing generations sees the queue change.
    int32_t before = le_at<int32_t>(b, 0);
    devstat_remove_entry(low);
    ASSERT_EQ(read("kern.devstat.all", &b), 0);
    EXPECT_EQ(b.size(), 4 + RECORD);
    EXPECT_EQ(le_at<int32_t>(b, 0), before + 1);
}

// A user process (uid 1000) reading and writing the leaves with the buffers a careless or
// hostile program passes. The process's map holds one page; the host page after it is not in
// the map.
class DevstatUser : public Devstat {
protected:
    void SetUp() override {
        Devstat::SetUp();
        for (uintptr_t a = 0x90000000; a >= 0x48000000 && user_ == nullptr; a -= 0x08000000) {
            void* p = ::mmap(reinterpret_cast<void*>(a), 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == reinterpret_cast<void*>(a)) user_ = static_cast<uint8_t*>(p);
            else if (p != MAP_FAILED) ::munmap(p, 2 * PAGE_SIZE);
        }
        ASSERT_NE(user_, nullptr);
        auto start = reinterpret_cast<vm_offset_t>(user_);
        vm_ = vmspace_alloc(PAGE_SIZE, VM_MAXUSER_ADDRESS);
        ASSERT_EQ(vm_map_insert(&vm_->vm_map, nullptr, 0, start, start + PAGE_SIZE, VM_PROT_ALL, VM_PROT_ALL, 0),
                  KERN_SUCCESS);
        cr_.cr_uid = 1000;
        pc_.pc_ucred = &cr_;
        p_.p_cred = &pc_;
        p_.p_vmspace = vm_;
        curproc = &p_;
        oid_ = oid_of("kern.devstat.all");
        add("md", 0, 32);
        add("ad", 0, 272);
        std::vector<uint8_t> full;
        ASSERT_EQ(read("kern.devstat.all", &full), 0);
        full_ = full;
    }
    void TearDown() override {
        curproc = nullptr;
        if (vm_ != nullptr) vmspace_free(vm_);
        if (user_ != nullptr) ::munmap(user_, 2 * PAGE_SIZE);
        Devstat::TearDown();
    }
    int user_read(const std::vector<int>& oid, void* old, size_t* oldlen, const void* newp = nullptr,
                  size_t newlen = 0) {
        __sysctl_args a{const_cast<int*>(oid.data()), static_cast<u_int>(oid.size()), old, oldlen,
                        newp, newlen};
        return __sysctl(&p_, &a);
    }

    uint8_t* user_ = nullptr;
    vmspace* vm_ = nullptr;
    cred cr_{};
    proc_cred pc_{};
    proc p_{};
    std::vector<int> oid_;
    std::vector<uint8_t> full_;
};

TEST_F(DevstatUser, SizeQueryAndShortBuffers) {
    size_t len = 0;
    EXPECT_EQ(user_read(oid_, nullptr, &len), 0);
    EXPECT_EQ(len, 4 + 2 * RECORD);

    // A short buffer gets the prefix that fits and ENOMEM; nothing past it is touched.
    for (size_t room : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, 4 + RECORD, 4 + 2 * RECORD - 1}) {
        memset(user_, 0xa5, PAGE_SIZE);
        len = room;
        EXPECT_EQ(user_read(oid_, user_, &len), ENOMEM) << room;
        EXPECT_EQ(memcmp(user_, full_.data(), room), 0) << room;
        EXPECT_EQ(user_[room], 0xa5) << room;
    }
    len = 4 + 2 * RECORD;
    EXPECT_EQ(user_read(oid_, user_, &len), 0);
    EXPECT_EQ(len, 4 + 2 * RECORD);
    EXPECT_EQ(memcmp(user_, full_.data(), len), 0);
}

TEST_F(DevstatUser, HostileBuffersAndWrites) {
    const size_t need = 4 + 2 * RECORD;
    struct Case {
        uintptr_t addr;
        size_t len;
        const char* what;
    } cases[] = {
        {reinterpret_cast<uintptr_t>(user_) + PAGE_SIZE - 100, need, "straddles into an unmapped page"},
        {reinterpret_cast<uintptr_t>(user_) + PAGE_SIZE, need, "unmapped"},
        {0xc0100000, need, "kernel address"},
        {reinterpret_cast<uintptr_t>(user_), SIZE_MAX, "huge length"},
        {reinterpret_cast<uintptr_t>(user_), 0x80000000u, "negative as an int"},
    };
    for (const Case& c : cases) {
        memset(user_, 0xa5, 2 * PAGE_SIZE);
        size_t len = c.len;
        EXPECT_EQ(user_read(oid_, reinterpret_cast<void*>(c.addr), &len), EFAULT) << c.what;
        EXPECT_EQ(user_[PAGE_SIZE - 100], 0xa5) << c.what;
        EXPECT_EQ(user_[0], 0xa5) << c.what;
    }

    // A copy that faults midway ends the walk with the fault.
    host::copy_hook = [](const void*, void*, size_t, bool out) { return out ? EFAULT : 0; };
    size_t len = need;
    EXPECT_EQ(user_read(oid_, user_, &len), EFAULT);
    host::copy_hook = nullptr;

    // Every leaf is read-only, for root too.
    int32_t v = 1;
    for (const char* leaf : {"kern.devstat.all", "kern.devstat.numdevs", "kern.devstat.generation",
                             "kern.devstat.version"}) {
        for (uid_t uid : {1000u, 0u}) {
            cr_.cr_uid = uid;
            memcpy(user_, &v, sizeof v);
            EXPECT_EQ(user_read(oid_of(leaf), nullptr, nullptr, user_, sizeof v), EPERM) << leaf << " " << uid;
        }
    }
    EXPECT_EQ(devstat_num_devs, 2);
    EXPECT_EQ(devstat_version, 4);
}

}  // namespace
}  // namespace rk
