// IP options records: validation, saving into a socket-options buffer, and the reversal of a
// source route so that a reply travels it backwards.
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_sockopt.h"

namespace rk {

static const uint8_t* rec_bytes(const ipoptrec* hdr, const uint8_t* bytes) {
    return bytes != nullptr ? bytes : reinterpret_cast<const uint8_t*>(hdr + 1);
}

static bool is_srcroute(uint8_t opt) { return opt == IPOPT_LSRR || opt == IPOPT_SSRR; }

// The length of the option at off, or 0 when it is malformed; 1 for a no-op.
static int opt_len(const uint8_t* cp, int off, int len) {
    if (cp[off] == IPOPT_NOP) return 1;
    if (off + 1 >= len) return 0;
    int olen = cp[off + IPOPT_OLEN];
    return olen == 0 || olen > len - off ? 0 : olen;
}

int ip_checkoptions(const ipoptrec* hdr, const uint8_t* bytes) {
    int len = hdr->ior_len, first = hdr->ior_firsthop;
    if (len == 0) return first == 0 ? 0 : EINVAL;
    if (len % 4 != 0 || len > IP_MAX_OPTLEN || (first != 0 && len < first + 4)) return EINVAL;
    const uint8_t* cp = rec_bytes(hdr, bytes);
    bool seen_sr = false;
    for (int off = 0, olen; off < len && cp[off] != IPOPT_EOL; off += olen) {
        olen = opt_len(cp, off, len);
        if (olen == 0) return EINVAL;
        uint8_t opt = cp[off];
        if (opt == IPOPT_RR && (olen < 3 || cp[off + IPOPT_OFFSET] < IPOPT_MINOFF)) return EINVAL;
        if (!is_srcroute(opt)) continue;
        int ptr = olen >= 3 ? cp[off + IPOPT_OFFSET] : 0;
        if (seen_sr || ptr < IPOPT_MINOFF || ptr > 7 || (olen - 3) % 4 != 0) return EINVAL;
        seen_sr = true;
        int naddr = (olen - 3) / 4;
        if (naddr == 0 ? first != 0 : (first != 0 && first != off + olen - 4)) return EINVAL;
    }
    return 0;
}

int ip_invertoptions(ipoptrec* rec, uint8_t* bytes) {
    uint8_t* cp = bytes != nullptr ? bytes : reinterpret_cast<uint8_t*>(rec + 1);
    int len = rec->ior_len;
    rec->ior_firsthop = 0;
    for (int off = 0, olen; off < len && cp[off] != IPOPT_EOL; off += olen) {
        olen = opt_len(cp, off, len);
        if (olen == 0) break;
        if (!is_srcroute(cp[off]) || olen < 3) continue;
        int last = off + olen - 4;
        int first = off + 3;
        first += (last - first) & 3;
        cp[off + IPOPT_OFFSET] = static_cast<uint8_t>(first - off + 1);
        if (first > last) continue;
        rec->ior_firsthop = static_cast<uint16_t>(last);
        for (int lo = first, hi = last - 4; lo < hi; lo += 4, hi -= 4) {
            uint8_t t[4];
            memcpy(t, cp + lo, 4);
            memcpy(cp + lo, cp + hi, 4);
            memcpy(cp + hi, t, 4);
        }
    }
    return 0;
}

mbuf* ip_saveoptions(const ipoptrec* hdr, const uint8_t* bytes, mbuf* m, int wait, int invert) {
    int len = hdr->ior_len;
    if (len == 0 || len > IP_MAX_OPTLEN) {
        if (m != nullptr) m_free(m);
        return nullptr;
    }
    if (m == nullptr) {
        m = m_get(wait, MT_SOOPTS);
        if (m == nullptr) return nullptr;
    }
    auto* rec = mtod<ipoptrec*>(m);
    *rec = *hdr;
    memmove(rec + 1, rec_bytes(hdr, bytes), static_cast<size_t>(len));
    m->m_len = len + static_cast<int>(sizeof(ipoptrec));
    if (invert) ip_invertoptions(rec, nullptr);
    return m;
}

}  // namespace rk
