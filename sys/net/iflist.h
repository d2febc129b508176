// Interface lists and their next hops (the seam the route code uses for reverse-path data).
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct rnh;
struct iflist;

// The list named by a key of logical-unit indexes, held by the caller until iflt_unref.
[[nodiscard]] int iflt_find(mbuf* key, iflist** out);
// The list's type-19 next hop.
[[nodiscard]] int iflt_nhrequest(iflist* l, rnh** out);
void iflt_unref(iflist* l);

// Stand-in only: the next hop of the one list every key finds (null: no list exists).
extern rnh* iflt_stub_nh;

}  // namespace rk
