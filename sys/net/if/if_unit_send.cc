#include "net/if/if_unit_send.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "net/if/if.h"
#include "net/if/if_ether.h"

namespace rk {

namespace {

void count64(uint32_t* words, u_int at, uint32_t add) {
    uint64_t v = (uint64_t(words[at]) | uint64_t(words[at + 1]) << 32) + add;
    words[at] = static_cast<uint32_t>(v);
    words[at + 1] = static_cast<uint32_t>(v >> 32);
}

}  // namespace

int ifl_send(ifl* l, mbuf* m) {
    ifd* d = l->ifl_dev;
    int32_t len = m->m_pkthdr.len;
    m->m_pkthdr.nh_index = l->ifl_index;
    if (d->ifd_procs_.devoutput == nullptr) {
        m_freem(m);
        return ENETDOWN;
    }
    int err = d->ifd_procs_.devoutput(d, m);
    if (err == 0 && l->ifl_stats != nullptr) {
        count64(l->ifl_stats, IF_TRAFFIC_OPACKETS, 1);
        count64(l->ifl_stats, IF_TRAFFIC_OBYTES, static_cast<uint32_t>(len));
    }
    return err;
}

}  // namespace rk
