// What an aggregated-Ethernet (or aggregated SONET) bundle driver needs of the interface
// code beyond the MAC filters: the family its member units carry while bundled, the bundle a
// unit belongs to, and the member's MAC following the bundle's. No such driver is built into
// this system; these are the calls it makes. Process level.
#pragma once

#include "kern/types.h"
#include "net/if/if.h"
#include "net/if/if_agg.h"

namespace rk {

// The family record of a bundled member unit: its bundle's name and the driver's word.
struct agg_iff {
    iff ag_iff;
    char ag_bundle[AGG_NAMELEN];
    uint32_t ag_value;
};
// The procedures that mark a family as an aggregated-Ethernet or aggregated-SONET member's.
extern const iff_procs ae_ether_procs;
extern const iff_procs sa_procs;

// The bundle name of a unit whose first family is a bundle member's, and that family's word;
// null for any other unit.
const char* agg_get_bundle_name(const ifl* l, uint32_t* value);

// Device state bits a member takes over in the address change (more on a replicating backup).
constexpr uint16_t AE_MEMBER_STATE = 0xaf06, AE_MEMBER_STATE_BACKUP = 0xaf0f;
// Gives the member the bundle's MAC through the member's own configuration procedure (op 2),
// its own address riding as the third one; EOPNOTSUPP for a member without that procedure.
[[nodiscard]] int ae_update_cifd_macaddr(ifd* bundle, ifd* member);

}  // namespace rk
