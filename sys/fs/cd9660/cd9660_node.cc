// ISO 9660 nodes: the cache by (device, number), nodes built from directory records, their
// attributes from the record, its extended attribute record or Rock Ridge, and their end.
#include "fs/cd9660/iso.h"
#include "fs/specfs/specfs.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/vfs_cache.h"

namespace rk {

namespace {

constexpr uint32_t kHashSize = 256;  // a power of two
using IsoChain = List<iso_node, &iso_node::i_hash>;
IsoChain isohashtbl[kHashSize];

IsoChain& chain(specinfo* dev, uint32_t ino) {
    auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dev) >> 4) + (ino >> 12);
    return isohashtbl[key & (kHashSize - 1)];
}

iso_node* hash_lookup(specinfo* dev, uint32_t ino) {
    for (iso_node* ip : chain(dev, ino))
        if (ip->i_number == ino && ip->i_dev == dev) return ip;
    return nullptr;
}

vnode* cd9660_ihashget(specinfo* dev, uint32_t ino) {
    for (;;) {
        iso_node* ip = hash_lookup(dev, ino);
        if (ip == nullptr) return nullptr;
        vnode* vp = ip->i_vnode;
        if (vget(vp, LK_EXCLUSIVE, curproc) == 0) return vp;
        if (hash_lookup(dev, ino) == ip) return nullptr;
    }
}

vtype iftovt(uint16_t mode) {
    switch (mode & 0170000) {
    case 0010000: return VFIFO;
    case 0020000: return VCHR;
    case 0040000: return VDIR;
    case 0060000: return VBLK;
    case 0100000: return VREG;
    case 0120000: return VLNK;
    case 0140000: return VSOCK;
    default: return VNON;
    }
}

// The extended attribute record of a node, read when the mount asks for them; null otherwise.
buf* read_ext_attr(const iso_directory_record* isodir, iso_node* inop) {
    iso_mount* imp = inop->i_mnt;
    if (imp == nullptr || (imp->im_flags & ISO_MNT_EXT_ATTRS) == 0 || isodir->ext_attr_length == 0) return nullptr;
    buf* bp = nullptr;
    off_t off = -(static_cast<off_t>(isodir->ext_attr_length) << imp->im_bshift);
    if (cd9660_blkatoff(inop->i_vnode, off, nullptr, &bp) != 0) return nullptr;
    return bp;
}

}  // namespace

void cd9660_ihashinit() {}

uint32_t isodirino(const iso_directory_record* isodir, iso_mount* imp) {
    return (isonum_733(isodir->extent) + isonum_711(&isodir->ext_attr_length)) << imp->im_bshift;
}

bool iso_record_fits(const uint8_t* block, int off, int size) {
    if (off < 0 || off + ISO_DIRREC_MIN > size) return false;
    const auto* ep = reinterpret_cast<const iso_directory_record*>(block + off);
    int reclen = ep->length;
    return reclen >= ISO_DIRREC_MIN && off + reclen <= size && ISO_DIRREC_MIN + ep->name_len <= reclen;
}

int cd9660_blkatoff(vnode* vp, off_t offset, char** res, buf** bpp) {
    iso_node* ip = VTOI_ISO(vp);
    iso_mount* imp = ip->i_mnt;
    int bsize = imp->logical_block_size;
    auto lbn = static_cast<daddr_t>(offset >> imp->im_bshift);
    *bpp = nullptr;
    buf* bp = nullptr;
    if (int error = bread(vp, lbn, bsize, nullptr, &bp); error != 0) {
        brelse(bp);
        return error;
    }
    if (res != nullptr) *res = bp->b_data + (offset & imp->im_bmask);
    *bpp = bp;
    return 0;
}

void cd9660_defattr(const iso_directory_record* isodir, iso_node* inop, buf* bp, int ftype) {
    uint8_t flags = ftype == VOLTYPE_HIGH_SIERRA ? reinterpret_cast<const uint8_t*>(isodir)[24] : isodir->flags;
    inop->inode.iso_mode = (flags & ISO_FLAG_DIR) ? 0040000 : 0100000;
    inop->inode.iso_links = 1;
    buf* own = bp == nullptr ? read_ext_attr(isodir, inop) : nullptr;
    if (own != nullptr) bp = own;
    const uint8_t* ap = bp != nullptr ? reinterpret_cast<const uint8_t*>(bp->b_data) : nullptr;
    if (ap != nullptr && ap[180] == 1) {
        uint16_t mode = 0;
        if ((ap[8] & 0x40) == 0) mode |= 0001;
        if ((ap[8] & 0x10) == 0) mode |= 0004;
        if ((ap[8] & 0x04) == 0) mode |= 0010;
        if ((ap[8] & 0x01) == 0) mode |= 0040;
        if ((ap[9] & 0x40) == 0) mode |= 0100;
        if ((ap[9] & 0x10) == 0) mode |= 0400;
        inop->inode.iso_mode |= mode;
        inop->inode.iso_uid = isonum_723(ap);
        inop->inode.iso_gid = isonum_723(ap + 4);
    } else {
        inop->inode.iso_mode |= 0555;
        inop->inode.iso_uid = 0;
        inop->inode.iso_gid = 0;
    }
    if (own != nullptr) brelse(own);
}

void cd9660_deftstamp(const iso_directory_record* isodir, iso_node* inop, buf* bp, int ftype) {
    buf* own = bp == nullptr && ftype != VOLTYPE_HIGH_SIERRA ? read_ext_attr(isodir, inop) : nullptr;
    if (own != nullptr) bp = own;
    const uint8_t* ap = bp != nullptr ? reinterpret_cast<const uint8_t*>(bp->b_data) : nullptr;
    if (ap != nullptr && ftype != VOLTYPE_HIGH_SIERRA && ap[180] == 1) {
        auto& n = inop->inode;
        if (!cd9660_tstamp_conv17(ap + 61, &n.iso_atime)) (void)cd9660_tstamp_conv17(ap + 10, &n.iso_atime);
        if (!cd9660_tstamp_conv17(ap + 10, &n.iso_ctime)) n.iso_ctime = n.iso_atime;
        if (!cd9660_tstamp_conv17(ap + 27, &n.iso_mtime)) n.iso_mtime = n.iso_ctime;
    } else {
        (void)cd9660_tstamp_conv7(isodir->date, &inop->inode.iso_ctime, ftype);
        inop->inode.iso_atime = inop->inode.iso_ctime;
        inop->inode.iso_mtime = inop->inode.iso_ctime;
    }
    if (own != nullptr) brelse(own);
}

int cd9660_vget(mount* mp, uint32_t ino, vnode** vpp) { return cd9660_vget_internal(mp, ino, vpp, 0, nullptr); }

int cd9660_vget_internal(mount* mp, uint32_t ino, vnode** vpp, int relocated, const iso_directory_record* isodir) {
    iso_mount* imp = VFSTOISOFS(mp);
    specinfo* dev = imp->im_dev;
    *vpp = nullptr;
    if ((*vpp = cd9660_ihashget(dev, ino)) != nullptr) return 0;
    vnode* vp;
    if (int error = getnewvnode(VT_ISOFS, mp, cd9660_vnodeop_p, &vp); error != 0) return error;
    auto* ip = static_cast<iso_node*>(malloc(sizeof(iso_node), M_ISOFSNODE, M_WAITOK | M_ZERO));
    lockinit(&ip->i_lock, PINOD, "isonode", 0, 0);
    vp->v_data = ip;
    ip->i_vnode = vp;
    ip->i_dev = dev;
    ip->i_number = ino;
    (void)lockmgr(&ip->i_lock, LK_EXCLUSIVE, nullptr, curproc);
    chain(dev, ino).insert_head(ip);

    buf* bp = nullptr;
    if (isodir == nullptr) {
        uint32_t lbn = ino >> imp->im_bshift;
        int off = static_cast<int>(ino & static_cast<uint32_t>(imp->im_bmask));
        if (lbn >= imp->volume_space_size) {
            vput(vp);
            printf("fhtovp: lbn exceed volume space %d\n", static_cast<int>(lbn));
            return ESTALE;
        }
        if (off + ISO_DIRREC_MIN > imp->logical_block_size) {
            vput(vp);
            printf("fhtovp: crosses block boundary %d\n", off + ISO_DIRREC_MIN);
            return ESTALE;
        }
        if (int error = bread(imp->im_devvp, static_cast<daddr_t>(lbn << (imp->im_bshift - 9)),
                              imp->logical_block_size, nullptr, &bp);
            error != 0) {
            vput(vp);
            brelse(bp);
            printf("fhtovp: bread error %d\n", error);
            return error;
        }
        isodir = reinterpret_cast<const iso_directory_record*>(bp->b_data + off);
        if (off + isodir->length > imp->logical_block_size || isodir->length < ISO_DIRREC_MIN ||
            ISO_DIRREC_MIN + isodir->name_len > isodir->length) {
            vput(vp);
            brelse(bp);
            printf("fhtovp: directory crosses block boundary %d[off=%d/len=%d]\n", off + isodir->length, off,
                   isodir->length);
            return ESTALE;
        }
    }
    ip->i_mnt = imp;
    ip->i_devvp = imp->im_devvp;
    vref(ip->i_devvp);

    if (relocated) {
        // The relocated directory's own "." record holds its attributes.
        ip->iso_start = ino >> imp->im_bshift;
        ip->i_size = static_cast<uint32_t>(imp->logical_block_size);  // enough to read the first block
        if (bp != nullptr) brelse(bp);
        bp = nullptr;
        char* rec;
        if (int error = cd9660_blkatoff(vp, 0, &rec, &bp); error != 0) {
            vput(vp);
            return error;
        }
        if (!iso_record_fits(reinterpret_cast<const uint8_t*>(bp->b_data), 0, imp->logical_block_size)) {
            brelse(bp);
            vput(vp);
            return ESTALE;
        }
        isodir = reinterpret_cast<const iso_directory_record*>(rec);
    }
    ip->iso_extent = isonum_733(isodir->extent);
    ip->i_size = isonum_733(isodir->size);
    ip->iso_start = ip->iso_extent + isonum_711(&isodir->ext_attr_length);

    switch (imp->iso_ftype) {
    case VOLTYPE_ROCKRIDGE: (void)cd9660_rrip_analyze(isodir, ip, imp); break;
    default: {
        buf* ebp = nullptr;
        if ((imp->im_flags & ISO_MNT_EXT_ATTRS) && isodir->ext_attr_length != 0) {
            off_t off = -(static_cast<off_t>(isodir->ext_attr_length) << imp->im_bshift);
            if (cd9660_blkatoff(vp, off, nullptr, &ebp) != 0) ebp = nullptr;
        }
        cd9660_defattr(isodir, ip, ebp, VOLTYPE_9660);
        cd9660_deftstamp(isodir, ip, ebp, VOLTYPE_9660);
        if (ebp != nullptr) brelse(ebp);
        break;
    }
    }
    if (bp != nullptr) brelse(bp);

    vp->v_type = iftovt(ip->inode.iso_mode);
    if (vp->v_type == VCHR || vp->v_type == VBLK) {
        vp->v_op = cd9660_specop_p;
        specinfo* d = udev2dev(ip->inode.iso_rdev, vp->v_type == VBLK ? UDEV_BLK : UDEV_CHR);
        if (d != nullptr && d != NODEV) addalias(vp, d);
    } else if (vp->v_type == VFIFO) {
        vp->v_op = cd9660_fifoop_p;
    }
    if (ip->iso_extent == imp->root_extent) vp->v_flag |= VROOT;
    *vpp = vp;
    return 0;
}

int cd9660_inactive(void* v) {
    auto* ap = static_cast<vop_inactive_args*>(v);
    vnode* vp = ap->a_vp;
    vreport_active("cd9660_inactive: pushing active", vp);
    iso_node* ip = VTOI_ISO(vp);
    if (ip != nullptr) ip->i_flag = 0;
    bool recycle = ip == nullptr || ip->inode.iso_mode == 0 || vp->v_type == VNON;
    (void)VOP_UNLOCK(vp, 0, ap->a_p);
    if (recycle) (void)vrecycle(vp, nullptr, ap->a_p);
    return 0;
}

int cd9660_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    vreport_active("cd9660_reclaim: pushing active", vp);
    iso_node* ip = VTOI_ISO(vp);
    if (ip == nullptr) return 0;
    if (IsoChain::linked(ip)) IsoChain::remove(ip);
    cache_purge(vp);
    if (ip->i_devvp != nullptr) vrele(ip->i_devvp);
    vp->v_data = nullptr;
    free(ip, M_ISOFSNODE);
    return 0;
}

}  // namespace rk
