// MD5 through libmd and the generators, inside the kernel.
#include "kern/support/md5.h"
#include "kern/support/random.h"
#include "ktest.h"

namespace rk {

KSCENARIO(random, STARTUP_DRIVERS) {
    static const uint8_t abc_md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                        0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    MD5_CTX ctx;
    uint8_t d[MD5_DIGEST_LENGTH];
    md5_init(&ctx);
    md5_update(&ctx, "abc", 3);
    md5_final(d, &ctx);
    KCHECK(memcmp(d, abc_md5, sizeof d) == 0, "MD5(\"abc\") through libmd");

    uint8_t a[32], b[32];
    KCHECK_EQ(read_random_unlimited(a, sizeof a), 32, "urandom bytes");
    KCHECK_EQ(read_random_unlimited(b, sizeof b), 32, "more urandom bytes");
    KCHECK(memcmp(a, b, sizeof a) != 0, "successive reads differ");
    printf("urandom:");
    for (uint8_t x : a) printf(" %02x", x);
    printf("\n");

    for (int k = 0; k < 8; k++) add_keyboard_randomness(u_char(k));
    u_int avail = random_state.entropy_count / 8;
    u_int got = read_random(a, sizeof a);
    KCHECK(got <= avail && got <= sizeof a, "random limited by the entropy count");

    uint32_t r1 = arc4random(), r2 = arc4random();
    printf("arc4random: %08x %08x\n", r1, r2);
    KCHECK(arc4_initialized == 1 && r1 != r2, "arc4random keyed and running");

    srandom(0);
    KCHECK_EQ(random(), (0x813aff7eu * 797259821u + 1) >> 1, "random after srandom(0)");
}

}  // namespace rk
