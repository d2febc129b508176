// Name tables: the two tables with their index pools and their trees by name and by index,
// the type-28 processor and writers, the group-21 reporter and the type-8 replication entries.
// Everything runs at splnet.
#include "netrtsock/msg/rtsock_ntbl.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/container_of.h"
#include "kern/support/index_bucket.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/net_notify.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk {

namespace {

struct name_table {
    bool used;           // false until the first add
    index_bucket* pool;  // made at start-up (or at the first add if memory was short then)
    patricia_root names;
    patricia_root indexes;
};
name_table name_tables[NTBL_TABLES];

constexpr uint32_t NTBL_POOL_COUNT = 126;
constexpr uint32_t ntbl_pool_base(int table) { return table == 1 ? 129 : 1; }

struct ntbl_snap {
    uint16_t index;
    char name[NTBL_NAMELEN];
};

struct ntbl_ifs {
    ifstate head;
    uint8_t table;
    ntbl_snap* snap;  // taken at delete
};

name_table* table_of(int table) { return table == 1 || table == 2 ? &name_tables[table - 1] : nullptr; }

ntbl_entry* by_name_node(patricia_node* n) { return PATRICIA_RECORD(n, ntbl_entry, ne_name_node); }
ntbl_entry* by_index_node(patricia_node* n) { return PATRICIA_RECORD(n, ntbl_entry, ne_index_node); }

ntbl_entry* find_index(name_table* t, u_int index) {
    uint8_t key[2] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    return by_index_node(patricia_get(&t->indexes, 2, key));
}
ntbl_entry* find_name(name_table* t, const char* name, u_int namelen) {
    return by_name_node(patricia_get(&t->names, namelen, name));
}

// The table's pool and trees come with its first entry.
int table_open(name_table* t, int table) {
    if (t->used) return 0;
    if (t->pool == nullptr) t->pool = index_bucket_init(ntbl_pool_base(table), NTBL_POOL_COUNT);
    if (t->pool == nullptr) return ENOMEM;
    t->used = true;
    // Both keys follow their node directly.
    patricia_root_init(&t->names, false, NTBL_NAMELEN, 0);
    patricia_root_init(&t->indexes, false, 2, 0);
    return 0;
}

void ntbl_attach(int table, ntbl_entry* e);
void ntbl_detach(int table, ntbl_entry* e);

int ntbl_add(int table, name_table* t, uint16_t* index, u_int namelen, const char* name, uint16_t datalen,
             const uint8_t* data) {
    auto* e = static_cast<ntbl_entry*>(malloc(sizeof(ntbl_entry) + datalen, M_IFLIST, M_NOWAIT | M_ZERO));
    if (e == nullptr) return ENOMEM;
    memcpy(e->ne_name, name, namelen - 1);
    e->ne_datalen = datalen;
    if (datalen != 0) memcpy(e->data(), data, datalen);
    if (int err = table_open(t, table); err != 0) {
        free(e, M_IFLIST);
        return err;
    }
    patricia_node_init_length(&e->ne_name_node, namelen);
    if (!patricia_add(&t->names, &e->ne_name_node)) {
        free(e, M_IFLIST);
        return EEXIST;
    }
    int err = 0;
    u_int idx = *index;
    if (idx != 0) {
        err = index_bucket_get_specific(t->pool, idx);
    } else if ((idx = index_bucket_get(t->pool)) == 0) {
        err = ENOSPC;
    }
    if (err == 0) {
        e->ne_index = static_cast<uint16_t>(idx);
        e->ne_index_key[0] = static_cast<uint8_t>(idx >> 8);
        e->ne_index_key[1] = static_cast<uint8_t>(idx);
        patricia_node_init_length(&e->ne_index_node, 2);
        if (!patricia_add(&t->indexes, &e->ne_index_node)) {
            (void)index_bucket_return(t->pool, idx);
            err = EEXIST;
        }
    }
    if (err != 0) {
        (void)patricia_delete(&t->names, &e->ne_name_node);
        free(e, M_IFLIST);
        return err;
    }
    *index = e->ne_index;
    ntbl_attach(table, e);
    return 0;
}

void ntbl_remove(int table, name_table* t, ntbl_entry* e) {
    if (!patricia_delete(&t->names, &e->ne_name_node) || !patricia_delete(&t->indexes, &e->ne_index_node))
        log(LOG_ERR, "name table %d entry for \"%s\" not in patricia tree\n", table, e->ne_name);
    ntbl_detach(table, e);
    free(e, M_IFLIST);
}

void answer_entry(ntbl_entry* e, uint16_t* index, uint8_t* namelen, const char** name, uint16_t* datalen,
                  const uint8_t** data) {
    *index = e->ne_index;
    *name = e->ne_name;
    *namelen = static_cast<uint8_t>(strlen(e->ne_name) + 1);
    if (datalen != nullptr) *datalen = e->ne_datalen;
    if (data != nullptr) *data = e->ne_datalen != 0 ? e->data() : nullptr;
}

}  // namespace

int ntbl_request(int op, int table, uint16_t* index, uint8_t* namelen, const char** name, uint16_t* datalen,
                 const uint8_t** data) {
    name_table* t = table_of(table);
    if (t == nullptr) return EINVAL;
    SplGuard g(splnet);
    // The name is the first (length - 1) bytes; whatever stands at the claimed zero is not read.
    u_int nlen = *name != nullptr && *namelen != 0 ? *namelen - 1u : 0;
    if (nlen >= NTBL_NAMELEN) {
        if (op == RTM_OP_ADD) return EINVAL;  // the entry keeps 63 characters
        nlen = NTBL_NAMELEN - 1;
    }
    char key[NTBL_NAMELEN] = {};
    size_t n = nlen != 0 ? strnlen(*name, nlen) : 0;
    memcpy(key, *name, n);
    if (op == RTM_OP_ADD) {
        if (n == 0 || n != nlen) return EINVAL;
        return ntbl_add(table, t, index, static_cast<u_int>(n + 1), key, datalen != nullptr ? *datalen : 0,
                        data != nullptr ? *data : nullptr);
    }
    if (!t->used) return ENOENT;
    ntbl_entry* e = nullptr;
    if (op == RTM_OP_GETNEXT) {
        if (n != 0) {
            e = by_name_node(patricia_getnext(&t->names, static_cast<u_int>(n + 1), key, false));
        } else {
            uint8_t ikey[2] = {static_cast<uint8_t>(*index >> 8), static_cast<uint8_t>(*index)};
            e = by_index_node(*index == 0 ? patricia_find_next(&t->indexes, nullptr)
                                          : patricia_getnext(&t->indexes, 2, ikey, false));
        }
        if (e == nullptr) return ENOENT;
        answer_entry(e, index, namelen, name, datalen, data);
        return 0;
    }
    e = *index != 0 || n == 0 ? find_index(t, *index) : find_name(t, key, static_cast<u_int>(n + 1));
    if (e == nullptr) return ENOENT;
    switch (op) {
    case RTM_OP_GET:
        answer_entry(e, index, namelen, name, datalen, data);
        return 0;
    case RTM_OP_DELETE:
        ntbl_remove(table, t, e);
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

ntbl_entry* ntbl_find(int table, ntbl_entry* after) {
    name_table* t = table_of(table);
    if (t == nullptr || !t->used) return nullptr;
    return by_name_node(patricia_find_next(&t->names, after != nullptr ? &after->ne_name_node : nullptr));
}

ifstate* ntbl_get_ifstate(int table, u_int index) {
    name_table* t = table_of(table);
    if (t == nullptr || !t->used) return nullptr;
    ntbl_entry* e = find_index(t, index);
    return e != nullptr ? e->ne_ifstate : nullptr;
}

void ntbl_bucket_index_return(int table, u_int index, const char* name) {
    name_table* t = table_of(table);
    int err = t != nullptr && t->pool != nullptr ? index_bucket_return(t->pool, index) : EINVAL;
    if (err != 0) log(LOG_ERR, "name table %d entry for \"%s\" failed index free %d\n", table, name, err);
}

// ---------------------------------------------------------------- type 28

static int name_bytes(int namelen) { return namelen != 0 ? rts_round4(namelen + 1) : 0; }

int rts_ntblmlen(int namelen, int datalen) { return NTBL_MSG_LEN + name_bytes(namelen) + rts_round4(datalen); }

int rts_ntblmput(int op, uint32_t seq, int table, u_int index, const char* name, int datalen, const uint8_t* data,
                 mbuf* m) {
    int n = name != nullptr ? static_cast<int>(strnlen(name, NTBL_NAMELEN - 1)) : 0;
    rts_ntblmsg b = {};
    b.h.len = static_cast<uint16_t>(rts_ntblmlen(n, datalen));
    b.h.version = rts_version(RTS_MSG_NTBL);
    b.h.type = RTS_MSG_NTBL;
    b.h.seq = seq;
    b.h.fixedlen = NTBL_MSG_LEN;
    b.h.op = static_cast<uint8_t>(op);
    b.index = static_cast<uint16_t>(index);
    b.table = static_cast<uint8_t>(table);
    b.namelen = static_cast<uint8_t>(n != 0 ? n + 1 : 0);
    b.datalen = static_cast<uint16_t>(datalen);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    if (n != 0) {
        char buf[NTBL_NAMELEN] = {};
        memcpy(buf, name, static_cast<size_t>(n));
        rts_wput(&w, buf, n + 1);
    }
    if (datalen != 0) rts_wput(&w, data, datalen);
    return w.total;
}

int rts_ntblmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_NTBL), NTBL_MSG_LEN)) return err;
    rts_ntblmsg b;
    int fixed = read_fixed(m, &b);
    const int sizes[2] = {b.namelen, b.datalen};
    int off[3];
    rts_parts_layout(fixed, sizes, 2, off);
    if (off[2] > m->m_pkthdr.len || off[2] > RTS_MSG_MAXLEN) return EMSGSIZE;
    const char* name = b.namelen != 0 ? m->m_data + off[0] : nullptr;
    const uint8_t* data = b.datalen != 0 ? reinterpret_cast<const uint8_t*>(m->m_data + off[1]) : nullptr;
    uint16_t index = b.index, datalen = b.datalen;
    uint8_t namelen = b.namelen;
    int op = b.h.op;
    uint32_t seq = b.h.seq;
    RtsRequestFrame frame(cb, RTS_MSG_NTBL, op, nullptr);
    if (int err = ntbl_request(op, b.table, &index, &namelen, &name, &datalen, &data); err != 0) return err;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return 0;
    // The answer may come from the request's own bytes: copy before the buffer is rewritten.
    char nbuf[NTBL_NAMELEN] = {};
    memcpy(nbuf, name, strnlen(name, NTBL_NAMELEN - 1));
    int n = static_cast<int>(strlen(nbuf));
    *reply = rts_getbuf(rts_ntblmlen(n, datalen), m, M_DONTWAIT);
    if (*reply == nullptr) {
        *reply = m;
        return ENOBUFS;
    }
    int len = rts_ntblmlen(n, datalen), put = rts_ntblmput(op, seq, b.table, index, nbuf, datalen, data, *reply);
    if (len != put) log(LOG_ERR, "rts_ntblmproc length mismatch: len=%d, put=%d", len, put);
    return RTS_PROC_REPLY;
}

// ---------------------------------------------------------------- group 21

static rts_reporter<rts_rtclass_fn> rts_rtclassreporters[RTS_MAX_REPORTERS];
int rts_rtclasslisteners;

int rts_rtclass_register(int rm, rts_rtclass_fn fn, void* ck) {
    return rts_reporter_reg(rts_rtclassreporters, &rts_rtclasslisteners, rm, fn, ck);
}

int rts_rtclass_report(int op, int table, ntbl_entry* e) {
    for (int i = 0; i < rts_rtclasslisteners; i++)
        (void)rts_rtclassreporters[i].fn(rts_rtclassreporters[i].cookie, op, table, e);
    return 0;
}

// Built at once, without a member test: every member of group 21 gets route classes.
static int rts_rtclass_reporter(void* cookie, int op, int table, ntbl_entry* e) {
    auto* g = static_cast<rts_group*>(cookie);
    int len = rts_ntblmlen(static_cast<int>(strlen(e->ne_name)), e->ne_datalen);
    mbuf* m = rts_getbuf(len, nullptr, M_DONTWAIT);
    if (m == nullptr) {
        rts_bumpseq(g, 0, RTS_MSG_NTBL);
        return 0;
    }
    rts_check_put("rts_rtclass_reporter", len,
                  rts_ntblmput(op, 0, table, e->ne_index, e->ne_name, e->ne_datalen, e->data(), m));
    return rts_input(m, 0, g);
}

int rts_group_rtclass(int rm, void* ck) { return rts_rtclass_register(rm, rts_rtclass_reporter, ck); }

// ---------------------------------------------------------------- type 8

static ntbl_entry* entry_of(ifstate** obj) { return container_of(obj, &ntbl_entry::ne_ifstate); }
static ntbl_ifs* ifs_entry(ifstate_handle* h) { return reinterpret_cast<ntbl_ifs*>(ifs_of(h)); }

namespace {

void ntbl_attach(int table, ntbl_entry* e) {
    if (rts_rtclasslisteners) (void)rts_rtclass_report(RTM_OP_ADD, table, e);
    if (rts_ifs_methods(IFS_KIND_NTBL) == nullptr) return;  // no replication (host tests)
    auto* s = static_cast<ntbl_ifs*>(malloc(sizeof(ntbl_ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    s->table = static_cast<uint8_t>(table);
    ifstate_handle* h;
    rts_ifstate_new(&s->head, IFS_KIND_NTBL, &e->ne_ifstate, &h, 0, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

void ntbl_detach(int table, ntbl_entry* e) {
    if (rts_rtclasslisteners) (void)rts_rtclass_report(RTM_OP_DELETE, table, e);
    if (e->ne_ifstate == nullptr) {
        ntbl_bucket_index_return(table, e->ne_index, e->ne_name);
        return;
    }
    auto* s = reinterpret_cast<ntbl_ifs*>(e->ne_ifstate);
    s->snap = static_cast<ntbl_snap*>(malloc(sizeof(ntbl_snap), M_IFSTATE, M_WAITOK | M_ZERO));
    s->snap->index = e->ne_index;
    memcpy(s->snap->name, e->ne_name, NTBL_NAMELEN);
    rts_ifstate_stamp(&s->head.ifs_h);
    rts_ifstate_del(&s->head);
}

struct ntbl_identity {
    uint16_t table;
    uint16_t index;
    char name[NTBL_NAMELEN];
};
static_assert(sizeof(ntbl_identity) == 68);

ntbl_identity identity(ifstate** obj, ifstate_handle* h) {
    ntbl_identity id = {};
    ntbl_ifs* s = ifs_entry(h);
    id.table = s->table;
    if (obj != nullptr) {
        ntbl_entry* e = entry_of(obj);
        id.index = e->ne_index;
        memcpy(id.name, e->ne_name, NTBL_NAMELEN);
    } else if (s->snap != nullptr) {
        id.index = s->snap->index;
        memcpy(id.name, s->snap->name, NTBL_NAMELEN);
    }
    return id;
}

int rts_ntblasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    ntbl_ifs* s = ifs_entry(h);
    if (op == RTM_OP_DELETE) {
        if (s->snap == nullptr) return EINVAL;
        const ntbl_snap* snap = s->snap;
        int n = static_cast<int>(strnlen(snap->name, NTBL_NAMELEN - 1));
        return rts_deliver_ifstate(owner, h, rts_build("rts_ntbldelmput", rts_ntblmlen(n, 0), nullptr, [&](mbuf* m) {
                           return rts_ntblmput(RTM_OP_DELETE, 0, s->table, snap->index, snap->name, 0, nullptr, m);
                       }));
    }
    if (obj == nullptr) return EINVAL;
    ntbl_entry* e = entry_of(obj);
    int n = static_cast<int>(strlen(e->ne_name));
    return rts_deliver_ifstate(owner, h, rts_build("rts_ntblmput", rts_ntblmlen(n, e->ne_datalen), nullptr, [&](mbuf* m) {
                       return rts_ntblmput(op, 0, s->table, e->ne_index, e->ne_name, e->ne_datalen, e->data(), m);
                   }));
}

void rts_ntbl_ifstate_free(ifstate* e) {
    auto* s = reinterpret_cast<ntbl_ifs*>(e);
    // Only now may a new name take the index: every client has seen this one go.
    if (s->snap != nullptr) {
        ntbl_bucket_index_return(s->table, s->snap->index, s->snap->name);
        free(s->snap, M_IFSTATE);
    }
    free(e, M_IFSTATE);
}

int rts_ntbl_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    ntbl_identity id = identity(obj, h);
    if (buf != nullptr) memcpy(buf, &id, sizeof id);
    return sizeof id;
}

void* rts_ntbl_get_handle(ifstate*, int) { return nullptr; }

void rts_ntbl_log(ifstate* e, const char* tag, char* buf, int size, int) {
    ntbl_identity id = identity(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  NTBL: tableid %d idx %d name %.63s\n", tag, id.table, id.index,
             id.name);
}

const rts_ifstate_methods rts_ntbl_methods = {.asyncmsg = rts_ntblasyncmsg,
                                              .ifstate_free = rts_ntbl_ifstate_free,
                                              .ifstate_info = rts_ntbl_ifstate_info,
                                              .get_handle = rts_ntbl_get_handle,
                                              .log = rts_ntbl_log};

}  // namespace

void rts_ntbl_ifstate_init(void*) {
    // The pools live as long as the system: made here, not by some process's first add.
    for (int t = 1; t <= NTBL_TABLES; t++)
        if (name_tables[t - 1].pool == nullptr)
            name_tables[t - 1].pool = index_bucket_init(ntbl_pool_base(t), NTBL_POOL_COUNT);
    if (rts_ifstate_register(IFS_KIND_NTBL, &rts_ntbl_methods, 0) != 0)
        panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_ntbl", __LINE__);
}
SYSINIT(rts_ntbl_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_MIDDLE, rts_ntbl_ifstate_init, nullptr);

}  // namespace rk
