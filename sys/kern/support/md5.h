// MD5 from libmd. libmd is built with the stack protector, so the kernel calls it only
// through the rk::md5_* wrappers, which hold a StackGuardScope for the call.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr size_t MD5_BLOCK_LENGTH = 64;
constexpr size_t MD5_DIGEST_LENGTH = 16;

// libmd's context, i386 layout.
struct MD5_CTX {
    uint32_t state[4];
    uint64_t count;  // bits hashed, mod 2^64
    uint8_t buffer[MD5_BLOCK_LENGTH];
};
static_assert(sizeof(MD5_CTX) == 88);
static_assert(offsetof(MD5_CTX, count) == 16 && offsetof(MD5_CTX, buffer) == 24);

extern "C" {
void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const uint8_t* data, size_t len);
void MD5Pad(MD5_CTX* ctx);
void MD5Final(uint8_t digest[MD5_DIGEST_LENGTH], MD5_CTX* ctx);
void MD5Transform(uint32_t state[4], const uint8_t block[MD5_BLOCK_LENGTH]);
}

void md5_init(MD5_CTX* ctx);
void md5_update(MD5_CTX* ctx, const void* data, size_t len);
void md5_pad(MD5_CTX* ctx);
void md5_final(uint8_t digest[MD5_DIGEST_LENGTH], MD5_CTX* ctx);
void md5_transform(uint32_t state[4], const uint8_t block[MD5_BLOCK_LENGTH]);

}  // namespace rk
