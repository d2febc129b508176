// Stand-in until descriptors land: a descriptor table is a reference-counted record with
// no open files.
#include "kern/filedesc.h"
#include "kern/malloc.h"
#include "kern/proc.h"

namespace rk {

int maxfiles = 552;  // system-wide open files

static filedesc* fd_alloc(const filedesc* from) {
    auto* fdp = static_cast<filedesc*>(malloc(sizeof(filedesc), M_FILEDESC, M_WAITOK | M_ZERO));
    if (from != nullptr) *fdp = *from;
    fdp->fd_refcnt = 1;
    return fdp;
}

filedesc* fdinit(proc* p) {
    filedesc* fdp = fd_alloc(nullptr);
    if (p->p_fd != nullptr) fdp->fd_cmask = p->p_fd->fd_cmask;
    return fdp;
}

filedesc* fdcopy(proc* p) { return p->p_fd != nullptr ? fd_alloc(p->p_fd) : nullptr; }

filedesc* fdshare(proc* p) {
    if (p->p_fd != nullptr) p->p_fd->fd_refcnt++;
    return p->p_fd;
}

void fdfree(proc* p) {
    filedesc* fdp = p->p_fd;
    p->p_fd = nullptr;
    if (fdp == nullptr || --fdp->fd_refcnt > 0) return;
    free(fdp, M_FILEDESC);
}

}  // namespace rk
