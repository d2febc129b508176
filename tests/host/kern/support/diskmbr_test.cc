// MBR slice tables read from a fake disk: primary entries, the Disk Manager's table, extended
// chains against a model of their slices, chains too deep or looping, too many slices, and
// entries pointing outside the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host.h"
#include "kern/support/diskmbr.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

constexpr uint32_t SECSIZE = 512;
constexpr uint32_t DISK_SECTORS = 1u << 25;  // 16 GiB

struct FakeDisk {
    uint32_t secperunit = DISK_SECTORS;
    std::map<uint32_t, std::vector<uint8_t>> sectors;  // absent: zeros
    std::set<uint32_t> bad;
    std::vector<uint32_t> reads;

    static int read(void* priv, uint32_t sector, u_char* buf) {
        auto* d = static_cast<FakeDisk*>(priv);
        d->reads.push_back(sector);
        if (d->bad.count(sector) != 0 || sector >= d->secperunit) return EIO;
        auto it = d->sectors.find(sector);
        if (it == d->sectors.end()) std::memset(buf, 0, SECSIZE);
        else std::memcpy(buf, it->second.data(), SECSIZE);
        return 0;
    }
    // A table of up to four entries at the sector, with or without the signature.
    void table(uint32_t sector, const std::vector<dos_partition>& entries, bool magic = true) {
        std::vector<uint8_t> s(SECSIZE, 0);
        std::memcpy(s.data() + DOSPARTOFF, entries.data(), entries.size() * sizeof(dos_partition));
        if (magic) {
            s[DOSMAGICOFF] = DOSMAGIC[0];
            s[DOSMAGICOFF + 1] = DOSMAGIC[1];
        }
        sectors[sector] = s;
    }
    mbr_disk disk(const char* name = "md0") { return {name, SECSIZE, secperunit, read, this}; }
};

// An entry by its start and size alone (C/H/S all 0xff: not checked).
dos_partition lba(uint8_t type, uint32_t start, uint32_t size) {
    return {0, 0xff, 0xff, 0xff, type, 0xff, 0xff, 0xff, start, size};
}

// An entry whose C/H/S agree with 255 heads of 63 sectors (absolute sectors).
dos_partition chs(uint8_t type, uint32_t abs_start, uint32_t size, uint32_t rel_start) {
    auto pack = [](uint32_t s, uint8_t* hd, uint8_t* sect, uint8_t* cyl) {
        uint32_t c = s / (255 * 63), h = s / 63 % 255, sc = s % 63 + 1;
        *hd = static_cast<uint8_t>(h);
        *sect = static_cast<uint8_t>(sc | ((c >> 2) & 0xc0));
        *cyl = static_cast<uint8_t>(c);
    };
    dos_partition dp{};
    dp.dp_typ = type;
    pack(abs_start, &dp.dp_shd, &dp.dp_ssect, &dp.dp_scyl);
    pack(abs_start + size - 1, &dp.dp_ehd, &dp.dp_esect, &dp.dp_ecyl);
    dp.dp_start = rel_start;
    dp.dp_size = size;
    return dp;
}

struct Want {
    uint32_t offset, size;
    uint8_t type;
};

class Mbr : public ::testing::Test {
protected:
    void SetUp() override {
        host::console_take();
        memuse_ = M_DEVBUF->ks_memuse;
    }
    void TearDown() override {
        bootverbose = 0;
        dsi_debug = 0;
        EXPECT_EQ(M_DEVBUF->ks_memuse, memuse_) << "a sector buffer leaked";
    }
    int read(FakeDisk& d, const char* name = "md0") {
        mbr_disk disk = d.disk(name);
        return mbr_read(&disk, &ss_, &geom_);
    }
    // Slices from BASE_SLICE up against the model.
    void expect_slices(const std::vector<Want>& want) {
        ASSERT_EQ(ss_.dss_nslices, BASE_SLICE + static_cast<int>(want.size()));
        for (size_t i = 0; i < want.size(); i++) {
            const mbr_slice& s = ss_.dss_slices[BASE_SLICE + i];
            EXPECT_EQ(s.ds_offset, want[i].offset) << "slice " << BASE_SLICE + i;
            EXPECT_EQ(s.ds_size, want[i].size) << "slice " << BASE_SLICE + i;
            EXPECT_EQ(s.ds_type, want[i].type) << "slice " << BASE_SLICE + i;
        }
    }

    mbr_slices ss_{};
    mbr_geometry geom_{};
    int32_t memuse_ = 0;
};

// An extended chain as partitioning tools write it: table k at base + k * step holds one
// ordinary entry (count from the table) and a link to table k + 1 (count from the base).
void chain(FakeDisk& d, uint32_t base, int tables, int per_table, std::vector<Want>* want) {
    constexpr uint32_t STEP = 1000;
    for (int k = 0; k < tables; k++) {
        std::vector<dos_partition> e;
        for (int j = 0; j < per_table; j++) {
            uint32_t start = 63 + 200 * static_cast<uint32_t>(j), size = 100 + static_cast<uint32_t>(k);
            e.push_back(lba(0x0c, start, size));
            if (want != nullptr) want->push_back({base + STEP * static_cast<uint32_t>(k) + start, size, 0x0c});
        }
        if (k + 1 < tables) e.push_back(lba(DOSPTYP_EXT, STEP * static_cast<uint32_t>(k + 1), STEP));
        d.table(base + STEP * static_cast<uint32_t>(k), e);
    }
}

TEST_F(Mbr, PrimaryEntriesCheckedAgainstTheDisk) {
    FakeDisk d;
    d.table(0, {lba(DOSPTYP_NATIVE, 63, 1000), lba(0x07, DISK_SECTORS + 1, 10),
                lba(0x0c, DISK_SECTORS - 100, 1000), {}});
    ASSERT_EQ(read(d), 0);
    expect_slices({{63, 1000, DOSPTYP_NATIVE}, {0, 0, 0}, {DISK_SECTORS - 100, 100, 0x0c}, {0, 0, 0}});
    std::string out = host::console_take();
    EXPECT_NE(out.find("md0s2: slice starts beyond end of the disk: rejecting it"), std::string::npos) << out;
    EXPECT_NE(out.find("md0s3: slice extends beyond end of disk: truncating from 1000 to 100 sectors"),
              std::string::npos) << out;
    EXPECT_EQ(d.reads, std::vector<uint32_t>{0});
}

// No table: the slice table stays as the caller had it, and only a read error fails.
TEST_F(Mbr, NoUsablePrimaryTable) {
    const uint8_t historical[16] = {0x80, 0, 1, 0, DOSPTYP_NATIVE, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0x50, 0xc3, 0, 0};
    dos_partition h;
    std::memcpy(&h, historical, sizeof h);
    const struct { const char* name; std::vector<dos_partition> entries; bool magic; bool bad; int result; } cases[] = {
        {"no magic", {lba(0x0c, 63, 100)}, false, false, EINVAL},
        {"historical", {{}, {}, {}, h}, true, false, EINVAL},
        {"read error", {lba(0x0c, 63, 100)}, true, true, EIO},
    };
    for (const auto& c : cases) {
        FakeDisk d;
        d.table(0, c.entries, c.magic);
        if (c.bad) d.bad.insert(0);
        ss_.dss_nslices = 2;
        dsi_debug = 1;
        EXPECT_EQ(read(d), c.result) << c.name;
        EXPECT_EQ(ss_.dss_nslices, 2) << c.name;
    }
    // Off by one byte from the historical table: read as a table.
    FakeDisk d;
    h.dp_size++;
    d.table(0, {{}, {}, {}, h});
    EXPECT_EQ(read(d), 0);
    EXPECT_EQ(ss_.dss_slices[5].ds_size, 50001u);
    // Sectors too small to hold a table are not read into.
    mbr_disk tiny = d.disk();
    tiny.md_secsize = 256;
    EXPECT_EQ(mbr_read(&tiny, &ss_, &geom_), EINVAL);
}

// The Disk Manager's table at sector 63 counts from there, and is read once only even when it
// names a Disk Manager again.
TEST_F(Mbr, DiskManagerTableReadOnce) {
    for (bool again : {false, true}) {
        FakeDisk d;
        d.table(0, {lba(DOSPTYP_ONTRACK, 1, 62)});
        d.table(DOSDMSECTOR, {lba(DOSPTYP_NATIVE, 10, 500), lba(again ? DOSPTYP_ONTRACK : 0x0c, 600, 50)});
        ASSERT_EQ(read(d), 0);
        EXPECT_EQ(d.reads, (std::vector<uint32_t>{0, DOSDMSECTOR}));
        expect_slices({{73, 500, DOSPTYP_NATIVE}, {663, 50, static_cast<uint8_t>(again ? DOSPTYP_ONTRACK : 0x0c)},
                       {63, 0, 0}, {63, 0, 0}});
    }
}

TEST_F(Mbr, ExtendedChainAgainstModel) {
    for (uint8_t ext_type : {DOSPTYP_EXT, DOSPTYP_EXTLBA}) {
        FakeDisk d;
        std::vector<Want> want = {{2048, 1000, 0x0c}, {100000, 300000, ext_type}, {0, 0, 0}, {5000, 10, 0x07}};
        d.table(0, {lba(0x0c, 2048, 1000), lba(ext_type, 100000, 300000), {}, lba(0x07, 5000, 10)});
        chain(d, 100000, 10, 1, &want);
        ASSERT_EQ(read(d), 0);
        expect_slices(want);
        EXPECT_EQ(d.reads.size(), 11u);
    }
}

// Tables nest 15 deep below the primary; the 16th is not read.
TEST_F(Mbr, ChainDeeperThanFifteenStops) {
    FakeDisk d;
    std::vector<Want> want = {{100000, 300000, DOSPTYP_EXT}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    d.table(0, {lba(DOSPTYP_EXT, 100000, 300000)});
    std::vector<Want> chained;
    chain(d, 100000, 20, 1, &chained);
    want.insert(want.end(), chained.begin(), chained.begin() + 15);
    ASSERT_EQ(read(d), 0);
    expect_slices(want);
    EXPECT_EQ(d.reads.size(), 1u + 15u);
    EXPECT_NE(host::console_take().find("md0: excessive recursion in search for slices; aborting search"),
              std::string::npos);
}

// 39 ordinary entries behind three primaries: slices up to 31, "too many slices" for the rest.
TEST_F(Mbr, MoreThanThirtySlices) {
    FakeDisk d;
    std::vector<Want> want = {{63, 10, 0x0c}, {100, 10, 0x0c}, {200, 10, 0x0c}, {100000, 300000, DOSPTYP_EXT}};
    d.table(0, {lba(0x0c, 63, 10), lba(0x0c, 100, 10), lba(0x0c, 200, 10), lba(DOSPTYP_EXT, 100000, 300000)});
    std::vector<Want> chained;
    chain(d, 100000, 13, 3, &chained);
    want.insert(want.end(), chained.begin(), chained.begin() + (MAX_SLICES - 6));
    ASSERT_EQ(read(d), 0);
    expect_slices(want);
    std::string out = host::console_take();
    EXPECT_NE(out.find("md0s31: too many slices"), std::string::npos) << out;
    EXPECT_NE(out.find("md0s43: too many slices"), std::string::npos) << out;
}

// Broken chains end the search there; what was found before stays.
TEST_F(Mbr, MalformedChains) {
    const uint32_t base = 100000;
    struct Case {
        const char* name;
        std::vector<dos_partition> ebr;
        bool magic;
        size_t slices_after_primary;  // ordinary slices found in the chain
        size_t max_reads;
        const char* printed;
    };
    const Case cases[] = {
        {"link to itself", {lba(0x0c, 63, 10), lba(DOSPTYP_EXT, 0, 1000)}, true, 15, 16, "excessive recursion"},
        {"three links to itself", {lba(DOSPTYP_EXT, 0, 1), lba(DOSPTYP_EXTLBA, 0, 1), lba(DOSPTYP_EXT, 0, 1),
                                  lba(0x0c, 63, 10)}, true, MAX_SLICES - 6, 12000, "too many slices"},
        {"link past the disk's end", {lba(0x0c, 63, 10), lba(DOSPTYP_EXT, DISK_SECTORS, 1000)}, true, 1, 3,
         "md0: reading extended partition table: error"},
        {"no magic", {lba(0x0c, 63, 10)}, false, 0, 2, ""},
        {"entry past the end, then a good one", {lba(0x0c, DISK_SECTORS, 10), lba(0x0c, 63, 10)}, true, 1, 2,
         "md0s5: slice starts beyond end of the disk"},
        {"start wrapping past 2^32", {lba(0x0c, 0u - 1000u, 10), lba(0x0c, 63, 10)}, true, 1, 2,
         "md0s5: slice starts beyond end of the disk"},
    };
    for (const Case& c : cases) {
        FakeDisk d;
        d.table(0, {lba(0x0c, 63, 10), lba(DOSPTYP_EXT, base, 300000)});
        d.table(base, c.ebr, c.magic);
        ASSERT_EQ(read(d), 0) << c.name;
        EXPECT_EQ(ss_.dss_nslices, 6 + static_cast<int>(c.slices_after_primary)) << c.name;
        for (int i = 6; i < ss_.dss_nslices; i++) {
            EXPECT_EQ(ss_.dss_slices[i].ds_offset, base + 63) << c.name << " slice " << i;
            EXPECT_EQ(ss_.dss_slices[i].ds_size, 10u) << c.name << " slice " << i;
        }
        EXPECT_LE(d.reads.size(), c.max_reads) << c.name;
        std::string out = host::console_take();
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.name << ": " << out;
    }
}

// Ends at sector 63 of head 254: the usual geometry. C/H/S that agree are OK; ones that do
// not are reported (bootverbose) and change nothing.
TEST_F(Mbr, GeometryAndChsChecks) {
    FakeDisk d;
    d.table(0, {chs(DOSPTYP_NATIVE, 63, 16065 * 10 - 63, 63), chs(0x0c, 16065 * 10, 16065 * 4, 16065 * 10)});
    bootverbose = 1;
    ASSERT_EQ(read(d), 0);
    EXPECT_EQ(geom_.secpertrack, 63u);
    EXPECT_EQ(geom_.ntracks, 255u);
    EXPECT_EQ(geom_.secpercyl, 16065u);
    EXPECT_EQ(geom_.ncylinders, DISK_SECTORS / 16065);
    std::string out = host::console_take();
    EXPECT_NE(out.find("md0s1: type 0xa5, start 63, end = 160649, size 160587 : OK"), std::string::npos) << out;
    EXPECT_NE(out.find("md0s2: type 0xc, start 160650, end = 224909, size 64260 : OK"), std::string::npos) << out;

    dos_partition off = chs(0x0c, 1000, 100, 1000);
    off.dp_start = 2000;
    d.table(0, {chs(DOSPTYP_NATIVE, 63, 16065 * 10 - 63, 63), off});
    ASSERT_EQ(read(d), 0);
    EXPECT_EQ(ss_.dss_slices[3].ds_offset, 2000u);
    out = host::console_take();
    EXPECT_NE(out.find("md0s2: C/H/S start 0/15/56 (1000) != start 2000: invalid"), std::string::npos) << out;
    EXPECT_NE(out.find("md0s2: C/H/S end 0/17/29 (1099) != end 2099: invalid"), std::string::npos) << out;

    // A start clamped at cylinder 1023 is allowed.
    dos_partition big = chs(0x0c, 20000000, 1000, 20000000);
    big.dp_shd = 254;
    big.dp_ssect = 63 | 0xc0;
    big.dp_scyl = 0xff;
    d.table(0, {chs(DOSPTYP_NATIVE, 63, 16065 * 10 - 63, 63), big});
    dsi_debug = 1;
    ASSERT_EQ(read(d), 0);
    out = host::console_take();
    EXPECT_NE(out.find("md0s2: C/H/S start 1023/254/63, start 20000000: allow"), std::string::npos) << out;
}

TEST_F(Mbr, ExtendedLinkNamedAfterTheDisk) {
    for (const char* name : {"md0", "a-disk-name-of-21-chr"}) {
        FakeDisk d;
        d.table(0, {lba(DOSPTYP_EXT, 100000, 300000)});
        chain(d, 100000, 2, 1, nullptr);
        bootverbose = 1;
        ASSERT_EQ(read(d, name), 0);
        std::string out = host::console_take();
        std::string ext = std::string(name) + "<extended>: type 0x5";
        EXPECT_EQ(out.find(ext) != std::string::npos, std::strlen(name) < 21) << out;
    }
}

}  // namespace
}  // namespace rk
