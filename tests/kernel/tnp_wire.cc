// The transport on the internal Ethernet, set up the way the routing daemon does it: fxp0 up,
// its unit 0, the transport family and the address given as tnp.addr. Then /sbin/init runs the
// programs (tests/kernel/tnp_pair.py joins two such kernels, or one and a model peer). Every
// hello heard is printed with its guest time, so the host checks interval and size without
// reading its own clock.
#include "dev/fxp/if_fxpvar.h"
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/start/kern_environment.h"
#include "kern/shutdown/shutdown.h"
#include "kern/kernel.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "ktest.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/route/rtm_op.h"
#include "nettnp/tnp_neighbor.h"

namespace {

using namespace rk;

void (*wire_next)(ifd*, mbuf*);
int (*out_next)(ifd*, mbuf*);

// Hellos (Ethernet type 0x8850, transport type 1): sender, version and payload length.
void trace_hello(const mbuf* m, const char* way) {
    uint8_t head[32] = {};
    int n = m->m_pkthdr.len < 32 ? m->m_pkthdr.len : 32;
    m_copydata(m, 0, n, reinterpret_cast<caddr_t>(head));
    tnp_hdr_info h;
    if (n < 22 || head[12] != 0x88 || head[13] != 0x50 || (head[14] & 0x0f) != TNP_TYPE_HELLO ||
        tnp_hdr_parse(head + 14, n - 14, &h) != 0)
        return;
    timeval tv;
    getmicrouptime(&tv);
    printf("tnp_wire: hello %s %u v%u len %u at %lld.%06ld\n", way, unsigned(h.src), unsigned(h.version),
           unsigned(h.len), static_cast<long long>(tv.tv_sec), long(tv.tv_usec));
}

void wire_input(ifd* d, mbuf* m) {
    trace_hello(m, "from");
    wire_next(d, m);
}

int wire_output(ifd* d, mbuf* m) {
    trace_hello(m, "by");
    return out_next(d, m);
}

// Learnt neighbours polled every 100 ms of guest time: each one that goes is printed with the
// time, which the host sets against the last hello heard from it.
bool known[256];
void watch(void*) {
    bool now[256] = {};
    for (const tnp_neighbor& nb : tnp_neighbor_table)
        if (nb.tn_addr != 0 && !nb.tn_own) now[nb.tn_addr & 0xff] = true;
    timeval tv;
    getmicrouptime(&tv);
    for (int i = 0; i < 256; i++) {
        if (known[i] && !now[i])
            printf("tnp_wire: neighbour %d gone at %lld.%06ld\n", i, static_cast<long long>(tv.tv_sec), long(tv.tv_usec));
        known[i] = now[i];
    }
    (void)timeout(watch, nullptr, hz / 10);
}

template <typename F>
bool wait_for(F cond) {
    for (int i = 0; i < 30000; i++) {
        if (cond()) return true;
        DELAY(1000);
    }
    return cond();
}

bool link_up(fxp_softc* sc) { return (sc->sc_ed.ed_if.ifd_flags & (IFDF_LINKDOWN | IFDF_RUNNING)) == IFDF_RUNNING; }

}  // namespace

KSCENARIO(tnp_wire, STARTUP_DAEMONS) {
    int addr = 0;
    KCHECK(getenv_int("tnp.addr", &addr) != 0 && addr > 0, "tnp.addr names this node");
    fxp_softc* sc = fxp_scs;
    KCHECK(sc != nullptr, "fxp0 attached");
    if (sc == nullptr || addr <= 0) return;
    ifd* d = &sc->sc_ed.ed_if;
    if_dev_msg dm = {};
    dm.dm_index = d->ifd_index;
    KCHECK_EQ(d->ifd_procs_.ifdconfig(d, RTM_OP_CHANGE, &dm), 0, "fxp0 up");
    KCHECK(wait_for([&] { return link_up(sc); }), "link up");
    wire_next = d->ifd_procs_.input;
    d->ifd_procs_.input = wire_input;
    out_next = d->ifd_procs_.devoutput;
    d->ifd_procs_.devoutput = wire_output;

    if_ident id = {d->ifd_index, 0, nullptr, 0, 0};
    if_unit_msg um = {};
    ifl* l = nullptr;
    KCHECK_EQ(ifl_request(RTM_OP_ADD, id, &um, &l), 0, "unit 0 on fxp0");
    if (l == nullptr) return;
    id.unit_index = l->ifl_index;
    if_fam_msg fm = {};
    fm.fm_af = AF_TNP;
    iff* f = nullptr;
    KCHECK_EQ(iff_request(RTM_OP_ADD, id, AF_TNP, nullptr, &fm, &f), 0, "the transport family on fxp0.0");
    if (f == nullptr) return;
    KCHECK_EQ(f->iff_mtu, ifd_mtu(d) - ETHER_HDR_LEN, "its MTU is the device's less the link header");
    uint8_t key[4] = {uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    ifa_fields fl = {};
    fl.af_key[IFA_KEY_LOCAL] = {32, key};
    ifa* a = nullptr;
    KCHECK_EQ(ifa_request(RTM_OP_ADD, id, AF_TNP, &fl, nullptr, &a), 0, "the node's address");
    KCHECK_EQ(tnp_local_addr, uint32_t(addr), "becomes the local address");
    // One address per family: a second add names an existing address, never a permission error.
    ifa_fields again = fl;
    KCHECK_EQ(ifa_request(RTM_OP_ADD, id, AF_TNP, &again, nullptr, &a), EEXIST, "a second address: EEXIST");
    KCHECK(tnp_neighbor_lookup(uint32_t(addr), l) != nullptr, "the own entry");
    KCHECK(tnp_neighbor_lookup(TNP_BROADCAST, l) != nullptr, "the broadcast entry");
    (void)timeout(watch, nullptr, hz / 10);
    printf("tnp_wire: node %d on fxp0.0\n", addr);
}
