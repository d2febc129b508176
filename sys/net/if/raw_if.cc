// Raw-interface sockets: the "rawif" domain, its user requests and the frame output.
// The driver's output runs at splimp, the level that masks every caller of its transmit ring.
#include "net/if/raw_if.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_unit_send.h"
#include "net/if/raw_cb.h"

namespace rk {

int parse_raw_if_control(const mbuf* control, uint16_t* unit) {
    *unit = 0;
    if (control == nullptr) return 0;
    const int total = m_length(control);
    for (int off = 0; off < total;) {
        raw_if_cmsg h;
        if (total - off < int(sizeof h)) return EMSGSIZE;
        m_copydata(control, off, sizeof h, reinterpret_cast<caddr_t>(&h));
        if (h.len < sizeof h || h.len > uint32_t(total - off)) return EMSGSIZE;
        if (h.level == RAW_IF_LEVEL && h.type == RAW_IF_UNIT_TYPE) {
            if (h.len < RAW_IF_UNIT_MINLEN) return EMSGSIZE;
            m_copydata(control, off + int(sizeof h), sizeof *unit, reinterpret_cast<caddr_t>(unit));
        }
        off += int((h.len + 3) & ~3u);
    }
    return 0;
}

int raw_if_output(mbuf* m, const mbuf* control) {
    uint16_t index;
    int err = parse_raw_if_control(control, &index);
    ifl* l = err == 0 ? ifl_lookup(index) : nullptr;
    if (err == 0 && l == nullptr) err = ENETDOWN;
    if (err == 0 && m == nullptr) return ENOBUFS;
    ifd* d = l != nullptr ? l->ifl_dev : nullptr;
    if (err == 0 && d == nullptr) err = ENETDOWN;
    if (err != 0) {
        m_freem(m);
        return err;
    }
    // A device that is full, has lost its link or is administratively down sends nothing.
    if ((d->ifd_flags & IFDF_OACTIVE) || (d->ifd_state & (IFDS_LINKDOWN | IFDS_ADMINDOWN))) {
        d->ifd_snd.ifq_drops++;
        m_freem(m);
        return (d->ifd_flags & IFDF_OACTIVE) ? ENOBUFS : ENETDOWN;
    }
    SplGuard g(splimp);
    return ifl_send(l, m);
}

namespace {

int raw_if_usr_abort(socket* so) {
    rawcb* rp = sotorawcb(so);
    if (rp == nullptr) return EINVAL;
    soisdisconnected(so);
    raw_detach(rp);
    return 0;
}

int raw_if_usr_attach(socket* so, int, proc*) {
    if (so->so_type != SOCK_RAW || sotorawcb(so) != nullptr) return EINVAL;
    if (so->so_cred == nullptr || so->so_cred->cr_uid != 0) return EACCES;
    auto* rp = static_cast<rawcb*>(malloc(sizeof(rawcb), M_PCB, M_WAITOK | M_ZERO));
    if (rp == nullptr) return ENOBUFS;
    if (int err = soreserve(so, RAW_IF_SPACE, RAW_IF_SPACE)) {
        free(rp, M_PCB);
        return err;
    }
    rp->rcb_socket = so;
    rp->rcb_proto.sp_family = AF_RAWIF;
    so->so_pcb = rp;
    SplGuard g(splnet);
    rawcb_list.insert_head(rp);
    return 0;
}

int raw_if_usr_detach(socket* so) {
    rawcb* rp = sotorawcb(so);
    if (rp == nullptr) return EINVAL;
    raw_detach(rp);
    return 0;
}

int raw_if_usr_send(socket* so, int, mbuf* m, sockaddr*, mbuf* control, proc*) {
    int err;
    if (sotorawcb(so) != nullptr) {
        err = raw_if_output(m, control);
    } else {
        m_freem(m);
        err = EINVAL;
    }
    if (control != nullptr) m_freem(control);
    return err;
}

int raw_if_usr_sense(socket* so, stat*) { return sotorawcb(so) != nullptr ? 0 : EINVAL; }

int raw_if_usr_shutdown(socket* so) {
    if (sotorawcb(so) == nullptr) return EINVAL;
    socantsendmore(so);
    return 0;
}

int raw_if_usr_disconnect(socket*) { return EOPNOTSUPP; }
int raw_if_usr_bind(socket*, sockaddr*, proc*) { return EOPNOTSUPP; }
int raw_if_usr_peeraddr(socket*, sockaddr**) { return EOPNOTSUPP; }

void raw_if_init() {}

}  // namespace

pr_usrreqs raw_if_usrreqs = {
    raw_if_usr_abort, pru_accept_notsupp, raw_if_usr_attach, raw_if_usr_bind, pru_connect_notsupp,
    pru_connect2_notsupp, pru_control_notsupp, raw_if_usr_detach, raw_if_usr_disconnect,
    pru_listen_notsupp, raw_if_usr_peeraddr, pru_rcvd_notsupp, pru_rcvoob_notsupp, raw_if_usr_send,
    raw_if_usr_sense, raw_if_usr_shutdown, raw_if_usr_peeraddr, sosend, soreceive, sopoll,
};

extern domain rawifdomain;

static protosw rawifsw[] = {
    {SOCK_RAW, &rawifdomain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, &raw_if_usrreqs},
};

domain rawifdomain = {AF_RAWIF, "rawif", raw_if_init, nullptr, nullptr, rawifsw,
                      rawifsw + sizeof rawifsw / sizeof rawifsw[0], nullptr, nullptr, 0, 0};

}  // namespace rk
