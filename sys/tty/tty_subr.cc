// Character lists: blocks come from cfreelist and go back to it; malloc is only touched when
// reservations change, in process context. A block's bit 127 says whether its quote bitmap
// may be dirty, so lists that never quote never touch the bitmap.
#include "tty/tty_subr.h"

#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

int cfreecount;
int ctotcount;
int cslushcount;
static cblock* cfreelist;

constexpr int QUOTE_DIRTY_BYTE = CBQSIZE - 1;
constexpr uint8_t QUOTE_DIRTY_BIT = 0x80;

static cblock* block_of(const uint8_t* p) {
    return reinterpret_cast<cblock*>(reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(CBLOCK_MASK));
}
static bool on_boundary(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & CBLOCK_MASK) == 0; }
static uint8_t* block_end(cblock* cb) { return cb->c_info + CBSIZE; }

static bool quote_dirty(const cblock* cb) { return (cb->c_quote[QUOTE_DIRTY_BYTE] & QUOTE_DIRTY_BIT) != 0; }
static bool quoted_at(const cblock* cb, const uint8_t* p) {
    int i = static_cast<int>(p - cb->c_info);
    return quote_dirty(cb) && (cb->c_quote[i / 8] & (1u << (i % 8))) != 0;
}
static void set_quote(cblock* cb, const uint8_t* p, bool quoted) {
    int i = static_cast<int>(p - cb->c_info);
    if (quoted) {
        cb->c_quote[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        cb->c_quote[QUOTE_DIRTY_BYTE] |= QUOTE_DIRTY_BIT;
    } else if (quote_dirty(cb)) {
        cb->c_quote[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
    }
}
static int char_at(const uint8_t* p) { return *p | (quoted_at(block_of(p), p) ? TTY_QUOTE : 0); }

static void cblock_alloc_cblocks(int n) {
    for (int i = 0; i < n; i++) {
        auto* cb = static_cast<cblock*>(malloc(sizeof(cblock), M_TTYS, M_NOWAIT));
        if (cb == nullptr) {
            printf("clist_alloc_cblocks: M_NOWAIT malloc failed, trying M_WAITOK\n");
            cb = static_cast<cblock*>(malloc(sizeof(cblock), M_TTYS, M_WAITOK));
        }
        if (!on_boundary(reinterpret_cast<uint8_t*>(cb))) panic("cblock not aligned");
        cb->c_quote[QUOTE_DIRTY_BYTE] = QUOTE_DIRTY_BIT;  // zeroed when it first comes back
        cb->c_next = cfreelist;
        cfreelist = cb;
        cfreecount += CBSIZE;
        ctotcount++;
    }
}

static void cblock_free_cblocks(int n) {
    for (int i = 0; i < n; i++) {
        cblock* cb = cfreelist;
        if (cb == nullptr) panic("clist reservation botch");
        cfreelist = cb->c_next;
        cfreecount -= CBSIZE;
        ctotcount--;
        free(cb, M_TTYS);
    }
}

void clist_init() {
    SplGuard g(spltty);
    cslushcount = CLIST_SLUSH_BLOCKS;
    cblock_alloc_cblocks(CLIST_SLUSH_BLOCKS);
}
static void clist_init_sysinit(void*) { clist_init(); }

void cbstat() {
    int tot = ctotcount * CBSIZE, slush = cslushcount * CBSIZE;
    printf("tot = %d (active = %d, free = %d (reserved = %d, slush = %d))\n", tot, tot - cfreecount, cfreecount,
           cfreecount - slush, slush);
}
SYSINIT(clist, STARTUP_CLIST, STARTUP_ORDER_FIRST, clist_init_sysinit, nullptr);

static int blocks_for(int chars) { return chars == 0 ? 0 : (chars + CBSIZE - 1 + CBSIZE - 1) / CBSIZE; }

void clist_alloc_cblocks(clist* cl, int limit, int reserve) {
    SplGuard g(spltty);
    cl->c_cbmax = blocks_for(limit);
    int delta = blocks_for(reserve) - cl->c_cbreserved;
    if (delta >= 0) {
        cblock_alloc_cblocks(delta);
    } else {
        // Blocks in use stay reserved, but blocks lent from the slush pool never become
        // reserved ones: they are not on the free list for a later release to take.
        int floor = min(cl->c_cbcount, cl->c_cbreserved);
        if (cl->c_cbreserved + delta < floor) delta = floor - cl->c_cbreserved;
        cblock_free_cblocks(-delta);
    }
    cl->c_cbreserved += delta;
}

void clist_free_cblocks(clist* cl) {
    SplGuard g(spltty);
    if (cl->c_cbcount != 0) panic("freeing active clist cblocks");
    cblock_free_cblocks(cl->c_cbreserved);
    cl->c_cbmax = 0;
    cl->c_cbreserved = 0;
}

// A block for the tail of cl, from its reservation or lent from the slush pool; null when
// neither has one.
static cblock* take_block(clist* cl) {
    if (cl->c_cbcount >= cl->c_cbreserved) {
        if (cl->c_cbcount >= cl->c_cbmax || cslushcount <= 0) return nullptr;
        cslushcount--;
    }
    cblock* cb = cfreelist;
    if (cb == nullptr) panic("clist reservation botch");
    cfreelist = cb->c_next;
    cfreecount -= CBSIZE;
    cl->c_cbcount++;
    cb->c_next = nullptr;
    return cb;
}

static void return_block(clist* cl, cblock* cb) {
    if (quote_dirty(cb)) memset(cb->c_quote, 0, sizeof cb->c_quote);
    cb->c_next = cfreelist;
    cfreelist = cb;
    cfreecount += CBSIZE;
    cl->c_cbcount--;
    if (cl->c_cbcount >= cl->c_cbreserved) cslushcount++;  // it was lent: give it back
}

// Room at the tail for at least one more byte; false when no block can be had.
static bool tail_room(clist* cl, const char* who) {
    if (cl->c_cl == nullptr) {
        if (cl->c_cbreserved < 1) {
            printf("%s to a clist with no reserved cblocks%s\n", who, who[0] == 'b' ? "." : "");
            return false;
        }
        cblock* cb = take_block(cl);
        cl->c_cf = cl->c_cl = cb->c_info;
    } else if (on_boundary(cl->c_cl)) {
        cblock* cb = take_block(cl);
        if (cb == nullptr) return false;
        block_of(cl->c_cl - 1)->c_next = cb;
        cl->c_cl = cb->c_info;
    }
    return true;
}

// Drops n characters (all in the first block) from the head.
static void advance_head(clist* cl, int n) {
    cblock* cb = block_of(cl->c_cf);
    cl->c_cf += n;
    cl->c_cc -= n;
    if (cl->c_cc == 0) {
        return_block(cl, cb);
        cl->c_cf = cl->c_cl = nullptr;
    } else if (cl->c_cf == block_end(cb)) {
        cblock* next = cb->c_next;
        return_block(cl, cb);
        cl->c_cf = next->c_info;
    }
}

static int head_run(const clist* cl, int n) {
    int room = static_cast<int>(block_end(block_of(cl->c_cf)) - cl->c_cf);
    return min(min(n, cl->c_cc), room);
}

int getc(clist* cl) {
    SplGuard g(spltty);
    if (cl->c_cc <= 0) return CLIST_NONE;
    int c = char_at(cl->c_cf);
    advance_head(cl, 1);
    return c;
}

int q_to_b(clist* cl, uint8_t* buf, int n) {
    SplGuard g(spltty);
    int moved = 0;
    while (n > 0 && cl->c_cc > 0) {
        int run = head_run(cl, n);
        memcpy(buf + moved, cl->c_cf, run);
        advance_head(cl, run);
        moved += run;
        n -= run;
    }
    return moved;
}

void ndflush(clist* cl, int n) {
    SplGuard g(spltty);
    while (n > 0 && cl->c_cc > 0) {
        int run = head_run(cl, n);
        advance_head(cl, run);
        n -= run;
    }
}

int putc(int c, clist* cl) {
    SplGuard g(spltty);
    if (!tail_room(cl, "putc")) return -1;
    uint8_t* p = cl->c_cl;
    *p = static_cast<uint8_t>(c);
    set_quote(block_of(p), p, (c & TTY_QUOTE) != 0);
    cl->c_cl = p + 1;
    cl->c_cc++;
    return 0;
}

int b_to_q(const uint8_t* buf, int n, clist* cl) {
    if (n <= 0) return n;
    SplGuard g(spltty);
    while (n > 0 && tail_room(cl, "b_to_q")) {
        cblock* cb = block_of(cl->c_cl);
        int run = min(n, static_cast<int>(block_end(cb) - cl->c_cl));
        memcpy(cl->c_cl, buf, run);
        if (quote_dirty(cb))
            for (int i = 0; i < run; i++) set_quote(cb, cl->c_cl + i, false);
        cl->c_cl += run;
        cl->c_cc += run;
        buf += run;
        n -= run;
    }
    return n;
}

uint8_t* firstc(clist* cl, int* out) {
    SplGuard g(spltty);
    if (cl->c_cc == 0) return nullptr;
    *out = char_at(cl->c_cf);
    return cl->c_cf;
}

uint8_t* nextc(clist* cl, uint8_t* cp, int* out) {
    SplGuard g(spltty);
    if (cl->c_cc == 0 || cp == nullptr) return nullptr;
    uint8_t* p = cp + 1;
    if (p == cl->c_cl) return nullptr;
    if (on_boundary(p)) p = block_of(cp)->c_next->c_info;
    *out = char_at(p);
    return p;
}

int unputc(clist* cl) {
    SplGuard g(spltty);
    if (cl->c_cc <= 0) return CLIST_NONE;
    uint8_t* p = cl->c_cl - 1;
    cblock* cb = block_of(p);
    int c = char_at(p);
    cl->c_cc--;
    if (cl->c_cc == 0) {
        return_block(cl, cb);
        cl->c_cf = cl->c_cl = nullptr;
    } else if (p == cb->c_info) {
        cblock* prev = block_of(cl->c_cf);
        while (prev->c_next != cb) prev = prev->c_next;
        prev->c_next = nullptr;
        cl->c_cl = reinterpret_cast<uint8_t*>(prev) + CBLOCK;
        return_block(cl, cb);
    } else {
        cl->c_cl = p;
    }
    return c;
}

void catq(clist* from, clist* to) {
    SplGuard g(spltty);
    if (to->c_cc == 0 && from->c_cbcount <= from->c_cbmax && from->c_cbcount <= to->c_cbmax) {
        to->c_cf = from->c_cf;
        to->c_cl = from->c_cl;
        to->c_cc = from->c_cc;
        to->c_cbcount = from->c_cbcount;
        from->c_cf = from->c_cl = nullptr;
        from->c_cc = 0;
        from->c_cbcount = 0;
        return;
    }
    for (int c; (c = getc(from)) != CLIST_NONE;) (void)putc(c, to);
}

}  // namespace rk
