// Stand-in until file systems land (path lookup and the root directory of a process): chroot
// only reads the path, so a bad address still fails as it will with real lookup.
#include "kern/systm.h"
#include "kern/proc/ucred.h"
#include "vfs/vfs_chroot.h"

namespace rk {

int chroot(proc* p, chroot_args* uap) {
    if (int error = suser_xxx(nullptr, p, PRISON_ROOT); error != 0) return error;
    char path[MAXPATHLEN];
    size_t done = 0;
    return copyinstr(uap->path, path, sizeof path, &done);
}

}  // namespace rk
