// State replication against a model: seeded random adds, changes and deletes over a
// parent/child object tree with clients opened and closed mid-run (suppression and resync
// on or off), reading at random points and sometimes failing a delivery. Each client's view
// must follow the rules (add before change, parent before child, nothing owed twice, nothing
// for an object it never saw) and converge to exactly the live state; no entry outlives the
// last client that needed it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host.h"
#include "mbuf_host.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace rk {
namespace {

constexpr int PARENT = IFS_KIND_SAMPLE;
constexpr int CHILD = IFS_KIND_MONITOR;
constexpr int FLAGGED = 23;  // a type with three interesting flags
constexpr int SUBS = 25;     // a type whose entries report sub-objects
constexpr int CTYPE = 1;
constexpr uint32_t BOTH = (1u << PARENT) | (1u << CHILD);

struct Obj {
    int id;
    Obj* parent;      // null for a parent
    int version = 0;  // bumped by each change
    ifstate* entry = nullptr;
    int nchildren = 0;
};

struct TEnt {
    ifstate head;
    int id;
    ifstate* parent_entry;  // child: its parent's entry, alive while the child's delete is queued
    ifsf flags;
    uint32_t more[2];
};

struct Msg {
    int op, id, version;
};

struct Client {
    rts_ifs_client* c = nullptr;
    std::vector<Msg> got;
    bool fail_next = false;
    int wakeups = 0;
};

int entries_alive;
std::map<int, Obj*> live;  // id -> object

Obj* obj_of(ifstate** f) { return reinterpret_cast<Obj*>(reinterpret_cast<char*>(f) - offsetof(Obj, entry)); }
Client* client_of(void* owner) {
    return reinterpret_cast<Client*>(static_cast<char*>(owner) - offsetof(Client, c));
}

int t_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    Client* cl = client_of(owner);
    if (cl->fail_next) {
        cl->fail_next = false;
        return ENOBUFS;
    }
    auto* e = reinterpret_cast<TEnt*>(ifs_of(h));
    cl->got.push_back({op, e->id, obj != nullptr ? obj_of(obj)->version : -1});
    return 0;
}

ifstate* t_parent(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    Obj* o = obj_of(obj);
    return o->parent != nullptr ? rts_ifstate_chk_if_interesting(c, o->parent->entry, 1) : nullptr;
}

ifstate* t_suppress(ifstate_handle* h) { return reinterpret_cast<TEnt*>(ifs_of(h))->parent_entry; }

void t_free(ifstate* e) {
    entries_alive--;
    free(e, M_IFSTATE);
}

void* t_handle(ifstate* e, int which) { return which == 0 ? &reinterpret_cast<TEnt*>(e)->flags : nullptr; }

const rts_ifstate_methods parent_methods = {t_asyncmsg, nullptr, nullptr, t_free, nullptr, nullptr, nullptr, nullptr};
const rts_ifstate_methods child_methods = {t_asyncmsg, t_parent, t_suppress, t_free, nullptr, nullptr, nullptr, nullptr};
const rts_ifstate_methods flagged_methods = {t_asyncmsg, nullptr, nullptr, t_free, nullptr, nullptr, t_handle, nullptr};

struct SEnt {
    ifstate head;
    ifs_substruct_list subs;
};
void* s_handle(ifstate* e, int which) { return which == 1 ? &reinterpret_cast<SEnt*>(e)->subs : nullptr; }
const rts_ifstate_methods subs_methods = {t_asyncmsg, nullptr, nullptr, t_free,
                                          nullptr,    nullptr, s_handle, nullptr};

void t_wakeup(rts_ifs_client** owner) { client_of(owner)->wakeups++; }
const rts_ifs_client_methods test_client_methods = {t_wakeup};

class Replication : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done;  // repeated runs keep the registrations
        if (done) return;
        done = true;
        host::mbuf_setup_once();
        rts_ifstate_init(nullptr);
        ASSERT_EQ(rts_ifstate_register(PARENT, &parent_methods, 0), 0);
        ASSERT_EQ(rts_ifstate_register(CHILD, &child_methods, 0), 0);
        ASSERT_EQ(rts_ifstate_register(FLAGGED, &flagged_methods, 3), 0);
        ASSERT_EQ(rts_ifstate_register(SUBS, &subs_methods, 0), 0);
        rts_ifstate_client_type_register(CTYPE, &test_client_methods);
    }
    void SetUp() override {
        entries_before_ = entries_alive;
        inuse_before_ = M_IFSTATE->ks_inuse;
    }
    void TearDown() override {
        for (auto& cl : clients_)
            if (cl->c != nullptr) rts_ifstate_client_close(cl->c);
        while (!live.empty()) del(live.rbegin()->second);
        EXPECT_EQ(entries_alive, entries_before_) << "entries leaked";
        EXPECT_EQ(M_IFSTATE->ks_inuse, inuse_before_) << "M_IFSTATE leaked";
        EXPECT_TRUE(rts_ifstate_queue.empty());
        EXPECT_EQ(rts_clients_reserved, 0u);
    }

    Obj* add(Obj* parent, int type = -1) {
        auto* o = new Obj{next_id_++, parent};
        auto* e = static_cast<TEnt*>(malloc(sizeof(TEnt), M_IFSTATE, M_WAITOK | M_ZERO));
        entries_alive++;
        e->id = o->id;
        e->parent_entry = parent != nullptr ? parent->entry : nullptr;
        if (parent != nullptr) parent->nchildren++;
        if (type < 0) type = parent != nullptr ? CHILD : PARENT;
        rts_ifstate_new(&e->head, type, &o->entry, nullptr, 0, IFS_AT_TAIL);
        live[o->id] = o;
        return o;
    }
    void change(Obj* o, uint32_t flags = 0) {
        o->version++;
        rts_ifstate_chg(o->entry, nullptr, flags);
    }
    // Children go first, as the owner code deletes them.
    void del(Obj* o) {
        for (auto it = live.begin(); it != live.end();) {
            Obj* c = (it++)->second;
            if (c->parent == o) del(c);
        }
        rts_ifstate_del(o->entry);
        EXPECT_EQ(o->entry, nullptr);
        if (o->parent != nullptr) o->parent->nchildren--;
        live.erase(o->id);
        delete o;
    }
    Client* open(bool suppress, bool resync, uint32_t interests = BOTH) {
        clients_.push_back(std::make_unique<Client>());
        Client* cl = clients_.back().get();
        EXPECT_EQ(rts_ifstate_client_open(&cl->c, CTYPE, interests, suppress, resync, "model"), 0);
        return cl;
    }
    // Reads up to n messages; false when a delivery failed and left the entry pending.
    static int read(Client* cl, int n) {
        int done = 0;
        while (done < n) {
            ifstate* e = rts_ifstate_get_next(cl->c);
            if (e == nullptr) break;
            int rv = rts_ifstate_asyncmsg(&cl->c, e, cl->c);
            if (rv > 0) break;
            rts_ifstate_dispose(e, cl->c);
            done++;
        }
        return done;
    }
    static std::vector<Msg> drain(Client* cl) {
        cl->got.clear();
        read(cl, 1 << 30);
        return cl->got;
    }

    std::vector<std::unique_ptr<Client>> clients_;
    int next_id_ = 1;
    int entries_before_ = 0;
    uint32_t inuse_before_ = 0;
};

// ---------------------------------------------------------------- the oracle

// What one client believes: object id -> version, and each object's parent id.
struct View {
    std::map<int, int> version;
    std::map<int, int> parent;
    bool suppress;
    std::string err;

    void start_from_live() {
        for (auto& [id, o] : live) {
            version[id] = o->version;
            parent[id] = o->parent != nullptr ? o->parent->id : 0;
        }
    }
    void apply(const Msg& m) {
        if (!err.empty()) return;
        std::string at = " (op " + std::to_string(m.op) + " id " + std::to_string(m.id) + ")";
        if (m.op == 1) {
            if (version.count(m.id)) err = "add of a known object" + at;
            auto it = live.find(m.id);
            if (it == live.end()) { err = "add of a dead object" + at; return; }
            Obj* p = it->second->parent;
            if (p != nullptr && !version.count(p->id)) err = "child before its parent" + at;
            version[m.id] = m.version;
            parent[m.id] = p != nullptr ? p->id : 0;
        } else if (m.op == 2) {
            if (!version.count(m.id)) { err = "change before add" + at; return; }
            if (m.version <= version[m.id]) err = "change seen twice" + at;
            version[m.id] = m.version;
        } else if (m.op == 3) {
            if (!version.count(m.id)) { err = "delete of an object never seen" + at; return; }
            for (auto& [id, p] : parent)
                if (p == m.id && version.count(id)) {
                    if (!suppress) err = "parent deleted before its child" + at;
                    version.erase(id);
                }
            version.erase(m.id);
        } else {
            err = "bad op" + at;
        }
    }
    std::string converged() const {
        if (!err.empty()) return err;
        if (version.size() != live.size()) return "view has " + std::to_string(version.size()) + " objects, live " +
                                                  std::to_string(live.size());
        for (auto& [id, o] : live) {
            auto it = version.find(id);
            if (it == version.end()) return "missing object " + std::to_string(id);
            if (it->second != o->version) return "stale object " + std::to_string(id);
        }
        return "";
    }
};

// IFSTATE_MODEL_SEEDS=n runs n more seeds (a longer search outside CTest).
std::vector<uint32_t> model_seeds() {
    std::vector<uint32_t> seeds = {1u, 7u, 42u, 2024u};
    if (const char* e = std::getenv("IFSTATE_MODEL_SEEDS"))
        for (uint32_t i = 0, n = static_cast<uint32_t>(std::strtoul(e, nullptr, 0)); i < n; i++) seeds.push_back(100 + i);
    return seeds;
}

TEST_F(Replication, RandomChurnAgainstTheModel) {
    for (uint32_t seed : model_seeds()) {
        std::mt19937 rng(seed);
        auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        std::map<Client*, View> views;
        int delivered[4] = {};
        auto any_live = [&](bool want_child) -> Obj* {
            std::vector<Obj*> v;
            for (auto& [id, o] : live)
                if ((o->parent != nullptr) == want_child) v.push_back(o);
            return v.empty() ? nullptr : v[rnd(0, int(v.size()) - 1)];
        };
        for (int step = 0; step < 3000; step++) {
            int what = rnd(0, 99);
            Obj* p = any_live(false);
            if (what < 15 && live.size() < 60) {
                add(nullptr);
            } else if (what < 35 && p != nullptr) {
                add(p);
            } else if (what < 55 && !live.empty()) {
                Obj* o = rnd(0, 1) ? p : any_live(true);
                if (o != nullptr) change(o);
            } else if (what < 63) {
                if (Obj* c = any_live(true)) del(c);
            } else if (what < 67 && p != nullptr) {
                del(p);
            } else if (what < 70 && views.size() < 6) {
                bool resync = rnd(0, 1);
                Client* cl = open(rnd(0, 1), resync);
                View& v = views[cl];
                v.suppress = cl->c->suppress_del;
                if (!resync) v.start_from_live();
            } else if (what < 72 && !views.empty()) {
                auto it = std::next(views.begin(), rnd(0, int(views.size()) - 1));
                rts_ifstate_client_close(it->first->c);
                views.erase(it);
            } else if (!views.empty()) {
                auto it = std::next(views.begin(), rnd(0, int(views.size()) - 1));
                Client* cl = it->first;
                cl->got.clear();
                cl->fail_next = rnd(0, 9) == 0;
                read(cl, rnd(1, 8));
                for (const Msg& m : cl->got) {
                    it->second.apply(m);
                    delivered[m.op]++;
                }
                ASSERT_EQ(it->second.err, "") << "seed " << seed << " step " << step;
            }
        }
        for (auto& [cl, v] : views) {
            for (const Msg& m : drain(cl)) v.apply(m);
            ASSERT_EQ(v.converged(), "") << "seed " << seed << " suppress " << v.suppress;
        }
        for (int op = 1; op <= 3; op++) EXPECT_GT(delivered[op], 100) << "seed " << seed << " op " << op;
        // Every client has read everything: no deleted entry is left waiting.
        EXPECT_EQ(rts_ifs_stats[IFS_ST_DEAD_T + PARENT] + rts_ifs_stats[IFS_ST_DEAD_T + CHILD], 0u) << seed;
        for (auto& [cl, v] : views) rts_ifstate_client_close(cl->c);
        while (!live.empty()) del(live.begin()->second);
        EXPECT_EQ(entries_alive, entries_before_) << seed;
    }
}

// ---------------------------------------------------------------- the rules one by one

TEST_F(Replication, ParentIsDeliveredBeforeItsChildAndOnlyOnce) {
    Obj* p = add(nullptr);
    Client* cl = open(false, false);
    // The parent's add sits behind the child's in the queue after a change of the parent.
    Obj* p2 = add(nullptr);
    Obj* c = add(p2);
    change(p2);
    (void)p;
    auto got = drain(cl);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, p2->id);
    EXPECT_EQ(got[0].op, 1);
    EXPECT_EQ(got[0].version, 1);
    EXPECT_EQ(got[1].id, c->id);
    EXPECT_EQ(got[1].op, 1);
}

TEST_F(Replication, DeletesUnderSuppression) {
    for (bool suppress : {true, false}) {
        Obj* p = add(nullptr);
        Obj* c1 = add(p);
        Obj* c2 = add(p);
        Client* cl = open(suppress, true);
        int pid = p->id, id1 = c1->id, id2 = c2->id;
        EXPECT_EQ(drain(cl).size(), 3u);
        del(p);
        auto got = drain(cl);
        std::vector<int> ids;
        for (auto& m : got) {
            EXPECT_EQ(m.op, 3);
            ids.push_back(m.id);
        }
        if (suppress) EXPECT_EQ(ids, std::vector<int>({pid}));
        else EXPECT_EQ(ids, std::vector<int>({id1, id2, pid}));
        rts_ifstate_client_close(cl->c);
    }
}

TEST_F(Replication, AddedAndDeletedUnseenYieldsNothingAndIsFreed) {
    Client* cl = open(false, false);
    Client* other = open(false, false);
    int before = entries_alive;
    Obj* o = add(nullptr);
    change(o);
    del(o);
    EXPECT_TRUE(drain(cl).empty());
    EXPECT_EQ(entries_alive, before + 1);  // the other client still has to pass it
    EXPECT_TRUE(drain(other).empty());
    EXPECT_EQ(entries_alive, before);
}

TEST_F(Replication, DeleteWithoutInterestedClientFreesAtOnce) {
    Client* cl = open(false, false, 1u << FLAGGED);
    int before = entries_alive;
    Obj* o = add(nullptr);
    del(o);
    EXPECT_EQ(entries_alive, before);
    EXPECT_TRUE(drain(cl).empty());
}

TEST_F(Replication, SuppressingParentOutlivesItsQueuedChild) {
    Obj* p = add(nullptr);
    Obj* c = add(p);
    Client* cl = open(true, true);
    drain(cl);
    int before = entries_alive;
    del(c);   // the child's delete takes a reference on the parent's entry
    del(p);
    // Both deletes pending for cl: only the parent's is delivered; both entries then go.
    EXPECT_EQ(entries_alive, before);
    auto got = drain(cl);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, 3);
    EXPECT_EQ(entries_alive, before - 2);
}

TEST_F(Replication, ResyncReplaysLiveStateOnlyAndWithoutResyncOnlyNews) {
    Obj* a = add(nullptr);
    Obj* b = add(a);
    Obj* gone = add(nullptr);
    Client* keep = open(false, false);  // keeps the delete queued
    del(gone);
    change(a);
    change(b);  // the queue is now: deleted entry, a, b
    Client* re = open(false, true);
    ASSERT_NE(re->c->position, nullptr);
    EXPECT_NE(re->c->position, rts_ifstate_queue.first());  // positioned past the deleted entry
    auto got = drain(re);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, a->id);
    EXPECT_EQ(got[1].id, b->id);
    Client* plain = open(false, false);
    EXPECT_TRUE(drain(plain).empty());
    change(b);
    got = drain(plain);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, 2);
    drain(keep);
}

TEST_F(Replication, FailedDeliveryStaysPending) {
    Client* cl = open(false, false);
    Obj* o = add(nullptr);
    cl->fail_next = true;
    EXPECT_EQ(read(cl, 1), 0);
    auto got = drain(cl);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, o->id);
}

TEST_F(Replication, ClosingMidQueueReleasesWhatOnlyItNeeded) {
    Client* cl = open(false, false);
    int before = entries_alive;
    Obj* a = add(nullptr);
    Obj* b = add(nullptr);
    EXPECT_EQ(drain(cl).size(), 2u);
    del(a);
    del(b);
    EXPECT_EQ(read(cl, 1), 1);
    EXPECT_EQ(entries_alive, before + 1);
    rts_ifstate_client_close(cl->c);
    EXPECT_EQ(cl->c, nullptr);
    EXPECT_EQ(entries_alive, before);
}

TEST_F(Replication, SequenceRegistryAndClientNumbers) {
    Obj* o = add(nullptr);
    change(o);
    change(o);
    EXPECT_EQ(o->entry->ifs_h.ifs_seq, rts_ifstate_seqnum - 1);
    EXPECT_EQ(rts_ifstate_queue.last(), o->entry);
    EXPECT_EQ(rts_ifstate_register(30, &parent_methods, 0), EINVAL);
    EXPECT_EQ(rts_ifstate_register(PARENT, &parent_methods, 0), EBUSY);
    EXPECT_EQ(rts_ifstate_register(5, nullptr, 0), EINVAL);

    std::vector<Client*> cls;
    for (int i = 0; i < IFS_MAX_CLIENTS; i++) cls.push_back(open(false, false));
    rts_ifs_client* extra = nullptr;
    EXPECT_EQ(rts_ifstate_client_open(&extra, CTYPE, BOTH, 0, 0, "x"), EAGAIN);
    rts_ifstate_client_close(cls[7]->c);
    Client* again = open(false, false);
    EXPECT_EQ(again->c->number, 7u);
    // The name is always terminated, however long the opener's is.
    rts_ifstate_client_close(again->c);
    ASSERT_EQ(rts_ifstate_client_open(&again->c, CTYPE, BOTH, 0, 0, "averylongcommandname"), 0);
    EXPECT_STREQ(again->c->name, "averylong");
}

TEST_F(Replication, InterestingFlagsPerClient) {
    Client* a = open(false, false, 1u << FLAGGED);
    Client* b = open(false, false, 1u << FLAGGED);
    Obj* o = add(nullptr, FLAGGED);
    drain(a);
    drain(b);
    change(o, 0x5);
    EXPECT_EQ(rts_ifstate_flags_get(a->c, o->entry), 0x5u);
    EXPECT_EQ(rts_ifstate_flags_get(b->c, o->entry), 0x5u);
    drain(a);
    EXPECT_EQ(rts_ifstate_flags_get(a->c, o->entry), 0u);
    EXPECT_EQ(rts_ifstate_flags_get(b->c, o->entry), 0x5u);
    // A client opened with resync is told of every flag ever changed.
    Client* c = open(false, true, 1u << FLAGGED);
    EXPECT_EQ(rts_ifstate_flags_get(c->c, o->entry), 0x5u);
}

TEST_F(Replication, GroupsTranslateToEntryTypes) {
    uint32_t m = 0;
    rts_ifstate_interests_init((1u << 7) | (1u << 13), &m);
    EXPECT_EQ(m, (1u << 5) | (1u << 4));
    m = 0;
    rts_ifstate_interests_init((1u << 16) | (1u << 12) | (1u << 22), &m);
    EXPECT_EQ(m, (0x3ffu << 10) | (1u << 27));
}

TEST_F(Replication, IdleClientIsWokenByAnEntryItWants) {
    Client* cl = open(false, false);
    EXPECT_EQ(cl->wakeups, 0);
    add(nullptr);
    EXPECT_EQ(cl->wakeups, 1);
    add(nullptr);  // already positioned: no second wake-up
    EXPECT_EQ(cl->wakeups, 1);
    drain(cl);
}

TEST_F(Replication, MisuseStopsTheSystem) {
    EXPECT_PANIC(rts_ifstate_chg(nullptr, nullptr, 0), "possible change called before add");
    EXPECT_PANIC(rts_ifstate_del(nullptr), "possible delete called before add");
    ifstate* none = nullptr;
    TEnt e = {};
    EXPECT_PANIC(rts_ifstate_new(&e.head, 9, &none, nullptr, 0, IFS_AT_TAIL), "without any methods");
    EXPECT_PANIC(rts_ifstate_decrement_child_refcount(&e.head), "ifstate child refcount is zero");
}

// Sub-objects are listed in request order, once each; adding a listed one is caught; the
// release calls each one's function and frees those gone (all of them with the entry).
TEST_F(Replication, SubObjectsAreListedOnceAndReleased) {
    auto* e = static_cast<SEnt*>(malloc(sizeof(SEnt), M_IFSTATE, M_WAITOK | M_ZERO));
    entries_alive++;
    ifstate* entry = nullptr;
    rts_ifstate_new(&e->head, SUBS, &entry, nullptr, 0, IFS_AT_TAIL);
    static std::vector<std::pair<int, int>> calls;  // tag, state
    calls.clear();
    ifs_substruct* s[3];
    for (int i = 0; i < 3; i++) {
        s[i] = static_cast<ifs_substruct*>(malloc(sizeof(ifs_substruct), M_IFSTATE, M_WAITOK | M_ZERO));
        s[i]->tag = static_cast<uint8_t>(i);
        s[i]->callback = [](ifs_substruct* x, int state, int) { calls.push_back({x->tag, state}); };
    }
    rts_ifstate_substruct_request(entry, s[0], 1);
    rts_ifstate_substruct_request(entry, s[2], 2);  // a change of an unlisted one lists it
    rts_ifstate_substruct_request(entry, s[1], 1);
    rts_ifstate_substruct_request(entry, s[2], 2);
    rts_ifstate_substruct_request(entry, s[1], 3);  // deleted while listed: stays, not live
    EXPECT_PANIC(rts_ifstate_substruct_request(entry, s[0], 1), "node->list.tqe_prev == NULL");
    std::vector<int> order;
    for (ifs_substruct* x : e->subs) order.push_back(x->tag);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(e->subs.last(), s[1]);
    rts_ifstate_substruct_release(&e->subs, 0);  // those not live go
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0, 1}, {2, 3}, {1, 3}}));
    order.clear();
    for (ifs_substruct* x : e->subs) order.push_back(x->tag);
    EXPECT_EQ(order, (std::vector<int>{0}));
    rts_ifstate_substruct_release(&e->subs, 1);
    EXPECT_TRUE(e->subs.empty());
    rts_ifstate_del(entry);
}

}  // namespace
}  // namespace rk
