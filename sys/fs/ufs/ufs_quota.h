// Per-user and per-group limits on a UFS file system's blocks and inodes: the 32-byte records of
// the quota files, their in-core cache and the checks the allocation paths call. Nothing costs
// anything while no quota file is on (the mount flag MNT_QUOTA clear). Process context; a
// record's I/O is serialised by its locked flag.
#pragma once

#include "fs/ufs/ufs_inode.h"
#include "kern/support/queue.h"

namespace rk {

struct cred;
struct proc;

constexpr int USRQUOTA = 0, GRPQUOTA = 1, MAXQUOTAS = 2;
constexpr uint32_t MNT_QUOTA = 0x2000;  // some quota type of the mount is on
extern const char* const quotatypes[MAXQUOTAS + 1];

// The record of one id, at byte id * 32 of its type's quota file. A limit of 0 is none; the
// record of id 0 keeps the grace periods in its deadline fields.
struct dqblk {
    uint32_t dqb_bhardlimit;
    uint32_t dqb_bsoftlimit;
    uint32_t dqb_curblocks;   // 512-byte units
    uint32_t dqb_ihardlimit;
    uint32_t dqb_isoftlimit;
    uint32_t dqb_curinodes;
    uint32_t dqb_btime;       // seconds since 1970
    uint32_t dqb_itime;
};
static_assert(sizeof(dqblk) == 32);

// dq_flags.
enum : uint16_t { DQ_LOCK = 0x01, DQ_WANT = 0x02, DQ_MOD = 0x04, DQ_FAKE = 0x08, DQ_BLKS = 0x10, DQ_INODS = 0x20 };

struct dquot {
    ListEntry<dquot> dq_hash;
    TailqEntry<dquot> dq_freelist;
    uint16_t dq_flags;
    uint16_t dq_cnt;
    uint16_t dq_type;
    uint32_t dq_id;
    ufsmount* dq_ump;
    dqblk dq_dqb;
};

// ufsmount::um_qflags.
enum : uint8_t { QTF_OPENING = 0x1, QTF_CLOSING = 0x2 };
constexpr time_t MAX_DQ_TIME = 604800, MAX_IQ_TIME = 604800;  // default grace: 7 days

// chkdq / chkiq flags.
constexpr int QUOTA_FORCE = 0x1;

// quotactl commands: the request in the high byte, the type in the low byte.
constexpr int Q_QUOTAON = 0x0100, Q_QUOTAOFF = 0x0200, Q_GETQUOTA = 0x0300, Q_SETQUOTA = 0x0400,
              Q_SETUSE = 0x0500, Q_SYNC = 0x0600;
constexpr int QCMD(int cmd, int type) { return cmd | (type & 0xff); }

extern int32_t numdquot, desireddquot;

void dqinit();
[[nodiscard]] int getinoquota(inode* ip);
[[nodiscard]] int chkdq(inode* ip, int32_t change, cred* cr, int flags);
[[nodiscard]] int chkiq(inode* ip, int32_t change, cred* cr, int flags);
[[nodiscard]] int quotaon(proc* p, mount* mp, int type, caddr_t fname);
// quotaon with the quota file already open for reading and writing (its reference passes in).
[[nodiscard]] int quotaon_vnode(proc* p, mount* mp, int type, vnode* vp);
int quotaoff(proc* p, mount* mp, int type);
[[nodiscard]] int getquota(mount* mp, uint32_t id, int type, caddr_t addr);
[[nodiscard]] int setquota(mount* mp, uint32_t id, int type, caddr_t addr);
[[nodiscard]] int setuse(mount* mp, uint32_t id, int type, caddr_t addr);
int qsync(mount* mp);
[[nodiscard]] int dqget(vnode* vp, uint32_t id, ufsmount* ump, int type, dquot** dqp);
void dqrele(vnode* vp, dquot* dq);
[[nodiscard]] int dqsync(vnode* vp, dquot* dq);
void dqflush(vnode* vp);

// The allocation paths' hooks: nothing unless a quota is on.
[[nodiscard]] int ufs_quota_charge_blocks(inode* ip, int32_t sectors, cred* cr);
void ufs_quota_free_blocks(inode* ip, int32_t sectors);
[[nodiscard]] int ufs_quota_charge_inode(inode* ip, cred* cr);
void ufs_quota_free_inode(inode* ip);
// New owners: the inode's blocks and itself move to their records (never refused).
void ufs_quota_chown(inode* ip, uint32_t uid, uint32_t gid);
// Drops an inode's records as it leaves the cache.
void ufs_quota_detach(inode* ip);

// The UFS quotactl operation: on and off for the superuser, get for the id's owner or the
// superuser, set limits and usage for the superuser only.
int ufs_quotactl(mount* mp, int cmds, uid_t uid, caddr_t arg, proc* p);

}  // namespace rk
