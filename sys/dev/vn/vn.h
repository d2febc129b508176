// The vnode disk: units vn0, vn1, ... made on first reference, attached by ioctl to a regular
// file and served as one flat disk; a compressed image (an index of 64 KiB chunks, each stored
// or raw DEFLATE) is served read-only, one decoded chunk kept per unit. Requests arrive at
// process level; a compressed unit's readers are serialised by its lock.
#pragma once

#include "kern/support/lock.h"
#include "kern/types.h"

namespace rk {

struct buf;
struct cred;
struct proc;
struct specinfo;
struct vnode;

constexpr int VN_MAJOR = 43;
constexpr int VN_BMAJOR = 15;
constexpr size_t VN_NAMELEN = 1024;

// Options: the global ones OR-ed with the unit's.
enum : uint32_t {
    VN_FOLLOW = 0x2,      // trace opens, ioctls, attach and detach
    VN_DEBUG = 0x4,       // trace each strategy call
    VN_RESERVE = 0x20,    // a swap unit reserves all its swap at attach; frees are ignored
    VN_COMPRESSED = 0x40  // the file is a compressed image
};
// Unit flags.
enum : uint32_t { VNF_INITED = 0x1, VNF_READONLY = 0x2 };

// ioctls of group 'F'.
constexpr u_long VNIOCATTACH = 0xc0084600;   // vn_ioctl_attach
constexpr u_long VNIOCDETACH = 0xc0084601;   // vn_ioctl_attach (unused)
constexpr u_long VNIOCGSET = 0xc0044602;     // u_long: OR into the global options
constexpr u_long VNIOCGCLEAR = 0xc0044603;   // u_long: clear global options
constexpr u_long VNIOCUSET = 0xc0044604;     // u_long: OR into the unit's options
constexpr u_long VNIOCUCLEAR = 0xc0044605;   // u_long: clear the unit's options
constexpr u_long VNIOCGINFO = 0xc4084606;    // vn_user
constexpr u_long VNIOCSETHDROFF = 0xc0084607;  // int64_t: header offset of the next attach

struct vn_ioctl_attach {
    uint32_t file;  // user address of the path; null asks for a swap unit
    int32_t size;   // in 4096-byte pages; 0: the file's size
};
static_assert(sizeof(vn_ioctl_attach) == 8);

struct vn_user {
    char file[VN_NAMELEN];
    int32_t size;  // sectors
    int32_t flags;
};
static_assert(sizeof(vn_user) == 1032);

// The compressed image: big-endian header at H: chunk count, uncompressed size, then per
// chunk its offset (from H) and stored size; a stored size of exactly VN_CHUNK is stored as is.
constexpr uint32_t VN_CHUNK = 65536;
constexpr uint32_t VN_MAX_CHUNKS = 65536;

struct vn_chunk {
    int64_t offset;  // absolute, in the file
    int32_t size;    // stored bytes
};

struct vn_compression {
    lock lk;
    uint32_t nchunks;
    vn_chunk* index;
    int32_t cached;  // decoded chunk held in chunkbuf; -1 none
    uint8_t* chunkbuf;
    uint8_t* zbuf;   // a compressed chunk as read
    int32_t readers;
};

struct vm_object;

struct vn_softc {
    char file[VN_NAMELEN];
    int unit;
    uint32_t flags;
    int32_t size;     // sectors
    int32_t secsize;
    vnode* vp;
    vm_object* object;  // a swap unit's backing object
    cred* cr;
    uint32_t options;
    vn_compression* comp;
    int64_t hdr_offset;
    vn_softc* next;
    specinfo* dev;
};

extern uint32_t vn_options;

// The unit of a vnode-disk device, made on first reference.
vn_softc* vnfindvn(specinfo* dev);
// Attaches the unit to an open vnode (referenced; the unit takes it over and closes it at
// detach), as the attach ioctl does after opening the file: 0 or an error (then detached).
[[nodiscard]] int vn_attach_vnode(vn_softc* vn, vnode* vp, bool readonly, int32_t pages, proc* p);
void vnclear(vn_softc* vn, proc* p);

// The compressed image: index loaded and checked at attach (EINVAL for any fault, with a
// message), chunks decoded on read.
[[nodiscard]] int vninit_compression(vn_softc* vn);
void vn_free_compression(vn_softc* vn);
void vn_read_compressed_block(vn_softc* vn, buf* bp);

int vnopen(specinfo* dev, int flags, int mode, proc* p);
int vnclose(specinfo* dev, int flags, int mode, proc* p);
int vnioctl(specinfo* dev, u_long cmd, caddr_t data, int flags, proc* p);
void vnstrategy(buf* bp);
int vnsize(specinfo* dev);

}  // namespace rk
