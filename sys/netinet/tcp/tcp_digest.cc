// The RFC 2385 digest of a segment, over libmd's MD5.
#include "ipc/mbuf/mbuf.h"
#include "kern/support/md5.h"
#include "netinet/ip/ip.h"
#include "netinet/tcp/tcp_md5.h"

namespace rk {

void tcp_digest_mbuf(MD5_CTX* ctx, const mbuf* m, int off, int len) {
    for (; m != nullptr && off >= m->m_len; m = m->m_next) off -= m->m_len;
    for (; m != nullptr && len > 0; m = m->m_next, off = 0) {
        int n = m->m_len - off < len ? m->m_len - off : len;
        md5_update(ctx, m->m_data + off, static_cast<size_t>(n));
        len -= n;
    }
}

void tcp_compute_digest(const mbuf* m, const ip* iph, const tcphdr* th, int tlen, int off,
                        uint8_t out[TCP_SIGLEN], const tcp_key* key) {
    struct {
        in_addr src, dst;
        uint8_t zero, proto;
        uint16_t len;
    } ph = {iph->ip_src, iph->ip_dst, 0, IPPROTO_TCP, htons(static_cast<uint16_t>(tlen))};
    static_assert(sizeof ph == 12);
    tcphdr h = *th;
    h.th_sum = 0;
    MD5_CTX ctx;
    md5_init(&ctx);
    md5_update(&ctx, &ph, sizeof ph);
    md5_update(&ctx, &h, sizeof h);
    tcp_digest_mbuf(&ctx, m, off, tlen - (th_off(th) << 2));
    md5_update(&ctx, key->tk_key, key->tk_keylen);
    md5_final(out, &ctx);
}

static void hton_th(tcphdr* th) {
    th->th_seq = htonl(th->th_seq);
    th->th_ack = htonl(th->th_ack);
    th->th_win = htons(th->th_win);
    th->th_urp = htons(th->th_urp);
}

bool tcp_digest_ok(const mbuf* m, const ip* iph, tcphdr* th, int tlen, int off,
                   const uint8_t* digest, const tcp_key* key) {
    uint8_t mine[TCP_SIGLEN];
    hton_th(th);
    tcp_compute_digest(m, iph, th, tlen, off, mine, key);
    hton_th(th);  // the swap is its own inverse
    return memcmp(mine, digest, TCP_SIGLEN) == 0;
}

}  // namespace rk
