// The root mount from a disk. Only a start-up that asks for one (a preloaded root image, the
// vfs.root.mountfrom entry, or the boot flags that name or ask for the root) mounts a root: a
// kernel test run without one has no names at all. Once a disk root is mounted it becomes the
// root directory of every path lookup from then on.
#include "kern/start/kern_mountroot.h"
#include "kern/errno.h"
#include "kern/start/kern_environment.h"
#include "kern/kernel.h"
#include "kern/linker/linker_preload.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/clock.h"
#include "tty/cons.h"
#include "vfs/mount/mount.h"
#include "vfs/bio/vfs_syncer.h"
#include "vfs/vnode/vnode.h"

namespace rk {

specinfo* rootdev = NODEV;

namespace {

constexpr int ROOT_TYPE_LEN = 16, ROOT_PATH_LEN = 80, LINE_LEN = 128;
const char* const COMPILED_ROOT = "ufs:/dev/md0c";
const char* const CDROM_ROOTS[] = {"cd9660:cd0a", "cd9660:acd0a", "cd9660:wcd0a"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "type:device" split; false when no type and colon lead it (such a try fails outright,
// whatever device an earlier try named).
bool parse_spec(const char* spec, char* type, char* path) {
    int n = 0;
    while (n < ROOT_TYPE_LEN && ((spec[n] >= 'a' && spec[n] <= 'z') || is_digit(spec[n]))) {
        type[n] = spec[n];
        n++;
    }
    type[n] = '\0';
    if (n == 0 || spec[n] != ':') return false;
    const char* p = spec + n + 1;
    int m = 0;
    while (m < ROOT_PATH_LEN && p[m] != '\0' && p[m] != ' ' && p[m] != '\t' && p[m] != '\n') {
        path[m] = p[m];
        m++;
    }
    path[m] = '\0';
    return true;
}

// Lookups start at the disk's root directory from now on.
void make_root(mount* mp) {
    vnode* vp;
    if (VFS_ROOT(mp, &vp) != 0) panic("vfs_mountroot: the root cannot be read");
    (void)VOP_UNLOCK(vp, 0, curproc);
    vnode* old = rootvnode;
    if (rootvfs != nullptr) rootvfs->mnt_flag &= ~MNT_ROOTFS;
    rootvnode = vp;
    rootvfs = mp;
    if (old != nullptr) vrele(old);
    if ((mp->mnt_flag & MNT_RDONLY) == 0 && mp->mnt_syncer == nullptr) (void)vfs_allocate_syncvnode(mp);
}

// A root was asked for: the loader handed a root image, the environment or the flags name one.
bool disk_root_wanted() {
    return (boothowto & (RB_ASKNAME | RB_DFLTROOT | RB_CDROM)) != 0 || getenv("vfs.root.mountfrom") != nullptr ||
           preload_search_by_type("mfs_root") != nullptr;
}

bool try_mount(const char* spec) { return spec != nullptr && vfs_mountroot_try(spec) == 0; }

void vfs_mountroot(void*) {
    if (!disk_root_wanted()) return;
    bool asked = false;
    bool done = ((boothowto & RB_DFLTROOT) && try_mount(COMPILED_ROOT));
    if (!done && (boothowto & (RB_ASKNAME | RB_DFLTROOT))) {
        asked = true;
        done = vfs_mountroot_ask() == 0;
    }
    if (!done && (boothowto & RB_CDROM))
        for (const char* spec : CDROM_ROOTS)
            if ((done = try_mount(spec))) break;
    if (!done) done = try_mount(getenv("vfs.root.mountfrom"));
    if (!done) done = try_mount(rootdevnames[0]) || try_mount(rootdevnames[1]);
    if (!done && !asked) done = vfs_mountroot_ask() == 0;
    if (!done) panic("Root mount failed, startup aborted.");
    make_root(mountlist.first());
}
SYSINIT(mountroot, STARTUP_MOUNT_ROOT, STARTUP_ORDER_SECOND, vfs_mountroot, nullptr);

}  // namespace

int getdiskminordev(const char* s) {
    if (!is_digit(*s)) return -1;
    int unit = 0;
    while (is_digit(*s)) {
        unit = unit * 10 + (*s++ - '0');
        if (unit > 0x3ff) return -1;
    }
    int slice = 1, part = 2;
    bool have_slice = false;
    if (*s == 's' && is_digit(s[1])) {
        slice = s[1] - '0' + 1;
        have_slice = true;
        s += 2;
    }
    if (*s >= 'a' && *s <= 'h') {
        part = *s++ - 'a';
        if (!have_slice) slice = 0;
    }
    if (*s != '\0') return -1;
    return (((unit & 0x1e0) | slice) << 16) | ((unit & 0x1f) << 3) | part;
}

int setrootbyname(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; p++)
        if (*p == '/') name = p + 1;
    const char* digit = name;
    while (*digit != '\0' && !is_digit(*digit)) digit++;
    if (digit == name) {
        printf("missing device name\n");
        return 1;
    }
    if (*digit == '\0') {
        printf("missing unit number\n");
        return 1;
    }
    auto len = static_cast<size_t>(digit - name);
    for (int maj = 0; maj < NUMCDEVSW; maj++) {
        cdevsw* sw = cdevsw_table[maj];
        if (sw == nullptr || sw->d_name == nullptr || strlen(sw->d_name) != len ||
            memcmp(sw->d_name, name, len) != 0)
            continue;
        int minor = getdiskminordev(digit);
        if (minor == -1) {
            printf("invalid disk device name `%s'\n", name);
            return 1;
        }
        rootdev = makedev(maj, minor);
        return 0;
    }
    printf("no such device '%s'\n", name);
    return 2;
}

int vfs_mountroot_try(const char* spec) {
    if (spec == nullptr) return EINVAL;
    printf("Mounting root from %s\n", spec);
    char type[ROOT_TYPE_LEN + 1], path[ROOT_PATH_LEN + 1];
    if (!parse_spec(spec, type, path)) {
        printf("Root mount failed: %d\n", EINVAL);
        return EINVAL;
    }
    mount* mp;
    if (int error = vfs_rootmountalloc(type, path[0] != '\0' ? path : "root_device", &mp); error != 0) {
        printf("Can't allocate root mount for filesystem '%s': %d\n", type, error);
        printf("Root mount failed: %d\n", error);
        return error;
    }
    mp->mnt_flag |= MNT_ROOTFS;
    // A device that cannot be named fails this try: no earlier try's device is mounted instead.
    rootdev = NODEV;
    int error = 0;
    if (path[0] != '\0' && setrootbyname(path) != 0) {
        printf("setrootbyname failed\n");
        error = ENXIO;
    }
    if (error == 0) {
        cdevsw* sw = rootdev != NODEV ? devsw(rootdev) : nullptr;
        if (sw != nullptr && (sw->d_flags & D_MEMDISK)) mp->mnt_flag &= ~MNT_RDONLY;
        else mp->mnt_flag |= MNT_RDONLY;
        error = VFS_MOUNT(mp, nullptr, nullptr, nullptr, curproc);
        if (error == EROFS && (mp->mnt_flag & MNT_RDONLY) == 0) {
            mp->mnt_flag |= MNT_RDONLY;
            error = VFS_MOUNT(mp, nullptr, nullptr, nullptr, curproc);
        }
    }
    if (error != 0) {
        mp->mnt_vfc->vfc_refcount--;
        vfs_unbusy(mp, curproc);
        free(mp, M_MOUNT);
        printf("Root mount failed: %d\n", error);
        return error;
    }
    mountlist.insert_head(mp);
    inittodr(mp->mnt_time);  // the clock checked against the file system's last write
    vfs_unbusy(mp, curproc);
    return 0;
}

void cons_gets(char* buf, int size) {
    // The console's own interrupt would take the characters from under the polled reads.
    SplGuard g(spltty);
    int n = 0;
    for (;;) {
        int c = cngetc() & 0x7f;
        switch (c) {
        case '\n':
        case '\r':
            printf("%c", c);
            buf[n] = '\0';
            return;
        case 8:
        case 127:
            if (n > 0) {
                n--;
                printf("\b \b");
            }
            break;
        case '#':
            if (n > 0) n--;
            printf("%c", c);
            break;
        case '@':
        case 21:
            n = 0;
            printf("\n");
            break;
        default:
            printf("%c", c);
            if (n < size - 1) buf[n++] = static_cast<char>(c);
        }
    }
}

int vfs_mountroot_ask() {
    for (;;) {
        printf("\nManual root filesystem specification:\n");
        printf("  <fstype>:<device>  Mount <device> using filesystem <fstype>\n");
        printf("                       eg. ufs:%sda0s1a\n", "/dev/");
        printf("  ?                  List valid disk boot devices\n");
        printf("  <empty line>       Abort manual input\n");
        printf("\nmountroot> ");
        char line[LINE_LEN];
        cons_gets(line, sizeof line);
        if (line[0] == '\0') return 1;
        if (line[0] == '?') {
            printf("Possibly valid devices for 'ufs' root:\n");
            for (int maj = 0; maj < NUMCDEVSW; maj++)
                if (cdevsw_table[maj] != nullptr && cdevsw_table[maj]->d_name != nullptr)
                    printf(" \"%s\"", cdevsw_table[maj]->d_name);
            printf("\n");
            continue;
        }
        if (vfs_mountroot_try(line) == 0) return 0;
    }
}

}  // namespace rk
