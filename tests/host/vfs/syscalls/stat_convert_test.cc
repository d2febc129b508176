// The old (64-byte) and new (96-byte) file-status layouts made from the stat record.
#include <gtest/gtest.h>

#include <cstring>

#include "vfs/syscalls/stat.h"

namespace rk {
namespace {

stat sample(int64_t size) {
    stat st{};
    st.st_dev = 0x12345678;
    st.st_ino = 77;
    st.st_mode = 0100644;
    st.st_nlink = 3;
    st.st_uid = 70000;  // more than 16 bits
    st.st_gid = 65537;
    st.st_rdev = 0xabcdef;
    st.st_atimespec = {1, 2};
    st.st_mtimespec = {3, 4};
    st.st_ctimespec = {5, 6};
    st.st_size = size;
    st.st_blocks = 0x100000010;
    st.st_blksize = 4096;
    st.st_flags = 0x20;
    st.st_gen = 9;
    st.st_lspare = 0x5a5a5a5a;
    st.st_qspare[0] = 11;
    st.st_qspare[1] = 12;
    return st;
}

TEST(StatConvert, OldLayoutSizes) {
    struct Case {
        int64_t size;
        int32_t old;
        const char* what;
    };
    const Case cases[] = {
        {0, 0, "empty"},
        {0x7fffffff, 0x7fffffff, "the largest positive 32-bit size"},
        {3LL << 30, static_cast<int32_t>(0xc0000000u), "3 GB: the low 32 bits"},
        {5LL << 30, -2, "5 GB: -2"},
        {1LL << 32, -2, "4 GB exactly: -2"},
    };
    for (const Case& c : cases) {
        stat st = sample(c.size);
        ostat ost;
        cvtstat(&st, &ost);
        EXPECT_EQ(ost.st_size, c.old) << c.what;
    }
}

TEST(StatConvert, OldLayoutFields) {
    stat st = sample(10);
    ostat ost;
    cvtstat(&st, &ost);
    EXPECT_EQ(ost.st_dev, 0x5678);
    EXPECT_EQ(ost.st_ino, 77u);
    EXPECT_EQ(ost.st_mode, 0100644);
    EXPECT_EQ(ost.st_nlink, 3);
    EXPECT_EQ(ost.st_uid, 70000 & 0xffff);
    EXPECT_EQ(ost.st_gid, 1);
    EXPECT_EQ(ost.st_rdev, 0xcdef);
    EXPECT_EQ(ost.st_mtimespec.tv_sec, 3);
    EXPECT_EQ(ost.st_ctimespec.tv_nsec, 6);
    EXPECT_EQ(ost.st_blocks, 0x10u) << "the low word";
    EXPECT_EQ(ost.st_blksize, 4096u);
    EXPECT_EQ(ost.st_flags, 0x20u);
    EXPECT_EQ(ost.st_gen, 9u);
}

TEST(StatConvert, NewLayoutWidensAndDropsTheSpareWord) {
    stat st = sample(5LL << 30);
    nstat ns;
    memset(&ns, 0xee, sizeof ns);
    cvtnstat(&st, &ns);
    EXPECT_EQ(ns.st_dev, 0x12345678u);
    EXPECT_EQ(ns.st_mode, 0100644u);
    EXPECT_EQ(ns.st_nlink, 3u);
    EXPECT_EQ(ns.st_uid, 70000u);
    EXPECT_EQ(ns.st_size, 5LL << 30);
    EXPECT_EQ(ns.st_blocks, 0x100000010LL);
    EXPECT_EQ(ns.st_atimespec.tv_nsec, 2);
    EXPECT_EQ(ns.st_qspare[0], 11);
    EXPECT_EQ(ns.st_qspare[1], 12);
    const auto* raw = reinterpret_cast<const uint8_t*>(&ns);
    for (size_t i = 0; i < sizeof ns; i++)
        if (raw[i] == 0xee) ADD_FAILURE() << "byte " << i << " of the record not written";
}

}  // namespace
}  // namespace rk
