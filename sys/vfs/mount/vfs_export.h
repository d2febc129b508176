// The export check every exporting file system answers the same way: the credentials and flags
// its export list holds for a client's address, or EACCES for a client it does not export to.
#pragma once

#include "kern/errno.h"
#include "vfs/mount/mount.h"

namespace rk {

inline int vfs_export_check(mount* mp, netexport* nep, sockaddr* nam, int* exflagsp, cred** credanonp) {
    netcred* np = vfs_export_lookup(mp, nep, nam);
    if (np == nullptr) return EACCES;
    *exflagsp = np->netc_exflags;
    *credanonp = &np->netc_anon;
    return 0;
}

}  // namespace rk
