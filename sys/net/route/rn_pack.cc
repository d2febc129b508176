// Route-node tree: re-packing a first-byte region in descent order. Nodes added one by one go
// wherever a neighbour had room, so a descent through a large table reads a line and often a
// page per node. Once a region (the subtree of the keys longer than 8 bits with one first
// byte) has changed by a share of its size since it was last packed, its nodes move, top
// down, into blocks (two cache lines) that each hold a node and the nodes below it, and
// pages that each hold a connected piece of the subtree. Runs with the tree changes
// (splnet); each move is made at splimp, so a packet lookup finds every node complete, at
// its old place or its new one.
#include "kern/support/malloc.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"
#include "net/route/route_table.h"

namespace rk::rn_impl {

u_int walks_running;

namespace {

constexpr uint32_t PACK_MIN_CHANGES = 16;  // smaller regions are not worth a packing
// A region is packed again once its changes weigh as much as its nodes at the last packing.
// A delete leaves a hole only a packing gives back: a quarter of the nodes gone is enough. An
// add goes beside its neighbours and weighs one, so a growing region is packed each time it
// has doubled: at a quarter, loading a large table moved every node about five times.
// Below PACK_LARGE nodes an add weighs as a delete: a small region is cheap to pack, and packed
// often it gives its blocks back as soon as its routes go.
constexpr uint32_t PACK_DELETE_WEIGHT = 4;
constexpr uint32_t PACK_LARGE = 65536;
constexpr u_int BLOCK_GRAINS = RN_BLOCK / 16;  // 16-byte granules per block
constexpr u_int BLOCK_QUEUE = 512;             // nodes waiting for a block of one page

u_int grains(const rnode* n) { return (n->rn_flags & RNF_ROOM) ? 2 : 1; }
bool is_left(const rnode* p, const rnode* n) { return side_is_node(p, 0) && p->rn_left == n; }

// The top of the region of first byte c: the first node on c's path testing bit 8 or more.
rnode* region_top(const rtb* t, u_int c) {
    uint8_t key[1] = {static_cast<uint8_t>(c)};
    rnode* n = t->rtb_head;
    while (n->rn_bit < 8) {
        int s = rn_keybit(key, n->rn_bit);
        if (!side_is_node(n, s)) return nullptr;
        n = static_cast<rnode*>(side_ptr(n, s));
    }
    return n;
}

// Nodes of the subtree of top, climbing by parent links (no stack: keys are long).
u_int subtree_nodes(const rnode* top) {
    u_int count = 0;
    const rnode* n = top;
    for (;;) {
        count++;
        if (side_is_node(n, 0) || side_is_node(n, 1)) {
            n = static_cast<const rnode*>(side_is_node(n, 0) ? n->rn_left : n->rn_right);
            continue;
        }
        for (;;) {
            if (n == top) return count;
            const rnode* p = n->rn_parent;
            if (is_left(p, n) && side_is_node(p, 1)) {
                n = static_cast<const rnode*>(p->rn_right);
                break;
            }
            n = p;
        }
    }
}

// Puts node o at nw (allocated, not yet visible) and frees o.
void move_node(rtb* t, rnode* o, rnode* nw, bool top) {
    memcpy(nw, o, (o->rn_flags & RNF_ROOM) ? sizeof(rnode) : RNODE_BRANCH_SIZE);
    {
        SplGuard g(splimp);
        replace_child(t, o, nw);
        for (int s = 0; s < 2; s++) {
            if (side_is_node(o, s)) static_cast<rnode*>(side_ptr(o, s))->rn_parent = nw;
            else if (side_is_rt(o, s))
                for (rt* r = static_cast<rt*>(side_ptr(o, s)); r != nullptr; r = r->rt_next) r->rt_parent = nw;
        }
        if (attached(o))
            for (rt* r = o->rn_rt; r != nullptr; r = r->rt_next) r->rt_parent = nw;
        // Only a region's top can be a first-byte cache node entry; any can be a level's.
        cache_repoint_node(t, o, nw, top);
    }
    node_free(o);
}

// A FIFO of nodes over a caller's array.
struct Queue {
    rnode** v;
    u_int cap, head, tail;
    bool empty() const { return head == tail; }
    void push(rnode* n) { v[tail++ % cap] = n; }
    rnode* pop() { return v[head++ % cap]; }
    rnode* peek() const { return v[head % cap]; }
};

// Fills one block from the node at the head of blocks: that node and, breadth first, the
// nodes below it that fit; the nodes below that do not fit wait in blocks. A piece that ends
// with room left (the small subtrees near the keys) is followed by the next waiting nodes or
// pieces that fit, which would otherwise leave most of each block empty. Route nodes come
// first, so that they keep their two-granule alignment.
void fill_block(rtb* t, Queue& blocks, Queue& pieces, const rnode* top) {
    rnode* cand[3 * BLOCK_GRAINS + 2];
    rnode* taken[BLOCK_GRAINS];
    u_int nc = 0, ci = 0, nt = 0, used = 0;
    cand[nc++] = blocks.pop();
    for (;;) {
        if (ci == nc) {
            Queue& q = blocks.empty() ? pieces : blocks;
            if (used == BLOCK_GRAINS || q.empty() || used + grains(q.peek()) > BLOCK_GRAINS) break;
            cand[nc++] = q.pop();
        }
        rnode* n = cand[ci++];
        if (used + grains(n) > BLOCK_GRAINS) {
            blocks.push(n);
            continue;
        }
        taken[nt++] = n;
        used += grains(n);
        for (int s = 0; s < 2; s++)
            if (side_is_node(n, s)) cand[nc++] = static_cast<rnode*>(side_ptr(n, s));
    }
    bool route_node[BLOCK_GRAINS];
    for (u_int i = 0; i < nt; i++) route_node[i] = grains(taken[i]) == 2;
    for (u_int pass = 0; pass < 2; pass++)
        for (u_int i = 0; i < nt; i++) {
            if (route_node[i] != (pass == 0)) continue;
            rnode* nw = pack_alloc(route_node[i]);
            if (nw == nullptr) panic("rn_pack: block overfilled");
            move_node(t, taken[i], nw, taken[i] == top);
        }
}

// Lays the region below top out again. Pieces of the subtree wait in pieces for a page (or
// the rest of one); within a page, blocks are filled breadth first from the piece's top.
void pack_region(rtb* t, rnode* top, u_int count) {
    hint_drop(t);  // nodes move
    auto** v = static_cast<rnode**>(malloc((count + BLOCK_QUEUE) * sizeof(rnode*), M_TEMP, M_NOWAIT));
    if (v == nullptr) return;
    Queue pieces = {v, count, 0, 0};
    Queue blocks = {v + count, BLOCK_QUEUE, 0, 0};
    pieces.push(top);
    bool have_block = false;
    while (!pieces.empty()) {
        blocks.push(pieces.pop());
        for (bool first = true; !blocks.empty(); first = false) {
            int got = have_block ? PACK_SAME_PAGE : pack_block();
            have_block = false;
            if (got == PACK_NO_ROOM) goto out;
            // The page ran out (or too many wait): what waits starts pieces of its own, from
            // the block just taken, which stays for the next piece rather than left empty.
            if ((got == PACK_NEW_PAGE && !first) || blocks.tail - blocks.head > BLOCK_QUEUE - 2 * BLOCK_GRAINS) {
                while (!blocks.empty()) pieces.push(blocks.pop());
                have_block = true;
                break;
            }
            fill_block(t, blocks, pieces, top);
        }
    }
out:
    free(v, M_TEMP);
}

}  // namespace

void pack_note(rtb* t, const uint8_t* key, u_int len, bool added) {
    if (len <= 8 || t->rtb_head == nullptr) return;
    if (t->rtb_pack == nullptr) {
        t->rtb_pack = static_cast<rn_pack_region*>(
            malloc(RN_CACHE_SIZE * sizeof(rn_pack_region), M_RNODE, M_NOWAIT | M_ZERO));
        if (t->rtb_pack == nullptr) return;
    }
    rn_pack_region& r = t->rtb_pack[key[0]];
    r.rp_changes += added && r.rp_nodes >= PACK_LARGE ? 1 : PACK_DELETE_WEIGHT;
    if (r.rp_changes < PACK_MIN_CHANGES || r.rp_changes < r.rp_nodes || walks_running != 0) return;
    rnode* top = region_top(t, key[0]);
    r.rp_changes = 0;
    r.rp_nodes = 0;
    if (top == nullptr) return;
    r.rp_nodes = subtree_nodes(top);
    pack_region(t, top, r.rp_nodes);
}

}  // namespace rk::rn_impl
