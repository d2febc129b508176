// Control messages of local sockets: the sender's descriptors become references to their open
// files while in flight (counted in each file's message count and in unp_rights) and new
// descriptors of the receiver on arrival; credentials are filled in by the kernel. Process
// context at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "ipc/local/unpcb.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

int unp_rights;

namespace {

constexpr uint32_t CMSG_HDRLEN = sizeof(cmsghdr);

// The first byte past the storage of m.
const char* storage_end(const mbuf* m) {
    if (m->m_flags & M_EXT) return m->m_ext.ext_buf + m->m_ext.ext_size;
    if (m->m_flags & M_PKTHDR) return m->m_pktdat + MHLEN;
    return m->m_dat + MLEN;
}

// The data words of a message hold descriptor numbers or, in flight, file pointers; the
// same bytes are read both ways, so every access copies rather than aliases.
char* slot(mbuf* m, int i, size_t width) { return mtod<char*>(m) + CMSG_HDRLEN + static_cast<size_t>(i) * width; }
file* right_at(mbuf* m, int i) {
    file* fp;
    memcpy(&fp, slot(m, i, sizeof fp), sizeof fp);
    return fp;
}
void set_right(mbuf* m, int i, file* fp) { memcpy(slot(m, i, sizeof fp), &fp, sizeof fp); }
int32_t fd_at(mbuf* m, int i) {
    int32_t fd;
    memcpy(&fd, slot(m, i, sizeof fd), sizeof fd);
    return fd;
}
void set_fd(mbuf* m, int i, int32_t fd) { memcpy(slot(m, i, sizeof fd), &fd, sizeof fd); }

int nrights(const mbuf* m) {
    return static_cast<int>((mtod<const cmsghdr*>(m)->cmsg_len - CMSG_HDRLEN) / sizeof(file*));
}

// Discards the rights from i on: each pointer is cleared before its file is let go.
void discard_from(mbuf* m, int i, int n) {
    for (; i < n; i++) {
        file* fp = right_at(m, i);
        set_right(m, i, nullptr);
        unp_discard(fp);
    }
}

int internalize_creds(mbuf* control, proc* p) {
    auto* cm = mtod<cmsghdr*>(control);
    // The kernel writes the whole record: a message too short for it is refused.
    if (cm->cmsg_len < CMSG_HDRLEN + sizeof(cmsgcred)) return EINVAL;
    auto* cc = reinterpret_cast<cmsgcred*>(cm + 1);
    const cred* cr = p->p_cred->pc_ucred;
    cc->cmcred_pid = p->p_pid;
    cc->cmcred_uid = p->p_cred->p_ruid;
    cc->cmcred_euid = cr->cr_uid;
    cc->cmcred_gid = p->p_cred->p_rgid;
    int n = cr->cr_ngroups < CMGROUP_MAX ? cr->cr_ngroups : CMGROUP_MAX;
    cc->cmcred_ngroups = static_cast<int16_t>(n);
    cc->cmcred_pad = 0;
    for (int i = 0; i < n; i++) cc->cmcred_groups[i] = cr->cr_groups[i];
    return 0;
}

// Makes room for newlen bytes of message: in place, or moved into a cluster.
int widen(mbuf* control, uint32_t newlen) {
    if (newlen > static_cast<uint32_t>(MCLBYTES)) return E2BIG;
    if (control->m_data + newlen <= storage_end(control)) return 0;
    if (control->m_flags & M_EXT) return E2BIG;
    char old[MLEN];
    int len = control->m_len;
    memcpy(old, mtod<char*>(control), static_cast<size_t>(len));
    if (!m_clget(control, M_WAIT)) return ENOBUFS;
    memcpy(mtod<char*>(control), old, static_cast<size_t>(len));
    return 0;
}

int internalize_rights(mbuf* control, proc* p) {
    auto* cm = mtod<cmsghdr*>(control);
    int n = static_cast<int>((cm->cmsg_len - CMSG_HDRLEN) / sizeof(int32_t));
    filedesc* fdp = p->p_fd;
    for (int i = 0; i < n; i++)
        if (fd_getfile(fdp, static_cast<uint32_t>(fd_at(control, i))) == nullptr) return EBADF;
    uint32_t newlen = CMSG_HDRLEN + static_cast<uint32_t>(n) * sizeof(file*);
    if (int error = widen(control, newlen)) return error;
    control->m_len = static_cast<int32_t>(newlen);
    mtod<cmsghdr*>(control)->cmsg_len = newlen;
    // Last to first: a pointer wider than a number never overwrites one not yet read.
    for (int i = n - 1; i >= 0; i--) {
        file* fp = fd_getfile(fdp, static_cast<uint32_t>(fd_at(control, i)));
        set_right(control, i, fp);
        fhold(fp);
        fp->f_msgcount++;
        unp_rights++;
    }
    return 0;
}

// The first `given` descriptors go back: their slots are emptied and the files closed.
void unwind_given(proc* p, mbuf* control, int given) {
    filedesc* fdp = p->p_fd;
    for (int i = 0; i < given; i++) {
        (void)closef(fdslot_clear(p, fdp, fd_at(control, i)), p);
        set_fd(control, i, -1);
    }
    fdlastfile_trim(fdp);
}

// A refused message reaches the receiver empty: no slot it holds reads as a descriptor.
void empty_message(mbuf* control) {
    mtod<cmsghdr*>(control)->cmsg_len = CMSG_HDRLEN;
    control->m_len = static_cast<int32_t>(CMSG_HDRLEN);
}

}  // namespace

int unp_internalize(mbuf* control, proc* p) {
    if (control->m_len < static_cast<int32_t>(CMSG_HDRLEN)) return EINVAL;
    auto* cm = mtod<cmsghdr*>(control);
    if ((cm->cmsg_type != SCM_RIGHTS && cm->cmsg_type != SCM_CREDS) || cm->cmsg_level != SOL_SOCKET ||
        cm->cmsg_len != static_cast<uint32_t>(control->m_len))
        return EINVAL;
    return cm->cmsg_type == SCM_CREDS ? internalize_creds(control, p) : internalize_rights(control, p);
}

int unp_externalize(mbuf* control) {
    proc* p = curproc;
    int n = nrights(control);
    if (n > 0 && !fdavail(p, n)) {  // an empty message fits even a full table
        discard_from(control, 0, n);
        empty_message(control);
        return EMSGSIZE;
    }
    // Numbers replace pointers in place, first to last: a number is never wider.
    for (int i = 0; i < n; i++) {
        int fd;
        if (fdalloc(p, 0, &fd) != 0) {
            // The table filled meanwhile (another process shares it): nothing is half given.
            discard_from(control, i, n);
            unwind_given(p, control, i);
            empty_message(control);
            return EMSGSIZE;
        }
        file* fp = right_at(control, i);
        p->p_fd->fd_ofiles[fd] = fp;
        fp->f_msgcount--;
        unp_rights--;
        set_fd(control, i, fd);
    }
    uint32_t newlen = CMSG_HDRLEN + static_cast<uint32_t>(n) * sizeof(int32_t);
    mtod<cmsghdr*>(control)->cmsg_len = newlen;
    control->m_len = static_cast<int32_t>(newlen);
    return 0;
}

void unp_scan(mbuf* chain, void (*op)(file* fp)) {
    for (mbuf* rec = chain; rec != nullptr; rec = rec->m_nextpkt) {
        for (mbuf* m = rec; m != nullptr; m = m->m_next) {
            if (m->m_type != MT_CONTROL || m->m_len < static_cast<int32_t>(CMSG_HDRLEN)) continue;
            auto* cm = mtod<cmsghdr*>(m);
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
            int n = nrights(m);
            for (int i = 0; i < n; i++)
                if (file* fp = right_at(m, i)) op(fp);
            break;  // one rights message a record
        }
    }
}

void unp_dispose(mbuf* chain) {
    if (chain != nullptr) unp_scan(chain, unp_discard);
}

void unp_discard(file* fp) {
    fp->f_msgcount--;
    unp_rights--;
    (void)closef(fp, nullptr);
}

SYSCTL_DECL(_net_local);
SYSCTL_INT(_net_local, OID_AUTO, inflight, CTLFLAG_RD, &unp_rights, 0);

}  // namespace rk
