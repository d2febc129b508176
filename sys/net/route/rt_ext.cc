// Records of routes' rare fields, found by the route's address in a chained hash: a route
// carries only the flag RTF_EXT. Packet paths read records at interrupt level: links and the
// bucket array change at splimp and searches run at splimp, so none walks an array being
// replaced. The array follows the records, two a bucket on average: it doubles as they come
// (a refused growth only lengthens the chains) and shrinks back, down to the static first
// array, once they are down to half a bucket each, so that a table's records gone leave no
// array behind.
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/route/route.h"

namespace rk {

namespace {

constexpr u_int FIRST_BUCKETS = 64;
rt_ext* first_buckets[FIRST_BUCKETS];
rt_ext** buckets = first_buckets;
u_int nbuckets = FIRST_BUCKETS;  // a power of two
u_int records;

u_int bucket_of(const rt* r, u_int n) {
    // Routes are at least 4-aligned and come from pages of equal items: the low bits carry
    // little, a multiplicative hash spreads the rest.
    return static_cast<u_int>((static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r)) >> 2) * 2654435761u) & (n - 1);
}

// The array for n records: the first one, or the smallest with two records a bucket.
u_int buckets_for(u_int n) {
    u_int size = FIRST_BUCKETS;
    while (n > 2 * size) size *= 2;
    return size;
}

// Moves every record to an array of n buckets; without memory for it, nothing changes.
void resize(u_int n) {
    rt_ext** b = first_buckets;  // empty whenever it is not the one in use
    if (n != FIRST_BUCKETS) {
        b = static_cast<rt_ext**>(malloc(n * sizeof(rt_ext*), M_RTABLE, M_NOWAIT | M_ZERO));
        if (b == nullptr) return;
    }
    rt_ext** old = buckets;
    u_int oldn = nbuckets;
    {
        SplGuard g(splimp);
        for (u_int i = 0; i < oldn; i++)
            while (rt_ext* x = old[i]) {
                old[i] = x->rx_hash_next;
                rt_ext** head = &b[bucket_of(x->rx_owner, n)];
                x->rx_hash_next = *head;
                *head = x;
            }
        buckets = b;
        nbuckets = n;
    }
    if (old != first_buckets) free(old, M_RTABLE);
}

}  // namespace

rt_ext* rt_ext_lookup(const rt* r) {
    SplGuard g(splimp);
    for (rt_ext* x = buckets[bucket_of(r, nbuckets)]; x != nullptr; x = x->rx_hash_next)
        if (x->rx_owner == r) return x;
    panic("rt_ext_lookup: route %p has the flag but no record", r);
}

void rt_ext_attach(rt* r, rt_ext* x) {
    if (r->rt_flags & RTF_EXT) panic("rt_ext_attach: route %p has a record", r);
    if (buckets_for(records + 1) > nbuckets) resize(nbuckets * 2);
    x->rx_owner = r;
    SplGuard g(splimp);
    rt_ext** head = &buckets[bucket_of(r, nbuckets)];
    x->rx_hash_next = *head;
    *head = x;
    r->rt_flags |= RTF_EXT;
    records++;
}

// Unlinks r's record, which it has; at splimp.
static rt_ext* unlink(rt* r) {
    for (rt_ext** p = &buckets[bucket_of(r, nbuckets)]; *p != nullptr; p = &(*p)->rx_hash_next) {
        rt_ext* x = *p;
        if (x->rx_owner != r) continue;
        *p = x->rx_hash_next;
        x->rx_hash_next = nullptr;
        x->rx_owner = nullptr;
        r->rt_flags &= ~RTF_EXT;
        records--;
        return x;
    }
    panic("rt_ext_detach: route %p has the flag but no record", r);
}

rt_ext* rt_ext_detach(rt* r) {
    if (!(r->rt_flags & RTF_EXT)) return nullptr;
    rt_ext* x;
    {
        SplGuard g(splimp);
        x = unlink(r);
    }
    if (nbuckets > FIRST_BUCKETS && 2 * records <= nbuckets) resize(buckets_for(records));
    return x;
}

int rt_ext_make(rt* r) {
    if (r->rt_flags & RTF_EXT) return 0;
    auto* x = static_cast<rt_ext*>(malloc(sizeof(rt_ext), M_RTABLE, M_NOWAIT | M_ZERO));
    if (x == nullptr) return ENOMEM;
    rt_ext_attach(r, x);
    return 0;
}

rt_ext* rt_ext_of(rt* r) {
    if (!(r->rt_flags & RTF_EXT)) panic("rt_ext_of: route %p has no extension record", r);
    return rt_ext_lookup(r);
}

void rt_ext_trim(rt* r) {
    const rt_ext* x = rt_ext_get(r);
    if (x == nullptr || r->rt_type >= RTTYPE_CLONE) return;
    if (x->rt_tunnel != nullptr || x->rt_cos != nullptr || x->rt_rpf != nullptr || x->rt_clone_parent != nullptr ||
        x->rt_reqval1 != 0 || x->rt_reqval2 != 0 || x->rt_creator != 0)
        return;
    free(rt_ext_detach(r), M_RTABLE);
}

}  // namespace rk
