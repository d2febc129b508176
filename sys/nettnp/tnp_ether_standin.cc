// Stand-in until the Ethernet driver lands: its input queue exists and fills; the family
// cannot be configured; frames sent to a neighbour are counted and freed.
#include "ipc/mbuf.h"
#include "kern/errno.h"
#include "net/if/if.h"
#include "nettnp/tnp_ether.h"
#include "nettnp/tnp_output.h"

namespace rk {

ifqueue tnpintrq = {nullptr, nullptr, 0, 256 * MCLBYTES, 0, 0, 256};
int tnp_ether_iffconfig(ifl*, iff*, int, const void*, iff**, const void*) { return EOPNOTSUPP; }

#ifdef RK_HOST
int (*tnp_ether_output_tap)(tnp_neighbor* nb, mbuf* m);
#endif
uint64_t tnp_ether_standin_frames;

int tnp_ether_output(tnp_neighbor* nb, mbuf* m) {
#ifdef RK_HOST
    if (tnp_ether_output_tap != nullptr) return tnp_ether_output_tap(nb, m);
#endif
    tnp_ether_standin_frames++;
    m_freem(m);
    return 0;
}

}  // namespace rk
