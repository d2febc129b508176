// Descriptor-table life cycle: fresh, shared and copied tables for fork, the last release at
// exit, and the clean-ups before a program runs. Process context; allocations may sleep.
#include "kern/event/event.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/lookup/namei.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"

namespace rk {

static void vref_opt(vnode* vp) {
    if (vp != nullptr) vref(vp);
}

static void vrele_opt(vnode* vp) {
    if (vp != nullptr) vrele(vp);
}

void fdinit_builtin(filedesc* fdp) {
    fdp->fd_ofiles = fdp->fd_dfiles;
    fdp->fd_ofileflags = fdp->fd_dfileflags;
    fdp->fd_nfiles = NDFILE;
    fdp->fd_refcnt = 1;
    fdp->fd_cmask = cmask;
    fdp->fd_knlistsize = -1;
}

filedesc* fdinit(proc* p) {
    auto* newfdp = static_cast<filedesc*>(malloc(sizeof(filedesc), M_FILEDESC, M_WAITOK | M_ZERO));
    if (filedesc* fdp = p->p_fd; fdp != nullptr) {
        newfdp->fd_cdir = fdp->fd_cdir;
        newfdp->fd_rdir = fdp->fd_rdir;
        newfdp->fd_jdir = fdp->fd_jdir;
        vref_opt(newfdp->fd_cdir);
        vref_opt(newfdp->fd_rdir);
        vref_opt(newfdp->fd_jdir);
    }
    fdinit_builtin(newfdp);
    return newfdp;
}

filedesc* fdshare(proc* p) {
    p->p_fd->fd_refcnt++;
    return p->p_fd;
}

// Clears slot fd as close does: event registrations, flag byte, the free hint.
file* fdslot_clear(proc* p, filedesc* fdp, int fd) {
    if (fd < fdp->fd_knlistsize) knote_fdclose(p, fd);
    file* fp = fdp->fd_ofiles[fd];
    fdp->fd_ofiles[fd] = nullptr;
    fdp->fd_ofileflags[fd] = 0;
    if (fd < fdp->fd_freefile) fdp->fd_freefile = static_cast<uint16_t>(fd);
    return fp;
}

void fdlastfile_trim(filedesc* fdp) {
    while (fdp->fd_lastfile > 0 && fdp->fd_ofiles[fdp->fd_lastfile] == nullptr) fdp->fd_lastfile--;
}

// Event queues belong to the table that made them: a copy starts without them.
static void fdcopy_drop_kqueues(filedesc* newfdp) {
    for (int i = 0; i <= newfdp->fd_lastfile; i++) {
        file* fp = newfdp->fd_ofiles[i];
        if (fp == nullptr || fp->f_type != DTYPE_KQUEUE) continue;
        newfdp->fd_ofiles[i] = nullptr;
        newfdp->fd_ofileflags[i] = 0;
        if (i < newfdp->fd_freefile) newfdp->fd_freefile = static_cast<uint16_t>(i);
    }
    fdlastfile_trim(newfdp);
    newfdp->fd_knlist = nullptr;
    newfdp->fd_knlistsize = -1;
    newfdp->fd_knhash = nullptr;
    newfdp->fd_knhashmask = 0;
}

filedesc* fdcopy(proc* p) {
    filedesc* fdp = p->p_fd;
    if (fdp == nullptr) return nullptr;
    auto* newfdp = static_cast<filedesc*>(malloc(sizeof(filedesc), M_FILEDESC, M_WAITOK));
    memcpy(newfdp, fdp, sizeof(filedesc));
    vref_opt(newfdp->fd_cdir);
    vref_opt(newfdp->fd_rdir);
    vref_opt(newfdp->fd_jdir);
    newfdp->fd_refcnt = 1;
    int n;
    if (newfdp->fd_lastfile < NDFILE) {
        newfdp->fd_ofiles = newfdp->fd_dfiles;
        newfdp->fd_ofileflags = newfdp->fd_dfileflags;
        n = NDFILE;
    } else {
        // The copy may be smaller: halve while it stays above both 100 and twice the use.
        n = newfdp->fd_nfiles;
        while (n > 2 * NDEXTENT && n > 2 * newfdp->fd_lastfile) n /= 2;
        auto* block = static_cast<char*>(malloc(n * (sizeof(file*) + 1), M_FILEDESC, M_WAITOK));
        newfdp->fd_ofiles = reinterpret_cast<file**>(block);
        newfdp->fd_ofileflags = block + n * sizeof(file*);
    }
    newfdp->fd_nfiles = n;
    memcpy(newfdp->fd_ofiles, fdp->fd_ofiles, n * sizeof(file*));
    memcpy(newfdp->fd_ofileflags, fdp->fd_ofileflags, n);
    if (fdp->fd_knlistsize != -1) fdcopy_drop_kqueues(newfdp);
    for (int i = 0; i <= newfdp->fd_lastfile; i++)
        if (newfdp->fd_ofiles[i] != nullptr) fhold(newfdp->fd_ofiles[i]);
    return newfdp;
}

void fdfree(proc* p) {
    filedesc* fdp = p->p_fd;
    p->p_fd = nullptr;
    if (fdp == nullptr || --fdp->fd_refcnt > 0) return;
    for (int i = 0; i <= fdp->fd_lastfile; i++)
        if (file* fp = fdp->fd_ofiles[i]; fp != nullptr) {
            fdp->fd_ofiles[i] = nullptr;
            (void)closef(fp, p);
        }
    if (fdp->fd_ofiles != fdp->fd_dfiles) free(fdp->fd_ofiles, M_FILEDESC);
    vrele_opt(fdp->fd_cdir);
    vrele_opt(fdp->fd_rdir);
    vrele_opt(fdp->fd_jdir);
    knote_fdfree(p, fdp);
    if (fdp->fd_knlist != nullptr) free(fdp->fd_knlist, M_TEMP);
    if (fdp->fd_knhash != nullptr) free(fdp->fd_knhash, M_TEMP);
    free(fdp, M_FILEDESC);
}

void fdcloseexec(proc* p) {
    filedesc* fdp = p->p_fd;
    if (fdp == nullptr) return;
    for (int i = 0; i <= fdp->fd_lastfile; i++)
        if (fdp->fd_ofiles[i] != nullptr && (fdp->fd_ofileflags[i] & UF_EXCLOSE))
            (void)closef(fdslot_clear(p, fdp, i), p);
    fdlastfile_trim(fdp);
}

// A set-id program must not inherit standard descriptors on the process file system, where
// they could reach the program's own memory.
void setugidsafety(proc* p) {
    filedesc* fdp = p->p_fd;
    if (fdp == nullptr) return;
    for (int i = 0; i <= fdp->fd_lastfile && i <= 2; i++) {
        file* fp = fdp->fd_ofiles[i];
        if (fp == nullptr || fp->f_type != DTYPE_VNODE) continue;
        if (static_cast<vnode*>(fp->f_data)->v_tag != VT_PROCFS) continue;
        (void)closef(fdslot_clear(p, fdp, i), p);
    }
    fdlastfile_trim(fdp);
}

// A set-id program starts with descriptors 0 to 2 open, so a file it opens itself cannot become
// its standard output: the empty ones get "/dev/null".
int fdcheckstd(proc* p) {
    filedesc* fdp = p->p_fd;
    if (fdp == nullptr) return 0;
    int devnull = -1;
    for (int i = 0; i <= 2; i++) {
        if (fdp->fd_ofiles[i] != nullptr) continue;
        if (devnull >= 0) {
            if (int error = do_dup(p, fdp, devnull, i); error != 0) return error;
            continue;
        }
        file* fp;
        int fd;
        if (int error = falloc(p, &fp, &fd); error != 0) return error;
        nameidata nd;
        NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, "/dev/null", p);
        int flags = FREAD | FWRITE;
        if (int error = vn_open(&nd, flags, 0); error != 0) {
            if (fdp->fd_ofiles[fd] == fp) (void)fdrop(fdslot_clear(p, fdp, fd), p);
            return error;
        }
        fp->f_data = nd.ni_vp;
        fp->f_flag = static_cast<uint16_t>(flags);
        fp->f_ops = &vnops;
        fp->f_type = DTYPE_VNODE;
        (void)VOP_UNLOCK(nd.ni_vp, 0, p);
        devnull = fd;
    }
    return 0;
}

}  // namespace rk
