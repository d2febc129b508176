// Open files and descriptor allocation: creating a file on the lowest free descriptor,
// growing a table, and dropping the last reference. Process context; the allocations may
// sleep, so the table is looked at again after each.
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "vfs/vnode/vnode.h"

namespace rk {

file_list filehead;
int nfiles;
int maxfiles = 552;
int maxfilesperproc = 552;
int fdexpand;
uint16_t cmask = 022;

static int badfo_readwrite(file*, uio*, cred*, int, proc*) { return EBADF; }
static int badfo_ioctl(file*, u_long, caddr_t, proc*) { return EBADF; }
static int badfo_poll(file*, int, cred*, proc*) { return 0; }
static int badfo_stat(file*, stat*, proc*) { return EBADF; }
static int badfo_close(file*, proc*) { return EBADF; }

const fileops badfileops = {badfo_readwrite, badfo_readwrite, badfo_ioctl, badfo_poll, badfo_stat, badfo_close};

int fd_limit(proc* p) {
    auto soft = static_cast<uint32_t>(p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur);
    return soft < static_cast<uint32_t>(maxfilesperproc) ? static_cast<int>(soft) : maxfilesperproc;
}

// Grows the table to NDEXTENT slots, or twice its size. Another grower may have won while
// the allocation slept; then the new block goes back and the caller searches again.
static void fdgrow(filedesc* fdp) {
    int size = fdp->fd_nfiles < NDEXTENT ? NDEXTENT : 2 * fdp->fd_nfiles;
    auto* block = static_cast<char*>(malloc(size * (sizeof(file*) + 1), M_FILEDESC, M_WAITOK));
    if (fdp->fd_nfiles >= size) {
        free(block, M_FILEDESC);
        return;
    }
    auto** newofile = reinterpret_cast<file**>(block);
    char* newofileflags = block + size * sizeof(file*);
    int old = fdp->fd_nfiles;
    memcpy(newofile, fdp->fd_ofiles, old * sizeof(file*));
    memset(newofile + old, 0, (size - old) * sizeof(file*));
    memcpy(newofileflags, fdp->fd_ofileflags, old);
    memset(newofileflags + old, 0, size - old);
    if (fdp->fd_ofiles != fdp->fd_dfiles) free(fdp->fd_ofiles, M_FILEDESC);
    fdp->fd_ofiles = newofile;
    fdp->fd_ofileflags = newofileflags;
    fdp->fd_nfiles = size;
    fdexpand++;
}

int fdalloc(proc* p, int want, int* result) {
    filedesc* fdp = p->p_fd;
    int lim = fd_limit(p);
    for (;;) {
        int last = fdp->fd_nfiles < lim ? fdp->fd_nfiles : lim;
        int i = want > fdp->fd_freefile ? want : fdp->fd_freefile;
        for (; i < last; i++) {
            if (fdp->fd_ofiles[i] != nullptr) continue;
            fdp->fd_ofileflags[i] = 0;
            if (i > fdp->fd_lastfile) fdp->fd_lastfile = static_cast<uint16_t>(i);
            if (want <= fdp->fd_freefile) fdp->fd_freefile = static_cast<uint16_t>(i);
            *result = i;
            return 0;
        }
        if (fdp->fd_nfiles >= lim) return EMFILE;
        fdgrow(fdp);
    }
}

int fdavail(proc* p, int n) {
    filedesc* fdp = p->p_fd;
    int lim = fd_limit(p);
    if (lim > fdp->fd_nfiles && (n -= lim - fdp->fd_nfiles) <= 0) return 1;
    int last = fdp->fd_nfiles < lim ? fdp->fd_nfiles : lim;
    for (int i = fdp->fd_freefile; i < last; i++)
        if (fdp->fd_ofiles[i] == nullptr && --n <= 0) return 1;
    return 0;
}

// The last entries of the file table are the superuser's: one program that opens all it can
// still leaves the daemons their sockets and the servers their accepts.
constexpr int NFILES_RESERVED = 10;

int falloc(proc* p, file** resultfp, int* resultfd) {
    if (nfiles >= maxfiles || (nfiles >= maxfiles - NFILES_RESERVED && suser(p) != 0)) {
        tablefull("file");
        return ENFILE;
    }
    // Counted before the allocation sleeps, so racing callers see the slot taken.
    nfiles++;
    auto* fp = static_cast<file*>(malloc(sizeof(file), M_FILE, M_WAITOK | M_ZERO));
    int fd;
    if (int error = fdalloc(p, 0, &fd); error != 0) {
        nfiles--;
        free(fp, M_FILE);
        return error;
    }
    fp->f_count = 1;
    fp->f_cred = p->p_cred->pc_ucred;
    crhold(fp->f_cred);
    fp->f_ops = &badfileops;
    fp->f_seqcount = 1;
    file* fq = p->p_fd->fd_ofiles[0];
    if (fq != nullptr && file_list::linked(fq))
        file_list::insert_after(fq, fp);
    else
        filehead.insert_head(fp);
    p->p_fd->fd_ofiles[fd] = fp;
    if (resultfp != nullptr) *resultfp = fp;
    if (resultfd != nullptr) *resultfd = fd;
    return 0;
}

void ffree(file* fp) {
    file_list::remove(fp);
    crfree(fp->f_cred);
    nfiles--;
    free(fp, M_FILE);
}

int closef(file* fp, proc* p) {
    if (fp == nullptr) return 0;
    if (p != nullptr && (p->p_flag & P_HASLOCKS) && fp->f_type == DTYPE_VNODE) {
        struct flock lf = {0, 0, 0, F_UNLCK, SEEK_SET};
        proc* owner = p->p_leader != nullptr ? p->p_leader : p;
        (void)VOP_ADVLOCK(static_cast<vnode*>(fp->f_data), owner, F_UNLCK_OP, &lf, F_POSIX);
    }
    return fdrop(fp, p);
}

int fdrop(file* fp, proc* p) {
    if (--fp->f_count > 0) return 0;
    if (fp->f_count < 0) panic("fdrop: count < 0");
    if ((fp->f_flag & FHASLOCK) && fp->f_type == DTYPE_VNODE) {
        struct flock lf = {0, 0, 0, F_UNLCK, SEEK_SET};
        (void)VOP_ADVLOCK(static_cast<vnode*>(fp->f_data), fp, F_UNLCK_OP, &lf, F_FLOCK);
    }
    int error = fp->f_ops != &badfileops ? fo_close(fp, p) : 0;
    ffree(fp);
    return error;
}

}  // namespace rk
