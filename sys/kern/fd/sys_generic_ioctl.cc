// ioctl: the command word encodes its parameter's size and direction, so the parameter is
// copied in and out here and the file's ioctl sees a kernel buffer. The close-on-exec
// commands work on the descriptor slot; FIONBIO and FIOASYNC also set the file's flags.
// Process context.
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/filio.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/fd/sys_generic.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t STK_PARAMS = 128;  // parameter bytes kept on the stack

void set_flag(file* fp, uint16_t flag, bool on) {
    if (on)
        fp->f_flag |= flag;
    else
        fp->f_flag &= static_cast<uint16_t>(~flag);
}

// The command on the file with its parameter already in data.
int ioctl_file(proc* p, file* fp, u_long com, caddr_t data) {
    switch (com) {
    case FIONBIO:
        set_flag(fp, FNONBLOCK, *reinterpret_cast<int*>(data) != 0);
        return fo_ioctl(fp, FIONBIO, data, p);
    case FIOASYNC:
        set_flag(fp, FASYNC, *reinterpret_cast<int*>(data) != 0);
        return fo_ioctl(fp, FIOASYNC, data, p);
    default:
        return fo_ioctl(fp, com, data, p);
    }
}

}  // namespace

int ioctl(proc* p, ioctl_args* uap) {
    filedesc* fdp = p->p_fd;
    file* fp = fd_getfile(fdp, uap->fd);
    if (fp == nullptr || (fp->f_flag & (FREAD | FWRITE)) == 0) return EBADF;
    u_long com = uap->com;
    void* udata = reinterpret_cast<void*>(static_cast<uintptr_t>(uap->data));
    if (com == FIONCLEX || com == FIOCLEX) {
        char& flags = fdp->fd_ofileflags[uap->fd];
        flags = static_cast<char>(com == FIOCLEX ? flags | UF_EXCLOSE : flags & ~UF_EXCLOSE);
        return 0;
    }
    uint32_t size = iocparm_len(com);
    if (size > IOCPARM_MAX) return ENOTTY;
    fhold(fp);
    alignas(8) char stkbuf[STK_PARAMS];
    caddr_t data = size > sizeof stkbuf ? static_cast<caddr_t>(malloc(size, M_IOCTLOPS, M_WAITOK)) : stkbuf;
    int error = 0;
    if (com & IOC_IN) {
        if (size != 0)
            error = copyin(udata, data, size);
        else
            *reinterpret_cast<void**>(data) = udata;
    } else if ((com & IOC_OUT) && size != 0) {
        bzero(data, size);
    } else if (com & IOC_VOID) {
        *reinterpret_cast<void**>(data) = udata;
    }
    if (error == 0) error = ioctl_file(p, fp, com, data);
    if (error == 0 && (com & IOC_OUT) && size != 0) error = copyout(data, udata, size);
    if (data != stkbuf) free(data, M_IOCTLOPS);
    (void)fdrop(fp, p);
    return error;
}

}  // namespace rk
