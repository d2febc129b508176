// The local domain's sysctl tree: buffer sizes, descriptors in flight and the pcb listings,
// which a reader can check for consistency by the generations before and after the records.
// Process context at splnet.
#include "ipc/socket/socketvar.h"
#include "ipc/local/unpcb.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

SYSCTL_NODE(_net, AF_LOCAL, local, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_net_local, SOCK_STREAM, stream, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_net_local, SOCK_DGRAM, dgram, CTLFLAG_RW, nullptr);
SYSCTL_ULONG(_net_local_stream, OID_AUTO, sendspace, CTLFLAG_RW, &unpst_sendspace, 0);
SYSCTL_ULONG(_net_local_stream, OID_AUTO, recvspace, CTLFLAG_RW, &unpst_recvspace, 0);
SYSCTL_ULONG(_net_local_dgram, OID_AUTO, maxdgram, CTLFLAG_RW, &unpdg_sendspace, 0);
SYSCTL_ULONG(_net_local_dgram, OID_AUTO, recvspace, CTLFLAG_RW, &unpdg_recvspace, 0);
SYSCTL_PROC(_net_local_stream, OID_AUTO, pcblist, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, SOCK_STREAM,
            unp_pcblist, "S,xunpcb");
SYSCTL_PROC(_net_local_dgram, OID_AUTO, pcblist, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, SOCK_DGRAM,
            unp_pcblist, "S,xunpcb");

int prison_unpcb(proc* p, const unpcb* unp) {
    if (!(p->p_flag & P_INJAIL)) return 0;
    return p->p_fd->fd_rdir != unp->unp_rvnode ? 1 : 0;
}

namespace {

xunpgen generation() {
    xunpgen g = {};
    g.xug_len = sizeof g;
    g.xug_count = static_cast<uint32_t>(unp_count);
    g.xug_gen = unp_gencnt;
    g.xug_sogen = so_gencnt;
    return g;
}

void fill(xunpcb* xu, const unpcb* unp) {
    bzero(xu, sizeof *xu);
    xu->xu_len = sizeof *xu;
    xu->xu_unpp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(unp));
    memcpy(&xu->xu_unp, unp, sizeof *unp);
    if (unp->unp_addr != nullptr) memcpy(&xu->xu_addr, unp->unp_addr, unp->unp_addr->sun_len);
    const unpcb* peer = unp->unp_conn;
    if (peer != nullptr && peer->unp_addr != nullptr) memcpy(&xu->xu_caddr, peer->unp_addr, peer->unp_addr->sun_len);
    sotoxsocket(unp->unp_socket, &xu->xu_socket);
}

}  // namespace

int unp_pcblist(SYSCTL_HANDLER_ARGS) {
    unp_list& head = arg2 == SOCK_STREAM ? unp_shead : unp_dhead;
    SplGuard g(splnet);
    if (req->oldptr == nullptr) {
        int n = unp_count;
        req->oldidx = static_cast<size_t>((n + n / 8) * static_cast<int>(sizeof(xunpcb)) + 2 * static_cast<int>(sizeof(xunpgen)));
        return 0;
    }
    if (req->newptr != nullptr) return EPERM;
    xunpgen gen = generation();
    int n = unp_count;
    if (int error = SYSCTL_OUT(req, &gen, sizeof gen)) return error;
    auto** list = static_cast<unpcb**>(malloc(static_cast<size_t>(n + 1) * sizeof(unpcb*), M_TEMP, M_WAITOK));
    int got = 0;
    for (unpcb* unp = head.first(); unp != nullptr && got < n; unp = unp_list::next(unp))
        if (unp->unp_gencnt <= gen.xug_gen && (req->p == nullptr || !prison_unpcb(req->p, unp))) list[got++] = unp;
    auto* xu = static_cast<xunpcb*>(malloc(sizeof(xunpcb), M_TEMP, M_WAITOK));
    int error = 0;
    // Copying out may sleep: a pcb that changed meanwhile has a newer generation.
    for (int i = 0; i < got && error == 0; i++) {
        if (list[i]->unp_gencnt > gen.xug_gen) continue;
        fill(xu, list[i]);
        error = SYSCTL_OUT(req, xu, sizeof *xu);
    }
    free(xu, M_TEMP);
    free(list, M_TEMP);
    if (error == 0) {
        gen = generation();
        error = SYSCTL_OUT(req, &gen, sizeof gen);
    }
    return error;
}

}  // namespace rk
