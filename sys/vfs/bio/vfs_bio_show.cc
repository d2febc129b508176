// The debugger's views of the file layer: one buffer, and the locked vnodes.
#include "ddb/ddb.h"
#include "kern/conf/conf.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/page/vm_page.h"

namespace rk {

// Names of the b_flags bits, lowest first; bit 4 (deferred once) has none.
static const char* const kBufFlagNames[32] = {
    "age", "needcommit", "async", "bad", nullptr, "cache", "call", "delwri", "freebuf", "done", "eintr",
    "error", "scanned", "inval", "locked", "nocache", "malloc", "clusterok", "phys", "raw", "read", "dirty",
    "relbuf", "want", "writeinprog", "xxx", "paging", "ordered", "ram", "vmio", "cluster", "autochain",
};

static void print_flags(uint32_t flags) {
    printf("b_flags = 0x%x", flags);
    char sep = '<';
    for (int i = 0; i < 32; i++) {
        if (!(flags & (1u << i)) || kBufFlagNames[i] == nullptr) continue;
        printf("%c%s", sep, kBufFlagNames[i]);
        sep = ',';
    }
    printf("%s\n", sep == ',' ? ">" : "");
}

void db_show_buffer(const buf* bp) {
    if (bp == nullptr) {
        printf("usage: show buffer <addr>\n");
        return;
    }
    print_flags(bp->b_flags);
    bool dev = bp->b_dev != nullptr && bp->b_dev != NODEV;  // a buffer of no device says so
    int maj = dev ? major(bp->b_dev) : -1;
    int min = dev ? static_cast<int>(uminor(bp->b_dev->si_udev)) : -1;
    printf("b_error = %d, b_bufsize = %ld, b_bcount = %ld, b_resid = %ld\nb_dev = (%d,%d), b_data = %p, "
           "b_blkno = %d, b_pblkno = %d\n",
           bp->b_error, bp->b_bufsize, bp->b_bcount, bp->b_resid, maj, min, static_cast<void*>(bp->b_data),
           static_cast<int>(bp->b_blkno), static_cast<int>(bp->b_pblkno));
    if (bp->b_npages == 0) return;
    printf("b_npages = %d, pages(OBJ, IDX, PA): ", bp->b_npages);
    for (int i = 0; i < bp->b_npages; i++) {
        const vm_page* m = bp->b_pages[i];
        printf("(%p, 0x%lx, 0x%lx)", static_cast<void*>(m->object), static_cast<unsigned long>(m->pindex),
               static_cast<unsigned long>(m->phys_addr));
        if (i + 1 < bp->b_npages) printf(",");
    }
    printf("\n");
}

// The debugger runs with the system stopped: no mount is busied, a mount being unmounted is
// skipped because its list is changing.
void lockedvnodes() {
    printf("Locked vnodes\n");
    for (mount* mp : mountlist) {
        if (mp->mnt_kern_flag & MNTK_UNMOUNT) continue;
        for (vnode* vp = mp->mnt_vnodelist.first(); vp != nullptr; vp = decltype(mp->mnt_vnodelist)::next(vp))
            if (VOP_ISLOCKED(vp, nullptr)) vprint(nullptr, vp);
    }
}

DB_SHOW_COMMAND(buffer, db_show_buffer_cmd) {
    (void)count;
    (void)modif;
    db_show_buffer(have_addr ? reinterpret_cast<const buf*>(static_cast<uintptr_t>(static_cast<db_addr_t>(addr)))
                             : nullptr);
}

DB_SHOW_COMMAND(lockedvnodes, db_show_lockedvnodes_cmd) {
    (void)addr;
    (void)have_addr;
    (void)count;
    (void)modif;
    lockedvnodes();
}

}  // namespace rk
