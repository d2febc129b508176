// sendfile: a file's pages sent over a connected stream socket without copying, each page
// wired and lent to an mbuf through a sendfile buffer, with optional header and trailer
// regions sent as writev would. The socket's send lock keeps other writers out meanwhile.
// Process context; buffer space is checked at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/mbuf/sf_buf.h"
#include "ipc/socket/socketvar.h"
#include "ipc/socket/uipc_syscalls.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "machine/pmap_pv.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"

namespace rk {

namespace {

// Drops the wiring sendfile took when the page never reached an mbuf; an invalid page no one
// else holds goes back.
void page_release(vm_page* m) {
    SplGuard g(splvm);
    vm_page_unwire(m, 0);
    if (m->wire_count == 0 && m->hold_count == 0 && m->busy == 0 && !(m->flags & PG_BUSY) && m->valid == 0) {
        vm_page_busy(m);
        vm_page_free(m);
    }
}

// The object's page at pindex, resident, not busy and wired.
vm_page* page_grab(vm_object* obj, vm_pindex_t pindex) {
    for (;;) {
        vm_page* m = vm_page_lookup(obj, pindex);
        if (m == nullptr) {
            m = vm_page_alloc(obj, pindex, VM_ALLOC_NORMAL);
            if (m == nullptr) {
                vm_wait();
                continue;
            }
            vm_page_wakeup(m);
        } else if (vm_page_sleep_busy(m, true, "sfpbsy")) {
            continue;
        }
        vm_page_wire(m);
        return m;
    }
}

// Fills the page through its window from the file. Until vnodes page their files in, the
// file's bytes are read into the page here, one page at a time.
// The file's length as its object knows it (only files that never change have one).
uint64_t file_size(const vnode* vp) { return vp->v_object->un_pager.vnp.vnp_size; }

int page_fill(vnode* vp, vm_page* m, vm_offset_t kva, proc* p) {
    off_t start = static_cast<off_t>(m->pindex) << PAGE_SHIFT;
    int len = static_cast<int>(min<uint64_t>(PAGE_SIZE, file_size(vp) - static_cast<uint64_t>(start)));
    int resid = 0;
    vm_page_io_start(m);
    int error = vn_rdwr(UIO_READ, vp, reinterpret_cast<void*>(kva), len, start, UIO_SYSSPACE, IO_NODELOCKED,
                        proc_ucred(p), &resid, p);
    vm_page_io_finish(m);
    if (error != 0) return error;
    bzero(reinterpret_cast<char*>(kva) + (len - resid), PAGE_SIZE - static_cast<u_int>(len - resid));
    vm_page_set_validclean(m, 0, PAGE_SIZE);
    return 0;
}

// An mbuf over xfsize bytes of the page at off, through a window; the window holds the
// page's wiring from here on.
int page_mbuf(vnode* vp, vm_page* m, off_t off, int xfsize, proc* p, mbuf** mp) {
    sf_buf* sf = sf_buf_alloc();
    if (sf == nullptr) {
        page_release(m);
        return EINTR;
    }
    sf->m = m;
    pmap_qenter(sf->kva, &m, 1);
    auto kva = reinterpret_cast<caddr_t>(sf->kva);
    int pgoff = static_cast<int>(off & PAGE_MASK);
    int error = vm_page_is_valid(m, pgoff, xfsize) ? 0 : page_fill(vp, m, sf->kva, p);
    mbuf* n = error == 0 ? m_gethdr(M_WAIT, MT_DATA) : nullptr;
    if (n == nullptr) {
        sf->m = nullptr;  // the page goes back by the read-error rule, not as a sent page
        sf_buf_free(kva, PAGE_SIZE);
        page_release(m);
        return error != 0 ? error : ENOBUFS;
    }
    n->m_ext = {kva, sf_buf_free, PAGE_SIZE, sf_buf_ref};
    n->m_flags |= M_EXT;
    n->m_data = kva + pgoff;
    n->m_len = n->m_pkthdr.len = xfsize;
    *mp = n;
    return 0;
}

// Waits for room for one more page; the mbuf is the caller's to free on an error.
int room_wait(socket* so) {
    SplGuard g(splnet);
    for (;;) {
        if (so->so_state & SS_CANTSENDMORE) return EPIPE;
        if (so->so_error != 0) {
            int error = so->so_error;
            so->so_error = 0;
            return error;
        }
        long space = sbspace(&so->so_snd);
        if (space >= so->so_snd.sb_lowat) return 0;
        if (so->so_state & SS_NBIO) return EAGAIN;
        bool store = space < sbspace_own(&so->so_snd);
        if (int error = store ? sbwait_store(&so->so_snd) : sbwait(&so->so_snd)) return error;
    }
}

// The file from offset on, page by page, nbytes of it (0: to the end); *sent counts bytes.
int send_pages(proc* p, socket* so, vnode* vp, off_t offset, uint32_t nbytes, off_t* sent) {
    vm_object* obj = vp->v_object;
    for (off_t off = offset;;) {
        int64_t xfsize = min<int64_t>(static_cast<int64_t>(file_size(vp)) - off, PAGE_SIZE - (off & PAGE_MASK));
        off_t done = off - offset;
        if (nbytes != 0) xfsize = min<int64_t>(xfsize, static_cast<int64_t>(nbytes) - done);
        if (xfsize <= 0) return 0;
        if ((so->so_state & SS_NBIO) && sbspace(&so->so_snd) <= 0)
            return (so->so_state & SS_CANTSENDMORE) ? EPIPE : EAGAIN;
        vm_page* m = page_grab(obj, static_cast<vm_pindex_t>(off >> PAGE_SHIFT));
        mbuf* n;
        if (int error = page_mbuf(vp, m, off, static_cast<int>(xfsize), p, &n)) return error;
        if (int error = room_wait(so)) {
            m_freem(n);
            return error;
        }
        if (int error = so->so_proto->pr_usrreqs->pru_send(so, 0, n, nullptr, nullptr, p)) return error;
        off += xfsize;
        *sent += xfsize;
    }
}

// The file behind fd: open for reading, a regular file with a VM object.
int sendfile_vnode(proc* p, uint32_t fd, vnode** vpp) {
    file* fp = fd_getfile(p->p_fd, fd);
    if (fp == nullptr || !(fp->f_flag & FREAD)) return EBADF;
    if (fp->f_type != DTYPE_VNODE) return EINVAL;
    auto* vp = static_cast<vnode*>(fp->f_data);
    if (vp->v_type != VREG || vp->v_object == nullptr) return EINVAL;
    vref(vp);
    *vpp = vp;
    return 0;
}

int sendfile_regions(proc* p, uint32_t s, iovec* uiov, int32_t cnt, off_t* sent) {
    if (uiov == nullptr) return 0;
    int32_t n = 0;
    int error = send_iovecs(p, s, uiov, static_cast<uint32_t>(cnt), &n);
    *sent += n;
    return error;
}

int sendfile_body(proc* p, sendfile_args* uap, socket* so, vnode* vp, off_t* sbytes) {
    if (so->so_type != SOCK_STREAM) return EINVAL;
    if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
    if (uap->offset < 0) return EINVAL;
    sf_hdtr hdtr = {};
    if (uap->hdtr != nullptr)
        if (int error = copyin(uap->hdtr, &hdtr, sizeof hdtr)) return error;
    if (int error = sendfile_regions(p, uap->s, hdtr.headers, hdtr.hdr_cnt, sbytes)) return error;
    if (int error = sblock(&so->so_snd, 0)) return error;
    int error = send_pages(p, so, vp, uap->offset, uap->nbytes, sbytes);
    sbunlock(&so->so_snd);
    if (error == 0) error = sendfile_regions(p, uap->s, hdtr.trailers, hdtr.trl_cnt, sbytes);
    return error;
}

}  // namespace

int sendfile(proc* p, sendfile_args* uap) {
    vnode* vp = nullptr;
    file* sfp;
    off_t sbytes = 0;
    int error = sendfile_vnode(p, uap->fd, &vp);
    if (error == 0 && (error = holdsock(p->p_fd, uap->s, &sfp)) == 0) {
        error = sendfile_body(p, uap, static_cast<socket*>(sfp->f_data), vp, &sbytes);
        (void)fdrop(sfp, p);
    }
    if (uap->sbytes != nullptr) {
        int cerror = copyout(&sbytes, uap->sbytes, sizeof sbytes);
        if (error == 0) error = cerror;
    }
    if (vp != nullptr) vrele(vp);
    if (error == 0) p->p_retval[0] = 0;
    return error;
}

}  // namespace rk
