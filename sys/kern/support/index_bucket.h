// Index buckets: small integer indexes handed out lowest first from a fixed range, kept in
// a bitmap (a set bit is a free index).
#pragma once

#include "kern/types.h"

namespace rk {

constexpr uint32_t INDEX_BUCKET_MAGIC = 0x48934290;

// Header; the bitmap words follow it. Index base + k is bit 0x80000000 >> (k % 32) of word
// k / 32; bits past the count are 0.
struct index_bucket {
    uint32_t ib_magic;
    uint32_t ib_count;
    uint32_t ib_base;

    uint32_t* map() { return reinterpret_cast<uint32_t*>(this + 1); }
};
static_assert(sizeof(index_bucket) == 12);

// Null when base + count wraps or there is no memory (does not sleep).
index_bucket* index_bucket_init(uint32_t base, uint32_t count);
// The lowest free index, now used; 0 when none is free or the bucket is invalid.
uint32_t index_bucket_get(index_bucket* b);
// 0, EEXIST (already used) or EINVAL (bad bucket or index).
[[nodiscard]] int index_bucket_get_specific(index_bucket* b, uint32_t index);
// 0, ENOENT (already free) or EINVAL.
[[nodiscard]] int index_bucket_return(index_bucket* b, uint32_t index);
void index_bucket_destroy(index_bucket* b);

}  // namespace rk
