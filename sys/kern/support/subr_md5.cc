// Guarded entry points into libmd.
#include "kern/support/md5.h"
#include "kern/support/stackguard.h"

namespace rk {

void md5_init(MD5_CTX* ctx) {
    StackGuardScope guard;
    MD5Init(ctx);
}

void md5_update(MD5_CTX* ctx, const void* data, size_t len) {
    StackGuardScope guard;
    MD5Update(ctx, static_cast<const uint8_t*>(data), len);
}

void md5_pad(MD5_CTX* ctx) {
    StackGuardScope guard;
    MD5Pad(ctx);
}

void md5_final(uint8_t digest[MD5_DIGEST_LENGTH], MD5_CTX* ctx) {
    StackGuardScope guard;
    MD5Final(digest, ctx);
}

void md5_transform(uint32_t state[4], const uint8_t block[MD5_BLOCK_LENGTH]) {
    StackGuardScope guard;
    MD5Transform(state, block);
}

}  // namespace rk
