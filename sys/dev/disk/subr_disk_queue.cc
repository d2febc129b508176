// A drive's request queue: a one-way elevator in two passes. The first pass runs upward from
// where the drive is working; requests below it wait in the second pass, behind the switch
// point. An ordered request fences the queue: nothing is sorted before it. At splbio.
#include "dev/disk/disk.h"
#include "kern/spl.h"

namespace rk {

using bufq = Tailq<buf, &buf::b_act>;

void bufq_init(disk_queue* q) {
    q->queue.init();
    q->last_pblkno = 0;
    q->insert_point = nullptr;
    q->switch_point = nullptr;
}

static void bufq_insert_tail(disk_queue* q, buf* bp) {
    if (bp->b_flags & B_ORDERED) {
        q->insert_point = bp;
        q->switch_point = nullptr;
    }
    q->queue.insert_tail(bp);
}

void bufqdisksort(disk_queue* q, buf* bp) {
    SplGuard g(splbio);
    buf* bq = q->queue.first();
    if (bq == nullptr || (bp->b_flags & B_ORDERED)) {
        bufq_insert_tail(q, bp);
        return;
    }
    buf* be = q->queue.last();
    if (q->insert_point != nullptr) {
        bq = q->insert_point;
    } else if (bp->b_pblkno < q->last_pblkno) {
        // Behind the drive: the second pass.
        bq = q->switch_point;
        if (bq == nullptr) {
            q->switch_point = bp;
            q->queue.insert_tail(bp);
            return;
        }
        if (bp->b_pblkno < bq->b_pblkno) {
            q->switch_point = bp;
            q->queue.insert_before(bq, bp);
            return;
        }
    } else {
        // The first pass ends before the switch point.
        if (q->switch_point != nullptr) {
            if (buf* prev = q->queue.prev(q->switch_point); prev != nullptr) be = prev;
        }
        if (bp->b_pblkno < bq->b_pblkno) {
            q->queue.insert_before(bq, bp);
            return;
        }
    }
    // Sequential requests go straight to the end of their pass.
    if (bp->b_pblkno > be->b_pblkno) {
        q->queue.insert_after(be, bp);
        return;
    }
    for (buf* bn = bufq::next(bq); bn != nullptr; bn = bufq::next(bq)) {
        if (bn == q->switch_point || bp->b_pblkno < bn->b_pblkno) break;
        bq = bn;
    }
    q->queue.insert_after(bq, bp);
}

buf* bufq_take_first(disk_queue* q) {
    SplGuard g(splbio);
    buf* bp = q->queue.first();
    if (bp == nullptr) return nullptr;
    if (bp == q->switch_point) q->switch_point = bufq::next(bp);
    if (bp == q->insert_point) {
        q->insert_point = q->queue.prev(bp);
        if (q->insert_point == nullptr) q->last_pblkno = 0;
    } else {
        q->last_pblkno = bp->b_pblkno;
    }
    q->queue.remove(bp);
    // The second pass has become the first.
    if (q->queue.first() == q->switch_point) q->switch_point = nullptr;
    return bp;
}

void bufq_remove(disk_queue* q, buf* bp) {
    SplGuard g(splbio);
    if (bp == q->queue.first()) {
        (void)bufq_take_first(q);
        return;
    }
    if (bp == q->switch_point) q->switch_point = bufq::next(bp);
    if (bp == q->insert_point) q->insert_point = q->queue.prev(bp);
    q->queue.remove(bp);
}

}  // namespace rk
