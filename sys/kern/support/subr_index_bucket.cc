// Index buckets.
#include "kern/support/index_bucket.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

struct HighbitTable {
    uint8_t bit[256];
    constexpr HighbitTable() : bit{} {
        for (int b = 2; b < 256; b++) bit[b] = bit[b / 2] + 1;
    }
};

// Position of the highest set bit of a byte (0 for 0 and 1).
constexpr HighbitTable index_bucket_prf_highbit;

static uint32_t map_words(uint32_t count) { return count / 32 + (count % 32 != 0); }

static bool valid(const index_bucket* b) { return b != nullptr && b->ib_magic == INDEX_BUCKET_MAGIC; }

// Bit 0x80000000 >> pos of the word holding index.
static bool locate(index_bucket* b, uint32_t index, uint32_t** word, uint32_t* bit) {
    uint32_t k = index - b->ib_base;
    if (index < b->ib_base || k >= b->ib_count) return false;
    *word = &b->map()[k / 32];
    *bit = 0x80000000u >> (k % 32);
    return true;
}

index_bucket* index_bucket_init(uint32_t base, uint32_t count) {
    if (base + count < base) return nullptr;
    uint32_t words = map_words(count);
    auto* b = static_cast<index_bucket*>(
        malloc(sizeof(index_bucket) + words * sizeof(uint32_t), M_INDEXBUCKET, M_NOWAIT | M_ZERO));
    if (b == nullptr) return nullptr;
    b->ib_magic = INDEX_BUCKET_MAGIC;
    b->ib_count = count;
    b->ib_base = base;
    uint32_t* map = b->map();
    for (uint32_t i = 0; i < words; i++) map[i] = 0xffffffffu;
    if (count % 32 != 0) map[words - 1] = ~(0xffffffffu >> (count % 32));
    return b;
}

uint32_t index_bucket_get(index_bucket* b) {
    if (!valid(b)) return 0;
    uint32_t* map = b->map();
    uint32_t words = map_words(b->ib_count);
    for (uint32_t i = 0; i < words; i++) {
        uint32_t w = map[i];
        if (w == 0) continue;
        int high;
        if (w >> 24) high = 24 + index_bucket_prf_highbit.bit[w >> 24];
        else if (w >> 16) high = 16 + index_bucket_prf_highbit.bit[w >> 16];
        else if (w >> 8) high = 8 + index_bucket_prf_highbit.bit[w >> 8];
        else high = index_bucket_prf_highbit.bit[w];
        uint32_t pos = 31 - high;
        map[i] = w & ~(0x80000000u >> pos);
        return b->ib_base + 32 * i + pos;
    }
    return 0;
}

int index_bucket_get_specific(index_bucket* b, uint32_t index) {
    uint32_t* word;
    uint32_t bit;
    if (!valid(b) || !locate(b, index, &word, &bit)) return EINVAL;
    if ((*word & bit) == 0) return EEXIST;
    *word &= ~bit;
    return 0;
}

int index_bucket_return(index_bucket* b, uint32_t index) {
    uint32_t* word;
    uint32_t bit;
    if (!valid(b) || !locate(b, index, &word, &bit)) return EINVAL;
    if (*word & bit) return ENOENT;
    *word |= bit;
    return 0;
}

void index_bucket_destroy(index_bucket* b) {
    if (!valid(b)) return;
    b->ib_magic = 0;
    free(b, M_INDEXBUCKET);
}

}  // namespace rk
