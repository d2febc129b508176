// Pipes: creation, the kernel space behind the buffers, the pipe lock, and the file
// operations other than read and write (ioctl, poll, stat, close). Process context; the
// pipe record is the wait channel.
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/filio.h"
#include "kern/pipe/pipe.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/sigio.h"
#include "kern/sig/signalvar.h"
#include "kern/systm.h"
#include "vfs/syscalls/stat.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"
#include "vm/vm_zone.h"

namespace rk {

uint32_t amountpipekva;
int nbigpipe;

namespace {

constexpr int PPIPE = 16;  // sleep priority of the lock and of close
constexpr uint16_t S_IFIFO_MODE = 0010000;
vm_zone* pipe_zone;

// Null when no record can be had without waiting for kernel memory.
pipe* pipeinit() {
    auto* cpipe = static_cast<pipe*>(zalloc_try(pipe_zone));
    if (cpipe == nullptr) return nullptr;
    *cpipe = pipe{};
    cpipe->pipe_buffer.size = PIPE_SIZE;
    getnanotime(&cpipe->pipe_ctime);
    cpipe->pipe_atime = cpipe->pipe_mtime = cpipe->pipe_ctime;
    cpipe->pipe_state = PIPE_DIRECTOK;
    return cpipe;
}

// Waits for the pipe's readers and writers to leave, marks the peer's end of file and
// frees the record.
void pipeclose(pipe* cpipe) {
    if (cpipe == nullptr) return;
    pipeselwakeup(cpipe);
    while (cpipe->pipe_busy != 0) {
        wakeup(cpipe);
        cpipe->pipe_state |= PIPE_WANT | PIPE_EOF;
        (void)tsleep(cpipe, PPIPE, "pipecl", 0);
    }
    if (pipe* ppipe = cpipe->pipe_peer) {
        // End of file first: the wake-up's event filters must see it.
        ppipe->pipe_state |= PIPE_EOF;
        pipeselwakeup(ppipe);
        wakeup(ppipe);
        ppipe->pipe_peer = nullptr;
    }
    pipe_free_kmem(cpipe);
    zfree(pipe_zone, cpipe);
}

file* new_pipe_file(proc* p, pipe* cpipe, int* fd, int* error) {
    file* fp;
    if ((*error = falloc(p, &fp, fd)) != 0) return nullptr;
    fp->f_flag = FREAD | FWRITE;
    fp->f_type = DTYPE_PIPE;
    fp->f_data = cpipe;
    fp->f_ops = &pipeops;
    return fp;
}

int pipe_ioctl(file* fp, u_long cmd, caddr_t data, proc*) {
    auto* mpipe = static_cast<pipe*>(fp->f_data);
    int* v = reinterpret_cast<int*>(data);
    switch (cmd) {
    case FIOASYNC:
        if (*v != 0)
            mpipe->pipe_state |= PIPE_ASYNC;
        else
            mpipe->pipe_state &= ~PIPE_ASYNC;
        return 0;
    case FIONREAD:
        *v = static_cast<int>((mpipe->pipe_state & PIPE_DIRECTW) ? mpipe->pipe_map.cnt : mpipe->pipe_buffer.cnt);
        return 0;
    case FIONBIO:
        return 0;
    case FIOSETOWN:
        return fsetown(*v, &mpipe->pipe_sigio);
    case TIOCSPGRP:
        return fsetown(-*v, &mpipe->pipe_sigio);
    case FIOGETOWN:
        *v = fgetown(mpipe->pipe_sigio);
        return 0;
    case TIOCGPGRP:
        *v = -fgetown(mpipe->pipe_sigio);
        return 0;
    default:
        return ENOTTY;
    }
}

int pipe_poll(file* fp, int events, cred*, proc* p) {
    auto* rpipe = static_cast<pipe*>(fp->f_data);
    pipe* wpipe = rpipe->pipe_peer;
    int revents = 0;
    if (events & (POLLIN | POLLRDNORM))
        if ((rpipe->pipe_state & (PIPE_DIRECTW | PIPE_EOF)) || rpipe->pipe_buffer.cnt > 0)
            revents |= events & (POLLIN | POLLRDNORM);
    if (events & POLLOUT)
        if (wpipe == nullptr || (wpipe->pipe_state & PIPE_EOF) ||
            ((wpipe->pipe_state & PIPE_DIRECTW) == 0 && wpipe->pipe_buffer.size - wpipe->pipe_buffer.cnt >= PIPE_BUF))
            revents |= events & POLLOUT;
    if ((rpipe->pipe_state & PIPE_EOF) || wpipe == nullptr || (wpipe->pipe_state & PIPE_EOF)) revents |= POLLHUP;
    if (revents == 0) {
        if (events & (POLLIN | POLLRDNORM)) {
            selrecord(p, &rpipe->pipe_sel);
            rpipe->pipe_state |= PIPE_SEL;
        }
        if ((events & POLLOUT) && wpipe != nullptr) {
            selrecord(p, &wpipe->pipe_sel);
            wpipe->pipe_state |= PIPE_SEL;
        }
    }
    return revents;
}

int pipe_stat(file* fp, stat* ub, proc*) {
    auto* cpipe = static_cast<pipe*>(fp->f_data);
    *ub = stat{};
    ub->st_mode = S_IFIFO_MODE;
    ub->st_blksize = cpipe->pipe_buffer.size;
    ub->st_size = cpipe->pipe_buffer.cnt;
    ub->st_blocks = (ub->st_size + ub->st_blksize - 1) / ub->st_blksize;
    ub->st_atimespec = cpipe->pipe_atime;
    ub->st_mtimespec = cpipe->pipe_mtime;
    ub->st_ctimespec = cpipe->pipe_ctime;
    return 0;
}

int pipe_close(file* fp, proc*) {
    auto* cpipe = static_cast<pipe*>(fp->f_data);
    fp->f_ops = &badfileops;
    fp->f_data = nullptr;
    funsetown(cpipe->pipe_sigio);
    pipeclose(cpipe);
    return 0;
}

}  // namespace

const fileops pipeops = {pipe_read, pipe_write, pipe_ioctl, pipe_poll, pipe_stat, pipe_close};

int sys_pipe(proc* p, sys_pipe_args*) {
    if (pipe_zone == nullptr) pipe_zone = zinit("PIPE", sizeof(pipe), 0, 0, 4);
    pipe* rpipe = pipeinit();
    pipe* wpipe = pipeinit();
    if (rpipe == nullptr || wpipe == nullptr) {
        pipeclose(rpipe);
        pipeclose(wpipe);
        return ENOMEM;
    }
    int fd, error;
    file* rf = new_pipe_file(p, rpipe, &fd, &error);
    if (rf == nullptr) {
        pipeclose(rpipe);
        pipeclose(wpipe);
        return error;
    }
    p->p_retval[0] = fd;
    file* wf = new_pipe_file(p, wpipe, &fd, &error);
    if (wf == nullptr) {
        int rfd = p->p_retval[0];
        filedesc* fdp = p->p_fd;
        if (fdp->fd_ofiles[rfd] == rf) {
            fdp->fd_ofiles[rfd] = nullptr;
            (void)fdrop(rf, p);
        }
        pipeclose(wpipe);
        return error;
    }
    p->p_retval[1] = fd;
    rpipe->pipe_peer = wpipe;
    wpipe->pipe_peer = rpipe;
    return 0;
}

int pipelock(pipe* cpipe, bool catch_signals) {
    while (cpipe->pipe_state & PIPE_LOCK) {
        cpipe->pipe_state |= PIPE_LWANT;
        if (int error = tsleep(cpipe, catch_signals ? PPIPE | PCATCH : PPIPE, "pipelk", 0)) return error;
    }
    cpipe->pipe_state |= PIPE_LOCK;
    return 0;
}

void pipeunlock(pipe* cpipe) {
    cpipe->pipe_state &= ~PIPE_LOCK;
    if (cpipe->pipe_state & PIPE_LWANT) {
        cpipe->pipe_state &= ~PIPE_LWANT;
        wakeup(cpipe);
    }
}

void pipeselwakeup(pipe* cpipe) {
    if (cpipe->pipe_state & PIPE_SEL) {
        cpipe->pipe_state &= ~PIPE_SEL;
        selwakeup(&cpipe->pipe_sel);
    }
    if ((cpipe->pipe_state & PIPE_ASYNC) && cpipe->pipe_sigio != nullptr) pgsigio(cpipe->pipe_sigio, SIGIO, 0);
    pipe_knote(cpipe);
}

// The buffer's kernel space: an object mapped into the kernel map. Running out of kernel
// address space, or of room for the object, is the writer's ENOMEM, not a reason to stop the
// machine nor a wait that no free may end (the writer's own pipes may hold what is taken).
int pipespace(pipe* cpipe) {
    uint32_t size = cpipe->pipe_buffer.size;
    vm_object* object = vm_object_allocate_try(OBJT_DEFAULT, size / PAGE_SIZE);
    if (object == nullptr) return ENOMEM;
    vm_offset_t buffer = vm_map_min(kernel_map);
    if (vm_map_find(kernel_map, object, 0, &buffer, size, true, VM_PROT_ALL, VM_PROT_ALL, 0) != KERN_SUCCESS) {
        vm_object_deallocate(object);
        return ENOMEM;
    }
    cpipe->pipe_buffer.buffer = reinterpret_cast<caddr_t>(buffer);
    cpipe->pipe_buffer.object = object;
    cpipe->pipe_buffer.in = cpipe->pipe_buffer.out = cpipe->pipe_buffer.cnt = 0;
    amountpipekva += size;
    return 0;
}

void pipe_free_kmem(pipe* cpipe) {
    pipebuf& b = cpipe->pipe_buffer;
    if (b.buffer != nullptr) {
        if (b.size > PIPE_SIZE) nbigpipe--;
        amountpipekva -= b.size;
        kmem_free(kernel_map, reinterpret_cast<vm_offset_t>(b.buffer), b.size);
        b.buffer = nullptr;
        b.object = nullptr;
    }
    pipemapping& m = cpipe->pipe_map;
    if (m.kva != 0) {
        // Freeing the space does not clear what pmap_qenter put there: the kernel pmap does not
        // count those entries, and its removal would count them off the pages it does.
        if (m.npages != 0) pmap_qremove(m.kva, m.npages);
        amountpipekva -= m.kva_size;
        kmem_free(kernel_map, m.kva, m.kva_size);
        m.kva = 0;
    }
}

}  // namespace rk
