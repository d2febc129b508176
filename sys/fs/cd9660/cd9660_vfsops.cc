// The "cd9660" file-system type: mount (volume descriptors, block size, Rock Ridge and Joliet
// detection), unmount, root, statistics, file handles and registration. Read only.
#include "fs/cd9660/iso.h"
#include "fs/specfs/specfs.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/start/kern_mountroot.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/namei.h"
#include "vfs/mount/vfs_export.h"

namespace rk {

namespace {

constexpr uint32_t VFCF_READONLY = 0x40000;

struct ifid {
    uint16_t ifid_len;
    uint16_t ifid_pad;
    uint32_t ifid_ino;
    uint32_t ifid_start;
};
static_assert(sizeof(ifid) == 12);

int cd9660_statfs(mount* mp, statfs* sbp, proc*) {
    iso_mount* imp = VFSTOISOFS(mp);
    sbp->f_bsize = imp->logical_block_size;
    sbp->f_iosize = imp->logical_block_size;
    sbp->f_blocks = static_cast<int32_t>(imp->volume_space_size);
    sbp->f_bfree = 0;
    sbp->f_bavail = 0;
    sbp->f_files = 0;
    sbp->f_ffree = 0;
    if (sbp != &mp->mnt_stat) {
        sbp->f_type = mp->mnt_vfc->vfc_typenum;
        sbp->f_fsid = mp->mnt_stat.f_fsid;
        sbp->f_flags = static_cast<int32_t>(mp->mnt_flag & MNT_VISFLAGMASK);
        memcpy(sbp->f_fstypename, mp->mnt_stat.f_fstypename, MFSNAMELEN);
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, MNAMELEN);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, MNAMELEN);
    }
    return 0;
}

int copy_name(const char* uaddr, char* field) {
    memset(field, 0, MNAMELEN);
    size_t done;
    int error = copyinstr(uaddr, field, MNAMELEN - 1, &done);
    if (error == ENAMETOOLONG) error = 0;
    field[MNAMELEN - 1] = '\0';
    return error;
}

int iso_mountroot(mount* mp, proc* p) {
    vnode* rootvp;
    if (int error = bdevvp(rootdev, &rootvp); error != 0) {
        printf("iso_mountroot: can't find rootvp\n");
        return error;
    }
    iso_args args{};
    args.ssector = static_cast<int32_t>(iso_get_ssector(rootdev, p));
    if (bootverbose) printf("iso_mountroot(): using session at block %d\n", args.ssector);
    if (int error = iso_mountfs(rootvp, mp, p, &args); error != 0) {
        vrele(rootvp);
        return error;
    }
    return cd9660_statfs(mp, &mp->mnt_stat, p);
}

int cd9660_mount(mount* mp, char* path, caddr_t data, nameidata* ndp, proc* p) {
    if (path == nullptr || (mp->mnt_flag & MNT_ROOTFS)) return iso_mountroot(mp, p);
    iso_args args;
    if (int error = copyin(data, &args, sizeof args); error != 0) return error;
    if ((mp->mnt_flag & MNT_RDONLY) == 0) return EROFS;
    bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    if (update && args.fspec == nullptr) {
        export_args ea;
        memcpy(&ea, args.export_args, sizeof ea);
        return vfs_export(mp, &VFSTOISOFS(mp)->im_export, &ea);
    }
    if (args.fspec == nullptr) return EINVAL;
    NDINIT(ndp, LOOKUP, FOLLOW, UIO_USERSPACE, args.fspec, p);
    if (int error = namei(ndp); error != 0) return error;
    NDFREE(ndp, NDF_ONLY_PNBUF);
    vnode* devvp = ndp->ni_vp;
    int error = 0;
    if (!vn_isdisk(devvp, &error)) {
        vrele(devvp);
        return error;
    }
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
    cred* cr = proc_ucred(p);
    error = VOP_ACCESS(devvp, VREAD, cr, p);
    if (error != 0 && cr != nullptr) error = suser_xxx(cr, nullptr, 0);
    if (error != 0) {
        vput(devvp);
        return error;
    }
    (void)VOP_UNLOCK(devvp, 0, p);
    if (update) {
        vnode* mine = VFSTOISOFS(mp)->im_devvp;
        bool same = devvp == mine || (devvp->v_rdev != nullptr && devvp->v_rdev == mine->v_rdev);
        vrele(devvp);
        return same ? 0 : EINVAL;
    }
    if ((error = copy_name(path, mp->mnt_stat.f_mntonname)) != 0 ||
        (error = copy_name(args.fspec, mp->mnt_stat.f_mntfromname)) != 0 ||
        (error = iso_mountfs(devvp, mp, p, &args)) != 0) {
        vrele(devvp);
        return error;
    }
    return cd9660_statfs(mp, &mp->mnt_stat, p);
}

void set_mountpoint(vnode* devvp, mount* mp) {
    if (devvp->v_rdev != nullptr && devvp->v_rdev != NODEV) devvp->v_rdev->si_un.disk.si_mountpoint = mp;
}

// The CD-ROM table-of-contents requests and records.
constexpr u_long CDIOREADTOCHEADER = 0x40046304, CDIOREADTOCENTRY = 0xc00c6306;
constexpr uint8_t CD_LBA_FORMAT = 1, CD_CONTROL_DATA = 0x4;
struct ioc_toc_header {
    uint16_t len;
    uint8_t starting_track;
    uint8_t ending_track;
};
static_assert(sizeof(ioc_toc_header) == 4);
struct ioc_read_toc_single_entry {
    uint8_t address_format;
    uint8_t track;
    uint8_t pad[2];
    uint8_t entry[8];  // reserved, address type and control, track, reserved, address (big-endian)
};
static_assert(sizeof(ioc_read_toc_single_entry) == 12);

bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

int cd9660_root(mount* mp, vnode** vpp) {
    iso_mount* imp = VFSTOISOFS(mp);
    const auto* dp = reinterpret_cast<const iso_directory_record*>(imp->root);
    uint32_t ino = isodirino(dp, imp);
    return cd9660_vget_internal(mp, ino, vpp, imp->iso_ftype == VOLTYPE_ROCKRIDGE, dp);
}

int cd9660_fhtovp(mount* mp, fid* fhp, vnode** vpp) {
    ifid f;
    memcpy(&f, fhp, sizeof f);
    *vpp = nullptr;
    vnode* nvp;
    if (int error = cd9660_vget(mp, f.ifid_ino, &nvp); error != 0) return error;
    if (VTOI_ISO(nvp)->inode.iso_mode == 0) {
        vput(nvp);
        return ESTALE;
    }
    *vpp = nvp;
    return 0;
}

int cd9660_vptofh(vnode* vp, fid* fhp) {
    iso_node* ip = VTOI_ISO(vp);
    ifid f{};
    f.ifid_len = sizeof f;
    f.ifid_ino = ip->i_number;
    f.ifid_start = ip->iso_start;
    memset(fhp, 0, sizeof *fhp);
    memcpy(fhp, &f, sizeof f);
    return 0;
}

int cd9660_checkexp(mount* mp, sockaddr* nam, int* exflagsp, cred** credanonp) {
    return vfs_export_check(mp, &VFSTOISOFS(mp)->im_export, nam, exflagsp, credanonp);
}

int cd9660_init(vfsconf*) {
    cd9660_ihashinit();
    return 0;
}

vfsops cd9660_vfsops = {
    cd9660_mount, vfs_stdstart, cd9660_unmount, cd9660_root, vfs_stdquotactl, cd9660_statfs, vfs_stdsync,
    cd9660_vget, cd9660_fhtovp, cd9660_checkexp, cd9660_vptofh, cd9660_init, vfs_stduninit, vfs_stdextattrctl,
};

void cd9660_sinit(void*) { cd9660_start(); }
SYSINIT(cd9660_vfs, STARTUP_VFS, STARTUP_ORDER_ANY, cd9660_sinit, nullptr);

}  // namespace

vfsconf cd9660_vfsconf = {&cd9660_vfsops, "cd9660", 0, 0, static_cast<int32_t>(VFCF_READONLY), nullptr};

void cd9660_start() {
    static bool started;
    if (started) return;
    started = true;
    vfs_add_vnodeops(&cd9660_vnodeop_opv_desc);
    vfs_add_vnodeops(&cd9660_specop_opv_desc);
    vfs_add_vnodeops(&cd9660_fifoop_opv_desc);
    if (vfs_register(&cd9660_vfsconf) != 0) panic("cd9660: cannot register");
}

uint32_t iso_get_ssector(specinfo* dev, proc* p) {
    cdevsw* sw = dev != nullptr && dev != NODEV ? devsw(dev) : nullptr;
    if (sw == nullptr || sw->d_ioctl == nullptr) return 0;
    ioc_toc_header h{};
    if (sw->d_ioctl(dev, CDIOREADTOCHEADER, reinterpret_cast<caddr_t>(&h), FREAD, p) != 0) return 0;
    for (int i = h.ending_track; i >= 0; i--) {
        ioc_read_toc_single_entry t{};
        t.address_format = CD_LBA_FORMAT;
        t.track = static_cast<uint8_t>(i);
        if (sw->d_ioctl(dev, CDIOREADTOCENTRY, reinterpret_cast<caddr_t>(&t), FREAD, p) != 0) return 0;
        if (t.entry[1] & CD_CONTROL_DATA)
            return static_cast<uint32_t>(t.entry[4]) << 24 | static_cast<uint32_t>(t.entry[5]) << 16 |
                   static_cast<uint32_t>(t.entry[6]) << 8 | t.entry[7];
    }
    return 0;
}

int iso_mountfs(vnode* devvp, mount* mp, proc* p, const iso_args* argp) {
    if ((mp->mnt_flag & MNT_RDONLY) == 0) return EROFS;
    if (int error = vfs_mountedon(devvp); error != 0) return error;
    if (vcount(devvp) > 1 && !(mp->mnt_flag & MNT_ROOTFS)) return EBUSY;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = vinvalbuf(devvp, V_SAVE, nullptr, p, 0, 0);
    if (error == 0) error = VOP_OPEN(devvp, FREAD, FSCRED, p);
    (void)VOP_UNLOCK(devvp, 0, p);
    if (error != 0) return error;
    if (mp->mnt_iosize_max == 0) mp->mnt_iosize_max = MAXBSIZE;

    buf* bp = nullptr;
    buf* pribp = nullptr;
    buf* supbp = nullptr;
    iso_mount* imp = nullptr;
    int joliet_level = 0;
    bool high_sierra = false;
    const uint8_t* pri = nullptr;
    const uint8_t* sup = nullptr;
    uint32_t ssector = static_cast<uint32_t>(argp->ssector);
    int32_t logical_block_size;
    int32_t bshift;
    const uint8_t* rootp;
    error = EINVAL;
    // Descriptor sectors become 32-bit device blocks: a session past them is none.
    if (ssector > 0x7fffffffu / (ISO_SECTOR / 512) - 100) goto out;
    for (uint32_t iso_bsize = ISO_SECTOR, sec = 16 + ssector; sec < 100 + ssector; sec++) {
        if ((error = bread(devvp, static_cast<daddr_t>(sec * (iso_bsize / 512)), iso_bsize, nullptr, &bp)) != 0)
            goto out;
        const auto* vd = reinterpret_cast<const uint8_t*>(bp->b_data);
        int type;
        if (memcmp(vd + 1, "CD001", 5) == 0) {
            type = vd[0];
        } else if (memcmp(vd + 9, "CDROM", 5) == 0) {
            type = vd[8];
            high_sierra = true;
        } else {
            error = EINVAL;
            goto out;
        }
        if (type == 1 && pribp == nullptr) {
            pribp = bp;
            bp = nullptr;
            pri = vd;
        } else if (type == 2 && !high_sierra && supbp == nullptr) {
            supbp = bp;
            bp = nullptr;
            sup = vd;
            if ((argp->flags & ISO_MNT_NO_JOLIET) == 0) {
                const uint8_t* esc = vd + 88;
                for (int i = 0; i + 3 <= 32; i++) {
                    if (esc[i] == '%' && esc[i + 1] == '/') {
                        if (esc[i + 2] == '@') joliet_level = 1;
                        else if (esc[i + 2] == 'C') joliet_level = 2;
                        else if (esc[i + 2] == 'E') joliet_level = 3;
                    }
                }
                if (vd[7] & 1) joliet_level = 0;
            }
        } else if (type == 255) {
            if (bp != nullptr) brelse(bp);
            bp = nullptr;
            break;
        }
        if (bp != nullptr) brelse(bp);
        bp = nullptr;
    }
    if (pri == nullptr) {
        error = EINVAL;
        goto out;
    }
    logical_block_size = static_cast<int32_t>(isonum_723(pri + (high_sierra ? 136 : 128)));
    // Larger blocks than the buffer cache's are refused, as are sizes no sector can make.
    if (logical_block_size < 512 || logical_block_size > ISO_MAXBSIZE || !is_power_of_two(logical_block_size)) {
        error = EINVAL;
        goto out;
    }
    rootp = pri + (high_sierra ? 180 : 156);
    imp = static_cast<iso_mount*>(malloc(sizeof(iso_mount), M_ISOFSMNT, M_WAITOK | M_ZERO));
    imp->logical_block_size = logical_block_size;
    bshift = 0;
    while ((1 << bshift) < logical_block_size) bshift++;
    imp->im_bshift = bshift;
    imp->im_bmask = logical_block_size - 1;
    // Block numbers become 32-bit sector numbers: a volume past them is no CD.
    if (((static_cast<uint64_t>(isonum_733(pri + (high_sierra ? 88 : 80))) + ssector) << (bshift - 9)) > 0x7fffffffu) {
        error = EINVAL;
        goto out;
    }
    imp->volume_space_size = isonum_733(pri + (high_sierra ? 88 : 80)) + ssector;
    memcpy(imp->root, rootp, ISO_ROOTREC);
    imp->root_extent = isonum_733(rootp + 2);
    imp->root_size = isonum_733(rootp + 10);
    brelse(pribp);
    pribp = nullptr;
    pri = nullptr;

    mp->mnt_data = imp;
    if (devvp->v_rdev != nullptr && devvp->v_rdev != NODEV) {
        mp->mnt_stat.f_fsid.val[0] = static_cast<int32_t>(dev2udev(devvp->v_rdev));
        mp->mnt_stat.f_fsid.val[1] = mp->mnt_vfc->vfc_typenum;
    } else {
        vfs_getnewfsid(mp);
    }
    mp->mnt_maxsymlinklen = 0;
    mp->mnt_flag |= MNT_LOCAL;
    imp->im_mountp = mp;
    imp->im_dev = devvp->v_rdev;
    imp->im_devvp = devvp;
    set_mountpoint(devvp, mp);
    imp->im_flags = argp->flags & (ISO_MNT_NO_ROCKRIDGE | ISO_MNT_VERSIONS | ISO_MNT_EXT_ATTRS | ISO_MNT_NO_JOLIET);

    if (!high_sierra && (imp->im_flags & ISO_MNT_NO_ROCKRIDGE) == 0) {
        const auto* rootdp = reinterpret_cast<const iso_directory_record*>(imp->root);
        uint32_t blk = imp->root_extent + rootdp->ext_attr_length;
        if (blk >= imp->volume_space_size) {
            error = EINVAL;
            goto out;
        }
        if ((error = bread(devvp, static_cast<daddr_t>(blk << (bshift - 9)), logical_block_size, nullptr, &bp)) != 0)
            goto out;
        int off = -1;
        if (iso_record_fits(reinterpret_cast<const uint8_t*>(bp->b_data), 0, logical_block_size))
            off = cd9660_rrip_offset(reinterpret_cast<const iso_directory_record*>(bp->b_data), imp);
        if (off < 0) {
            imp->im_flags |= ISO_MNT_NO_ROCKRIDGE;
        } else {
            imp->rr_skip = off;
            imp->im_flags &= ~ISO_MNT_VERSIONS;
        }
        bp->b_flags |= B_AGE;
        brelse(bp);
        bp = nullptr;
    } else if (high_sierra) {
        imp->im_flags |= ISO_MNT_NO_ROCKRIDGE;
    }

    if (high_sierra) {
        log(LOG_INFO, "cd9660: High Sierra Format\n");
        imp->iso_ftype = VOLTYPE_HIGH_SIERRA;
    } else {
        switch (imp->im_flags & (ISO_MNT_NO_ROCKRIDGE | ISO_MNT_VERSIONS)) {
        default: imp->iso_ftype = VOLTYPE_DEFAULT; break;
        case ISO_MNT_NO_ROCKRIDGE | ISO_MNT_VERSIONS: imp->iso_ftype = VOLTYPE_9660; break;
        case 0:
            imp->iso_ftype = VOLTYPE_ROCKRIDGE;
            if (bootverbose) log(LOG_INFO, "cd9660: RockRidge Extension\n");
            break;
        }
    }
    if (imp->iso_ftype != VOLTYPE_ROCKRIDGE && joliet_level != 0 && sup != nullptr) {
        log(LOG_INFO, "cd9660: Joliet Extension\n");
        rootp = sup + 156;
        memcpy(imp->root, rootp, ISO_ROOTREC);
        imp->root_extent = isonum_733(rootp + 2);
        imp->root_size = isonum_733(rootp + 10);
        imp->joliet_level = joliet_level;
    }
    if (supbp != nullptr) brelse(supbp);
    return 0;
out:
    set_mountpoint(devvp, nullptr);
    if (bp != nullptr) brelse(bp);
    if (pribp != nullptr) brelse(pribp);
    if (supbp != nullptr) brelse(supbp);
    (void)VOP_CLOSE(devvp, FREAD, FSCRED, p);
    if (imp != nullptr) free(imp, M_ISOFSMNT);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    return error;
}

int cd9660_unmount(mount* mp, int mntflags, proc* p) {
    int flags = (static_cast<uint32_t>(mntflags) & MNT_FORCE) ? FORCECLOSE : 0;
    if (int error = vflush(mp, nullptr, flags); error != 0) return error;
    iso_mount* imp = VFSTOISOFS(mp);
    set_mountpoint(imp->im_devvp, nullptr);
    (void)vinvalbuf(imp->im_devvp, V_SAVE, nullptr, p, 0, 0);
    int error = VOP_CLOSE(imp->im_devvp, FREAD, FSCRED, p);
    vrele(imp->im_devvp);
    free(imp, M_ISOFSMNT);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    return error;
}

}  // namespace rk
