// The socket calls that make, name, connect and configure sockets: socket, socketpair, bind,
// listen, connect, shutdown and the option calls. A descriptor a call allocated and then
// could not complete is withdrawn. Process context; connection waits run at splnet.
#include "ipc/socket/socketvar.h"
#include "ipc/socket/uipc_syscalls.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

namespace {

// The socket behind a held file.
socket* sotofile(file* fp) { return static_cast<socket*>(fp->f_data); }

void file_of_socket(file* fp, socket* so, uint16_t flags) {
    fp->f_flag = flags;
    fp->f_type = DTYPE_SOCKET;
    fp->f_data = so;
    fp->f_ops = &socketops;
}

// Waits for a connection in progress to complete or fail.
int connect_wait(socket* so) {
    SplGuard g(splnet);
    while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0)
        if (int error = tsleep(&so->so_timeo, PSOCK | PCATCH, "connec", 0)) return error;
    int error = so->so_error;
    so->so_error = 0;
    return error;
}

}  // namespace

int bind(proc* p, bind_args* uap) {
    file* fp;
    if (int error = holdsock(p->p_fd, uap->s, &fp)) return error;
    sockaddr* sa;
    int error = getsockaddr(&sa, uap->name, uap->namelen);
    if (error == 0) {
        error = sobind(sotofile(fp), sa, p);
        free(sa, M_SONAME);
    }
    (void)fdrop(fp, p);
    return error;
}

int listen(proc* p, listen_args* uap) {
    file* fp;
    if (int error = holdsock(p->p_fd, uap->s, &fp)) return error;
    int error = solisten(sotofile(fp), uap->backlog, p);
    (void)fdrop(fp, p);
    return error;
}

int connect(proc* p, connect_args* uap) {
    file* fp;
    if (int error = holdsock(p->p_fd, uap->s, &fp)) return error;
    socket* so = sotofile(fp);
    sockaddr* sa = nullptr;
    bool nbio = so->so_state & SS_NBIO;
    int error = 0;
    if (nbio && (so->so_state & SS_ISCONNECTING)) {
        error = EALREADY;
    } else if ((error = getsockaddr(&sa, uap->name, uap->namelen)) == 0) {
        error = soconnect(so, sa, p);
        if (error == 0 && nbio && (so->so_state & SS_ISCONNECTING)) {
            free(sa, M_SONAME);
            (void)fdrop(fp, p);
            return EINPROGRESS;
        }
        if (error == 0) error = connect_wait(so);
        so->so_state &= ~SS_ISCONNECTING;
        free(sa, M_SONAME);
        if (error == ERESTART) error = EINTR;
    }
    (void)fdrop(fp, p);
    return error;
}

int socketpair(proc* p, socketpair_args* uap) {
    socket *so1 = nullptr, *so2 = nullptr;
    file *fp1 = nullptr, *fp2 = nullptr;
    int32_t sv[2] = {-1, -1};
    int error = socreate(uap->domain, &so1, uap->type, uap->protocol, p);
    if (error == 0) error = socreate(uap->domain, &so2, uap->type, uap->protocol, p);
    if (error == 0) error = falloc(p, &fp1, &sv[0]);
    if (error == 0) error = falloc(p, &fp2, &sv[1]);
    if (error == 0) error = soconnect2(so1, so2);
    // Datagram sockets name each other as peers; a connection is symmetric already.
    if (error == 0 && uap->type == SOCK_DGRAM) error = soconnect2(so2, so1);
    if (error == 0) error = copyout(sv, uap->rsv, sizeof sv);
    if (error == 0) {
        file_of_socket(fp1, so1, FREAD | FWRITE);
        file_of_socket(fp2, so2, FREAD | FWRITE);
        return 0;
    }
    // The files carry no socket yet: withdrawing them closes nothing.
    if (fp2 != nullptr) fd_withdraw(p, sv[1], fp2);
    if (fp1 != nullptr) fd_withdraw(p, sv[0], fp1);
    if (so2 != nullptr) (void)soclose(so2);
    if (so1 != nullptr) (void)soclose(so1);
    return error;
}

int shutdown(proc* p, shutdown_args* uap) {
    file* fp;
    if (int error = holdsock(p->p_fd, uap->s, &fp)) return error;
    int error = soshutdown(sotofile(fp), uap->how);
    (void)fdrop(fp, p);
    return error;
}

int setsockopt(proc* p, setsockopt_args* uap) {
    if (uap->val == nullptr && uap->valsize != 0) return EFAULT;
    if (uap->valsize < 0) return EINVAL;
    file* fp;
    if (int error = holdsock(p->p_fd, uap->s, &fp)) return error;
    sockopt sopt = {SOPT_SET, uap->level, uap->name, const_cast<void*>(uap->val),
                    static_cast<size_t>(uap->valsize), p};
    int error = sosetopt(sotofile(fp), &sopt);
    (void)fdrop(fp, p);
    return error;
}

int getsockopt(proc* p, getsockopt_args* uap) {
    int32_t valsize = 0;
    if (uap->val != nullptr) {
        if (int error = copyin(uap->avalsize, &valsize, sizeof valsize)) return error;
        if (valsize < 0) return EINVAL;
    }
    file* fp;
    if (int error = holdsock(p->p_fd, uap->s, &fp)) return error;
    sockopt sopt = {SOPT_GET, uap->level, uap->name, uap->val, static_cast<size_t>(valsize), p};
    int error = sogetopt(sotofile(fp), &sopt);
    if (error == 0 && uap->val != nullptr) {
        valsize = static_cast<int32_t>(sopt.sopt_valsize);
        error = copyout(&valsize, uap->avalsize, sizeof valsize);
    }
    (void)fdrop(fp, p);
    return error;
}

// Last in the file: from here on the name is the call's, not the record's.
int socket(proc* p, socket_args* uap) {
    file* fp;
    int fd;
    if (int error = falloc(p, &fp, &fd)) return error;
    struct socket* so;
    if (int error = socreate(uap->domain, &so, uap->type, uap->protocol, p)) {
        fd_withdraw(p, fd, fp);
        return error;
    }
    file_of_socket(fp, so, FREAD | FWRITE);
    p->p_retval[0] = fd;
    return 0;
}

}  // namespace rk
