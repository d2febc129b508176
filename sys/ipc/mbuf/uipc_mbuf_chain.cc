// Chain operations: prepend, copy, copy out, concatenate, trim, pull up, split, build from a
// device buffer and copy back. Copies share external storage instead of copying it.
#include "ipc/mbuf/mbuf.h"
#include "ipc/mbuf/mbuf_room.h"
#include "kern/systm.h"

namespace rk {

namespace {

// Room for len bytes at the end of a fresh mbuf's data area, 4-byte aligned.
void align_end(mbuf* m, int area, int len) { m->m_data += (area - len) & ~3; }

caddr_t mbuf_end(mbuf* m) { return reinterpret_cast<caddr_t>(m) + MSIZE; }

}  // namespace

void m_copy_pkthdr(mbuf* to, const mbuf* from) {
    to->m_data = to->m_pktdat;
    to->m_flags = from->m_flags & M_COPYFLAGS;
    to->m_pkthdr.rcv_ifl = from->m_pkthdr.rcv_ifl;
    to->m_pkthdr.nh_index = from->m_pkthdr.nh_index;
    to->m_pkthdr.len = from->m_pkthdr.len;
    to->m_pkthdr.aux.init();
}

void m_move_pkthdr(mbuf* to, mbuf* from) {
    m_copy_pkthdr(to, from);
    to->m_pkthdr.aux.take(from->m_pkthdr.aux);
    from->m_flags &= ~M_PKTHDR;
}

int m_length(const mbuf* m) {
    int len = 0;
    for (; m != nullptr; m = m->m_next) len += m->m_len;
    return len;
}

mbuf* m_prepend(mbuf* m, int len, int how) {
    mbuf* mn = m_get(how, m->m_type);
    if (mn == nullptr) {
        m_freem(m);
        return nullptr;
    }
    if (m->m_flags & M_PKTHDR) m_move_pkthdr(mn, m);
    mn->m_next = m;
    if (len < MHLEN) align_end(mn, MHLEN, len);
    mn->m_len = len;
    return mn;
}

mbuf* m_copym(mbuf* m, int off0, int len, int how) {
    if (off0 < 0 || len < 0) panic("m_copym");
    int off = off0;
    const mbuf* head = m;
    bool copyhdr = off == 0 && (m->m_flags & M_PKTHDR);
    // Empty mbufs in front are skipped too, so that a copy is never an empty chain.
    while (m != nullptr && off >= m->m_len) {
        off -= m->m_len;
        m = m->m_next;
    }
    if (m == nullptr && off > 0) panic("m_copym");
    mbuf* top = nullptr;
    mbuf** np = &top;
    while (len > 0 && m != nullptr) {
        mbuf* n = m_get(how, m->m_type);
        if (n == nullptr) {
            m_freem(top);
            return nullptr;
        }
        *np = n;
        int room = MLEN;
        if (copyhdr) {
            m_copy_pkthdr(n, head);
            n->m_pkthdr.len = len == M_COPYALL ? head->m_pkthdr.len - off0 : len;
            copyhdr = false;
            room = MHLEN;
        }
        n->m_len = min(len, m->m_len - off);
        if (m->m_flags & M_EXT) {
            n->m_data = m->m_data + off;
            m_share_ext(n, m);
        } else {
            // A full plain mbuf behind a skipped empty header does not fit the copy's
            // header area: the rest of it goes into the next mbuf of the copy.
            n->m_len = min(n->m_len, room);
            memcpy(n->m_data, m->m_data + off, n->m_len);
        }
        if (len != M_COPYALL) len -= n->m_len;
        off += n->m_len;
        if (off == m->m_len) {
            off = 0;
            m = m->m_next;
        }
        np = &n->m_next;
    }
    return top;
}

int m_copym_checked(mbuf* m, int off, int len, int how, mbuf** copy) {
    *copy = nullptr;
    int total = m_length(m);
    if (off < 0 || len < 0 || off > total || (len != M_COPYALL && len > total - off)) return EINVAL;
    if (len == 0 || off == total) return 0;
    *copy = m_copym(m, off, len, how);
    return *copy != nullptr ? 0 : ENOBUFS;
}

mbuf* m_copypacket(mbuf* m, int how) {
    mbuf* top = nullptr;
    mbuf** np = &top;
    for (bool first = true; m != nullptr; m = m->m_next, first = false) {
        mbuf* n = m_get(how, m->m_type);
        if (n == nullptr) {
            m_freem(top);
            return nullptr;
        }
        *np = n;
        np = &n->m_next;
        if (first && (m->m_flags & M_PKTHDR)) m_copy_pkthdr(n, m);
        n->m_len = m->m_len;
        if (m->m_flags & M_EXT) {
            n->m_data = m->m_data;
            m_share_ext(n, m);
        } else {
            if (first) n->m_data = reinterpret_cast<caddr_t>(n) + (m->m_data - reinterpret_cast<caddr_t>(m));
            memcpy(n->m_data, m->m_data, n->m_len);
        }
    }
    return top;
}

void m_copydata(const mbuf* m, int off, int len, caddr_t buf) {
    if (off < 0 || len < 0) panic("m_copydata");
    while (off > 0) {
        if (m == nullptr) panic("m_copydata");
        if (off < m->m_len) break;
        off -= m->m_len;
        m = m->m_next;
    }
    while (len > 0) {
        if (m == nullptr) panic("m_copydata");
        int count = min(m->m_len - off, len);
        memcpy(buf, m->m_data + off, count);
        len -= count;
        buf += count;
        off = 0;
        m = m->m_next;
    }
}

int m_copydata_checked(const mbuf* m, int off, int len, caddr_t buf) {
    int total = m_length(m);
    if (off < 0 || len < 0 || off > total || len > total - off) return EINVAL;
    m_copydata(m, off, len, buf);
    return 0;
}

int m_copydata_nopanic(const mbuf* m, int len, caddr_t buf) {
    if (len < 0) return 1;
    for (; len > 0; m = m->m_next) {
        if (m == nullptr) return 1;
        int count = min(m->m_len, len);
        memcpy(buf, m->m_data, count);
        len -= count;
        buf += count;
    }
    return 0;
}

void m_cat(mbuf* m, mbuf* n) {
    while (m->m_next != nullptr) m = m->m_next;
    while (n != nullptr) {
        if ((m->m_flags & M_EXT) || m->m_data + m->m_len + n->m_len >= mbuf_end(m)) {
            m->m_next = n;
            return;
        }
        memcpy(m->m_data + m->m_len, n->m_data, n->m_len);
        m->m_len += n->m_len;
        n = m_free(n);
    }
}

void m_adj(mbuf* mp, int req_len) {
    if (mp == nullptr) return;
    if (req_len >= 0) {
        int len = req_len;
        for (mbuf* m = mp; m != nullptr && len > 0; m = m->m_next) {
            if (m->m_len <= len) {
                len -= m->m_len;
                m->m_len = 0;
            } else {
                m->m_len -= len;
                m->m_data += len;
                len = 0;
            }
        }
        if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= req_len - len;
        return;
    }
    // 64-bit: the negation of the most negative int does not fit an int.
    int64_t trim = -static_cast<int64_t>(req_len);
    int total = 0;
    mbuf* last = mp;
    for (mbuf* m = mp; m != nullptr; m = m->m_next) {
        total += m->m_len;
        last = m;
    }
    if (last->m_len >= trim) {
        last->m_len -= static_cast<int>(trim);
        if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= static_cast<int>(trim);
        return;
    }
    int keep = total > trim ? total - static_cast<int>(trim) : 0;
    if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len = keep;
    mbuf* m = mp;
    for (; m != nullptr; m = m->m_next) {
        if (m->m_len >= keep) {
            m->m_len = keep;
            break;
        }
        keep -= m->m_len;
    }
    while ((m = m->m_next) != nullptr) m->m_len = 0;
}

mbuf* m_pullup(mbuf* n, int len) {
    mbuf* m;
    // Lengths, not pointers: m_data + len wraps for a huge len.
    if (!(n->m_flags & M_EXT) && len <= mbuf_end(n) - n->m_data && n->m_next != nullptr) {
        if (n->m_len >= len) return n;
        m = n;
        n = n->m_next;
        len -= m->m_len;
    } else {
        if (len > MHLEN) {
            m_freem(n);
            return nullptr;
        }
        m = m_get(M_DONTWAIT, n->m_type);
        if (m == nullptr) {
            m_freem(n);
            return nullptr;
        }
        m->m_len = 0;
        if (n->m_flags & M_PKTHDR) m_move_pkthdr(m, n);
    }
    int space = static_cast<int>(mbuf_end(m) - (m->m_data + m->m_len));
    do {
        int count = min(min(max(len, max_protohdr), space), n->m_len);
        memcpy(m->m_data + m->m_len, n->m_data, count);
        len -= count;
        m->m_len += count;
        n->m_len -= count;
        space -= count;
        if (n->m_len != 0)
            n->m_data += count;
        else
            n = m_free(n);
    } while (len > 0 && n != nullptr);
    if (len > 0) {
        m_free(m);
        m_freem(n);
        return nullptr;
    }
    m->m_next = n;
    return m;
}

mbuf* m_split(mbuf* m0, int len0, int how) {
    if (len0 < 0) return nullptr;
    mbuf* m = m0;
    int len = len0;
    for (; m != nullptr && len > m->m_len; m = m->m_next) len -= m->m_len;
    if (m == nullptr) return nullptr;
    int remain = m->m_len - len;
    mbuf* n;
    if (m0->m_flags & M_PKTHDR) {
        n = m_gethdr(how, m0->m_type);
        if (n == nullptr) return nullptr;
        n->m_pkthdr.rcv_ifl = m0->m_pkthdr.rcv_ifl;
        n->m_pkthdr.nh_index = m0->m_pkthdr.nh_index;
        n->m_pkthdr.len = m0->m_pkthdr.len - len0;
        m0->m_pkthdr.len = len0;
        if (!(m->m_flags & M_EXT)) {
            if (remain > MHLEN) {
                // Too much for the header mbuf: it stays empty and the rest is split off behind it.
                align_end(n, MHLEN, 0);
                n->m_len = 0;
                n->m_next = m_split(m, len, how);
                if (n->m_next == nullptr) {
                    m0->m_pkthdr.len = len0 + n->m_pkthdr.len;
                    m_free(n);
                    return nullptr;
                }
                return n;
            }
            align_end(n, MHLEN, remain);
        }
    } else if (remain == 0) {
        n = m->m_next;
        m->m_next = nullptr;
        return n;
    } else {
        n = m_get(how, m->m_type);
        if (n == nullptr) return nullptr;
        align_end(n, MLEN, remain);
    }
    if (m->m_flags & M_EXT) {
        n->m_data = m->m_data + len;
        m_share_ext(n, m);
    } else {
        memcpy(n->m_data, m->m_data + len, remain);
    }
    n->m_len = remain;
    m->m_len = len;
    n->m_next = m->m_next;
    m->m_next = nullptr;
    return n;
}

mbuf* m_devget(const char* buf, int total, int trailer_off, uint16_t ifl_index, m_devget_copy_t copy) {
    // A trailer offset comes from the frame: it must leave the 4 trailer bytes inside the buffer.
    if (total <= 0 || trailer_off < 0 || (trailer_off != 0 && trailer_off > total - 4)) return nullptr;
    const char* cp = buf;
    const char* const epkt = buf + total;
    int left = total;
    if (trailer_off != 0) {
        cp = buf + trailer_off + 4;
        left = total - 4;
    }
    if (left <= 0) return nullptr;
    mbuf* top = nullptr;
    mbuf** mp = &top;
    while (left > 0) {
        mbuf* m;
        int room;
        if (top == nullptr) {
            m = m_gethdr(M_DONTWAIT, MT_DEVGET);
            if (m == nullptr) return nullptr;
            m->m_pkthdr.rcv_ifl = ifl_index;
            m->m_pkthdr.len = left;
            room = MHLEN;
        } else {
            m = m_get(M_DONTWAIT, MT_DEVGET);
            if (m == nullptr) {
                m_freem(top);
                return nullptr;
            }
            room = MLEN;
        }
        if (cp == epkt) cp = buf;  // a trailer frame continues at the start of the buffer
        int piece = min(left, static_cast<int>(epkt - cp));
        if (piece >= MINCLSIZE) {
            if (!m_clget(m, M_DONTWAIT)) {
                m_free(m);
                m_freem(top);
                return nullptr;
            }
            room = MCLBYTES;
        } else if (top == nullptr && piece + max_linkhdr <= room) {
            m->m_data += max_linkhdr;
        }
        int len = min(piece, room);
        if (copy != nullptr)
            copy(cp, m->m_data, len);
        else
            memcpy(m->m_data, cp, len);
        m->m_len = len;
        cp += len;
        left -= len;
        *mp = m;
        mp = &m->m_next;
    }
    return top;
}

int m_copyback(mbuf* m0, int off, int len, const char* cp) {
    if (m0 == nullptr || off < 0 || len < 0) return EINVAL;
    int error = 0;
    int totlen = 0;
    mbuf* m = m0;
    while (off > m->m_len) {
        off -= m->m_len;
        totlen += m->m_len;
        if (m->m_next == nullptr) {
            mbuf* n = m_getclr(M_DONTWAIT, m->m_type);
            if (n == nullptr) {
                error = ENOBUFS;
                break;
            }
            n->m_len = static_cast<int>(min<int64_t>(MLEN, static_cast<int64_t>(len) + off));
            m->m_next = n;
        }
        m = m->m_next;
    }
    if (error == 0 && len == 0) totlen += off;  // the chain was extended up to off
    while (error == 0 && len > 0) {
        int mlen = min(m->m_len - off, len);
        memcpy(m->m_data + off, cp, mlen);
        cp += mlen;
        len -= mlen;
        totlen += mlen + off;
        off = 0;
        if (len == 0) break;
        if (m->m_next == nullptr) {
            mbuf* n = m_get(M_DONTWAIT, m->m_type);
            if (n == nullptr) {
                error = ENOBUFS;
                break;
            }
            n->m_len = min(MLEN, len);
            m->m_next = n;
        }
        m = m->m_next;
    }
    if ((m0->m_flags & M_PKTHDR) && m0->m_pkthdr.len < totlen) m0->m_pkthdr.len = totlen;
    return error;
}

mbuf* m_prepend_room(mbuf* m, int len) {
    if (!(m->m_flags & M_EXT)) {
        const char* base = (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
        if (m->m_data - base >= len) {
            m->m_data -= len;
            m->m_len += len;
            m->m_pkthdr.len += len;
            return m;
        }
    }
    int total = m->m_pkthdr.len;
    m = m_prepend(m, len, M_DONTWAIT);
    if (m != nullptr) m->m_pkthdr.len = total + len;
    return m;
}

}  // namespace rk
