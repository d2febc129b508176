// Character lists: byte queues with a quote mark per byte, kept in 128-byte blocks from one
// free list. Input arrives at interrupt level where nothing may be allocated, so every list
// reserves its blocks in advance and a shared slush pool covers growth beyond the reservation.
// Every operation runs at spltty.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int CBLOCK = 128;       // block size and alignment: a character's block is its pointer masked
constexpr int CBQSIZE = CBLOCK / 8;  // quote bitmap bytes
constexpr int CBSIZE = CBLOCK - static_cast<int>(sizeof(void*)) - CBQSIZE;  // data bytes
constexpr int CBLOCK_MASK = CBLOCK - 1;
constexpr int CLIST_SLUSH_BLOCKS = 50;  // blocks lent to lists beyond their reservation

// Characters in and out of the queue operations: the byte, the quote mark, or none.
constexpr int TTY_QUOTE = 0x100;
constexpr int TTY_CHARMASK = 0xff;
constexpr int CLIST_NONE = -1;

struct cblock {
    cblock* c_next;
    uint8_t c_quote[CBQSIZE];  // bit i: data byte i is quoted; bit 127: the block may hold quotes
    uint8_t c_info[CBSIZE];
};
static_assert(sizeof(cblock) == CBLOCK, "a character's block is found by masking its pointer");
static_assert(CBSIZE == 108, "quota arithmetic counts 108 data bytes per block");

// Part of the terminal record, whose byte image is exported: six 32-bit fields.
struct clist {
    int c_cc;            // characters queued
    int c_cbcount;       // blocks in use
    int c_cbmax;         // most blocks this list may take
    int c_cbreserved;    // blocks reserved on the free list for it
    uint8_t* c_cf;       // first character, null when empty
    uint8_t* c_cl;       // one past the last character, null when empty
};
static_assert(sizeof(clist) == 24, "the terminal record embeds clists in its exported image");

extern int cfreecount;   // free data bytes (free blocks x CBSIZE)
extern int ctotcount;    // blocks allocated in all
extern int cslushcount;  // slush blocks not lent out

void clist_init();
// The debugger's "show cbstat": the block pool in bytes, in use and free.
void cbstat();
// Limit and reservation are in characters; growing the reservation may sleep.
void clist_alloc_cblocks(clist* cl, int limit, int reserve);
void clist_free_cblocks(clist* cl);

int getc(clist* cl);
int q_to_b(clist* cl, uint8_t* buf, int n);
void ndflush(clist* cl, int n);
[[nodiscard]] int putc(int c, clist* cl);
int b_to_q(const uint8_t* buf, int n, clist* cl);  // returns the count not queued
// Walking without removing: firstc gives the first character's place (null when empty) and
// nextc the place after cp (null past the last), each with the character in *out.
uint8_t* firstc(clist* cl, int* out);
uint8_t* nextc(clist* cl, uint8_t* cp, int* out);
int unputc(clist* cl);
void catq(clist* from, clist* to);

}  // namespace rk
