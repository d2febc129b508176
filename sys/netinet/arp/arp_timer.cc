// ARP timer lists and their two callouts. Lists are sorted by due time, so each run stops at
// the first entry not yet due; due times are tenths of a second since boot, and a timer is
// re-armed only when an entry becomes due earlier than the time it waits for.
#include "netinet/arp/arp_timer.h"

#include "kern/kernel.h"
#include "kern/support/random.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"

namespace rk {

uint32_t arpt_timeouts[ARP_NLISTS] = {0, 12000, 150, 8};
uint32_t arpt_expire_time, arpt_retry_time;
int arp_maxtries = 5;
const arp_timer_ops* arp_timer_ops_;

static arp_timed arpnh_lists[ARP_NLISTS];  // circular, the record itself the head
static callout arpt_expire_co, arpt_retry_co;
static constexpr int kTimedLists[2] = {ARP_LIST_AGE, ARP_LIST_REFRESH};  // the expire timer's

uint32_t arp_time() {
    timeval tv;
    getmicrouptime(&tv);
    auto us = static_cast<uint32_t>(tv.tv_usec);
    // us / 100000 without a division: (us + us/4 + us/16) / 2^17.
    return static_cast<uint32_t>(tv.tv_sec) * 10 + ((us + us / 4 + us / 16) >> 17);
}

uint32_t arp_jitter(uint32_t t, uint32_t r) {
    uint32_t v = (t + 1) / 2 + t / 4;
    if (t > 1) v += r % (t / 2);
    return v;
}

void arp_lists_init() {
    for (arp_timed& h : arpnh_lists) h.at_prev = h.at_next = &h;
    callout_init(&arpt_expire_co);
    callout_init(&arpt_retry_co);
    arpt_expire_time = arpt_retry_time = 0;
}

arp_timed* arp_list_first(int list) {
    arp_timed* h = &arpnh_lists[list];
    return h->at_next == h ? nullptr : h->at_next;
}

static void expire_callout(void*) { arp_expire_run(arp_time()); }
static void retry_callout(void*) { arp_retry_run(arp_time()); }

// Arms a callout for due unless it already waits for an earlier time.
static void arm(callout* c, uint32_t* armed, uint32_t due, uint32_t now, timeout_t fn) {
    if (*armed != 0 && *armed <= due) return;
    callout_stop(c);
    *armed = due;
    uint32_t delay = due > now ? due - now : 0;
    callout_reset(c, static_cast<int>(delay * static_cast<uint32_t>(hz) / 10), fn, nullptr);
}

void arp_expire(arp_timed* e, int list, uint32_t now) {
    e->at_due = now + arp_jitter(arpt_timeouts[list], static_cast<uint32_t>(random()));
    arp_timed* h = &arpnh_lists[list];
    arp_timed* p = h->at_prev;
    while (p != h && p->at_due > e->at_due) p = p->at_prev;
    e->at_prev = p;
    e->at_next = p->at_next;
    p->at_next->at_prev = e;
    p->at_next = e;
    e->at_list = static_cast<uint8_t>(list);
    if (list == ARP_LIST_RETRY) arm(&arpt_retry_co, &arpt_retry_time, e->at_due, now, retry_callout);
    else if (list != ARP_LIST_PERM) arm(&arpt_expire_co, &arpt_expire_time, e->at_due, now, expire_callout);
}

void arp_list_remove(arp_timed* e) {
    if (e->at_list == ARP_LIST_NONE) return;
    e->at_prev->at_next = e->at_next;
    e->at_next->at_prev = e->at_prev;
    e->at_prev = e->at_next = nullptr;
    e->at_list = ARP_LIST_NONE;
}

static arp_timed* take_due(int list, uint32_t now) {
    arp_timed* e = arp_list_first(list);
    if (e == nullptr || e->at_due > now) return nullptr;
    arp_list_remove(e);
    return e;
}

static uint32_t earliest(int a, int b) {
    uint32_t best = 0;
    const int lists[2] = {a, b};
    for (int l : lists)
        if (arp_timed* e = arp_list_first(l); e != nullptr && (best == 0 || e->at_due < best)) best = e->at_due;
    return best;
}

static void rearm(callout* c, uint32_t* armed, uint32_t due, uint32_t now, timeout_t fn) {
    callout_stop(c);
    *armed = 0;
    if (due != 0) arm(c, armed, due, now, fn);
}

void arp_expire_run(uint32_t now) {
    const arp_timer_ops* ops = arp_timer_ops_;
    arpt_expire_time = 0;
    for (int list : kTimedLists) {
        while (arp_timed* e = take_due(list, now)) {
            bool act = ops->may_act(e);
            int refs = ops->refs(e);
            if (act && refs == 0) {
                ops->free(e);
                continue;
            }
            if (act && ops->link_up(e)) ops->request(e);
            // Queued behind the entries still to be taken, so one run never sees it again.
            arp_expire(e, refs == 1 ? ARP_LIST_RETRY : ARP_LIST_REFRESH, now);
        }
    }
    rearm(&arpt_expire_co, &arpt_expire_time, earliest(ARP_LIST_AGE, ARP_LIST_REFRESH), now, expire_callout);
}

void arp_retry_run(uint32_t now) {
    const arp_timer_ops* ops = arp_timer_ops_;
    arpt_retry_time = 0;
    arp_timed* requeue = nullptr;  // entries still retrying, queued after the run
    while (arp_timed* e = take_due(ARP_LIST_RETRY, now)) {
        bool act = ops->may_act(e);
        if (act) ops->request(e);
        if (e->at_retries > 0) {
            e->at_retries--;
            e->at_next = requeue;
            requeue = e;
        } else if (act && ops->refs(e) == 1) {
            ops->free(e);
        } else {
            arp_expire(e, ARP_LIST_REFRESH, now);
        }
    }
    while (requeue != nullptr) {
        arp_timed* e = requeue;
        requeue = e->at_next;
        arp_expire(e, ARP_LIST_RETRY, now);
    }
    rearm(&arpt_retry_co, &arpt_retry_time, earliest(ARP_LIST_RETRY, ARP_LIST_RETRY), now, retry_callout);
}

bool arp_purge_oldest() {
    for (int list : kTimedLists) {
        arp_timed* h = &arpnh_lists[list];
        for (arp_timed* e = h->at_next; e != h; e = e->at_next) {
            if (arp_timer_ops_->refs(e) < 2) {
                arp_list_remove(e);
                arp_timer_ops_->free(e);
                return true;
            }
        }
    }
    return false;
}

}  // namespace rk
