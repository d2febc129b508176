// Stand-in until the MAC filters and the 802.3ad marker responder land: the filter is an
// empty root and slow-protocol frames are counted and freed.
#include "ipc/mbuf.h"
#include "net/if/if_8023ad.h"
#include "net/if/if_ether.h"

namespace rk {

uint32_t i802_3ad_frames;

int i802_filter_init(ether_ifd* ed) {
    ed->ed_macfilter = nullptr;
    return 0;
}

int i802_3ad_recv_input(mbuf* m) {
    i802_3ad_frames++;
    m_freem(m);
    return 0;
}

}  // namespace rk
