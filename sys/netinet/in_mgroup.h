// The router's own multicast group memberships as the socket options reach them: a member is
// one group on one logical unit, shared by reference.
#pragma once

#include "kern/types.h"

namespace rk {

struct in_grentry;

// Joins group (network order) on unit; the new member carries one reference.
[[nodiscard]] int in_addgroup(uint32_t group, uint16_t unit, in_grentry** out);
// Drops a reference; the last one leaves the group.
void in_remgroup(in_grentry* member);
// The member of group on unit, or null.
in_grentry* in_findgroup(uint32_t group, uint16_t unit);
void in_grentry_ref(in_grentry* member);
// Members in existence (for leak checks).
int in_grentry_count();

}  // namespace rk
