// Stand-in until the circuit and translational cross-connects land: frames handed to them
// are counted and freed; their families cannot be configured.
#include "ipc/mbuf.h"
#include "kern/errno.h"
#include "net/if/if_xconnect.h"

namespace rk {

uint32_t ccc_ether_frames, tcc_ether_frames;

int ccc_ether_input(ifl*, mbuf* m) {
    ccc_ether_frames++;
    m_freem(m);
    return 0;
}
int tcc_ether_input(ifl*, mbuf* m) {
    tcc_ether_frames++;
    m_freem(m);
    return 0;
}
int ccc_ether_iffconfig(ifl*, iff*, int, const void*, iff**, const void*) { return EOPNOTSUPP; }
int tcc_ether_iffconfig(ifl*, iff*, int, const void*, iff**, const void*) { return EOPNOTSUPP; }

}  // namespace rk
