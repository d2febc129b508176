// The FIFO operations: the sockets live from the first open to the last close; opens wait for
// the other side, and reads and writes go to the socket layer with the vnode unlocked, so that
// readers and writers of one FIFO never wait for each other on the vnode lock. Process
// context.
#include "fs/fifofs/fifo.h"

#include "ipc/socket/socketvar.h"
#include "kern/conf/conf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/file.h"
#include "kern/fd/filio.h"
#include "kern/pipe/pipe.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "ipc/socket/socket.h"
#include "vfs/mount/mount.h"

namespace rk {

vop_t** fifo_vnodeop_p;

namespace {

constexpr int FIFO_LINK_MAX = 32767;
enum : int { PC_LINK_MAX = 1, PC_PIPE_BUF = 6, PC_CHOWN_RESTRICTED = 7 };

fifoinfo* VTOFI(vnode* vp) { return vp->v_fifoinfo; }

// The sockets of a FIFO opened for the first time: the read socket cannot receive until a
// writer comes.
[[nodiscard]] int fifo_make(vnode* vp, proc* p) {
    auto* fip = static_cast<fifoinfo*>(malloc(sizeof(fifoinfo), M_VNODE, M_WAITOK | M_ZERO));
    vp->v_fifoinfo = fip;
    socket* rso;
    if (int error = socreate(AF_LOCAL, &rso, SOCK_STREAM, 0, p); error != 0) {
        free(fip, M_VNODE);
        vp->v_fifoinfo = nullptr;
        return error;
    }
    socket* wso;
    if (int error = socreate(AF_LOCAL, &wso, SOCK_STREAM, 0, p); error != 0) {
        (void)soclose(rso);
        free(fip, M_VNODE);
        vp->v_fifoinfo = nullptr;
        return error;
    }
    if (int error = soconnect2(wso, rso); error != 0) {
        (void)soclose(wso);
        (void)soclose(rso);
        free(fip, M_VNODE);
        vp->v_fifoinfo = nullptr;
        return error;
    }
    fip->fi_readsock = rso;
    fip->fi_writesock = wso;
    wso->so_snd.sb_lowat = PIPE_BUF;
    rso->so_state |= SS_CANTRCVMORE;
    return 0;
}

int fifo_close(void* v);

int fifo_open(void* v) {
    auto* ap = static_cast<vop_open_args*>(v);
    vnode* vp = ap->a_vp;
    proc* p = ap->a_p;
    if (VTOFI(vp) == nullptr) {
        if (int error = fifo_make(vp, p); error != 0) return error;
    }
    fifoinfo* fip = VTOFI(vp);
    if (ap->a_mode & FREAD) {
        if (fip->fi_readers++ == 0) {
            fip->fi_writesock->so_state &= ~SS_CANTSENDMORE;
            if (fip->fi_writers > 0) wakeup(&fip->fi_writers);
        }
    }
    if (ap->a_mode & FWRITE) {
        if (fip->fi_writers++ == 0) {
            fip->fi_readsock->so_state &= ~SS_CANTRCVMORE;
            if (fip->fi_readers > 0) wakeup(&fip->fi_readers);
        }
    }
    int error = 0;
    if ((ap->a_mode & (FREAD | FNONBLOCK)) == FREAD) {
        while (error == 0 && fip->fi_writers == 0) {
            (void)VOP_UNLOCK(vp, 0, p);
            error = tsleep(&fip->fi_readers, PSOCK | PCATCH, "fifoor", 0);
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
        }
    }
    if (error == 0 && (ap->a_mode & FWRITE)) {
        if (ap->a_mode & FNONBLOCK) {
            if (fip->fi_readers == 0) error = ENXIO;
        } else {
            while (error == 0 && fip->fi_readers == 0) {
                (void)VOP_UNLOCK(vp, 0, p);
                error = tsleep(&fip->fi_writers, PSOCK | PCATCH, "fifoow", 0);
                (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
            }
        }
    }
    if (error != 0) {
        vop_close_args ca = {&vop_close_desc, vp, ap->a_mode, ap->a_cred, p};
        (void)fifo_close(&ca);
    }
    return error;
}

int fifo_close(void* v) {
    auto* ap = static_cast<vop_close_args*>(v);
    vnode* vp = ap->a_vp;
    fifoinfo* fip = VTOFI(vp);
    if (fip == nullptr) return 0;
    if ((ap->a_fflag & FREAD) && --fip->fi_readers == 0) socantsendmore(fip->fi_writesock);
    if ((ap->a_fflag & FWRITE) && --fip->fi_writers == 0) socantrcvmore(fip->fi_readsock);
    if (vp->v_usecount > 1) return 0;
    int error1 = soclose(fip->fi_readsock);
    int error2 = soclose(fip->fi_writesock);
    free(fip, M_VNODE);
    vp->v_fifoinfo = nullptr;
    return error1 != 0 ? error1 : error2;
}

int fifo_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    uio* uio = ap->a_uio;
    if (uio->uio_resid == 0) return 0;
    vnode* vp = ap->a_vp;
    fifoinfo* fip = VTOFI(vp);
    if (fip == nullptr) return EBADF;  // a file system's read of an unopened FIFO
    socket* rso = fip->fi_readsock;
    proc* p = uio->uio_procp;
    if (ap->a_ioflag & IO_NDELAY) rso->so_state |= SS_NBIO;
    (void)VOP_UNLOCK(vp, 0, p);
    int error = soreceive(rso, nullptr, uio, nullptr, nullptr, nullptr);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    if (ap->a_ioflag & IO_NDELAY) rso->so_state &= ~SS_NBIO;
    return error;
}

int fifo_write(void* v) {
    auto* ap = static_cast<vop_write_args*>(v);
    vnode* vp = ap->a_vp;
    fifoinfo* fip = VTOFI(vp);
    if (fip == nullptr) return EBADF;
    socket* wso = fip->fi_writesock;
    uio* uio = ap->a_uio;
    proc* p = uio->uio_procp;
    if (ap->a_ioflag & IO_NDELAY) wso->so_state |= SS_NBIO;
    (void)VOP_UNLOCK(vp, 0, p);
    int error = sosend(wso, nullptr, uio, nullptr, nullptr, 0, p);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    if (ap->a_ioflag & IO_NDELAY) wso->so_state &= ~SS_NBIO;
    return error;
}

// The socket ioctl of one side, through a file record that names the socket.
int sock_ioctl(socket* so, u_long com, caddr_t data, proc* p) {
    file f{};
    f.f_data = so;
    f.f_type = DTYPE_SOCKET;
    return soo_ioctl(&f, com, data, p);
}

int fifo_ioctl(void* v) {
    auto* ap = static_cast<vop_ioctl_args*>(v);
    if (ap->a_command == FIONBIO) return 0;
    fifoinfo* fip = VTOFI(ap->a_vp);
    if (fip == nullptr) return EBADF;
    if (ap->a_fflag & FREAD) {
        if (int error = sock_ioctl(fip->fi_readsock, ap->a_command, ap->a_data, ap->a_p); error != 0)
            return error;
    }
    if (ap->a_fflag & FWRITE) return sock_ioctl(fip->fi_writesock, ap->a_command, ap->a_data, ap->a_p);
    return 0;
}

int fifo_poll(void* v) {
    auto* ap = static_cast<vop_poll_args*>(v);
    fifoinfo* fip = VTOFI(ap->a_vp);
    if (fip == nullptr) return 0;
    int revents = 0;
    if ((ap->a_events & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) && fip->fi_readsock != nullptr)
        revents |= sopoll(fip->fi_readsock, ap->a_events, ap->a_cred, ap->a_p);
    if ((ap->a_events & (POLLOUT | POLLWRBAND)) && fip->fi_writesock != nullptr)
        revents |= sopoll(fip->fi_writesock, ap->a_events, ap->a_cred, ap->a_p);
    return revents;
}

int fifo_pathconf(void* v) {
    auto* ap = static_cast<vop_pathconf_args*>(v);
    switch (ap->a_name) {
    case PC_LINK_MAX:
        *ap->a_retval = FIFO_LINK_MAX;
        return 0;
    case PC_PIPE_BUF:
        *ap->a_retval = static_cast<int32_t>(PIPE_BUF);
        return 0;
    case PC_CHOWN_RESTRICTED:
        *ap->a_retval = 1;
        return 0;
    default:
        return EINVAL;
    }
}

int fifo_lookup(void* v) {
    *static_cast<vop_lookup_args*>(v)->a_vpp = nullptr;
    return ENOTDIR;
}

int fifo_bmap(void* v) {
    auto* ap = static_cast<vop_bmap_args*>(v);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
    if (ap->a_runp != nullptr) *ap->a_runp = 0;
    if (ap->a_runb != nullptr) *ap->a_runb = 0;
    return 0;
}

int fifo_advlock(void* v) { return (static_cast<vop_advlock_args*>(v)->a_flags & F_FLOCK) ? EOPNOTSUPP : EINVAL; }

int fifo_inactive(void* v) {
    auto* ap = static_cast<vop_inactive_args*>(v);
    (void)VOP_UNLOCK(ap->a_vp, 0, ap->a_p);
    return 0;
}

int fifo_print(void* v) {
    vnode* vp = static_cast<vop_print_args*>(v)->a_vp;
    printf("tag VT_NON");
    fifo_printinfo(vp);
    printf("\n");
    return 0;
}

int fifo_badop(void*) { panic("fifo_badop called"); }

const vnodeopv_entry_desc fifo_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_access_desc, vop_ebadf},
    {&vop_advlock_desc, fifo_advlock},
    {&vop_bmap_desc, fifo_bmap},
    {&vop_close_desc, fifo_close},
    {&vop_create_desc, fifo_badop},
    {&vop_getattr_desc, vop_ebadf},
    {&vop_inactive_desc, fifo_inactive},
    {&vop_ioctl_desc, fifo_ioctl},
    {&vop_lease_desc, vop_null},
    {&vop_link_desc, fifo_badop},
    {&vop_lookup_desc, fifo_lookup},
    {&vop_mkdir_desc, fifo_badop},
    {&vop_mknod_desc, fifo_badop},
    {&vop_open_desc, fifo_open},
    {&vop_pathconf_desc, fifo_pathconf},
    {&vop_poll_desc, fifo_poll},
    {&vop_print_desc, fifo_print},
    {&vop_read_desc, fifo_read},
    {&vop_readdir_desc, fifo_badop},
    {&vop_readlink_desc, fifo_badop},
    {&vop_reallocblks_desc, fifo_badop},
    {&vop_reclaim_desc, vop_null},
    {&vop_remove_desc, fifo_badop},
    {&vop_rename_desc, fifo_badop},
    {&vop_rmdir_desc, fifo_badop},
    {&vop_setattr_desc, vop_ebadf},
    {&vop_symlink_desc, fifo_badop},
    {&vop_write_desc, fifo_write},
    {nullptr, nullptr},
};

}  // namespace

vnodeopv_desc fifo_vnodeop_opv_desc = {&fifo_vnodeop_p, fifo_vnodeop_entries};

int fifo_vnoperate(void* v) {
    const vop_desc* desc = *static_cast<vop_desc**>(v);  // every argument record starts with it
    return fifo_vnodeop_p[desc->vdesc_offset](v);
}

void fifo_printinfo(vnode* vp) {
    fifoinfo* fip = VTOFI(vp);
    printf(", fifo with %ld readers and %ld writers", static_cast<long>(fip != nullptr ? fip->fi_readers : 0),
           static_cast<long>(fip != nullptr ? fip->fi_writers : 0));
}

}  // namespace rk
