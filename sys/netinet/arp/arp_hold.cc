// Bounds of the ARP cache. Live entries are counted both ways, so learning resumes once
// entries go; waiting entries and their packets are bounded so that a sweep of unanswered
// addresses cannot pin the packet pool.
#include "netinet/arp/arp_hold.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "netinet/ip/in.h"

namespace rk {

int arp_holdpkts = 5;
int arp_held_max = 512;
int arp_held_total;
uint32_t arp_held_dropped, arp_held_sent;
int arp_cache_size;
int arp_cache_size_threshold;
int arp_waiting, arp_waiting_max = 1024;
uint32_t arp_overwritten_suppressed;
static uint32_t arp_overwritten_last;
static bool arp_overwritten_any;

static mbuf* take_head(arp_holdq* q) {
    mbuf* m = q->ah_head;
    q->ah_head = m->m_nextpkt;
    if (q->ah_head == nullptr) q->ah_tail = nullptr;
    m->m_nextpkt = nullptr;
    q->ah_count--;
    arp_held_total--;
    return m;
}

void arp_hold(arp_holdq* q, mbuf* m) {
    SplGuard g(splimp);
    if (arp_holdpkts <= 0 || (arp_held_total >= arp_held_max && q->ah_count == 0)) {
        arp_held_dropped++;
        m_freem(m);
        return;
    }
    // At either limit the entry's own oldest packet makes room.
    if (q->ah_count >= arp_holdpkts || arp_held_total >= arp_held_max) {
        arp_held_dropped++;
        m_freem(take_head(q));
    }
    m->m_nextpkt = nullptr;
    if (q->ah_tail != nullptr) q->ah_tail->m_nextpkt = m;
    else q->ah_head = m;
    q->ah_tail = m;
    q->ah_count++;
    arp_held_total++;
}

void arp_holdq_flush(arp_holdq* q, bool drop, void (*out)(void*, mbuf*), void* arg) {
    for (;;) {
        mbuf* m;
        {
            SplGuard g(splimp);
            if (q->ah_head == nullptr) return;
            m = take_head(q);
        }
        if (drop) {
            arp_held_dropped++;
            m_freem(m);
        } else {
            arp_held_sent++;
            out(arg, m);
        }
    }
}

void arp_cache_count(int delta, bool waiting) {
    arp_cache_size += delta;
    if (waiting) arp_waiting += delta;
    RK_ASSERT(arp_cache_size >= 0 && arp_waiting >= 0, "arp cache count below zero");
}

bool arp_cache_over() { return arp_cache_size_threshold > 0 && arp_cache_size > arp_cache_size_threshold; }

bool arp_wait_admit() { return arp_waiting < arp_waiting_max && !arp_cache_over(); }

void arp_log_overwritten(uint32_t now, const sockaddr_in* who, const uint8_t* o, const uint8_t* n) {
    if (arp_overwritten_any && now - arp_overwritten_last < ARP_OVERWRITE_INTERVAL) {
        arp_overwritten_suppressed++;
        return;
    }
    arp_overwritten_any = true;
    arp_overwritten_last = now;
    arp_overwritten_suppressed = 0;
    // %6D is the kernel printf's hex dump (six bytes, the separator after them), which the
    // compiler's format check does not know.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#pragma clang diagnostic ignored "-Wformat-extra-args"
    if (who == nullptr) {
        log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten from %6D to %6D\n", o, ":", n, ":");
        return;
    }
    uint32_t a = ntohl(who->sin_addr.s_addr);
    char name[16];
    snprintf(name, sizeof name, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten for %s from %6D to %6D\n", name, o, ":", n, ":");
#pragma clang diagnostic pop
}

}  // namespace rk
