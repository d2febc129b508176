// FAT names and times: short names with their results and generation numbers, long-name
// slots out and back in, checksums, and local times that round-trip with every zone setting.
#include <gtest/gtest.h>

#include <string>

#include "fs/msdosfs/msdosfs_format.h"

namespace rk {
namespace {

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(MsdosfsNames, ShortNamesFromSystemNames) {
    struct Case {
        std::string name;
        unsigned gen;
        int result;
        const char* dos;  // 11 bytes
    } cases[] = {
        {"readme.txt", 0, 2, "README  TXT"},
        {"README.TXT", 0, 1, "README  TXT"},
        {"README.TXT", 2, 0, "README  TXT"},
        {"long file name.text", 1, 3, "LONGFI~1TEX"},
        {"long file name.text", 12, 3, "LONGF~12TEX"},
        {"long file name.text", 0, 3, "LONGFILETEX"},
        {".profile", 0, 3, "PROFILE    "},
        {"a+b", 0, 3, "A_B        "},
        {"a*b", 0, 0, "           "},
        {"...", 0, 0, "           "},
        {".", 1, 1, ".          "},
        {"..", 0, 1, "..         "},
        {"NAME.", 0, 1, "NAME       "},
        {"x.tar.gz", 1, 3, "XTAR~1  GZ "},
        {"\xe9t\xe9", 0, 2, "\x90T\x90        "},
        {"\xf5x", 0, 2, "\x05X         "},  // a first byte 0xe5 (o-tilde's code) is stored as 0x05
        {"abcdefgh.txt", 1234567, 0, nullptr},
    };
    for (const Case& c : cases) {
        uint8_t dn[12];
        int r = unix2dosfn(U(c.name), dn, static_cast<int>(c.name.size()), c.gen, nullptr);
        EXPECT_EQ(r, c.result) << c.name << " gen " << c.gen;
        if (c.dos != nullptr && r != 0)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(dn), 11), std::string(c.dos, 11)) << c.name;
    }
}

TEST(MsdosfsNames, ShortNamesToSystemNames) {
    struct Case {
        const char* dos;
        int lower;
        const char* want;
    } cases[] = {
        {"README  TXT", 0, "README.TXT"},
        {"README  TXT", LCASE_BASE, "readme.TXT"},
        {"README  TXT", LCASE_BASE | LCASE_EXT, "readme.txt"},
        {"NOEXT      ", 0, "NOEXT"},
        {"\x05" "ABC    X  ", 0, "\xd5" "ABC.X"},  // 0x05 stands for 0xe5, o-tilde in code page 850
        {"\x90T\x90     \x01  ", 0, "\xc9T\xc9.?"},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        int n = dos2unixfn(reinterpret_cast<const uint8_t*>(c.dos), out, c.lower, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.want);
    }
}

// Writes a name's slots as createde does and reads them back as readdir and lookup do.
TEST(MsdosfsNames, LongNameSlotsRoundTrip) {
    uint8_t sum = winChksum(reinterpret_cast<const uint8_t*>("LONGFI~1TXT"));
    for (int len : {1, 12, 13, 14, 26, 27, 200, 255}) {
        std::string name;
        for (int i = 0; i < len; i++) name += static_cast<char>('a' + i % 26);
        int slots = winSlotCnt(U(name), len);
        EXPECT_EQ(slots, (len + 12) / 13) << len;
        std::vector<winentry> ws(static_cast<size_t>(slots));
        for (int i = 1; i <= slots; i++) {
            int more = unix2winfn(U(name), len, &ws[static_cast<size_t>(i - 1)], i, sum, nullptr);
            EXPECT_EQ(more == 0, i == slots) << len << " slot " << i;
        }
        EXPECT_EQ(ws.back().weCnt, WIN_LAST | slots);
        // On disk the last slot comes first.
        winname wn{};
        int chk = -1, match = -1;
        std::string upper = name;
        for (char& ch : upper) ch = static_cast<char>(toupper(ch));
        for (int i = slots; i >= 1; i--) {
            chk = win2unixfn(&ws[static_cast<size_t>(i - 1)], &wn, chk, nullptr);
            match = winChkName(U(upper), len, &ws[static_cast<size_t>(i - 1)], match, nullptr);
        }
        EXPECT_EQ(chk, sum);
        EXPECT_EQ(match, sum) << "case-insensitive match";
        EXPECT_EQ(std::string(wn.name, static_cast<size_t>(wn.len)), name);
        std::string other = upper;
        other[static_cast<size_t>(len - 1)] = '#';
        int m = -1;
        for (int i = slots; i >= 1; i--) m = winChkName(U(other), len, &ws[static_cast<size_t>(i - 1)], m, nullptr);
        EXPECT_EQ(m, -1) << "another last character does not match";
        m = -1;
        std::string longer = upper + "Z";
        for (int i = slots; i >= 1; i--) m = winChkName(U(longer), len + 1, &ws[static_cast<size_t>(i - 1)], m, nullptr);
        EXPECT_EQ(m, -1) << "a longer name does not match";
    }
    std::string thirteen = "abcdefghijklm";
    winentry w;
    EXPECT_EQ(unix2winfn(U(thirteen), 13, &w, 1, sum, nullptr), 0);
    EXPECT_EQ(w.weCnt, 0x41);
    EXPECT_NE(w.wePart3[2] | w.wePart3[3], 0) << "a full slot holds no 0 character";
    EXPECT_EQ(winSlotCnt(U(std::string(256, 'a')), 256), 0);
    EXPECT_EQ(winSlotCnt(U(std::string("abc. . ")), 7), 1);
}

TEST(MsdosfsNames, HostileSlotsAreRefused) {
    winentry w;
    uint8_t sum = 0x5a;
    ASSERT_EQ(unix2winfn(U(std::string("abc")), 3, &w, 1, sum, nullptr), 0);
    winname wn{};
    struct Case {
        uint8_t cnt;
        int chk;
        uint16_t at0;
    } cases[] = {
        {0x40, -1, 'a'},          // ordinal 0
        {0x40 | 21, -1, 'a'},     // ordinal past 20
        {0x02, 0x11, 'a'},        // a middle slot with another checksum
        {0x41, -1, '/'},          // a slash in a name
    };
    for (const Case& c : cases) {
        winentry x = w;
        x.weCnt = c.cnt;
        x.wePart1[0] = static_cast<uint8_t>(c.at0);
        EXPECT_EQ(win2unixfn(&x, &wn, c.chk, nullptr), -1) << int(c.cnt);
    }
    // Slot 20 holds characters 248-260: those past 255 make it invalid.
    winentry last = w;
    last.weCnt = WIN_LAST | 20;
    for (int k = 0; k < 10; k++) last.wePart1[k] = 'z' * (k % 2 == 0);
    for (int k = 0; k < 12; k++) last.wePart2[k] = 'z' * (k % 2 == 0);
    for (int k = 0; k < 4; k++) last.wePart3[k] = 'z' * (k % 2 == 0);
    EXPECT_EQ(win2unixfn(&last, &wn, -1, nullptr), -1);
}

TEST(MsdosfsTimes, RoundTripWithEveryZone) {
    const fat_zone zones[] = {{0, 0, 0}, {0, -3600, 1}, {0, 7200, 1}, {0, 7200, 0}, {-120, 3600, 1}, {300, 0, 0}};
    const time_t times[] = {315532800 + 86400, 951825600 + 3599, 1700000000, 1767225599, 2147483646};
    for (const fat_zone& z : zones) {
        for (time_t t : times) {
            for (long ns : {0L, 990000000L}) {
                timespec in{t, ns}, out{};
                uint16_t dd, dt;
                uint8_t dh;
                unix2dostime_zone(&in, z, &dd, &dt, &dh);
                dos2unixtime_zone(dd, dt, dh, z, &out);
                EXPECT_EQ(out.tv_sec, t) << "adjkerntz " << z.adjkerntz << " cmos " << z.wall_cmos_clock << " west "
                                         << z.minuteswest;
                EXPECT_EQ(out.tv_nsec, ns / 10000000 * 10000000);
            }
        }
    }
    // 23:59:59 local: hours 23, minutes 59, seconds/2 29 and 100 hundredths for the odd second.
    timespec late{86400 * 365 * 20 + 86399, 0};
    uint16_t dd, dt;
    uint8_t dh;
    unix2dostime_zone(&late, fat_zone{0, 0, 0}, &dd, &dt, &dh);
    EXPECT_EQ(dt, (23 << 11) | (59 << 5) | 29);
    EXPECT_EQ(dh, 100);
    timespec t{};
    dos2unixtime_zone((10 << 9) | (13 << 5) | 5, 0, 0, fat_zone{0, 0, 0}, &t);
    timespec jan{};
    dos2unixtime_zone((10 << 9) | (1 << 5) | 5, 0, 0, fat_zone{0, 0, 0}, &jan);
    EXPECT_EQ(t.tv_sec, jan.tv_sec) << "month 13 reads as January";
    dos2unixtime_zone(0, 1234, 5, fat_zone{0, 0, 0}, &t);
    EXPECT_EQ(t.tv_sec, 0) << "date 0 is no date";
}

}  // namespace
}  // namespace rk
