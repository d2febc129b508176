// The IPsec module's side of the routing socket: its security associations replicated as
// type 25 (messages of type 44) and its certificate replies reported to group 17 (type 48).
// The producers run in the module's context; the engine's calls take splnet themselves.
#include "netrtsock/msg/rtsock_ipsec.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/container_of.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"

namespace rk {

namespace {

constexpr int SADB_MAX_MSG = 65535;
constexpr int IFS_NOTHING = -1;  // asyncmsg: nothing to deliver

// Replication entry: the head, a word the identity block reports, the delete identity last.
struct sadb_ifs {
    ifstate head;
    uint16_t word;
    uint8_t unused[120 - sizeof(ifstate) - sizeof(uint16_t)];
    sadb_del_ident* del_ident;
};
#ifdef __i386__
static_assert(sizeof(sadb_ifs) == 124);
#endif

sadb_ifs* entry_of(ifstate_handle* h) { return reinterpret_cast<sadb_ifs*>(ifs_of(h)); }
sadb_sa* sa_of(ifstate** obj) { return obj != nullptr ? container_of(obj, &sadb_sa::sa_ifstate) : nullptr; }

int text_len(const char* s, int room) {
    int n = static_cast<int>(strnlen(s, static_cast<size_t>(room)));
    if (n >= room) n = room - 1;  // an unterminated text keeps room for its zero
    return n == 0 ? 0 : n + 1;
}
int key_len(const uint8_t* k) {
    if (k == nullptr) return 0;
    uint16_t bits;
    memcpy(&bits, k + 2, 2);
    return bits / 8 + 4;
}
uint32_t data_len(const uint8_t* d) {
    if (d == nullptr) return 0;
    uint32_t n;
    memcpy(&n, d, 4);
    return n > SADB_MAX_MSG ? SADB_MAX_MSG + 1 : n + 4;
}
int addr_len(const uint8_t* a) { return a[0] > SADB_ADDR_LEN ? SADB_ADDR_LEN : a[0]; }

// The eight part lengths of an SA's message.
struct sadb_parts {
    int len[8];
    uint32_t total;
};
sadb_parts parts_of(const sadb_sa* sa) {
    sadb_parts p = {{text_len(sa->sa_name, SADB_NAME_MAX), key_len(sa->sa_key1), static_cast<int>(data_len(sa->sa_data)),
                     key_len(sa->sa_key2), addr_len(sa->sa_addr1), addr_len(sa->sa_addr2),
                     text_len(sa->sa_text1, SADB_TEXT1_LEN), text_len(sa->sa_text2, SADB_TEXT2_LEN)},
                    SADB_MSG_LEN};
    for (int n : p.len) p.total += static_cast<uint32_t>(rts_round4(n));
    return p;
}

void fill_head(rts_mhead* h, int type, int op, uint32_t seq, int len, int fixed) {
    h->len = static_cast<uint16_t>(len);
    h->version = rts_version(type);
    h->type = static_cast<uint8_t>(type);
    h->seq = seq;
    h->fixedlen = static_cast<uint16_t>(fixed);
    h->op = static_cast<uint8_t>(op);
}

const ifl* unit_of(const sadb_sa* sa) { return sa->sa_family != nullptr ? sa->sa_family->iff_ifl : nullptr; }
const ifd* dev_of(const sadb_sa* sa) {
    const ifl* l = unit_of(sa);
    return l != nullptr ? l->ifl_dev : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- type 44

int rts_sadbmlen(const sadb_sa* sa, int) {
    sadb_parts p = parts_of(sa);
    return p.total > SADB_MAX_MSG ? 0 : static_cast<int>(p.total);
}

int rts_sadbmput(int op, uint32_t seq, const sadb_sa* sa, mbuf* m, int) {
    sadb_parts p = parts_of(sa);
    if (p.total > SADB_MAX_MSG) return 0;
    rts_sadbmsg b = {};
    fill_head(&b.h, RTS_MSG_SADB, op, seq, static_cast<int>(p.total), SADB_MSG_LEN);
    b.index = sa->sa_index;
    b.value1 = sa->sa_value1;
    b.value2 = sa->sa_value2;
    b.value5 = sa->sa_value5;
    b.value4 = sa->sa_value4;
    b.value3 = sa->sa_value3;
    b.value6 = sa->sa_value6;
    b.value8 = sa->sa_value8;
    b.value9 = sa->sa_value9;
    b.direction = sa->sa_direction;
    b.spi = sa->sa_spi;
    b.value10 = sa->sa_value10;
    b.value11 = sa->sa_value11;
    b.value7 = sa->sa_value7;
    b.namelen = static_cast<uint8_t>(p.len[0]);
    b.key1len = static_cast<uint16_t>(p.len[1]);
    b.datalen = static_cast<uint16_t>(p.len[2]);
    b.key2len = static_cast<uint16_t>(p.len[3]);
    b.addr1len = static_cast<uint8_t>(p.len[4]);
    b.addr2len = static_cast<uint8_t>(p.len[5]);
    b.text1len = static_cast<uint8_t>(p.len[6]);
    b.text2len = static_cast<uint8_t>(p.len[7]);
    const void* src[8] = {sa->sa_name, sa->sa_key1, sa->sa_data, sa->sa_key2, sa->sa_addr1, sa->sa_addr2,
                          sa->sa_text1, sa->sa_text2};
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    for (int i = 0; i < 8; i++) {
        if (p.len[i] == 0) continue;
        // Texts are cut where their length says and end with their zero.
        bool text = i == 0 || i >= 6;
        rts_wput(&w, src[i], text ? p.len[i] - 1 : p.len[i], false);
        rts_wput(&w, nullptr, rts_round4(p.len[i]) - (text ? p.len[i] - 1 : p.len[i]), false);
    }
    return w.total;
}

namespace {

void fill_ident(sadb_del_ident* id, const sadb_sa* sa) {
    *id = {};
    id->spi = sa->sa_spi;
    id->value10 = sa->sa_value10;
    id->index = sa->sa_index;
    id->direction = sa->sa_direction;
    id->value7 = sa->sa_value7;
    id->value9 = sa->sa_value9;
    if (const ifd* d = dev_of(sa)) {
        id->dev_index = d->ifd_index;
        id->slot = d->ifd_attr[IFDA_PFE_SLOT];
    }
    if (const ifl* l = unit_of(sa)) id->unit_index = l->ifl_index;
    memcpy(id->addr1, sa->sa_addr1, SADB_ADDR_LEN);
    memcpy(id->addr2, sa->sa_addr2, SADB_ADDR_LEN);
    strncpy(id->name, sa->sa_name, SADB_IDENT_NAME);
}

}  // namespace

sadb_del_ident* rts_sadb_alloc_del_ident(const sadb_sa* sa) {
    auto* id = static_cast<sadb_del_ident*>(malloc(sizeof(sadb_del_ident), M_IFSTATE, M_WAITOK | M_ZERO));
    fill_ident(id, sa);
    return id;
}

int rts_sadbdelmlen(const sadb_del_ident* id) {
    return SADB_MSG_LEN + rts_round4(static_cast<int>(strnlen(id->name, SADB_IDENT_NAME)) + 1);
}

int rts_sadbdelmput(const sadb_del_ident* id, mbuf* m) {
    int n = static_cast<int>(strnlen(id->name, SADB_IDENT_NAME));
    rts_sadbmsg b = {};
    fill_head(&b.h, RTS_MSG_SADB, RTM_OP_DELETE, 0, rts_sadbdelmlen(id), SADB_MSG_LEN);
    b.index = id->index;
    b.direction = id->direction;
    b.spi = id->spi;
    b.namelen = static_cast<uint8_t>(n + 1);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    rts_wput(&w, id->name, n, false);
    rts_wput(&w, nullptr, rts_round4(n + 1) - n, false);
    return w.total;
}

// ---------------------------------------------------------------- replication type 25

namespace {

int rts_sadbasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    sadb_ifs* e = entry_of(h);
    if (op == RTM_OP_DELETE) {
        if (e->del_ident == nullptr) return IFS_NOTHING;
        const sadb_del_ident* id = e->del_ident;
        return rts_deliver_ifstate(owner, h, rts_build("rts_sadbdelmput", rts_sadbdelmlen(id), nullptr,
                                                       [&](mbuf* m) { return rts_sadbdelmput(id, m); }));
    }
    const sadb_sa* sa = sa_of(obj);
    if (sa == nullptr) return EINVAL;
    int len = rts_sadbmlen(sa, 0);
    if (len == 0) {
        log(LOG_ERR, "%s: SA %d too large for one message\n", "rts_sadbasyncmsg", sa->sa_index);
        return IFS_NOTHING;
    }
    return rts_deliver_ifstate(owner, h, rts_build("rts_sadbmput", len, nullptr,
                                                   [&](mbuf* m) { return rts_sadbmput(op, 0, sa, m, 0); }));
}

// A client learns of the family an SA is bound to before the SA.
ifstate* rts_sadb_get_parent(rts_ifs_client* c, ifstate** obj) {
    const sadb_sa* sa = sa_of(obj);
    if (sa == nullptr || sa->sa_family == nullptr) return nullptr;
    return rts_ifstate_chk_if_interesting(c, sa->sa_family->iff_ifstate.ifs_entry, 1);
}

void rts_sadb_ifstate_free(ifstate* e) {
    auto* s = reinterpret_cast<sadb_ifs*>(e);
    if (s->del_ident != nullptr) free(s->del_ident, M_IFSTATE);
    free(e, M_IFSTATE);
}

// From the live SA, else from what its delete kept.
sadb_identity identity(ifstate** obj, ifstate_handle* h) {
    sadb_ifs* e = entry_of(h);
    sadb_identity id = {};
    id.entry_word = e->word;
    sadb_del_ident live;
    const sadb_del_ident* d = e->del_ident;
    if (const sadb_sa* sa = sa_of(obj)) {
        fill_ident(&live, sa);
        d = &live;
    }
    if (d == nullptr) return id;
    id.dev_index = d->dev_index;
    id.unit_index = d->unit_index;
    id.spi = d->spi;
    id.value10 = d->value10;
    id.index = d->index;
    id.direction = d->direction;
    id.value7 = d->value7;
    memcpy(id.name, d->name, SADB_IDENT_NAME);
    return id;
}

int rts_sadb_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    sadb_identity id = identity(obj, h);
    if (buf != nullptr) memcpy(buf, &id, sizeof id);
    return sizeof id;
}

void* rts_sadb_get_handle(ifstate*, int) { return nullptr; }

void rts_sadb_log(ifstate* e, const char* tag, char* buf, int size, int) {
    sadb_identity id = identity(ifs_obj(e), &e->ifs_h);
    char name[SADB_IDENT_NAME + 1] = {};
    memcpy(name, id.name, SADB_IDENT_NAME);
    snprintf(buf, static_cast<size_t>(size), "%s  SADB: idx %d spi  %d name %s direction %d\n", tag, id.index,
             static_cast<int>(id.spi), name, id.direction);
}

const rts_ifstate_methods rts_sadb_methods = {.asyncmsg = rts_sadbasyncmsg,
                                              .get_parent = rts_sadb_get_parent,
                                              .ifstate_free = rts_sadb_ifstate_free,
                                              .ifstate_info = rts_sadb_ifstate_info,
                                              .get_handle = rts_sadb_get_handle,
                                              .log = rts_sadb_log};

}  // namespace

void rts_sadb_ifstate_attach(sadb_sa* sa) {
    if (sa == nullptr || sa->sa_ifstate != nullptr || rts_ifs_methods(IFS_KIND_SADB) == nullptr) return;
    auto* s = static_cast<sadb_ifs*>(malloc(sizeof(sadb_ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    ifstate_handle* h;
    rts_ifstate_new(&s->head, IFS_KIND_SADB, &sa->sa_ifstate, &h, 0, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

void rts_sadb_ifstate_change(sadb_sa* sa, uint32_t flags) {
    if (flags & ~3u) {
        log(LOG_ERR, "%s: Unexpected flags 0x%x\n", "rts_sadb_ifstate_change", flags);
        flags &= 3u;
    }
    if (sa == nullptr || sa->sa_ifstate == nullptr) return;
    auto* s = reinterpret_cast<sadb_ifs*>(sa->sa_ifstate);
    ifstate_handle* h;
    rts_ifstate_chg(sa->sa_ifstate, &h, 0);
    rts_ifstate_stamp(h);
    if (flags & 1u) {
        if (s->del_ident != nullptr)
            panic("Assertion %s (file %s, line %d) failed!", "sadb_ident->del_ident == NULL",
                  "sys/netrtsock/rtsock_ipsec_ifstate", __LINE__);
        s->del_ident = rts_sadb_alloc_del_ident(sa);
    }
}

void rts_sadb_ifstate_detach(sadb_sa* sa) {
    if (sa == nullptr || sa->sa_ifstate == nullptr) return;
    auto* s = reinterpret_cast<sadb_ifs*>(sa->sa_ifstate);
    rts_ifstate_stamp(&s->head.ifs_h);
    if (s->del_ident == nullptr) s->del_ident = rts_sadb_alloc_del_ident(sa);
    rts_ifstate_del(&s->head);
}

void rts_ipsec_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_SADB, &rts_sadb_methods, 0) != 0)
        panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_ipsec_ifstate", __LINE__);
}
SYSINIT(rts_ipsec_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_MIDDLE, rts_ipsec_ifstate_init, nullptr);

// ---------------------------------------------------------------- group 17

rts_reporter<rts_pkcsreply_fn> rts_pkcsreplyreporters[RTS_MAX_REPORTERS];
int rts_pkcsreplylisteners;

int rts_pkcsreplyregister(int rm, rts_pkcsreply_fn fn, void* ck) {
    return rts_reporter_reg(rts_pkcsreplyreporters, &rts_pkcsreplylisteners, rm, fn, ck);
}

int rts_pkcsreplymlen(uint32_t value, int build, pkcs_reply_rec* rec) {
    rec->words[1] = value;
    return build != 0 ? PKCS_MSG_LEN : 0;
}

int rts_pkcsreplymput(int op, uint32_t, const pkcs_reply_rec* rec, mbuf* m) {
    uint8_t b[PKCS_MSG_LEN] = {};
    rts_mhead h = {};
    fill_head(&h, RTS_MSG_PKCSREPLY, op, 0, PKCS_MSG_LEN, PKCS_MSG_LEN);
    memcpy(b, &h, sizeof h);
    memcpy(b + 24, &rec->words[1], 4);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, b, sizeof b);
    return w.total;
}

int rts_pkcsreplyreporter(void* cookie, int op, uint32_t value, int build) {
    auto* g = static_cast<rts_group*>(cookie);
    // No family filter and no own-process type mask: only ROUTE_FLAGS bit 30 lets the
    // serving process hear its own replies.
    const rtcb* cur = rts_current_request();
    bool wanted = false;
    for (rtcbl* l : g->members)
        wanted = wanted || cur == nullptr || l->rl_cb->rtcb_pid != cur->rtcb_pid ||
                 (l->rl_cb->rtcb_flags & ROUTE_F_OWNREPORTS);
    if (!wanted) return 0;
    pkcs_reply_rec rec = {};
    int len = rts_pkcsreplymlen(value, build, &rec);
    mbuf* m = len != 0 ? rts_getbuf(len, nullptr, M_DONTWAIT) : nullptr;
    if (m == nullptr) {
        rts_bumpseq(g, 0, RTS_MSG_PKCSREPLY);
        return 0;
    }
    rts_check_put("rts_pkcsreplymreporter", len, rts_pkcsreplymput(op, value, &rec, m));
    return rts_input(m, 0, g);
}

int rts_pkcsreplyreport(int op, uint32_t value, int build) {
    if (op != RTM_OP_ADD) return 0;
    for (int i = 0; i < rts_pkcsreplylisteners && i < RTS_MAX_REPORTERS; i++)
        (void)rts_pkcsreplyreporters[i].fn(rts_pkcsreplyreporters[i].cookie, op, value, build);
    return 0;
}

int rts_group_pkcsreply(int rm, void* ck) { return rts_pkcsreplyregister(rm, rts_pkcsreplyreporter, ck); }

}  // namespace rk
