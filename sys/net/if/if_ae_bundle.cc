// Bundle membership as the units carry it, and the member's address change that puts the
// bundle's MAC on it. Process level.
#include "net/if/if_ae_bundle.h"

#include "kern/af.h"
#include "kern/errno.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/net_request.h"
#include "net/route/rtm_op.h"

namespace rk {

// Members' families carry nothing of their own beyond the bundle they belong to: the bundle
// driver answers for them.
const iff_procs ae_ether_procs = {};
const iff_procs sa_procs = {};

const char* agg_get_bundle_name(const ifl* l, uint32_t* value) {
    if (l == nullptr) return nullptr;
    const iff* f = l->ifl_families.first();
    if (f == nullptr || (f->iff_procs_ != &ae_ether_procs && f->iff_procs_ != &sa_procs)) return nullptr;
    static_assert(offsetof(agg_iff, ag_iff) == 0);
    const auto* a = reinterpret_cast<const agg_iff*>(f);
    if (value != nullptr) *value = a->ag_value;
    return a->ag_bundle;
}

int ae_update_cifd_macaddr(ifd* bundle, ifd* member) {
    if (member->ifd_procs_.ifdconfig == nullptr) return EOPNOTSUPP;
    ether_lladdr addr = ether_of(bundle)->ed_lladdr;
    addr.sdl_len = sizeof addr;
    addr.sdl_family = AF_LINK;
    addr.sdl_index = 0;
    addr.sdl_type = IFD_MEDIA_ETHER;
    addr.sdl_nlen = 0;
    addr.sdl_alen = ETHER_ADDR_LEN;
    addr.sdl_slen = 0;
    if_dev_msg msg = {};
    msg.dm_index = member->ifd_index;
    uint16_t keep = net_replicating_backup() ? AE_MEMBER_STATE_BACKUP : AE_MEMBER_STATE;
    msg.dm_state = static_cast<uint16_t>(member->ifd_state & keep);
    msg.dm_lladdr = reinterpret_cast<const uint8_t*>(&addr);
    msg.dm_lladdr2 = reinterpret_cast<const uint8_t*>(&ether_of(member)->ed_lladdr);
    return member->ifd_procs_.ifdconfig(member, RTM_OP_CHANGE, &msg);
}

}  // namespace rk
