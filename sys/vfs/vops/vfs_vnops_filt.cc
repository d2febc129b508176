// The event filters of vnode files: the vnode filter posts the hints its file system gives,
// the read filter counts the bytes past the file's offset, and write filters do not attach.
// Entries hang on the vnode's selection record; attach and detach run in process context.
#include "kern/errno.h"
#include "kern/event/event.h"
#include "kern/fd/file.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

vnode* kn_vnode(const knote_entry* kn) { return static_cast<vnode*>(kn->kn_fp->f_data); }

// Only file systems that post vnode hints take entries.
int filt_vnattach(knote_entry* kn) {
    if (kn->kn_fp->f_type != DTYPE_VNODE && kn->kn_fp->f_type != DTYPE_FIFO) return EBADF;
    vnode* vp = kn_vnode(kn);
    if (vp->v_tag != VT_UFS) return EOPNOTSUPP;
    knote_list_insert(&vp->v_pollinfo.vpi_selinfo.sel_note, kn);
    return 0;
}

void filt_vndetach(knote_entry* kn) { knote_list_remove(kn); }

int filt_vnode(knote_entry* kn, uint32_t hint) {
    if (kn->kn_sfflags & hint) kn->kn_kevent.fflags |= hint;
    return kn->kn_kevent.fflags != 0;
}

int filt_vnread(knote_entry* kn, uint32_t) {
    vattr va;
    if (VOP_GETATTR(kn_vnode(kn), &va, nullptr, nullptr) != 0) return 0;
    kn->kn_kevent.data = static_cast<int32_t>(static_cast<uint32_t>(va.va_size) -
                                              static_cast<uint32_t>(kn->kn_fp->f_offset));
    return kn->kn_kevent.data != 0;
}

}  // namespace

const filtops vn_filtops = {1, filt_vnattach, filt_vndetach, filt_vnode};

const rwfiltops vn_rwfiltops = {
    {1, filt_vnattach, filt_vndetach, filt_vnread},
    {1, filt_nullattach, nullptr, nullptr},
};

}  // namespace rk
