// Clone routes and their parents.
#pragma once

#include "kern/types.h"
#include "net/route/route.h"

namespace rk {

// A clone of type 13 or 14 added to the table; the tree wires it to its parent and gives it
// the parent's next hop.
rt* rt_clone_add(rtb* table, u_int keylen, const void* key, int type, u_int ifl,
                 rt_tunnel* tunnel);
// Re-points a clone; returns the tunnel callback's result when that took the change over.
int rt_clone_change(rtb* table, rt* clone, rnh* nh);
void rn_clone_rewire(rtb* table, rt* old, rt* nw);
void rn_dclone_rewire(rtb* table, rt* old, rt* nw);

}  // namespace rk
