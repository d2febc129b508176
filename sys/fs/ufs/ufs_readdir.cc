// Directory listings: whole 512-byte chunks in the current layout whatever the disk's, each
// checked as lookups check entries before it is handed out, so that a reader walking the
// records by their lengths never meets a damaged one. Called with the vnode locked.
#include "fs/ufs/ufs_dir.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

namespace {

// Directories are listed through a buffer of this many bytes at a time: a request may ask for
// gigabytes.
constexpr int kDirPiece = 8 * DIRBLKSIZ;

// What of one chunk goes out: bytes [first, end) of it, or EIO.
struct ChunkOut {
    int first = 0;
    int end = 0;
    int error = 0;
};

// Checks the len bytes of the chunk at c (fewer than a chunk only at a directory's end) entry
// by entry from its start, as lookups do, and makes them what a reader can walk: old-format
// entries get the current layout with type 0, the listing starts at the first entry at or
// after from, and every record handed out is sound and ends inside the chunk. A damaged entry
// fails the chunk on a writable mount; on a read-only one the rest of the chunk is left out,
// the record before it stretched over that rest (or one empty record put in its place).
ChunkOut chunk_out(inode* dp, uint8_t* c, int len, int from, int64_t chunkoff, bool old, bool ro) {
    ChunkOut out;
    out.end = len & ~3;  // records end on 4-byte bounds: a ragged end is left out
    out.first = -1;
    int last = -1;
    int at = 0;
    while (at < out.end) {
        auto* ep = reinterpret_cast<ufs_direct*>(c + at);
        if (out.end - at < DIRENT_HDR || ufs_direntcheck(ep, out.end - at, old) != ufs_direntfault::none) break;
        if (out.first < 0 && at >= from) out.first = at;
        if (out.first >= 0) {
            last = at;
            if (old) {
                ep->d_namlen = ep->d_type;
                ep->d_type = 0;
            }
        }
        at += ep->d_reclen;
    }
    if (at < out.end) {
        ufs_dirbad(dp, chunkoff + at, "mangled entry");
        if (!ro) {
            out.error = EIO;
            return out;
        }
        if (last >= 0) {
            reinterpret_cast<ufs_direct*>(c + last)->d_reclen = static_cast<uint16_t>(out.end - last);
        } else if (from <= at && out.end - at >= ufs_dirsiz(0)) {
            memset(c + at, 0, DIRENT_HDR + 1);
            reinterpret_cast<ufs_direct*>(c + at)->d_reclen = static_cast<uint16_t>(out.end - at);
            out.first = at;
        }
    }
    if (out.first < 0) out.first = out.end;
    return out;
}

// Hands out whole chunks from the request's offset up to end (a chunk boundary or the
// directory's end), each checked first. Bytes passed over (the start of an entry the offset
// fell into, what a read-only mount leaves out) move the offset but take none of the caller's
// room. A damaged chunk after others were handed out ends the request short; its EIO comes
// with the next one, which starts there.
int read_dir(vnode* vp, uio* uio, int64_t end, cred* cr) {
    inode* dp = VTOI(vp);
    bool old = ufs_olddirfmt(vp);
    bool ro = (vp->v_mount->mnt_flag & MNT_RDONLY) != 0;
    auto* b = static_cast<uint8_t*>(malloc(kDirPiece, M_TEMP, M_WAITOK));
    int error = 0;
    bool moved = false;
    while (error == 0 && uio->uio_offset < end && uio->uio_resid > 0) {
        int64_t off = uio->uio_offset;
        int64_t start = off & ~int64_t{DIRBLKSIZ - 1};
        int want = static_cast<int>(min<int64_t>(end - start, kDirPiece));
        iovec iov = {b, static_cast<size_t>(want)};
        struct uio piece = {&iov, 1, start, want, UIO_SYSSPACE, UIO_READ, uio->uio_procp};
        if ((error = VOP_READ(vp, &piece, 0, cr)) != 0) break;
        int got = want - piece.uio_resid;
        if (got <= off - start) break;
        for (int c = 0; c < got; c += DIRBLKSIZ) {
            int from = max(0, static_cast<int>(off - start) - c);
            ChunkOut co = chunk_out(dp, b + c, min(DIRBLKSIZ, got - c), from, start + c, old, ro);
            if (co.error != 0) {
                if (!moved) error = co.error;
                end = uio->uio_offset;
                break;
            }
            uio->uio_offset = start + c + co.first;
            if (co.end > co.first) {
                if ((error = uiomove(b + c + co.first, co.end - co.first, uio)) != 0) break;
                moved = true;
            }
            uio->uio_offset = start + c + min(DIRBLKSIZ, got - c);
        }
        if (got < want) break;
    }
    free(b, M_TEMP);
    return error;
}

}  // namespace

int ufs_readdir(void* v) {
    auto* ap = static_cast<vop_readdir_args*>(v);
    vnode* vp = ap->a_vp;
    uio* uio = ap->a_uio;
    int64_t count = uio->uio_resid;
    int64_t cut = (uio->uio_offset + count) & (DIRBLKSIZ - 1);
    if (uio->uio_offset < 0 || count - cut <= 0) return EINVAL;
    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    int64_t end = min<int64_t>(uio->uio_offset + count - cut, static_cast<int64_t>(VTOI(vp)->i_din.di_size));
    int error = read_dir(vp, uio, end, ap->a_cred);
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = VTOI(vp)->i_din.di_size <= static_cast<uint64_t>(uio->uio_offset);
    return error;
}

}  // namespace rk
