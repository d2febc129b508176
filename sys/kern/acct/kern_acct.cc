// Process accounting: each exiting process appends one record to the accounting file while
// it is on. A watchdog suspends the appends while the file's file system runs short of space
// and resumes them when space returns, so accounting never fills the disk.
#include "kern/acct/acct.h"

#include "kern/errno.h"
#include "kern/conf/conf.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/proc/pgrp.h"
#include "kern/resource/resourcevar.h"
#include "kern/cred/ucred.h"
#include "kern/syscall/sysargs.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/time/time.h"
#include "tty/tty.h"
#include "vfs/mount/mount.h"
#include "vfs/lookup/namei.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"

namespace rk {

vnode* acctp;
vnode* savacctp;
callout_handle acctwatch_handle;

int acctsuspend = 2;
int acctresume = 4;
int acctchkfreq = 15;

SYSCTL_INT(_kern, OID_AUTO, acct_suspend, CTLFLAG_RW, &acctsuspend, 0);
SYSCTL_INT(_kern, OID_AUTO, acct_resume, CTLFLAG_RW, &acctresume, 0);
SYSCTL_INT(_kern, OID_AUTO, acct_chkfreq, CTLFLAG_RW, &acctchkfreq, 0);

uint16_t encode_comp_t(uint32_t s, uint32_t us) {
    constexpr uint32_t MANTSIZE = 13, EXPSIZE = 3, MAXFRACT = (1u << MANTSIZE) - 1;
    uint32_t t = s * 64 + us / 15625;  // 1/64 seconds
    int exp = 0, rnd = 0;
    while (t > MAXFRACT) {
        rnd = t & (1u << (EXPSIZE - 1));
        t >>= EXPSIZE;
        exp++;
    }
    if (rnd != 0 && ++t > MAXFRACT) {
        t >>= EXPSIZE;
        exp++;
    }
    return static_cast<uint16_t>((static_cast<uint32_t>(exp) << MANTSIZE) + t);
}

namespace {

// Drops the file accounting writes to (active or suspended); the close's error.
int acct_drop(proc* p) {
    int error = 0;
    untimeout(acctwatch, nullptr, acctwatch_handle);
    if (acctp != nullptr) error = vn_close(acctp, FWRITE, proc_ucred(p), p);
    if (savacctp != nullptr) error = vn_close(savacctp, FWRITE, proc_ucred(p), p);
    acctp = savacctp = nullptr;
    return error;
}

bool space_above(vnode* vp, int percent) {
    statfs sb;
    if (vp->v_mount == nullptr || VFS_STATFS(vp->v_mount, &sb, nullptr) != 0) return true;
    return static_cast<int64_t>(sb.f_bavail) * 100 > static_cast<int64_t>(sb.f_blocks) * percent;
}

}  // namespace

void acctwatch(void*) {
    if (savacctp != nullptr) {
        if (savacctp->v_type == VBAD) {
            (void)vn_close(savacctp, FWRITE, nullptr, nullptr);
            savacctp = nullptr;
            return;
        }
        if (space_above(savacctp, acctresume)) {
            acctp = savacctp;
            savacctp = nullptr;
            log(LOG_NOTICE, "Accounting resumed\n");
        }
    } else if (acctp != nullptr) {
        if (acctp->v_type == VBAD) {
            (void)vn_close(acctp, FWRITE, nullptr, nullptr);
            acctp = nullptr;
            return;
        }
        if (!space_above(acctp, acctsuspend)) {
            savacctp = acctp;
            acctp = nullptr;
            log(LOG_NOTICE, "Accounting suspended\n");
        }
    } else {
        return;
    }
    acctwatch_handle = timeout(acctwatch, nullptr, acctchkfreq * hz);
}

int acct(proc* p, acct_args* uap) {
    if (int error = suser(p); error != 0) return error;
    vnode* vp = nullptr;
    if (uap->path != nullptr) {
        nameidata nd;
        NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, uap->path, p);
        int error = vn_open(&nd, FWRITE, 0);
        // A directory is no more a regular file than a device is.
        if (error == EISDIR) return EACCES;
        if (error != 0) return error;
        NDFREE(&nd, NDF_ONLY_PNBUF);
        vp = nd.ni_vp;
        VOP_UNLOCK(vp, 0, p);
        if (vp->v_type != VREG) {
            (void)vn_close(vp, FWRITE, proc_ucred(p), p);
            return EACCES;
        }
    }
    int error = 0;
    if (acctp != nullptr || savacctp != nullptr) error = acct_drop(p);
    if (vp == nullptr) return error;
    acctp = vp;
    acctwatch(nullptr);
    return error;
}

int acct_process(proc* p) {
    vnode* vp = acctp;
    if (vp == nullptr) return 0;
    acct_record ac = {};
    memcpy(ac.ac_comm, p->p_comm, sizeof ac.ac_comm);
    timeval ut, st;
    calcru(p, &ut, &st, nullptr);
    ac.ac_utime = encode_comp_t(static_cast<uint32_t>(ut.tv_sec), static_cast<uint32_t>(ut.tv_usec));
    ac.ac_stime = encode_comp_t(static_cast<uint32_t>(st.tv_sec), static_cast<uint32_t>(st.tv_usec));
    timeval start = p->p_stats->p_start, now;
    microtime(&now);
    ac.ac_btime = static_cast<uint32_t>(start.tv_sec);
    int64_t el_us = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
    if (el_us < 0) el_us = 0;  // the wall clock was set back under the process
    ac.ac_etime = encode_comp_t(static_cast<uint32_t>(el_us / 1000000), static_cast<uint32_t>(el_us % 1000000));

    const rusage& ru = p->p_stats->p_ru;
    int64_t cputicks = (static_cast<int64_t>(ut.tv_sec) + st.tv_sec) * hz + (ut.tv_usec + st.tv_usec) / tick;
    int64_t integral = static_cast<int64_t>(ru.ru_ixrss) + ru.ru_idrss + ru.ru_isrss;
    ac.ac_mem = cputicks != 0 ? static_cast<uint16_t>(integral / cputicks) : 0;
    ac.ac_io = encode_comp_t(static_cast<uint32_t>(ru.ru_inblock + ru.ru_oublock), 0);

    cred* cr = proc_ucred(p);
    ac.ac_uid = static_cast<uint32_t>(cr->cr_uid);
    ac.ac_gid = static_cast<uint32_t>(cr->cr_groups[0]);
    session* sp = p->p_pgrp != nullptr ? proc_session(p) : nullptr;
    if ((p->p_flag & P_CTTY) && sp != nullptr && sp->s_ttyp != nullptr)
        ac.ac_tty = sp->s_ttyp->t_dev;
    else
        ac.ac_tty = NOUDEV;
    ac.ac_flag = static_cast<uint8_t>(p->p_acflag);

    // The record is written whatever the process's own file-size limit.
    if (p->p_limit->p_refcnt > 1 && (p->p_limit->p_lflags & PL_SHAREMOD) == 0) {
        p->p_limit->p_refcnt--;
        p->p_limit = limcopy(p->p_limit);
    }
    p->p_limit->pl_rlimit[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;

    (void)VOP_LEASE(vp, p, cr, LEASE_WRITE);
    return vn_rdwr(UIO_WRITE, vp, &ac, sizeof ac, 0, UIO_SYSSPACE, IO_APPEND | IO_UNIT, cr, nullptr, p);
}

}  // namespace rk
