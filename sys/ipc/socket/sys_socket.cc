// The operations of socket files, through which the generic descriptor calls read, write,
// control, poll, stat and close a socket. Process context.
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filio.h"
#include "kern/sig/sigio.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "net/if/if.h"
#include "vfs/syscalls/stat.h"

namespace rk {

namespace {

constexpr uint16_t kModeSocket = 0140000;
constexpr uint16_t kModeReadAll = 0444, kModeWriteAll = 0222;

socket* fsocket(file* fp) { return static_cast<socket*>(fp->f_data); }

void set_async(socket* so, bool on) {
    if (on) {
        so->so_state |= SS_ASYNC;
        so->so_rcv.sb_flags |= SB_ASYNC;
        so->so_snd.sb_flags |= SB_ASYNC;
    } else {
        so->so_state &= ~SS_ASYNC;
        so->so_rcv.sb_flags &= ~SB_ASYNC;
        so->so_snd.sb_flags &= ~SB_ASYNC;
    }
}

}  // namespace

int soo_read(file* fp, uio* uio, cred*, int, proc*) {
    socket* so = fsocket(fp);
    return so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, uio, nullptr, nullptr, nullptr);
}

int soo_write(file* fp, uio* uio, cred*, int, proc*) {
    socket* so = fsocket(fp);
    return so->so_proto->pr_usrreqs->pru_sosend(so, nullptr, uio, nullptr, nullptr, 0, uio->uio_procp);
}

int soo_ioctl(file* fp, u_long cmd, caddr_t data, proc* p) {
    socket* so = fsocket(fp);
    auto* arg = reinterpret_cast<int*>(data);
    switch (cmd) {
    case FIONBIO:
        if (*arg) so->so_state |= SS_NBIO;
        else so->so_state &= ~SS_NBIO;
        return 0;
    case FIOASYNC:
        set_async(so, *arg != 0);
        return 0;
    case FIONREAD:
        *arg = static_cast<int>(so->so_rcv.sb_cc);
        return 0;
    case FIOSETOWN: return fsetown(*arg, &so->so_sigio);
    case FIOGETOWN:
        *arg = fgetown(so->so_sigio);
        return 0;
    case SIOCSPGRP: return fsetown(-*arg, &so->so_sigio);
    case SIOCGPGRP:
        *arg = -fgetown(so->so_sigio);
        return 0;
    case SIOCATMARK:
        *arg = (so->so_state & SS_RCVATMARK) != 0;
        return 0;
    }
    if (ioc_group(cmd) == 'i') return ifioctl(so, cmd, data, p);
    if (ioc_group(cmd) == 'r') return EINVAL;  // routes change only through the routing socket
    return so->so_proto->pr_usrreqs->pru_control(so, cmd, data, nullptr, p);
}

int soo_poll(file* fp, int events, cred* cr, proc* p) {
    socket* so = fsocket(fp);
    return so->so_proto->pr_usrreqs->pru_sopoll(so, events, cr, p);
}

int soo_stat(file* fp, stat* ub, proc*) {
    socket* so = fsocket(fp);
    bzero(ub, sizeof *ub);
    ub->st_mode = kModeSocket;
    if (!(so->so_state & SS_CANTRCVMORE) || so->so_rcv.sb_cc != 0) ub->st_mode |= kModeReadAll;
    if (!(so->so_state & SS_CANTSENDMORE)) ub->st_mode |= kModeWriteAll;
    ub->st_size = so->so_rcv.sb_cc;
    if (so->so_cred != nullptr) {
        ub->st_uid = so->so_cred->cr_uid;
        ub->st_gid = so->so_cred->cr_groups[0];
    }
    return so->so_proto->pr_usrreqs->pru_sense(so, ub);
}

int soo_close(file* fp, proc*) {
    fp->f_ops = &badfileops;
    int error = 0;
    if (fp->f_data != nullptr) error = soclose(fsocket(fp));
    fp->f_data = nullptr;
    return error;
}

const fileops socketops = {soo_read, soo_write, soo_ioctl, soo_poll, soo_stat, soo_close};

}  // namespace rk
