// The per-device VLAN trie: a patricia trie over the 12-bit VLAN id with upward links. A
// node tests the id bit given by its bit index (0 least significant); the root always has
// bit index 255 and its right link points to itself. Every node sits once as an internal
// node and once as the target of an upward link. Links change at splimp; input reads the
// trie at splimp.
#include "kern/spl.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/net_request.h"

namespace rk {

namespace {

[[noreturn]] void vlan_assert_failed(const char* expr, const char* file, int line) {
    panic("assertion \"%s\" failed: file \"%s\", line %d\n", expr, file, line);
}
#define VLAN_ASSERT(e) ((e) ? (void)0 : vlan_assert_failed(#e, __FILE__, __LINE__))

inline u_int vbit(uint16_t vid, u_int b) { return b < 16 ? (vid >> b) & 1 : 0; }

// The node whose id the search for vid ends at (the candidate), or null for an empty trie.
vlan_node* candidate(const ether_ifd* ed, uint16_t vid) {
    vlan_node* p = ed->ed_vlanroot;
    if (p == nullptr) return nullptr;
    vlan_node* n = p->vn_link[vbit(vid, p->vn_bit)];
    while (n->vn_bit < p->vn_bit) {
        p = n;
        n = n->vn_link[vbit(vid, n->vn_bit)];
    }
    return n;
}

u_int highest_differing_bit(uint16_t a, uint16_t b) { return 31 - static_cast<u_int>(__builtin_clz(uint32_t(a ^ b))); }

// Traversals share one stack, as input and configuration never run one inside another.
constexpr u_int VLAN_STACK = 31;
u_int vn_top;

// The hardware channel for a new VLAN: from the master on a replicating backup serving the
// master's request, else 0.
bool master_channel_request() {
    net_request* current_rtcb = net_current_request();
    return current_rtcb != nullptr && current_rtcb->rtcb_type == RTCB_TYPE_REPLICATION &&
           current_rtcb->rtcb_master_indexes;
}

}  // namespace

vlan_node* ether_vlan_lookup(const ether_ifd* ed, uint16_t vid) {
    vlan_node* n = candidate(ed, vid);
    return n != nullptr && n->vn_vid == vid ? n : nullptr;
}

void ether_set_vlan_chan_from_info(vlan_node* vn, const void*) {
    if (!(net_replicating_backup() && master_channel_request())) {
        vn->vn_chan = 0;
        return;
    }
    net_request* current_rtcb = net_current_request();
    rtcb_obj_index* addi = current_rtcb->rtcb_addi;
    VLAN_ASSERT(addi && current_rtcb->rtcb_type == 6);
    vn->vn_chan = addi[2].value;
}

int ether_vid_add(ifl* l, uint16_t vid, const void* msg) {
    ifd* d = l->ifl_dev;
    ether_ifd* ed = ether_of(d);
    const auto* um = static_cast<const if_unit_msg*>(msg);
    vlan_node* cand = candidate(ed, vid);
    if (cand != nullptr && cand->vn_vid == vid) return EADDRINUSE;
    auto* vn = static_cast<vlan_node*>(malloc(sizeof(vlan_node), M_RNODE, M_WAITOK | M_ZERO));
    if (vn == nullptr) return ENOMEM;
    vn->vn_vid = vid;
    vn->vn_ifl = l;
    vn->vn_stats[IF_TRAFFIC_KIND] = IF_KIND_WORD_VLAN;
    vn->vn_bit = cand == nullptr ? VLAN_BIT_ROOT : static_cast<uint8_t>(highest_differing_bit(vid, cand->vn_vid));
    if (auto* hw = static_cast<const ether_vlanhw*>(d->ifd_vlanhw)) {
        bool from_master = net_replicating_backup() && master_channel_request();
        if (from_master) {
            ether_set_vlan_chan_from_info(vn, msg);
        } else if (hw->vh_master_chans < 0) {
            free(vn, M_RNODE);
            return EINVAL;
        }
        int err = hw->vh_proc(d, VLANHW_ADD, vid, &vn->vn_chan, 0);
        if (err != 0) {
            free(vn, M_RNODE);
            return err;
        }
    }
    u_int taglen = um != nullptr && um->um_vlan != nullptr ? um->um_vlan[0] : 0;
    if (taglen != 0) {
        vn->vn_tag = static_cast<uint8_t*>(malloc(taglen, M_RNODE, M_WAITOK));
        if (vn->vn_tag == nullptr) {
            if (auto* hw = static_cast<const ether_vlanhw*>(d->ifd_vlanhw))
                (void)hw->vh_proc(d, VLANHW_DELETE, vid, &vn->vn_chan, 0);
            free(vn, M_RNODE);
            return ENOMEM;
        }
        memcpy(vn->vn_tag, um->um_vlan, taglen);
    }
    {
        SplGuard guard(splimp);
        if (cand == nullptr) {
            vn->vn_link[0] = vn->vn_link[1] = vn;
            ed->ed_vlanroot = vn;
        } else {
            vlan_node* p = ed->ed_vlanroot;
            vlan_node* x = p->vn_link[vbit(vid, p->vn_bit)];
            while (x->vn_bit < p->vn_bit && x->vn_bit > vn->vn_bit) {
                p = x;
                x = x->vn_link[vbit(vid, x->vn_bit)];
            }
            u_int side = vbit(vid, vn->vn_bit);
            vn->vn_link[side] = vn;
            vn->vn_link[1 - side] = x;
            p->vn_link[vbit(vid, p->vn_bit)] = vn;
        }
        l->ifl_vlan = vn->vn_tag;
        l->ifl_stats = vn->vn_stats;
    }
    return 0;
}

void ether_vid_delete(ifl* l, uint16_t vid) {
    ifd* d = l->ifl_dev;
    ether_ifd* ed = ether_of(d);
    vlan_node* root = ed->ed_vlanroot;
    VLAN_ASSERT(root != NULL);
    // gp holds the downward link to p; p holds the upward link to x.
    vlan_node** plink = &ed->ed_vlanroot;
    vlan_node* p = root;
    vlan_node* x = p->vn_link[vbit(vid, p->vn_bit)];
    vlan_node** xup = &p->vn_link[vbit(vid, p->vn_bit)];
    while (x->vn_bit < p->vn_bit) {
        plink = xup;
        p = x;
        xup = &x->vn_link[vbit(vid, x->vn_bit)];
        x = *xup;
    }
    vlan_node* vn = x;
    VLAN_ASSERT(vn->vn_vid == vid && vn->vn_ifl == l);
    {
        SplGuard guard(splimp);
        if (p == x) {
            // x is the target of its own upward link: its other link takes its place.
            if (x == root && x->vn_link[0] == x) {
                ed->ed_vlanroot = nullptr;
            } else {
                vlan_node* other = x->vn_link[0] == x ? x->vn_link[1] : x->vn_link[0];
                *plink = other;
            }
        } else {
            // p leaves its internal place to its other child and takes over x's.
            vlan_node* other = p->vn_link[0] == x ? p->vn_link[1] : p->vn_link[0];
            vlan_node** xlink = &ed->ed_vlanroot;
            for (vlan_node* n = root; n != x;) {
                xlink = &n->vn_link[vbit(vid, n->vn_bit)];
                n = *xlink;
            }
            *plink = other;
            p->vn_bit = x->vn_bit;
            for (u_int s = 0; s < 2; s++) p->vn_link[s] = x->vn_link[s] == x ? p : x->vn_link[s];
            *xlink = p;
        }
        l->ifl_stats = nullptr;
    }
    if (auto* hw = static_cast<const ether_vlanhw*>(d->ifd_vlanhw)) {
        uint16_t chan = vn->vn_chan;
        (void)hw->vh_proc(d, VLANHW_DELETE, vid, &chan, 0);
    }
    free(vn, M_RNODE);
}

uint16_t ether_vid_find(ifd* d, uint16_t vid) {
    ether_ifd* ed = ether_of(d);
    VLAN_ASSERT(ed->ed_vlanroot != NULL);
    vlan_node* vn = ether_vlan_lookup(ed, vid);
    return vn != nullptr ? vn->vn_chan : VLAN_CHAN_NONE;
}

void ether_vlan_walk(ether_ifd* ed, void (*fn)(vlan_node*, void*), void* arg) {
    if (ed->ed_vlanroot == nullptr) return;
    VLAN_ASSERT(vn_top == 0);
    vlan_node* stack[VLAN_STACK];
    stack[vn_top++] = ed->ed_vlanroot;
    while (vn_top > 0) {
        vlan_node* n = stack[--vn_top];
        for (u_int s = 0; s < 2; s++) {
            vlan_node* c = n->vn_link[s];
            if (c->vn_bit < n->vn_bit) {
                VLAN_ASSERT(vn_top < 31);
                stack[vn_top++] = c;
            }
        }
        fn(n, arg);
    }
}

int ether_vlan_resync(ifd* d, uint16_t value, void* arg, int (*fn)(ifd*, vlan_node*, uint16_t, void*, int)) {
    ether_ifd* ed = ether_of(d);
    struct ctx {
        ifd* d;
        uint16_t value;
        void* arg;
        int (*fn)(ifd*, vlan_node*, uint16_t, void*, int);
        int result;
    } c{d, value, arg, fn, 0};
    ether_vlan_walk(ed, [](vlan_node* n, void* a) {
        auto* cx = static_cast<ctx*>(a);
        if (cx->result == 0 && n->vn_ifl != nullptr) cx->result = cx->fn(cx->d, n, cx->value, cx->arg, 1);
    }, &c);
    return c.result;
}

}  // namespace rk
