// Small vnode helpers other code calls: printing, the cleared attribute record, time stamps,
// poll records, device queries, the VM object of a file, locking, and the vnode sysctls.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/event/select.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"

namespace rk {

SYSCTL_DECL(_debug_sizeof);

namespace {

int timestamp_precision;
int vmiodirenable;

SYSCTL_INT(_debug, OID_AUTO, vnsize, CTLFLAG_RD, nullptr, sizeof(vnode));
SYSCTL_INT(_debug_sizeof, OID_AUTO, vnode, CTLFLAG_RD, nullptr, sizeof(vnode));
SYSCTL_INT(_debug, OID_AUTO, freevnodes, CTLFLAG_RD, &freevnodes, 0);
SYSCTL_INT(_debug, OID_AUTO, numvnodes, CTLFLAG_RD, &numvnodes, 0);
SYSCTL_INT(_debug, OID_AUTO, wantfreevnodes, CTLFLAG_RW, &wantfreevnodes, 0);
SYSCTL_INT(_debug, OID_AUTO, busyprt, CTLFLAG_RW, &busyprt, 0);
SYSCTL_INT(_kern, OID_AUTO, maxvnodes, CTLFLAG_RW, &desiredvnodes, 0);
SYSCTL_INT(_vfs, OID_AUTO, timestamp_precision, CTLFLAG_RW, &timestamp_precision, 0);
SYSCTL_INT(_vfs, OID_AUTO, vmiodirenable, CTLFLAG_RW, &vmiodirenable, 0);

const char* const type_names[] = {"VNON", "VREG", "VDIR", "VBLK", "VCHR", "VLNK", "VSOCK", "VFIFO", "VBAD"};

struct FlagName {
    uint32_t flag;
    const char* name;
};
const FlagName printed_flags[] = {
    {VROOT, "VROOT"}, {VTEXT, "VTEXT"}, {VSYSTEM, "VSYSTEM"}, {VXLOCK, "VXLOCK"}, {VXWANT, "VXWANT"},
    {VBWAIT, "VBWAIT"}, {VDOOMED, "VDOOMED"}, {VFREE, "VFREE"}, {VOBJBUF, "VOBJBUF"},
};

}  // namespace

int prtactive;

void vreport_active(const char* label, vnode* vp) {
    if (prtactive != 0 && vp->v_usecount != 0) vprint(label, vp);
}

void vprint(const char* label, vnode* vp) {
    if (label != nullptr)
        printf("%s: %p: ", label, static_cast<void*>(vp));
    else
        printf("%p: ", static_cast<void*>(vp));
    auto t = static_cast<unsigned>(vp->v_type);
    printf("type %s, usecount %d, writecount %d, refcount %d,", t <= VBAD ? type_names[t] : "?", vp->v_usecount,
           vp->v_writecount, vp->v_holdcnt);
    const char* sep = " flags (";
    for (const FlagName& f : printed_flags) {
        if ((vp->v_flag & f.flag) == 0) continue;
        printf("%s%s", sep, f.name);
        sep = "|";
    }
    if (*sep == '|') printf(")");
    if (vp->v_data == nullptr) {
        printf("\n");
        return;
    }
    printf("\n\t");
    (void)VOP_PRINT(vp);
}

void vattr_null(vattr* vap) {
    uint64_t filerev = vap->va_filerev;
    int32_t spare = vap->va_spare;
    memset(vap, 0xff, sizeof *vap);
    vap->va_type = VNON;
    vap->va_vaflags = 0;
    vap->va_filerev = filerev;
    vap->va_spare = spare;
}

void vfs_timestamp(timespec* ts) {
    switch (timestamp_precision) {
    case 0:
        *ts = {time_second, 0};
        break;
    case 1:
        getnanotime(ts);
        break;
    case 2: {
        timeval tv;
        microtime(&tv);
        *ts = {tv.tv_sec, tv.tv_usec * 1000};
        break;
    }
    default:
        nanotime(ts);
    }
}

int vn_pollrecord(vnode* vp, proc* p, int events) {
    auto& pi = vp->v_pollinfo;
    if (int got = pi.vpi_revents & events; got != 0) {
        pi.vpi_revents = static_cast<uint16_t>(pi.vpi_revents & ~got);
        return got;
    }
    pi.vpi_events = static_cast<uint16_t>(pi.vpi_events | events);
    selrecord(p, &pi.vpi_selinfo);
    return 0;
}

void vn_pollevent(vnode* vp, int events) {
    auto& pi = vp->v_pollinfo;
    if ((pi.vpi_events & events) == 0) return;
    pi.vpi_events = 0;
    pi.vpi_revents = static_cast<uint16_t>(pi.vpi_revents | events);
    selwakeup(&pi.vpi_selinfo);
}

void vn_pollgone(vnode* vp) {
    auto& pi = vp->v_pollinfo;
    if (pi.vpi_events == 0) return;
    pi.vpi_events = 0;
    selwakeup(&pi.vpi_selinfo);
}

specinfo* vn_todev(vnode* vp) {
    return (vp->v_type == VBLK || vp->v_type == VCHR) && vp->v_rdev != nullptr ? vp->v_rdev : NODEV;
}

int vn_isdisk(vnode* vp, int* errp) {
    int error = ENOTBLK, yes = 0;
    if (vp->v_type == VBLK || vp->v_type == VCHR) {
        cdevsw* sw = vp->v_rdev != nullptr ? devsw(vp->v_rdev) : nullptr;
        error = ENXIO;
        if (sw != nullptr && (sw->d_flags & D_DISK)) {
            error = 0;
            yes = 1;
        }
    }
    if (errp != nullptr) *errp = error;
    return yes;
}

// Objects rest with no references: the mappings and the pager's users take theirs. An alias's
// object is its lower file's: the buffers written through the alias must share the pages a
// mapping of it shows (the alias shares the lower vnode's lock).
int vfs_object_create(vnode* vp, proc* p, cred* cr) {
    vp = vn_pages_vnode(vp);
    bool disk = vn_isdisk(vp, nullptr) != 0;
    if (!disk && vp->v_type != VREG && (vp->v_type != VDIR || vmiodirenable == 0)) return 0;
    while (vp->v_object != nullptr && (vp->v_object->flags & OBJ_DEAD)) {
        (void)VOP_UNLOCK(vp, 0, p);
        (void)tsleep(vp->v_object, PVM, "vodead", 0);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    }
    if (vp->v_object == nullptr) {
        vm_pindex_t pages;
        uint32_t size;
        if (disk) {
            pages = 0x7fffffff;
            size = 0xffffffff;
        } else {
            vattr va;
            if (int error = VOP_GETATTR(vp, &va, cr, p); error != 0) return error;
            size = static_cast<uint32_t>(va.va_size);
            pages = atop(round_page(va.va_size));
        }
        vm_object* obj = vm_object_allocate(OBJT_VNODE, pages);
        obj->handle = vp;
        obj->un_pager.vnp.vnp_size = size;
        obj->ref_count = 0;
        vp->v_object = obj;
    }
    vp->v_flag |= VOBJBUF;
    return 0;
}

}  // namespace rk
