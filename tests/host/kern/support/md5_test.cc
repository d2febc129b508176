// MD5 against the standard vectors, whole and in pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kern/support/md5.h"

namespace rk {
namespace {

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

struct Vector { const char* in; const char* digest; };
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, VectorsWholeAndInPieces) {
    for (const auto& v : kVectors) {
        uint8_t d[MD5_DIGEST_LENGTH];
        MD5_CTX ctx;
        md5_init(&ctx);
        md5_update(&ctx, v.in, std::strlen(v.in));
        md5_final(d, &ctx);
        EXPECT_EQ(hex(d, sizeof d), v.digest) << v.in;

        md5_init(&ctx);
        for (const char* p = v.in; *p != '\0'; p++) md5_update(&ctx, p, 1);
        md5_final(d, &ctx);
        EXPECT_EQ(hex(d, sizeof d), v.digest) << v.in << " byte by byte";
    }
}

// The pool hashing drives the block transform and reads the state words directly.
TEST(Md5, TransformAndPadLeaveTheDigestInTheState) {
    uint32_t st[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint8_t block[MD5_BLOCK_LENGTH] = {0x80};
    md5_transform(st, block);
    EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(st), sizeof st), kVectors[0].digest);

    MD5_CTX ctx;
    md5_init(&ctx);
    md5_update(&ctx, "abc", 3);
    md5_pad(&ctx);
    EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(ctx.state), sizeof ctx.state), kVectors[1].digest);
}

}  // namespace
}  // namespace rk
