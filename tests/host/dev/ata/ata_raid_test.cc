// RAID metadata as outside input: the software arrays' configuration text and the Promise and
// HighPoint blocks read from member disks, crafted to lie (counts, disk and array numbers,
// shifts, checksums); each is taken, refused or bounded, never used to index past a table.
// The arrays assembled from good members split requests on the members they say.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dev/ata/ata.h"
#include "dev/ata/ata_raid.h"
#include "host.h"
#include "kern/kernel.h"
#include "kern/conf/conf.h"
#include "kern/support/malloc.h"
#include "vfs/bio/buf.h"

namespace rk {
namespace {

std::vector<as_config> parse(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    as_config out[16];
    int n = as_parse_conf(copy.data(), out, 16);
    return std::vector<as_config>(out, out + n);
}

TEST(SwRaidConf, TheMirrorOfTwoDisks) {
    auto c = parse("0 2 1 0 0 0 1 0 0");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].unit, 0);
    EXPECT_EQ(c[0].flags, AS_F_MIRROR);
    EXPECT_EQ(c[0].stripes, 1);
    EXPECT_EQ(c[0].stripe[0].disk, 0);
    EXPECT_EQ(c[0].mirror[0].disk, 1);
    // Two descriptions with tabs and runs of blanks between the words.
    c = parse("1\t0  1 2 100 50   3 2 2 4 0 0 5 0 0 6 0 0 7 0 0");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].unit, 1);
    EXPECT_EQ(c[0].stripe[0].start, 100);
    EXPECT_EQ(c[0].stripe[0].length, 50);
    EXPECT_EQ(c[1].stripes, 2);
    EXPECT_EQ(c[1].mirror[1].disk, 7);
}

TEST(SwRaidConf, HostileTextIsRefusedOrBounded) {
    struct Case {
        const char* text;
        size_t arrays;
        const char* said;  // part of the console's words, or ""
    } cases[] = {
        {"", 0, ""},
        {"0 2", 0, ""},                                   // fewer than three words
        {"8 0 1 0 0 0", 0, "rd8: array number out of range"},
        {"-1 0 1 0 0 0 0 0 1 0 0 0", 1, "rd-1: array number out of range"},  // skipped, the next one taken
        {"0 0 9 0 0 0", 0, "rd0: 9 stripes out of range"},
        {"0 0 0", 0, "rd0: 0 stripes out of range"},
        {"0 0 -5 0 0 0", 0, "stripes out of range"},
        {"0 0 2147483647", 0, "stripes out of range"},
        {"0 0 99999999999 0 0 0", 0, "is no array description"},  // past an int
        {"0 0 1 0 0", 0, ""},                             // the triple runs past the words
        {"0 2 1 0 0 0", 0, ""},                           // the mirror's triple is missing
        {"0 0 1 x 0 0", 0, ""},
        {"0x1 0 1 0 0 0", 0, "is no array description"},
        {"0 0 1 0 0 0 0 0 1 1 0 0", 2, ""},               // the same number twice: the attach says so
    };
    for (const auto& c : cases) {
        (void)host::console_take();
        EXPECT_EQ(parse(c.text).size(), c.arrays) << c.text;
        EXPECT_NE(host::console_take().find(c.said), std::string::npos) << c.text;
    }
    // 64 words at most: a 70-word text of one-stripe descriptions yields ten, not eleven.
    std::string many;
    for (int i = 0; i < 12; i++) many += "0 0 1 0 0 0 ";
    EXPECT_EQ(parse(many).size(), 10u);
}

TEST(SwRaidConf, MirroredRange) {
    EXPECT_TRUE(as_in_range({0, 0, 0}, 123456789));
    EXPECT_TRUE(as_in_range({0, 100, 50}, 150));
    EXPECT_FALSE(as_in_range({0, 100, 50}, 151));
    EXPECT_FALSE(as_in_range({0, 100, 0}, 99));
    EXPECT_TRUE(as_in_range({0, 0x7fffffff, 0x7fffffff}, 0xfffffffeLL));  // no overflow
}

// Member disks whose sectors the test writes; the world reads them as ar_read would.
struct Members {
    std::map<ad_softc*, std::map<uint32_t, std::vector<uint8_t>>> sectors;
    ad_softc disks[10] = {};
    std::vector<int> attached;
    ar_world w{};
    static Members* self;

    Members() {
        self = this;
        for (int i = 0; i < 10; i++) disks[i].total_secs = 100000;
        w.read = [](ad_softc* adp, uint32_t lba, uint32_t count, void* data) {
            auto& s = self->sectors[adp];
            auto* out = static_cast<uint8_t*>(data);
            for (uint32_t i = 0; i < count / 512; i++) {
                auto it = s.find(lba + i);
                if (it == s.end()) return 1;
                memcpy(out + i * 512, it->second.data(), 512);
            }
            return 0;
        };
        w.chip_id = [](ad_softc*) { return 0x4d30105au; };
        w.attach = [](ar_softc* rdp) { self->attached.push_back(rdp->lun); };
    }
    ~Members() {
        for (auto* rdp : w.table)
            if (rdp != nullptr) free(rdp, M_AR);
    }
    void put(ad_softc* adp, uint32_t lba, const void* data, size_t bytes) {
        for (size_t i = 0; i < bytes / 512; i++) {
            auto& v = sectors[adp][lba + static_cast<uint32_t>(i)];
            v.assign(static_cast<const uint8_t*>(data) + i * 512, static_cast<const uint8_t*>(data) + (i + 1) * 512);
        }
    }
};
Members* Members::self;

highpoint_conf hpt(uint8_t type, uint8_t width, uint8_t number, uint32_t order = 0, uint32_t id = 77) {
    highpoint_conf c{};
    c.magic = HPT_MAGIC;
    c.magic_0 = id;
    c.magic_1 = id + 1;
    c.order = order;
    c.array_width = width;
    c.stripe_shift = 4;
    c.type = type;
    c.disk_number = number;
    c.total_secs = 200000;
    return c;
}

TEST(HighPoint, MirrorOfTwoIsReadyAfterTheSecondDisk) {
    Members m;
    auto a = hpt(HPT_T_RAID1, 1, 0), b = hpt(HPT_T_RAID1, 1, 1);
    m.put(&m.disks[0], HPT_LBA, &a, 512);
    m.put(&m.disks[1], HPT_LBA, &b, 512);
    EXPECT_EQ(ar_highpoint_conf(&m.w, &m.disks[0]), 0);
    EXPECT_TRUE(m.attached.empty());
    EXPECT_EQ(ar_highpoint_conf(&m.w, &m.disks[1]), 0);
    ASSERT_EQ(m.attached, std::vector<int>{0});
    const ar_softc* rdp = m.w.table[0];
    EXPECT_EQ(rdp->flags, AR_F_RAID1 | AR_F_READY);
    EXPECT_EQ(rdp->total_secs, 200000u - 9);
    EXPECT_EQ(rdp->subdisk[0], &m.disks[0]);
    EXPECT_EQ(rdp->mirrordisk[0], &m.disks[1]);
    // A third disk claiming the same array finds it complete and starts a slot of its own.
    m.put(&m.disks[2], HPT_LBA, &b, 512);
    EXPECT_EQ(ar_highpoint_conf(&m.w, &m.disks[2]), 0);
    EXPECT_EQ(m.attached.size(), 1u);
}

TEST(HighPoint, CraftedBlocksAreRefused) {
    struct Case {
        const char* what;
        highpoint_conf conf;
    } cases[] = {
        {"width 0", hpt(HPT_T_RAID0, 0, 0)},
        {"width 200", hpt(HPT_T_RAID0, 200, 0)},
        {"disk number past the width", hpt(HPT_T_RAID0, 2, 2)},
        {"disk number 255", hpt(HPT_T_SPAN, 8, 255)},
        {"unknown type", hpt(7, 2, 0)},
    };
    for (auto& c : cases) {
        Members m;
        m.put(&m.disks[0], HPT_LBA, &c.conf, 512);
        EXPECT_EQ(ar_highpoint_conf(&m.w, &m.disks[0]), 1) << c.what;
        EXPECT_TRUE(m.attached.empty()) << c.what;
    }
    Members m;
    auto big = hpt(HPT_T_RAID0, 2, 0);
    big.stripe_shift = 40;  // 1 << 40 would be undefined
    m.put(&m.disks[0], HPT_LBA, &big, 512);
    EXPECT_EQ(ar_highpoint_conf(&m.w, &m.disks[0]), 1);
    auto bad = hpt(HPT_T_RAID0, 2, 0);
    bad.magic = 1;
    m.put(&m.disks[1], HPT_LBA, &bad, 512);
    EXPECT_EQ(ar_highpoint_conf(&m.w, &m.disks[1]), 1);
    EXPECT_EQ(ar_highpoint_conf(&m.w, &m.disks[2]), 1);  // the sector cannot be read
    // Two disks both claiming to be member 0 of one stripe set: the second is not taken, and
    // the set stays incomplete rather than counting it twice.
    auto first = hpt(HPT_T_RAID0, 2, 0);
    m.put(&m.disks[3], HPT_LBA, &first, 512);
    m.put(&m.disks[4], HPT_LBA, &first, 512);
    EXPECT_EQ(ar_highpoint_conf(&m.w, &m.disks[3]), 0);
    EXPECT_EQ(ar_highpoint_conf(&m.w, &m.disks[4]), 1);
    EXPECT_TRUE(m.attached.empty());
    // A tiny total cannot go below zero when the reserved sectors come off.
    Members t;
    auto small = hpt(HPT_T_SPAN, 1, 0);
    small.total_secs = 5;
    t.put(&t.disks[0], HPT_LBA, &small, 512);
    (void)ar_highpoint_conf(&t.w, &t.disks[0]);
    EXPECT_TRUE(t.attached.empty());
}

promise_conf promise(uint8_t type, uint8_t width, uint8_t disks, int8_t number, uint8_t array = 0) {
    promise_conf c{};
    memcpy(c.magic, PR_MAGIC, sizeof PR_MAGIC);
    c.flags = PR_F_CONFIGURED;
    c.disk_number = number;
    c.status = PR_S_DEFINED | PR_S_ONLINE;
    c.type = type;
    c.total_disks = disks;
    c.stripe_shift = 3;
    c.array_width = width;
    c.array_number = array;
    c.total_secs = 150000;
    c.cylinders = 99;
    c.heads = 15;
    c.sectors = 63;
    return c;
}

void seal(promise_conf* c) {
    uint32_t sum = 0;
    const auto* w = reinterpret_cast<const uint32_t*>(c);
    for (int i = 0; i < 511; i++) sum += w[i];
    c->checksum = sum;
}

constexpr uint32_t H = 16, S = 63, TOTAL = 100000;

TEST(Promise, TheBlockSitsOnTheLastFullCylinderLastTrack) {
    EXPECT_EQ(ar_promise_lba(TOTAL, H, S), TOTAL / (H * S) * H * S - S);
    EXPECT_EQ(ar_promise_lba(TOTAL, 0, S), 0u);
    EXPECT_EQ(ar_promise_lba(500, H, S), 0u);  // not one full cylinder
}

TEST(Promise, StripeOfTwoAssemblesAndSplits) {
    Members m;
    const uint32_t lba = ar_promise_lba(TOTAL, H, S);
    for (int8_t i = 0; i < 2; i++) {
        auto c = promise(PR_T_STRIPE, 2, 2, i);
        seal(&c);
        m.put(&m.disks[i], lba, &c, sizeof c);
        EXPECT_EQ(ar_promise_conf(&m.w, &m.disks[i], H, S, TOTAL), 0);
    }
    ASSERT_EQ(m.attached, std::vector<int>{0});
    ar_softc* rdp = m.w.table[0];
    EXPECT_EQ(rdp->flags, AR_F_RAID0 | AR_F_READY);
    EXPECT_EQ(rdp->interleave, 8);
    EXPECT_EQ(rdp->heads, 16);
    EXPECT_EQ(rdp->cylinders, 100u);
    // A request from block 5 of 20 sectors: pieces of 3, 8, 8 and 1 on alternate members.
    auto total = [](ad_softc* adp) { return adp->total_secs; };
    uint32_t block = 5, left = 20;
    std::vector<ar_piece> pieces;
    ar_piece p;
    while (left > 0 && ar_split(rdp, block, left, true, total, &p)) {
        pieces.push_back(p);
        block += p.count;
        left -= p.count;
    }
    ASSERT_EQ(pieces.size(), 4u);
    int want_member[] = {0, 1, 0, 1};
    uint32_t want_lba[] = {5, 0, 8, 8}, want_count[] = {3, 8, 8, 1};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(pieces[i].member, want_member[i]) << i;
        EXPECT_EQ(pieces[i].lba, want_lba[i]) << i;
        EXPECT_EQ(pieces[i].count, want_count[i]) << i;
    }
}

TEST(Promise, CraftedBlocksAreRefused) {
    const uint32_t lba = ar_promise_lba(TOTAL, H, S);
    struct Case {
        const char* what;
        promise_conf conf;
        bool sealed;
        const char* said;
    } cases[] = {
        {"checksum wrong", promise(PR_T_MIRROR, 1, 2, 0), false, "Promise check2 failed"},
        {"array number 8", promise(PR_T_MIRROR, 1, 2, 0, 8), true, "refused"},
        {"array number 255", promise(PR_T_MIRROR, 1, 2, 0, 255), true, "refused"},
        {"negative disk number", promise(PR_T_STRIPE, 2, 2, -3), true, "refused"},
        {"disk number past the disks", promise(PR_T_STRIPE, 2, 2, 9), true, "refused"},
        {"mirror number past the table", promise(PR_T_MIRROR, 1, 30, 20), true, "refused"},
        {"width 0", promise(PR_T_STRIPE, 0, 2, 0), true, "refused"},
        {"width past the table", promise(PR_T_STRIPE, 9, 9, 0), true, "refused"},
        {"fewer disks than stripes", promise(PR_T_STRIPE, 4, 2, 0), true, "refused"},
        {"unknown type", promise(5, 1, 1, 0), true, "Promise unknown RAID type 0x05"},
    };
    const int verbose = bootverbose;
    bootverbose = 1;
    for (auto& c : cases) {
        Members m;
        if (c.sealed) seal(&c.conf);
        m.put(&m.disks[0], lba, &c.conf, sizeof c.conf);
        (void)host::console_take();
        EXPECT_EQ(ar_promise_conf(&m.w, &m.disks[0], H, S, TOTAL), 1) << c.what;
        EXPECT_NE(host::console_take().find(c.said), std::string::npos) << c.what;
        EXPECT_TRUE(m.attached.empty()) << c.what;
    }
    bootverbose = verbose;
    // Not configured, or offline: silently not taken.
    Members m;
    auto off = promise(PR_T_MIRROR, 1, 2, 0);
    off.status = PR_S_DEFINED;
    seal(&off);
    m.put(&m.disks[0], lba, &off, sizeof off);
    EXPECT_EQ(ar_promise_conf(&m.w, &m.disks[0], H, S, TOTAL), 1);
    // A disk of another controller's array of the same number is not mixed in.
    auto mine = promise(PR_T_MIRROR, 1, 2, 0);
    seal(&mine);
    m.put(&m.disks[1], lba, &mine, sizeof mine);
    EXPECT_EQ(ar_promise_conf(&m.w, &m.disks[1], H, S, TOTAL), 0);
    m.w.chip_id = [](ad_softc*) { return 0x4d33105au; };
    auto other = promise(PR_T_MIRROR, 1, 2, 1);
    seal(&other);
    m.put(&m.disks[2], lba, &other, sizeof other);
    EXPECT_EQ(ar_promise_conf(&m.w, &m.disks[2], H, S, TOTAL), 1);
    EXPECT_TRUE(m.attached.empty());
}

TEST(ArSplit, SpanWalksMembersAndMirrorsAlternate) {
    ad_softc a{}, b{}, c{};
    a.total_secs = 1000;
    b.total_secs = 500;
    ar_softc span{};
    span.flags = AR_F_SPAN | AR_F_READY;
    span.subdisk[0] = &a;
    span.subdisk[1] = &b;
    span.num_subdisks = 2;
    span.reserved = 10;
    span.offset = 10;
    auto total = [](ad_softc* adp) { return adp->total_secs; };
    ar_piece p;
    ASSERT_TRUE(ar_split(&span, 980, 100, false, total, &p));
    EXPECT_EQ(p.member, 0);
    EXPECT_EQ(p.count, 10u);  // to the end of member 0's 990 usable sectors
    ASSERT_TRUE(ar_split(&span, 990, 100, false, total, &p));
    EXPECT_EQ(p.member, 1);
    EXPECT_EQ(p.lba, 10u);  // block 0 of member 1, after its data offset
    EXPECT_FALSE(ar_split(&span, 990 + 490, 1, false, total, &p));  // past the last member
    // A mirror: reads far from the last one switch sides, nearby ones stay.
    ar_softc mirror{};
    mirror.flags = AR_F_RAID1 | AR_F_READY;
    mirror.subdisk[0] = &a;
    mirror.mirrordisk[0] = &c;
    mirror.num_subdisks = mirror.num_mirrordisks = 1;
    ASSERT_TRUE(ar_split(&mirror, 50, 8, true, total, &p));
    EXPECT_EQ(p.side, 0);
    ASSERT_TRUE(ar_split(&mirror, 5000, 8, true, total, &p));
    EXPECT_EQ(p.side, 1);
    ASSERT_TRUE(ar_split(&mirror, 5008, 8, true, total, &p));
    EXPECT_EQ(p.side, 1);
    ASSERT_TRUE(ar_split(&mirror, 5008, 8, false, total, &p));
    EXPECT_EQ(p.side, 0);  // writes go to the subdisk (and a copy to the mirror)
}


// Member disks behind a driver strategy of their own: each holds sectors in memory, a bad one
// fails every request, and each request is recorded (disk, block, sectors).
struct Drives {
    static constexpr int N = 4;
    static Drives* self;
    ad_softc disks[N] = {};
    specinfo devs[N] = {};
    std::vector<uint8_t> media[N];
    bool bad[N] = {};
    std::vector<std::vector<uint32_t>> log;
    cdevsw sw{};
    ar_softc rdp{};
    specinfo array_dev{};

    Drives() {
        self = this;
        sw.d_strategy = [](buf* bp) {
            int i = 0;
            while (i < N && bp->b_dev != &self->devs[i]) i++;
            self->log.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(bp->b_pblkno),
                                 static_cast<uint32_t>(bp->b_bcount / 512)});
            auto& m = self->media[i];
            const size_t at = static_cast<size_t>(bp->b_pblkno) * 512;
            if (self->bad[i] || at + static_cast<size_t>(bp->b_bcount) > m.size()) {
                bp->b_flags |= B_ERROR;
                bp->b_error = EIO;
            } else if (bp->b_flags & B_READ) {
                memcpy(bp->b_data, m.data() + at, static_cast<size_t>(bp->b_bcount));
                bp->b_resid = 0;
            } else {
                memcpy(m.data() + at, bp->b_data, static_cast<size_t>(bp->b_bcount));
                bp->b_resid = 0;
            }
            biodone(bp);
        };
        for (int i = 0; i < N; i++) {
            disks[i].dev = &devs[i];
            disks[i].disk.d_devsw = &sw;
            disks[i].total_secs = 1000;
            media[i].assign(1000 * 512, 0);
            for (size_t j = 0; j < media[i].size(); j++) media[i][j] = static_cast<uint8_t>(j / 512 * 3 + i * 50);
        }
        array_dev.si_drv1 = &rdp;
        rdp.flags = AR_F_READY;
        rdp.lun = 0;
    }
    // The parent request, run to its end.
    bool run(uint32_t lba, uint32_t sectors, bool read, uint8_t* data, int* error) {
        buf bp{};
        bp.b_dev = &array_dev;
        bp.b_pblkno = lba;
        bp.b_bcount = sectors * 512;
        bp.b_data = reinterpret_cast<caddr_t>(data);
        bp.b_flags = read ? B_READ : 0;
        arstrategy(&bp);
        *error = (bp.b_flags & B_ERROR) ? bp.b_error : 0;
        return (bp.b_flags & B_DONE) != 0;
    }
    uint8_t at(int disk, uint32_t sector) const { return media[disk][sector * 512]; }
};
Drives* Drives::self;

TEST(ArStrategy, StripesSplitAndTheParentCompletesOnce) {
    Drives d;
    d.rdp.flags |= AR_F_RAID0;
    d.rdp.interleave = 8;
    d.rdp.subdisk[0] = &d.disks[0];
    d.rdp.subdisk[1] = &d.disks[1];
    d.rdp.num_subdisks = 2;
    std::vector<uint8_t> data(20 * 512);
    int error = -1;
    ASSERT_TRUE(d.run(5, 20, true, data.data(), &error));
    EXPECT_EQ(error, 0);
    std::vector<std::vector<uint32_t>> want = {{0, 5, 3}, {1, 0, 8}, {0, 8, 8}, {1, 8, 1}};
    EXPECT_EQ(d.log, want);
    // Array sector 8 is member 1's sector 0; array sector 16 member 0's sector 8.
    EXPECT_EQ(data[3 * 512], d.at(1, 0));
    EXPECT_EQ(data[11 * 512], d.at(0, 8));
    // A request past a span's last member fails whole, after the pieces that could go.
    Drives s;
    s.rdp.flags |= AR_F_SPAN;
    s.rdp.subdisk[0] = &s.disks[0];
    s.rdp.num_subdisks = 1;
    ASSERT_TRUE(s.run(990, 20, true, data.data(), &error));
    EXPECT_EQ(error, EIO);
}

TEST(ArStrategy, MirrorsWriteBothAndReadTheSurvivor) {
    Drives d;
    d.rdp.flags |= AR_F_RAID1;
    d.rdp.subdisk[0] = &d.disks[0];
    d.rdp.mirrordisk[0] = &d.disks[1];
    d.rdp.num_subdisks = d.rdp.num_mirrordisks = 1;
    std::vector<uint8_t> data(4 * 512, 0xab);
    int error = -1;
    ASSERT_TRUE(d.run(10, 4, false, data.data(), &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(d.at(0, 12), 0xab);
    EXPECT_EQ(d.at(1, 12), 0xab);
    d.bad[0] = true;
    std::vector<uint8_t> back(4 * 512);
    d.log.clear();
    ASSERT_TRUE(d.run(10, 4, true, back.data(), &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(d.log.size(), 2u);  // the failed read, then the mirror's
    d.bad[1] = true;
    ASSERT_TRUE(d.run(10, 4, true, back.data(), &error));
    EXPECT_EQ(error, EIO);
    // A write with one side failing fails the parent, once.
    ASSERT_TRUE(d.run(10, 1, false, data.data(), &error));
    EXPECT_EQ(error, EIO);
}

}  // namespace
}  // namespace rk
