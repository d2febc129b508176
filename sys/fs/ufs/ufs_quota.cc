// The UFS quota engine: records cached by (quota file, id), read and written 32 bytes at a time
// through the quota file, and the soft/hard limit rules the allocation paths are held to.
#include "fs/ufs/ufs_quota.h"

#include "fs/specfs/specfs.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/lookup/namei.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"

namespace rk {

const char* const quotatypes[MAXQUOTAS + 1] = {"user", "group", "undefined"};
int32_t numdquot, desireddquot = 5;

namespace {

using DqChain = ListHead<dquot, &dquot::dq_hash>;
DqChain* dqhashtbl;
u_long dqhash;
Tailq<dquot, &dquot::dq_freelist> dqfreelist;

DqChain& dqchain(vnode* qvp, uint32_t id) {
    return dqhashtbl[(id + (reinterpret_cast<uintptr_t>(qvp) >> 8)) & dqhash];
}

uint32_t now() { return static_cast<uint32_t>(time_second); }

// Waits while the record's I/O runs.
void dqwait(dquot* dq, const char* wmesg, int pri) {
    while (dq->dq_flags & DQ_LOCK) {
        dq->dq_flags |= DQ_WANT;
        (void)tsleep(dq, pri, wmesg, 0);
    }
}

void dqunlock(dquot* dq) {
    if (dq->dq_flags & DQ_WANT) wakeup(dq);
    dq->dq_flags &= static_cast<uint16_t>(~(DQ_LOCK | DQ_WANT));
}

uint16_t fake_flag(const dqblk& b) {
    return b.dqb_bsoftlimit == 0 && b.dqb_bhardlimit == 0 && b.dqb_isoftlimit == 0 && b.dqb_ihardlimit == 0
               ? DQ_FAKE
               : 0;
}

uint32_t inode_id(const inode* ip, int type) { return type == USRQUOTA ? ip->i_din.di_uid : ip->i_din.di_gid; }

// The kernel's own writes (no credential, or the file system's) are never refused.
bool kernel_cred(const cred* cr) { return cr == nullptr || cr == FSCRED; }

bool belongs_to_caller(const inode* ip, const cred* cr) {
    return !kernel_cred(cr) && static_cast<uint32_t>(cr->cr_uid) == ip->i_din.di_uid;
}

// One limit kind: the fields it reads and the texts it prints.
struct LimitKind {
    uint32_t dqblk::*cur;
    uint32_t dqblk::*soft;
    uint32_t dqblk::*hard;
    uint32_t dqblk::*time;
    uint16_t warned;
    const char* reached;
    const char* exceeded;
    const char* too_long;
    const char* wait1;
    const char* wait2;
};

const LimitKind kBlocks = {&dqblk::dqb_curblocks, &dqblk::dqb_bsoftlimit, &dqblk::dqb_bhardlimit, &dqblk::dqb_btime,
                           DQ_BLKS, "\n%s: write failed, %s disk limit reached\n", "disk quota exceeded",
                           "disk quota exceeded for too long", "chkdq1", "chkdq2"};
const LimitKind kInodes = {&dqblk::dqb_curinodes, &dqblk::dqb_isoftlimit, &dqblk::dqb_ihardlimit, &dqblk::dqb_itime,
                           DQ_INODS, "\n%s: write failed, %s inode limit reached\n", "inode quota exceeded",
                           "inode quota exceeded for too long", "chkiq1", "chkiq2"};

time_t grace_of(const LimitKind& k, const ufsmount* ump, int type) {
    return &k == &kBlocks ? ump->um_btime[type] : ump->um_itime[type];
}

const char* mount_point(const inode* ip) { return ip->i_ump->um_mountp->mnt_stat.f_mntonname; }

// Whether the change may be made against one record; prints at most once per limit kind.
int chkchg(const LimitKind& k, inode* ip, uint32_t change, cred* cr, int type) {
    dquot* dq = ip->i_dquot[type];
    dqblk& b = dq->dq_dqb;
    uint64_t ncur = static_cast<uint64_t>(b.*k.cur) + change;
    if (b.*k.hard != 0 && ncur >= b.*k.hard) {
        if ((dq->dq_flags & k.warned) == 0 && belongs_to_caller(ip, cr)) {
            uprintf(k.reached, mount_point(ip), quotatypes[type]);
            dq->dq_flags |= k.warned;
        }
        return EDQUOT;
    }
    if (b.*k.soft != 0 && ncur >= b.*k.soft) {
        if (b.*k.cur < b.*k.soft) {
            b.*k.time = static_cast<uint32_t>(now() + grace_of(k, ip->i_ump, type));
            if (belongs_to_caller(ip, cr)) uprintf("\n%s: warning, %s %s\n", mount_point(ip), quotatypes[type], k.exceeded);
            return 0;
        }
        if (now() > b.*k.time) {
            if ((dq->dq_flags & k.warned) == 0 && belongs_to_caller(ip, cr)) {
                uprintf("\n%s: write failed, %s %s\n", mount_point(ip), quotatypes[type], k.too_long);
                dq->dq_flags |= k.warned;
            }
            return EDQUOT;
        }
    }
    return 0;
}

int check(const LimitKind& k, inode* ip, int32_t change, cred* cr, int flags) {
    if (change == 0) return 0;
    if (change < 0) {
        auto down = static_cast<uint32_t>(-static_cast<int64_t>(change));
        for (dquot* dq : ip->i_dquot) {
            if (dq == nullptr) continue;
            dqwait(dq, k.wait1, PINOD + 1);
            uint32_t& cur = dq->dq_dqb.*k.cur;
            cur = cur >= down ? cur - down : 0;
            dq->dq_flags &= static_cast<uint16_t>(~k.warned);
            dq->dq_flags |= DQ_MOD;
        }
        return 0;
    }
    auto up = static_cast<uint32_t>(change);
    if ((flags & QUOTA_FORCE) == 0 && !kernel_cred(cr) && cr->cr_uid != 0) {
        for (int t = 0; t < MAXQUOTAS; t++) {
            if (ip->i_dquot[t] == nullptr) continue;
            if (int error = chkchg(k, ip, up, cr, t); error != 0) return error;
        }
    }
    for (int t = 0; t < MAXQUOTAS; t++) {
        dquot* dq = ip->i_dquot[t];
        if (dq == nullptr) continue;
        dqwait(dq, k.wait2, PINOD + 1);
        dqblk& b = dq->dq_dqb;
        uint64_t ncur = static_cast<uint64_t>(b.*k.cur) + up;
        if (b.*k.soft != 0 && b.*k.cur < b.*k.soft && ncur >= b.*k.soft)
            b.*k.time = static_cast<uint32_t>(now() + grace_of(k, ip->i_ump, t));
        b.*k.cur = static_cast<uint32_t>(min<uint64_t>(ncur, UINT32_MAX));
        dq->dq_flags |= DQ_MOD;
    }
    return 0;
}

// Every vnode of the mount with a type, taken in turn (the walk restarts when the list changes
// under it); fn's first error ends the walk.
template <typename Fn>
int each_vnode(mount* mp, bool nowait, Fn fn) {
    proc* p = curproc;  // vput unlocks as the current process
again:
    for (vnode* vp = mp->mnt_vnodelist.first(); vp != nullptr;) {
        if (vp->v_mount != mp) goto again;
        vnode* next = decltype(mp->mnt_vnodelist)::next(vp);
        if (vp->v_type == VNON || vp->v_data == nullptr) {
            vp = next;
            continue;
        }
        if (int e = vget(vp, LK_EXCLUSIVE | (nowait ? LK_NOWAIT : 0), p); e != 0) {
            if (e == ENOENT) goto again;
            vp = next;
            continue;
        }
        int error = fn(vp);
        vput(vp);
        if (error != 0) return error;
        if (next != nullptr && next->v_mount != mp) goto again;
        vp = next;
    }
    return 0;
}

int quota_io(uio_rw rw, ufsmount* ump, int type, vnode* vp, dquot* dq, int* resid) {
    vnode* qvp = ump->um_quotas[type];
    if (vp != qvp) (void)vn_lock(qvp, LK_EXCLUSIVE | LK_RETRY, curproc);
    int error = vn_rdwr(rw, qvp, &dq->dq_dqb, sizeof(dqblk), static_cast<off_t>(dq->dq_id) * sizeof(dqblk),
                        UIO_SYSSPACE, IO_NODELOCKED, ump->um_cred[type], resid, curproc);
    if (vp != qvp) (void)VOP_UNLOCK(qvp, 0, curproc);
    return error;
}

}  // namespace

void dqinit() {
    if (dqhashtbl != nullptr) return;
    dqhashtbl = static_cast<DqChain*>(hashinit(max(desiredvnodes, 1), M_DQUOT, &dqhash));
    dqfreelist.init();
}

int dqget(vnode* vp, uint32_t id, ufsmount* ump, int type, dquot** dqp) {
    *dqp = nullptr;
    vnode* qvp = ump->um_quotas[type];
    if (qvp == nullptr || (ump->um_qflags[type] & QTF_CLOSING)) return EINVAL;
    dqinit();
    DqChain& chain = dqchain(qvp, id);
    for (dquot* dq = chain.first(); dq != nullptr; dq = DqChain::next(dq)) {
        if (dq->dq_id != id || dq->dq_ump == nullptr || dq->dq_ump->um_quotas[dq->dq_type] != qvp) continue;
        if (dq->dq_cnt == 0) dqfreelist.remove(dq);
        dq->dq_cnt++;
        dqwait(dq, "dqget", PINOD + 1);
        *dqp = dq;
        return 0;
    }
    if (dqfreelist.empty() && numdquot < MAXQUOTAS * desiredvnodes) desireddquot += 5;
    dquot* dq;
    if (numdquot < desireddquot) {
        dq = static_cast<dquot*>(malloc(sizeof(dquot), M_DQUOT, M_WAITOK | M_ZERO));
        numdquot++;
    } else if ((dq = dqfreelist.first()) != nullptr) {
        if (dq->dq_cnt != 0 || (dq->dq_flags & DQ_MOD)) panic("dqget: free dquot isn't");
        dqfreelist.remove(dq);
        if (DqChain::linked(dq)) DqChain::remove(dq);
        *dq = dquot{};
    } else {
        tablefull("dquot");
        return EUSERS;
    }
    chain.insert_head(dq);
    dq->dq_cnt = 1;
    dq->dq_flags = DQ_LOCK;
    dq->dq_id = id;
    dq->dq_ump = ump;
    dq->dq_type = static_cast<uint16_t>(type);
    int resid = 0;
    int error = quota_io(UIO_READ, ump, type, vp, dq, &resid);
    if (error == 0 && resid == static_cast<int>(sizeof(dqblk))) dq->dq_dqb = dqblk{};
    dqunlock(dq);
    dq->dq_flags = 0;
    if (error != 0) {
        DqChain::remove(dq);
        dq->dq_ump = nullptr;
        dqrele(vp, dq);
        return error;
    }
    // A partial record read as zeros past the end of the file.
    if (resid > 0 && resid < static_cast<int>(sizeof(dqblk)))
        memset(reinterpret_cast<char*>(&dq->dq_dqb) + sizeof(dqblk) - resid, 0, static_cast<size_t>(resid));
    dq->dq_flags |= fake_flag(dq->dq_dqb);
    if (id != 0) {
        if (dq->dq_dqb.dqb_btime == 0) dq->dq_dqb.dqb_btime = static_cast<uint32_t>(now() + ump->um_btime[type]);
        if (dq->dq_dqb.dqb_itime == 0) dq->dq_dqb.dqb_itime = static_cast<uint32_t>(now() + ump->um_itime[type]);
    }
    *dqp = dq;
    return 0;
}

void dqrele(vnode* vp, dquot* dq) {
    if (dq == nullptr) return;
    if (dq->dq_cnt > 1) {
        dq->dq_cnt--;
        return;
    }
    if (dq->dq_flags & DQ_MOD) (void)dqsync(vp, dq);
    if (--dq->dq_cnt > 0) return;
    dqfreelist.insert_tail(dq);
}

int dqsync(vnode* vp, dquot* dq) {
    if (dq == nullptr) panic("dqsync: dquot");
    if ((dq->dq_flags & DQ_MOD) == 0) return 0;
    ufsmount* ump = dq->dq_ump;
    if (ump == nullptr || ump->um_quotas[dq->dq_type] == nullptr) panic("dqsync: file");
    while (dq->dq_flags & DQ_LOCK) {
        dq->dq_flags |= DQ_WANT;
        (void)tsleep(dq, PINOD + 2, "dqsync", 0);
        if ((dq->dq_flags & DQ_MOD) == 0) return 0;
    }
    dq->dq_flags |= DQ_LOCK;
    int resid = 0;
    int error = quota_io(UIO_WRITE, ump, dq->dq_type, vp, dq, &resid);
    if (error == 0 && resid != 0) error = EIO;
    dqunlock(dq);
    dq->dq_flags &= static_cast<uint16_t>(~DQ_MOD);
    return error;
}

void dqflush(vnode* qvp) {
    if (dqhashtbl == nullptr) return;
    for (u_long i = 0; i <= dqhash; i++) {
        for (dquot* dq = dqhashtbl[i].first(); dq != nullptr;) {
            dquot* next = DqChain::next(dq);
            if (dq->dq_ump != nullptr && dq->dq_ump->um_quotas[dq->dq_type] == qvp) {
                if (dq->dq_cnt != 0) panic("dqflush: stray dquot");
                DqChain::remove(dq);
                dq->dq_ump = nullptr;
            }
            dq = next;
        }
    }
}

int getinoquota(inode* ip) {
    ufsmount* ump = ip->i_ump;
    vnode* vp = ITOV(ip);
    for (int t = 0; t < MAXQUOTAS; t++) {
        if (ip->i_dquot[t] != nullptr) continue;
        int error = dqget(vp, inode_id(ip, t), ump, t, &ip->i_dquot[t]);
        if (error != 0 && error != EINVAL) return error;
    }
    return 0;
}

int chkdq(inode* ip, int32_t change, cred* cr, int flags) { return check(kBlocks, ip, change, cr, flags); }
int chkiq(inode* ip, int32_t change, cred* cr, int flags) { return check(kInodes, ip, change, cr, flags); }

int quotaon(proc* p, mount* mp, int type, caddr_t fname) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, fname, p);
    if (int error = vn_open(&nd, FREAD | FWRITE, 0); error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vnode* vp = nd.ni_vp;
    (void)VOP_UNLOCK(vp, 0, p);
    return quotaon_vnode(p, mp, type, vp);
}

int quotaon_vnode(proc* p, mount* mp, int type, vnode* vp) {
    if (type < 0 || type >= MAXQUOTAS) {
        (void)vn_close(vp, FREAD | FWRITE, proc_ucred(p), p);
        return EINVAL;
    }
    ufsmount* ump = VFSTOUFS(mp);
    if (vp->v_type != VREG) {
        (void)vn_close(vp, FREAD | FWRITE, proc_ucred(p), p);
        return EACCES;
    }
    if (ump->um_quotas[type] != nullptr) (void)quotaoff(p, mp, type);
    dqinit();
    ump->um_qflags[type] |= QTF_OPENING;
    mp->mnt_flag |= MNT_QUOTA;
    vp->v_flag |= VSYSTEM;
    ump->um_quotas[type] = vp;
    cred* cr = proc_ucred(p);
    if (cr == nullptr) cr = FSCRED;
    else crhold(cr);
    ump->um_cred[type] = cr;
    ump->um_btime[type] = MAX_DQ_TIME;
    ump->um_itime[type] = MAX_IQ_TIME;
    dquot* dq;
    if (dqget(nullptr, 0, ump, type, &dq) == 0) {
        if (dq->dq_dqb.dqb_btime > 0) ump->um_btime[type] = dq->dq_dqb.dqb_btime;
        if (dq->dq_dqb.dqb_itime > 0) ump->um_itime[type] = dq->dq_dqb.dqb_itime;
        dqrele(nullptr, dq);
    }
    int error = each_vnode(mp, false, [&](vnode* v) {
        if (v->v_writecount == 0 || v == vp) return 0;
        return getinoquota(VTOI(v));
    });
    ump->um_qflags[type] &= static_cast<uint8_t>(~QTF_OPENING);
    if (error != 0) (void)quotaoff(p, mp, type);
    return error;
}

int quotaoff(proc* p, mount* mp, int type) {
    if (type < 0 || type >= MAXQUOTAS) return EINVAL;
    ufsmount* ump = VFSTOUFS(mp);
    vnode* qvp = ump->um_quotas[type];
    if (qvp == nullptr) return 0;
    ump->um_qflags[type] |= QTF_CLOSING;
    (void)each_vnode(mp, false, [&](vnode* v) {
        inode* ip = VTOI(v);
        dquot* dq = ip->i_dquot[type];
        ip->i_dquot[type] = nullptr;
        dqrele(v, dq);
        return 0;
    });
    dqflush(qvp);
    qvp->v_flag &= ~VSYSTEM;
    cred* cr = ump->um_cred[type];
    int error = vn_close(qvp, FREAD | FWRITE, cr, p);
    ump->um_quotas[type] = nullptr;
    if (cr != FSCRED && cr != nullptr) crfree(cr);
    ump->um_cred[type] = nullptr;
    ump->um_qflags[type] &= static_cast<uint8_t>(~QTF_CLOSING);
    bool any = false;
    for (vnode* v : ump->um_quotas) any = any || v != nullptr;
    if (!any) mp->mnt_flag &= ~MNT_QUOTA;
    return error;
}

int getquota(mount* mp, uint32_t id, int type, caddr_t addr) {
    dquot* dq;
    if (int error = dqget(nullptr, id, VFSTOUFS(mp), type, &dq); error != 0) return error;
    int error = copyout(&dq->dq_dqb, addr, sizeof(dqblk));
    dqrele(nullptr, dq);
    return error;
}

int setquota(mount* mp, uint32_t id, int type, caddr_t addr) {
    dqblk newlim;
    if (int error = copyin(addr, &newlim, sizeof newlim); error != 0) return error;
    ufsmount* ump = VFSTOUFS(mp);
    dquot* dq;
    if (int error = dqget(nullptr, id, ump, type, &dq); error != 0) return error;
    dqwait(dq, "setqta", PINOD + 1);
    dqblk& b = dq->dq_dqb;
    newlim.dqb_curblocks = b.dqb_curblocks;
    newlim.dqb_curinodes = b.dqb_curinodes;
    if (id != 0) {
        newlim.dqb_btime = b.dqb_btime;
        newlim.dqb_itime = b.dqb_itime;
    }
    if (newlim.dqb_bsoftlimit != 0 && b.dqb_curblocks >= newlim.dqb_bsoftlimit &&
        (b.dqb_bsoftlimit == 0 || b.dqb_curblocks < b.dqb_bsoftlimit))
        newlim.dqb_btime = static_cast<uint32_t>(now() + ump->um_btime[type]);
    if (newlim.dqb_isoftlimit != 0 && b.dqb_curinodes >= newlim.dqb_isoftlimit &&
        (b.dqb_isoftlimit == 0 || b.dqb_curinodes < b.dqb_isoftlimit))
        newlim.dqb_itime = static_cast<uint32_t>(now() + ump->um_itime[type]);
    b = newlim;
    if (b.dqb_curblocks < b.dqb_bsoftlimit) dq->dq_flags &= static_cast<uint16_t>(~DQ_BLKS);
    if (b.dqb_curinodes < b.dqb_isoftlimit) dq->dq_flags &= static_cast<uint16_t>(~DQ_INODS);
    dq->dq_flags = static_cast<uint16_t>((dq->dq_flags & ~DQ_FAKE) | fake_flag(b) | DQ_MOD);
    dqrele(nullptr, dq);
    return 0;
}

int setuse(mount* mp, uint32_t id, int type, caddr_t addr) {
    dqblk usage;
    if (int error = copyin(addr, &usage, sizeof usage); error != 0) return error;
    ufsmount* ump = VFSTOUFS(mp);
    dquot* dq;
    if (int error = dqget(nullptr, id, ump, type, &dq); error != 0) return error;
    dqwait(dq, "setuse", PINOD + 1);
    dqblk& b = dq->dq_dqb;
    if (b.dqb_bsoftlimit != 0 && b.dqb_curblocks < b.dqb_bsoftlimit && usage.dqb_curblocks >= b.dqb_bsoftlimit)
        b.dqb_btime = static_cast<uint32_t>(now() + ump->um_btime[type]);
    if (b.dqb_isoftlimit != 0 && b.dqb_curinodes < b.dqb_isoftlimit && usage.dqb_curinodes >= b.dqb_isoftlimit)
        b.dqb_itime = static_cast<uint32_t>(now() + ump->um_itime[type]);
    b.dqb_curblocks = usage.dqb_curblocks;
    b.dqb_curinodes = usage.dqb_curinodes;
    if (b.dqb_curblocks < b.dqb_bsoftlimit) dq->dq_flags &= static_cast<uint16_t>(~DQ_BLKS);
    if (b.dqb_curinodes < b.dqb_isoftlimit) dq->dq_flags &= static_cast<uint16_t>(~DQ_INODS);
    dq->dq_flags |= DQ_MOD;
    dqrele(nullptr, dq);
    return 0;
}

int qsync(mount* mp) {
    ufsmount* ump = VFSTOUFS(mp);
    bool any = false;
    for (vnode* v : ump->um_quotas) any = any || v != nullptr;
    if (!any) return 0;
    return each_vnode(mp, true, [](vnode* v) {
        for (dquot* dq : VTOI(v)->i_dquot)
            if (dq != nullptr && (dq->dq_flags & DQ_MOD)) (void)dqsync(v, dq);
        return 0;
    });
}

namespace {
// The quota files are not charged: their growth happens under a record's lock.
bool quotas_apply(inode* ip) {
    return (ip->i_ump->um_mountp->mnt_flag & MNT_QUOTA) != 0 && (ITOV(ip)->v_flag & VSYSTEM) == 0;
}
}  // namespace

int ufs_quota_charge_blocks(inode* ip, int32_t sectors, cred* cr) {
    if (!quotas_apply(ip)) return 0;
    if (int error = getinoquota(ip); error != 0) return error;
    return chkdq(ip, sectors, cr, 0);
}

void ufs_quota_free_blocks(inode* ip, int32_t sectors) {
    if (!quotas_apply(ip)) return;
    if (getinoquota(ip) == 0) (void)chkdq(ip, -sectors, nullptr, QUOTA_FORCE);
}

int ufs_quota_charge_inode(inode* ip, cred* cr) {
    if (!quotas_apply(ip)) return 0;
    if (int error = getinoquota(ip); error != 0) return error;
    return chkiq(ip, 1, cr, 0);
}

void ufs_quota_free_inode(inode* ip) {
    if (!quotas_apply(ip)) return;
    if (getinoquota(ip) == 0) (void)chkiq(ip, -1, nullptr, QUOTA_FORCE);
}

void ufs_quota_chown(inode* ip, uint32_t uid, uint32_t gid) {
    bool apply = quotas_apply(ip) && getinoquota(ip) == 0;
    int32_t blocks = ip->i_din.di_blocks;
    if (apply) {
        (void)chkdq(ip, -blocks, nullptr, QUOTA_FORCE);
        (void)chkiq(ip, -1, nullptr, QUOTA_FORCE);
        ufs_quota_detach(ip);
    }
    ip->i_din.di_uid = uid;
    ip->i_din.di_gid = gid;
    if (apply && getinoquota(ip) == 0) {
        (void)chkdq(ip, blocks, nullptr, QUOTA_FORCE);
        (void)chkiq(ip, 1, nullptr, QUOTA_FORCE);
    }
}

void ufs_quota_detach(inode* ip) {
    for (dquot*& dq : ip->i_dquot) {
        dquot* d = dq;
        dq = nullptr;
        dqrele(ITOV(ip), d);
    }
}

int ufs_quotactl(mount* mp, int cmds, uid_t uid, caddr_t arg, proc* p) {
    int cmd = cmds & ~0xff, type = cmds & 0xff;
    if (type >= MAXQUOTAS) return EINVAL;
    cred* cr = proc_ucred(p);
    auto id = static_cast<uint32_t>(uid);
    if (uid == static_cast<uid_t>(-1) && cr != nullptr) id = static_cast<uint32_t>(cr->cr_uid);
    switch (cmd) {
    case Q_GETQUOTA: {
        // The owner of the id (a member, for a group) may read its record.
        bool own = cr != nullptr && (type == USRQUOTA ? static_cast<uint32_t>(cr->cr_uid) == id
                                                      : groupmember(static_cast<int32_t>(id), cr) != 0);
        if (!own) {
            if (int error = suser(p); error != 0) return error;
        }
        break;
    }
    case Q_SYNC:
        break;
    case Q_QUOTAON:
    case Q_QUOTAOFF:
    case Q_SETQUOTA:
    case Q_SETUSE:
        if (int error = suser(p); error != 0) return error;
        break;
    default:
        return EINVAL;
    }
    if (vfs_busy(mp, LK_NOWAIT_BUSY, nullptr, p) != 0) return 0;
    int error;
    switch (cmd) {
    case Q_QUOTAON: error = quotaon(p, mp, type, arg); break;
    case Q_QUOTAOFF: error = quotaoff(p, mp, type); break;
    case Q_GETQUOTA: error = getquota(mp, id, type, arg); break;
    case Q_SETQUOTA: error = setquota(mp, id, type, arg); break;
    case Q_SETUSE: error = setuse(mp, id, type, arg); break;
    default: error = qsync(mp); break;
    }
    vfs_unbusy(mp, p);
    return error;
}

}  // namespace rk
