// The sync system call: every writable mount schedules the write of its dirty data, without
// waiting. Process context, or the shutdown path with no process.
#include "kern/cred/ucred.h"
#include "vfs/mount/mount.h"
#include "vfs/mount/vfs_sync.h"

namespace rk {

int sync(proc* p, sync_args*) {
    for (mount* mp = mountlist.first(), *next; mp != nullptr; mp = next) {
        if (vfs_busy(mp, LK_NOWAIT_BUSY, nullptr, p) != 0) {
            next = mountlist.next(mp);
            continue;
        }
        if ((mp->mnt_flag & MNT_RDONLY) == 0) {
            uint32_t async = mp->mnt_flag & MNT_ASYNC;
            mp->mnt_flag &= ~MNT_ASYNC;
            vfs_msync(mp, MNT_NOWAIT);
            (void)VFS_SYNC(mp, MNT_NOWAIT, p != nullptr ? proc_ucred(p) : nullptr, p);
            mp->mnt_flag |= async;
        }
        next = mountlist.next(mp);
        vfs_unbusy(mp, p);
    }
    return 0;
}

}  // namespace rk
