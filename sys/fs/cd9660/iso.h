// ISO 9660 (with High Sierra, Rock Ridge and Joliet), read only: the on-disk records, the mount
// and node records and the functions the files of this folder share. Everything read from the
// medium is outside input: every length, offset and block number is checked before use.
#pragma once

#include "kern/support/lock.h"
#include "kern/support/queue.h"
#include "kern/time/time.h"
#include "kern/types.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

struct buf;
struct lockf;

// The directory record's fixed part; the name follows at 33.
struct iso_directory_record {
    uint8_t length;
    uint8_t ext_attr_length;
    uint8_t extent[8];
    uint8_t size[8];
    uint8_t date[7];
    uint8_t flags;
    uint8_t file_unit_size;
    uint8_t interleave;
    uint8_t volume_sequence_number[4];
    uint8_t name_len;
    uint8_t name[1];
};
static_assert(sizeof(iso_directory_record) == 34);
constexpr int ISO_DIRREC_MIN = 33;  // a record with an empty name
constexpr int ISO_SECTOR = 2048;    // volume descriptors
constexpr int ISO_MAXBSIZE = 65536;  // larger logical blocks are refused
constexpr int ISO_ROOTREC = 34;
constexpr int ISO_NAMEBUF = 260;  // a translated name: "=", 255 bytes and room to spare

// Directory-record flag bits (ISO 9660 at 25, High Sierra at 24).
constexpr uint8_t ISO_FLAG_DIR = 0x2, ISO_FLAG_ASSOC = 0x4;

// Mount argument record and its flags.
struct iso_args {
    char* fspec;
    uint8_t export_args[108];
    int32_t flags;
    int32_t ssector;
};
static_assert(sizeof(iso_args) == 120);
enum : int32_t { ISO_MNT_NO_ROCKRIDGE = 1, ISO_MNT_VERSIONS = 2, ISO_MNT_EXT_ATTRS = 4, ISO_MNT_NO_JOLIET = 8 };
enum : int { VOLTYPE_DEFAULT = 0, VOLTYPE_9660 = 1, VOLTYPE_ROCKRIDGE = 2, VOLTYPE_HIGH_SIERRA = 5 };

struct iso_mount {
    int32_t im_flags;
    mount* im_mountp;
    specinfo* im_dev;
    vnode* im_devvp;
    int32_t logical_block_size;
    int32_t im_bshift;
    int32_t im_bmask;
    uint32_t volume_space_size;
    netexport im_export;
    uint8_t root[ISO_ROOTREC];
    uint32_t root_extent;
    uint32_t root_size;
    int32_t iso_ftype;
    int32_t rr_skip;
    int32_t rr_skip0;
    int32_t joliet_level;
};

inline iso_mount* VFSTOISOFS(mount* mp) { return static_cast<iso_mount*>(mp->mnt_data); }

struct iso_node {
    lock i_lock;  // first: the standard lock operations take the vnode's data as the lock
    ListEntry<iso_node> i_hash;
    vnode* i_vnode;
    vnode* i_devvp;
    uint32_t i_flag;
    specinfo* i_dev;
    uint32_t i_number;
    iso_mount* i_mnt;
    lockf* i_lockf;
    int32_t i_diroff;  // where the last lookup found its entry
    int32_t i_offset;
    uint32_t i_ino;
    uint32_t iso_extent;
    uint32_t i_size;
    uint32_t iso_start;
    struct {
        timespec iso_atime, iso_mtime, iso_ctime;
        uint16_t iso_mode;
        uid_t iso_uid;
        gid_t iso_gid;
        int16_t iso_links;
        uint32_t iso_rdev;
    } inode;
};
constexpr uint32_t IN_ACCESS_ISO = 0x20;

inline iso_node* VTOI_ISO(vnode* vp) { return static_cast<iso_node*>(vp->v_data); }

// Numbers are read from their little-endian half.
inline uint32_t isonum_711(const uint8_t* p) { return p[0]; }
inline int32_t isonum_712(const uint8_t* p) { return static_cast<int8_t>(p[0]); }
inline uint32_t isonum_721(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
inline uint32_t isonum_723(const uint8_t* p) { return isonum_721(p); }
inline uint32_t isonum_731(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t isonum_733(const uint8_t* p) { return isonum_731(p); }

// Name translation and comparison (cd9660_util.cc).
int isochar(const uint8_t* isofn, const uint8_t* isoend, int joliet_level, uint8_t* c);
int isofncmp(const uint8_t* fn, int fnlen, const uint8_t* isofn, int isolen, int joliet_level);
void isofntrans(const uint8_t* infn, int infnlen, uint8_t* outfn, uint16_t* outfnlen, int original, int assoc,
                int joliet_level);
int cd9660_chars2ui(const uint8_t* begin, int len);
int cd9660_tstamp_conv7(const uint8_t* pi, timespec* pu, int ftype);
int cd9660_tstamp_conv17(const uint8_t* pi, timespec* pu);

// Rock Ridge (cd9660_rrip.cc).
constexpr int RRIP_MAXHOPS = 16;  // continuation areas one walk follows: a cycle ends there
int cd9660_rrip_analyze(const iso_directory_record* isodir, iso_node* inop, iso_mount* imp);
int cd9660_rrip_getname(const iso_directory_record* isodir, char* outbuf, uint16_t* outlen, uint32_t* inump,
                        iso_mount* imp);
int cd9660_rrip_getsymname(const iso_directory_record* isodir, char* outbuf, uint16_t* outlen, iso_mount* imp);
int cd9660_rrip_offset(const iso_directory_record* isodir, iso_mount* imp);

// Nodes (cd9660_node.cc).
void cd9660_ihashinit();
int cd9660_vget_internal(mount* mp, uint32_t ino, vnode** vpp, int relocated, const iso_directory_record* isodir);
int cd9660_vget(mount* mp, uint32_t ino, vnode** vpp);
void cd9660_defattr(const iso_directory_record* isodir, iso_node* inop, buf* bp, int ftype);
void cd9660_deftstamp(const iso_directory_record* isodir, iso_node* inop, buf* bp, int ftype);
[[nodiscard]] int cd9660_blkatoff(vnode* vp, off_t offset, char** res, buf** bpp);
uint32_t isodirino(const iso_directory_record* isodir, iso_mount* imp);
// A record at off in a block of size bytes: 0 when its length, name and end lie inside the
// block; the record length 0 (the rest of the block unused) is the caller's to treat.
bool iso_record_fits(const uint8_t* block, int off, int size);
int cd9660_reclaim(void* v);
int cd9660_inactive(void* v);

// Operations (cd9660_lookup.cc, cd9660_vnops.cc, cd9660_vfsops.cc).
int cd9660_lookup(void* v);
extern vop_t** cd9660_vnodeop_p;
extern vop_t** cd9660_specop_p;
extern vop_t** cd9660_fifoop_p;
extern vnodeopv_desc cd9660_vnodeop_opv_desc, cd9660_specop_opv_desc, cd9660_fifoop_opv_desc;
extern vfsconf cd9660_vfsconf;
// Registers the type and its operation vectors, once.
void cd9660_start();
// Reads and checks the volume on devvp and builds the mount record (the mount's data).
// The first sector of the disc's last data track (its last session), from the device's
// table of contents; 0 when the device cannot tell.
uint32_t iso_get_ssector(specinfo* dev, proc* p);
[[nodiscard]] int iso_mountfs(vnode* devvp, mount* mp, proc* p, const iso_args* argp);
int cd9660_unmount(mount* mp, int mntflags, proc* p);

}  // namespace rk
