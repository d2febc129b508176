// Compressed images on the vnode disk. The image is outside input: the header and every index
// entry are checked at attach (a chunk lies after the index, inside the file, below 2 GiB and
// fits the 64 KiB buffers), and a chunk that fails to decode fails its request with EIO.
#include "dev/vn/vn.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/inflate.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

constexpr int64_t kOffsetLimit = int64_t{1} << 31;  // chunks are read by 31-bit offsets

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A kernel read of exactly len bytes at off; a short read is EIO.
int vnread_data(vn_softc* vn, void* dst, int64_t off, int len) {
    int resid = 0;
    int flags = IO_UNIT | (VOP_ISLOCKED(vn->vp, curproc) ? IO_NODELOCKED : 0);
    int error = vn_rdwr(UIO_READ, vn->vp, dst, len, off, UIO_SYSSPACE, flags, vn->cr, &resid, curproc);
    return error != 0 ? error : resid != 0 ? EIO : 0;
}

int index_fault(int i, int64_t off, int32_t size, int64_t filesize) {
    printf("vninit_compression: invalid compression index entry #%d, %d = offset, %d = size, %d = filesize\n", i,
           static_cast<int>(off), size, static_cast<int>(filesize));
    return EINVAL;
}

// Reads and checks the index; the state is the unit's, freed by the caller on an error.
int load_index(vn_softc* vn, vn_compression* c, int64_t filesize) {
    const int64_t h = vn->hdr_offset;
    uint8_t word[4];
    if (vnread_data(vn, word, h, 4) != 0) {
        printf("vninit_compression: error reading file\n");
        return EINVAL;
    }
    uint32_t n = be32(word);
    if (n > VN_MAX_CHUNKS) {
        printf("vninit_compression: too many compressed chunks (maximum of 65536)\n");
        return EINVAL;
    }
    c->nchunks = n;
    c->chunkbuf = static_cast<uint8_t*>(malloc(VN_CHUNK, M_DEVBUF, M_WAITOK));
    if (n != 0) c->index = static_cast<vn_chunk*>(malloc(n * sizeof(vn_chunk), M_DEVBUF, M_WAITOK | M_ZERO));
    if (vnread_data(vn, word, h + 4, 4) != 0) {
        printf("vninit_compression: error reading uncompressed size\n");
        return EINVAL;
    }
    // A size with the top bit set would pass as negative: it means nothing, refused.
    auto usize = static_cast<int32_t>(be32(word));
    if (usize < 0 || static_cast<int64_t>(usize) > int64_t{n} * VN_CHUNK) {
        printf("vninit_compression: stored uncompressed size too large\n");
        return EINVAL;
    }
    const int64_t first = h + 8 + 8 * int64_t{n};
    const int64_t limit = (filesize + 511) / 512 * 512;
    int error = 0;
    if (n != 0) {
        auto* raw = static_cast<uint8_t*>(malloc(n * 8, M_TEMP, M_WAITOK));
        if (vnread_data(vn, raw, h + 8, static_cast<int>(n * 8)) != 0) {
            printf("vninit_compression: error reading blockinfo\n");
            error = EINVAL;
        }
        for (uint32_t i = 0; i < n && error == 0; i++) {
            int64_t off = h + static_cast<int32_t>(be32(raw + 8 * i));
            auto size = static_cast<int32_t>(be32(raw + 8 * i + 4));
            if (off < first || size < 0 || size > static_cast<int32_t>(VN_CHUNK) || off + size > limit ||
                off + size > kOffsetLimit)
                error = index_fault(static_cast<int>(i), off, size, filesize);
            c->index[i] = {off, size};
        }
        free(raw, M_TEMP);
    }
    if (error != 0) return error;
    vn->size = static_cast<int32_t>((int64_t{usize} + vn->secsize - 1) / vn->secsize);
    c->zbuf = static_cast<uint8_t*>(malloc(VN_CHUNK, M_DEVBUF, M_WAITOK));
    return 0;
}

// The decoder's view of one chunk: input left and output room.
struct chunk_io {
    const uint8_t* in;
    uint32_t in_left;
    uint8_t* out;
    uint32_t out_left;
};

int vn_next_byte(void* priv) {
    auto* io = static_cast<chunk_io*>(priv);
    if (io->in_left == 0) return GZ_EOF;
    io->in_left--;
    return *io->in++;
}

int vn_store_byte(void* priv, u_char* data, u_long n) {
    auto* io = static_cast<chunk_io*>(priv);
    if (n > io->out_left) return -1;
    memcpy(io->out, data, n);
    io->out += n;
    io->out_left -= static_cast<uint32_t>(n);
    return 0;
}

// Brings chunk i into the chunk buffer: 0 or the request's error.
int load_chunk(vn_softc* vn, vn_compression* c, uint32_t i, int64_t pos) {
    const vn_chunk& ch = c->index[i];
    auto size = static_cast<uint32_t>(ch.size);
    bool stored = size == VN_CHUNK;
    if (int error = vnread_data(vn, stored ? c->chunkbuf : c->zbuf, ch.offset, ch.size); error != 0) {
        printf("vn_read_compressed_block: read error = %d; offset = %d, size = %d\n", error,
               static_cast<int>(ch.offset), ch.size);
        return error;
    }
    if (stored) return 0;
    inflate_state st{};
    chunk_io io = {c->zbuf, size, c->chunkbuf, VN_CHUNK};
    st.gz_private = &io;
    st.gz_input = vn_next_byte;
    st.gz_output = vn_store_byte;
    if (int error = inflate(&st); error != 0) {
        const uint8_t* b = c->zbuf;
        printf("vn_read_compressed: inflate of bytepos %d, offset in file = %d, error %d, "
               "{bytes: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x }\n",
               static_cast<int>(pos), static_cast<int>(ch.offset), error, b[0], b[1], b[2], b[3], b[4], b[5]);
        return EIO;  // the decoder's codes are not I/O errors
    }
    // A chunk that decodes short reads as zeros past its end, never as the previous chunk.
    memset(io.out, 0, io.out_left);
    return 0;
}

}  // namespace

int vninit_compression(vn_softc* vn) {
    vattr va{};
    if (VOP_GETATTR(vn->vp, &va, vn->cr, curproc) != 0) return EINVAL;
    auto* c = static_cast<vn_compression*>(malloc(sizeof(vn_compression), M_DEVBUF, M_WAITOK | M_ZERO));
    lockinit(&c->lk, PRIBIO + 4, "vncmplk", 0, 0);
    c->cached = -1;
    vn->comp = c;
    return load_index(vn, c, static_cast<int64_t>(va.va_size));
}

void vn_free_compression(vn_softc* vn) {
    vn_compression* c = vn->comp;
    if (c == nullptr) return;
    if (c->index != nullptr) free(c->index, M_DEVBUF);
    if (c->chunkbuf != nullptr) free(c->chunkbuf, M_DEVBUF);
    if (c->zbuf != nullptr) free(c->zbuf, M_DEVBUF);
    free(c, M_DEVBUF);
    vn->comp = nullptr;
}

void vn_read_compressed_block(vn_softc* vn, buf* bp) {
    vn_compression* c = vn->comp;
    int64_t pos = bp->b_pblkno * vn->secsize;
    long left = bp->b_bcount, copied = 0;
    (void)lockmgr(&c->lk, LK_EXCLUSIVE, nullptr, curproc);
    if (++c->readers > 1) panic("vn_read_compressed_block: multiple entries");
    while (left > 0 && !(bp->b_flags & B_ERROR)) {
        uint32_t chunk = static_cast<uint32_t>(pos >> 16);
        uint32_t at = static_cast<uint32_t>(pos & 0xffff);
        int error = 0;
        if (!(bp->b_flags & B_READ)) {
            error = EPERM;
        } else if (pos < 0 || chunk >= c->nchunks) {
            printf("vn_read_compressed_block: invalid block index %d\n", static_cast<int>(chunk));
            error = EINVAL;
            bp->b_flags |= B_INVAL;
        } else if (static_cast<int32_t>(chunk) != c->cached) {
            error = load_chunk(vn, c, chunk, pos);
            if (error == EIO) bp->b_flags |= B_INVAL;
        }
        if (error != 0) {
            bp->b_error = error;
            bp->b_flags |= B_ERROR;
            c->cached = -1;
            break;
        }
        c->cached = static_cast<int32_t>(chunk);
        long n = left < static_cast<long>(VN_CHUNK - at) ? left : static_cast<long>(VN_CHUNK - at);
        memcpy(bp->b_data + copied, c->chunkbuf + at, static_cast<size_t>(n));
        copied += n;
        left -= n;
        pos += n;
        bp->b_resid = left;
    }
    biodone(bp);
    c->readers--;
    (void)lockmgr(&c->lk, LK_RELEASE, nullptr, curproc);
}

}  // namespace rk
