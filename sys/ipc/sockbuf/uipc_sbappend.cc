// Putting data into socket buffers and taking it out: records of address, control and data
// mbufs linked through m_nextpkt, out-of-band records ahead of normal ones, compaction of
// small mbufs, and the byte and storage counts. Called at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

static mbuf* last_record(const sockbuf* sb) {
    mbuf* m = sb->sb_mb;
    if (m != nullptr)
        while (m->m_nextpkt != nullptr) m = m->m_nextpkt;
    return m;
}

static void link_record(sockbuf* sb, mbuf* m) {
    if (mbuf* last = last_record(sb)) last->m_nextpkt = m;
    else sb->sb_mb = m;
}

// m0 heads a new record: its end-of-record mark moves to the rest of the chain.
static void sbfill_record(sockbuf* sb, mbuf* m0) {
    sballoc(sb, m0);
    mbuf* m = m0->m_next;
    m0->m_next = nullptr;
    if (m != nullptr && (m0->m_flags & M_EOR)) {
        m0->m_flags &= ~M_EOR;
        m->m_flags |= M_EOR;
    }
    sbcompress(sb, m, m0);
}

void sbappend(sockbuf* sb, mbuf* m) {
    if (m == nullptr) return;
    mbuf* n = last_record(sb);
    if (n != nullptr) {
        for (;; n = n->m_next) {
            if (n->m_flags & M_EOR) {
                sbappendrecord(sb, m);
                return;
            }
            if (n->m_next == nullptr) break;
        }
    }
    sbcompress(sb, m, n);
}

void sbappendrecord(sockbuf* sb, mbuf* m0) {
    if (m0 == nullptr) return;
    m0->m_nextpkt = nullptr;
    link_record(sb, m0);
    sbfill_record(sb, m0);
}

// A record is out-of-band when its first mbuf past the control mbufs is.
static bool oob_record(const mbuf* m) {
    while (m != nullptr && m->m_type == MT_CONTROL) m = m->m_next;
    return m != nullptr && m->m_type == MT_OOBDATA;
}

void sbinsertoob(sockbuf* sb, mbuf* m0) {
    if (m0 == nullptr) return;
    mbuf** mp = &sb->sb_mb;
    while (*mp != nullptr && oob_record(*mp)) mp = &(*mp)->m_nextpkt;
    m0->m_nextpkt = *mp;
    *mp = m0;
    sbfill_record(sb, m0);
}

// The storage a chain would take in a buffer, counted as sballoc counts it.
static long chain_storage(const mbuf* m) {
    long n = 0;
    for (; m != nullptr; m = m->m_next) n += MSIZE + ((m->m_flags & M_EXT) ? m->m_ext.ext_size : 0);
    return n;
}

// A record is refused when its bytes do not fit, and when the storage it would hold does not
// fit its user's accounts: a one-byte datagram holds two mbufs.
static bool record_fits(const sockbuf* sb, long bytes, long storage) {
    return bytes <= sbspace(sb) && (sb->sb_so == nullptr || storage <= sbstore_room(sb));
}

int sbappendaddr(sockbuf* sb, const sockaddr* asa, mbuf* m0, mbuf* control) {
    if (m0 != nullptr && !(m0->m_flags & M_PKTHDR)) panic("sbappendaddr");
    long space = asa->sa_len + (m0 != nullptr ? m0->m_pkthdr.len : 0);
    mbuf* n = control;
    for (; n != nullptr; n = n->m_next) {
        space += n->m_len;
        if (n->m_next == nullptr) break;
    }
    if (!record_fits(sb, space, MSIZE + chain_storage(control) + chain_storage(m0)) || asa->sa_len > MLEN) return 0;
    mbuf* m = m_get(M_DONTWAIT, MT_SONAME);
    if (m == nullptr) return 0;
    m->m_len = asa->sa_len;
    bcopy(asa, mtod<char*>(m), asa->sa_len);
    if (n != nullptr) n->m_next = m0;
    else control = m0;
    m->m_next = control;
    for (n = m; n != nullptr; n = n->m_next) sballoc(sb, n);
    m->m_nextpkt = nullptr;
    link_record(sb, m);
    return 1;
}

int sbappendcontrol(sockbuf* sb, mbuf* m0, mbuf* control) {
    if (control == nullptr) panic("sbappendcontrol");
    long space = 0;
    mbuf* n = control;
    for (;; n = n->m_next) {
        space += n->m_len;
        if (n->m_next == nullptr) break;
    }
    for (mbuf* m = m0; m != nullptr; m = m->m_next) space += m->m_len;
    if (!record_fits(sb, space, chain_storage(control) + chain_storage(m0))) return 0;
    n->m_next = m0;
    for (mbuf* m = control; m != nullptr; m = m->m_next) sballoc(sb, m);
    control->m_nextpkt = nullptr;
    link_record(sb, control);
    return 1;
}

// An empty mbuf is dropped unless it carries the end of a record that a following mbuf of
// another type would lose. Small data must not hold storage many times its size (a peer's
// one-byte segments would each keep a cluster): an mbuf is copied into the previous one when
// it fits there, into the free end of a cluster held by nothing else too; a small mbuf that
// sits in a cluster is copied out into a plain mbuf.
static bool fits_in(const mbuf* n, const mbuf* m) {
    if (n == nullptr || (n->m_flags & M_EOR) || n->m_type != m->m_type) return false;
    if (n->m_flags & M_EXT)
        return m_ext_writable(n) && n->m_data + n->m_len + m->m_len <= n->m_ext.ext_buf + n->m_ext.ext_size;
    return n->m_data + n->m_len + m->m_len < reinterpret_cast<const char*>(n) + MSIZE;
}

// m itself unless it is a small mbuf holding a pool cluster and a plain mbuf could be had.
// Lent storage (sendfile pages) stays lent.
static mbuf* uncluster(mbuf* m) {
    if (!(m->m_flags & M_EXT) || m->m_ext.ext_free != nullptr || m->m_len > MLEN) return m;
    mbuf* c = m_get(M_DONTWAIT, m->m_type);
    if (c == nullptr) return m;
    bcopy(mtod<char*>(m), mtod<char*>(c), static_cast<size_t>(m->m_len));
    c->m_len = m->m_len;
    c->m_flags = m->m_flags & M_EOR;
    c->m_next = m_free(m);
    return c;
}

void sbcompress(sockbuf* sb, mbuf* m, mbuf* n) {
    uint16_t eor = 0;
    while (m != nullptr) {
        eor |= m->m_flags & M_EOR;
        const mbuf* o = m->m_next != nullptr ? m->m_next : n;
        if (m->m_len == 0 && (eor == 0 || (o != nullptr && o->m_type == m->m_type))) {
            m = m_free(m);
            continue;
        }
        if (fits_in(n, m)) {
            bcopy(mtod<char*>(m), mtod<char*>(n) + n->m_len, static_cast<size_t>(m->m_len));
            n->m_len += m->m_len;
            sb->sb_cc += static_cast<uint32_t>(m->m_len);
            m = m_free(m);
            continue;
        }
        m = uncluster(m);
        if (n != nullptr) n->m_next = m;
        else sb->sb_mb = m;
        sballoc(sb, m);
        n = m;
        m->m_flags &= ~M_EOR;
        m = m->m_next;
        n->m_next = nullptr;
    }
    if (eor != 0) {
        if (n != nullptr) n->m_flags |= eor;
        else printf("semi-panic: sbcompress\n");
    }
}

void sbflush(sockbuf* sb) {
    if (sb->sb_flags & SB_LOCK) panic("sbflush: locked");
    while (sb->sb_mbcnt != 0) {
        // Zero-length mbufs at the front are dropped by sbdrop; anything else is a miscount.
        if (sb->sb_cc == 0 && (sb->sb_mb == nullptr || sb->sb_mb->m_len != 0)) break;
        sbdrop(sb, static_cast<int>(sb->sb_cc));
    }
    if (sb->sb_cc != 0 || sb->sb_mb != nullptr || sb->sb_mbcnt != 0)
        panic("sbflush: cc %ld || mb %p || mbcnt %ld", static_cast<long>(sb->sb_cc),
              static_cast<void*>(sb->sb_mb), static_cast<long>(sb->sb_mbcnt));
}

void sbdrop(sockbuf* sb, int len) {
    mbuf* m = sb->sb_mb;
    mbuf* next = m != nullptr ? m->m_nextpkt : nullptr;
    while (len > 0) {
        if (m == nullptr) {
            if (next == nullptr) panic("sbdrop");
            m = next;
            next = m->m_nextpkt;
            continue;
        }
        if (m->m_len > len) {
            m->m_len -= len;
            m->m_data += len;
            sb->sb_cc -= static_cast<uint32_t>(len);
            break;
        }
        len -= m->m_len;
        sbfree(sb, m);
        m = m_free(m);
    }
    while (m != nullptr && m->m_len == 0) {
        sbfree(sb, m);
        m = m_free(m);
    }
    if (m != nullptr) {
        sb->sb_mb = m;
        m->m_nextpkt = next;
    } else {
        sb->sb_mb = next;
    }
}

void sbdroprecord(sockbuf* sb) {
    mbuf* m = sb->sb_mb;
    if (m == nullptr) return;
    sb->sb_mb = m->m_nextpkt;
    do {
        sbfree(sb, m);
        m = m_free(m);
    } while (m != nullptr);
}

mbuf* sbcreatecontrol(const void* p, int size, int type, int level) {
    uint32_t len = static_cast<uint32_t>(sizeof(cmsghdr)) + static_cast<uint32_t>(size);
    if (size < 0 || cmsg_align(len) > static_cast<uint32_t>(MLEN)) return nullptr;
    mbuf* m = m_get(M_DONTWAIT, MT_CONTROL);
    if (m == nullptr) return nullptr;
    auto* cp = mtod<cmsghdr*>(m);
    bcopy(p, cp + 1, static_cast<size_t>(size));
    m->m_len = static_cast<int32_t>(cmsg_align(len));
    cp->cmsg_len = len;
    cp->cmsg_level = level;
    cp->cmsg_type = type;
    return m;
}

sockaddr* dup_sockaddr(const sockaddr* sa, int canwait) {
    auto* sa2 = static_cast<sockaddr*>(malloc(sa->sa_len, M_SONAME, canwait ? M_WAITOK : M_NOWAIT));
    if (sa2 != nullptr) bcopy(sa, sa2, sa->sa_len);
    return sa2;
}

void sbtoxsockbuf(const sockbuf* sb, xsockbuf* xsb) {
    xsb->sb_cc = sb->sb_cc;
    xsb->sb_hiwat = sb->sb_hiwat;
    xsb->sb_mbcnt = sb->sb_mbcnt;
    xsb->sb_mbmax = sb->sb_mbmax;
    xsb->sb_lowat = sb->sb_lowat;
    xsb->sb_flags = static_cast<int16_t>(sb->sb_flags);
    xsb->sb_timeo = sb->sb_timeo;
}

}  // namespace rk
