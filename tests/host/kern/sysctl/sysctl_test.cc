// The sysctl tree: registration and numbering, the old-length rules, the write-permission
// matrix, the meta node and the dynamic entries, on the kernel's own tree plus a private
// subtree that each test builds and tears down (leak-checked).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host.h"
#include "kern/cred/jail.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/cred/ucred.h"

SET_DECLARE(sysctl_set);

namespace rk {
namespace {

// A process with an effective uid of its own.
struct Process {
    cred cr{};
    proc_cred pc{};
    proc p{};
    explicit Process(uid_t uid = 0) {
        cr.cr_uid = uid;
        pc.pc_ucred = &cr;
        p.p_cred = &pc;
    }
};
constexpr uid_t USER_UID = 1001;

int int_var;
char str_var[8];
int again_left;
int again_calls;

int again_handler(SYSCTL_HANDLER_ARGS) {
    again_calls++;
    if (again_left < 0) return EAGAIN;  // stuck for ever
    if (again_left-- > 0) return EAGAIN;
    return 0;
}

class Sysctl : public ::testing::Test {
protected:
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] { sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set)); });
        (void)host::console_take();
        memuse_ = M_SYSCTLOID->ks_memuse;
        ASSERT_EQ(sysctl_ctx_init(&ctx_), 0);
        node_ = SYSCTL_ADD_NODE(&ctx_, &sysctl__children, OID_AUTO, "t", CTLFLAG_RW, nullptr);
        ASSERT_NE(node_, nullptr);
        int_var = 7;
        strlcpy(str_var, "abc", sizeof str_var);
        securelevel = -1;
    }
    void TearDown() override {
        EXPECT_EQ(sysctl_ctx_free(&ctx_), 0);
        EXPECT_EQ(M_SYSCTLOID->ks_memuse, memuse_);
        securelevel = -1;
    }

    sysctl_oid* add_int(const char* name, uint32_t flags, int* var = &int_var, int num = OID_AUTO) {
        return SYSCTL_ADD_INT(&ctx_, SYSCTL_CHILDREN(node_), num, name, flags, var, 0);
    }
    std::vector<int> path(const sysctl_oid* leaf) const { return {node_->oid_number, leaf->oid_number}; }

    int get(proc* p, std::vector<int> name, void* old, size_t* oldlen, const void* nv = nullptr, size_t nl = 0,
            size_t* ret = nullptr) {
        return kernel_sysctl(p, name.data(), static_cast<u_int>(name.size()), old, oldlen, nv, nl, ret);
    }
    // Numeric path of a dotted name through sysctl.name2oid.
    std::vector<int> oid_of(const char* text, int* error = nullptr) {
        int out[CTL_MAXNAME];
        size_t len = sizeof out;
        int e = get(nullptr, {0, SYSCTL_META_NAME2OID}, out, &len, text, strlen(text), &len);
        if (error != nullptr) *error = e;
        if (e != 0) return {};
        return std::vector<int>(out, out + len / sizeof(int));
    }
    std::string name_of(std::vector<int> name) {
        name.insert(name.begin(), {0, SYSCTL_META_NAME});
        char buf[256];
        size_t len = sizeof buf;
        if (get(nullptr, name, buf, &len) != 0) return "<error>";
        return buf;
    }

    sysctl_ctx_list ctx_{};
    sysctl_oid* node_ = nullptr;
    int32_t memuse_ = 0;
};

TEST_F(Sysctl, TopLevelNodesAndAutomaticNumbers) {
    EXPECT_EQ(oid_of("kern"), std::vector<int>{CTL_KERN});
    EXPECT_EQ(oid_of("p1003_1b"), std::vector<int>{CTL_P1003_1B});
    EXPECT_GE(oid_of("compat")[0], OID_AUTO_FIRST);
    EXPECT_GT(oid_of("jail")[0], oid_of("compat")[0]);
    EXPECT_GT(node_->oid_number, oid_of("jail")[0]);

    sysctl_oid* a = SYSCTL_ADD_NODE(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "a", CTLFLAG_RW, nullptr);
    sysctl_oid* b = SYSCTL_ADD_NODE(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "b", CTLFLAG_RW, nullptr);
    EXPECT_EQ(a->oid_number, 100);
    EXPECT_EQ(b->oid_number, 101);
    // Sorted by number, equal numbers in registration order.
    sysctl_oid* c = add_int("c", CTLFLAG_RW, &int_var, 5);
    sysctl_oid* d = add_int("d", CTLFLAG_RW, &int_var, 5);
    std::vector<sysctl_oid*> order;
    for (sysctl_oid* o = SYSCTL_CHILDREN(node_)->first; o != nullptr; o = o->oid_next) order.push_back(o);
    EXPECT_EQ(order, (std::vector<sysctl_oid*>{c, d, a, b}));
    EXPECT_EQ(add_int("e", CTLFLAG_RW)->oid_number, 102);
}

TEST_F(Sysctl, ReusedNamesKeepTheFirstEntry) {
    sysctl_oid* leaf = add_int("x", CTLFLAG_RW);
    int other = 0;
    EXPECT_EQ(add_int("x", CTLFLAG_RW, &other), nullptr);
    EXPECT_EQ(host::console_take(), "can't re-use a leaf (x)!\n");
    EXPECT_EQ(sysctl_find_child(SYSCTL_CHILDREN(node_), "x"), leaf);

    sysctl_oid* n1 = SYSCTL_ADD_NODE(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "n", CTLFLAG_RW, nullptr);
    sysctl_oid* n2 = SYSCTL_ADD_NODE(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "n", CTLFLAG_RW, nullptr);
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(n1->oid_refcnt, 2);

    // A static record of an existing leaf's name is ignored too.
    static sysctl_oid dup = {nullptr, nullptr, OID_AUTO, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, "x",
                             sysctl_handle_int, "I", 0};
    dup.oid_parent = SYSCTL_CHILDREN(node_);
    sysctl_register_oid(&dup);
    EXPECT_EQ(host::console_take(), "can't re-use a leaf (x)!\n");
    EXPECT_EQ(SYSCTL_CHILDREN(node_)->first, leaf);
}

struct LenCase {
    size_t buflen;  // 0: no buffer
    int error;
    size_t reported;
    size_t copied;
};

TEST_F(Sysctl, OldLengthRules) {
    sysctl_oid* s = SYSCTL_ADD_STRING(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "s", CTLFLAG_RW, str_var, sizeof str_var);
    const LenCase cases[] = {
        {0, 0, 4, 0},       // no buffer: the full size
        {2, ENOMEM, 2, 2},  // short buffer: partial copy, its own size
        {4, 0, 4, 4},
        {16, 0, 4, 4},
    };
    for (const LenCase& c : cases) {
        char buf[16];
        memset(buf, 'z', sizeof buf);
        size_t len = c.buflen;
        size_t ret = 99;
        int e = get(nullptr, path(s), c.buflen != 0 ? buf : nullptr, &len, nullptr, 0, &ret);
        EXPECT_EQ(e, c.error) << c.buflen;
        EXPECT_EQ(ret, c.reported) << c.buflen;
        EXPECT_EQ(std::string(buf, c.copied), std::string("abc", 4).substr(0, c.copied)) << c.buflen;
        EXPECT_EQ(buf[c.copied], 'z') << "nothing past the copy, " << c.buflen;
    }
}

TEST_F(Sysctl, VariableHandlers) {
    sysctl_oid* i = add_int("i", CTLFLAG_RW);
    sysctl_oid* k = SYSCTL_ADD_INT(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "k", CTLFLAG_RW, nullptr, 42);
    sysctl_oid* s = SYSCTL_ADD_STRING(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "s", CTLFLAG_RW, str_var, sizeof str_var);
    int v = 0;
    size_t len = sizeof v;
    ASSERT_EQ(get(nullptr, path(k), &v, &len), 0);
    EXPECT_EQ(v, 42);
    int nv = 9;
    EXPECT_EQ(get(nullptr, path(k), nullptr, nullptr, &nv, sizeof nv), EPERM) << "a constant";
    EXPECT_EQ(get(nullptr, path(i), &v, &len, &nv, sizeof nv), 0);
    EXPECT_EQ(v, 7) << "the old value comes back";
    EXPECT_EQ(int_var, 9);
    EXPECT_EQ(get(nullptr, path(i), nullptr, nullptr, &nv, 2), EINVAL) << "a short new value";

    static unsigned char byte = 0x81;
    static long word = 5;
    sysctl_oid* c = SYSCTL_ADD_OID(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "c", CTLTYPE_INT | CTLFLAG_RW, &byte, 0,
                                   sysctl_handle_char, "I");
    sysctl_oid* l = SYSCTL_ADD_OID(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "l", CTLTYPE_INT | CTLFLAG_RW, &word, 0,
                                   sysctl_handle_long, "L");
    sysctl_oid* nolong = SYSCTL_ADD_OID(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "nl", CTLTYPE_INT | CTLFLAG_RW,
                                        nullptr, 0, sysctl_handle_long, "L");
    nv = 0x1234;
    ASSERT_EQ(get(nullptr, path(c), &v, &len, &nv, sizeof nv), 0);
    EXPECT_EQ(v, 0x81) << "a byte shown as a 4-byte integer";
    EXPECT_EQ(byte, 0x34) << "the low byte stored";
    long lv = 0;
    size_t llen = sizeof lv;
    long lnew = -7;
    ASSERT_EQ(get(nullptr, path(l), &lv, &llen, &lnew, sizeof lnew), 0);
    EXPECT_EQ(lv, 5);
    EXPECT_EQ(word, -7);
    EXPECT_EQ(get(nullptr, path(nolong), &lv, &llen), EINVAL) << "a long needs its variable";

    EXPECT_EQ(get(nullptr, path(s), nullptr, nullptr, "1234567", 7), 0);
    EXPECT_STREQ(str_var, "1234567");
    EXPECT_EQ(get(nullptr, path(s), nullptr, nullptr, "12345678", 8), EINVAL) << "no room for the 0";
    EXPECT_STREQ(str_var, "1234567");
}

TEST_F(Sysctl, LookupErrors) {
    sysctl_oid* i = add_int("i", CTLFLAG_RW);
    int v;
    size_t len = sizeof v;
    EXPECT_EQ(get(nullptr, {node_->oid_number}, &v, &len), EISDIR);
    EXPECT_EQ(get(nullptr, {node_->oid_number, i->oid_number, 1}, &v, &len), ENOTDIR);
    EXPECT_EQ(get(nullptr, {node_->oid_number, 12345}, &v, &len), ENOENT);
    std::vector<int> deep(CTL_MAXNAME + 1, node_->oid_number);
    EXPECT_EQ(get(nullptr, deep, &v, &len), ENOENT);
}

struct PermCase {
    uint32_t flags;
    int level;
    int who;  // 0 kernel, 1 root, 2 user, 3 jailed root
    int error;
};

TEST_F(Sysctl, WritePermissionMatrix) {
    const PermCase cases[] = {
        {CTLFLAG_RD, -1, 0, EPERM},
        {CTLFLAG_RW, -1, 0, 0},
        {CTLFLAG_RW, -1, 1, 0},
        {CTLFLAG_RW, -1, 2, EPERM},
        {CTLFLAG_RW | CTLFLAG_ANYBODY, -1, 2, 0},
        {CTLFLAG_RW | CTLFLAG_SECURE, 0, 1, 0},
        {CTLFLAG_RW | CTLFLAG_SECURE, 1, 1, EPERM},
        {CTLFLAG_RW | CTLFLAG_SECURE, 1, 0, EPERM},
        {CTLFLAG_RW, 1, 1, 0},
        {CTLFLAG_RW, -1, 3, EPERM},
        {CTLFLAG_RW | CTLFLAG_PRISON, -1, 3, 0},
        {CTLFLAG_RW | CTLFLAG_PRISON, -1, 2, EPERM},
    };
    prison pr{};
    int n = 0;
    for (const PermCase& c : cases) {
        char name[8];
        snprintf(name, sizeof name, "p%d", n++);
        sysctl_oid* o = add_int(name, c.flags);
        Process proc_of(c.who == 2 ? USER_UID : 0);
        proc& p = proc_of.p;
        if (c.who == 3) p.p_prison = &pr;
        securelevel = c.level;
        int nv = 3;
        int_var = 1;
        int e = get(c.who == 0 ? nullptr : &p, path(o), nullptr, nullptr, &nv, sizeof nv);
        EXPECT_EQ(e, c.error) << "case " << n - 1;
        EXPECT_EQ(int_var, e == 0 ? 3 : 1) << "case " << n - 1;
    }
}

TEST_F(Sysctl, SecurelevelOnlyRises) {
    std::vector<int> lvl = oid_of("kern.securelevel");
    ASSERT_EQ(lvl, (std::vector<int>{CTL_KERN, 9}));
    int v = 1;
    EXPECT_EQ(get(nullptr, lvl, nullptr, nullptr, &v, sizeof v), 0);
    EXPECT_EQ(securelevel, 1);
    v = 0;
    EXPECT_EQ(get(nullptr, lvl, nullptr, nullptr, &v, sizeof v), EPERM);
    EXPECT_EQ(securelevel, 1);
}

TEST_F(Sysctl, HostnameInAJail) {
    std::vector<int> hn = oid_of("kern.hostname");
    ASSERT_EQ(hn, (std::vector<int>{CTL_KERN, 10}));
    prison pr{};
    strlcpy(pr.pr_host, "cell", sizeof pr.pr_host);
    Process root;
    proc& p = root.p;
    p.p_prison = &pr;
    char buf[32];
    size_t len = sizeof buf;
    ASSERT_EQ(get(&p, hn, buf, &len), 0);
    EXPECT_STREQ(buf, "cell");
    EXPECT_EQ(get(&p, hn, nullptr, nullptr, "cell2", 5), 0);
    EXPECT_STREQ(pr.pr_host, "cell2");
    jail_set_hostname_allowed = 0;
    EXPECT_EQ(get(&p, hn, nullptr, nullptr, "cell3", 5), EPERM);
    jail_set_hostname_allowed = 1;
    EXPECT_STREQ(pr.pr_host, "cell2");
}

TEST_F(Sysctl, MetaNameAndName2oid) {
    EXPECT_EQ(name_of({CTL_KERN, 9999}), "kern.9999");
    EXPECT_EQ(name_of({CTL_KERN, 1}), "kern.ostype");
    EXPECT_EQ(name_of({9999, 1}), "9999.1");
    EXPECT_EQ(oid_of("kern.ostype"), (std::vector<int>{CTL_KERN, 1}));
    EXPECT_EQ(oid_of("kern.ostype."), (std::vector<int>{CTL_KERN, 1})) << "a trailing dot";
    EXPECT_EQ(oid_of("hw.pagesize"), (std::vector<int>{CTL_HW, 7}));
    int e = 0;
    oid_of("kern.nonesuch", &e);
    EXPECT_EQ(e, ENOENT);
    oid_of("kern.ostype.more", &e);
    EXPECT_EQ(e, ENOENT) << "past a leaf";
    std::string longname(CTL_MAXTEXT, 'k');
    oid_of(longname.c_str(), &e);
    EXPECT_EQ(e, ENAMETOOLONG);
    int out[4];
    size_t len = sizeof out;
    EXPECT_EQ(get(nullptr, {0, SYSCTL_META_NAME2OID}, out, &len), ENOENT) << "no new value";
}

TEST_F(Sysctl, MetaOidfmt) {
    struct {
        unsigned char kind[4];
        char fmt[12];
    } out{};
    size_t len = sizeof out;
    ASSERT_EQ(get(nullptr, {0, SYSCTL_META_OIDFMT, CTL_KERN, 1}, &out, &len, nullptr, 0, &len), 0);
    uint32_t kind;
    memcpy(&kind, out.kind, 4);
    EXPECT_EQ(kind, CTLTYPE_STRING | CTLFLAG_RD);
    EXPECT_STREQ(out.fmt, "A");
    EXPECT_EQ(len, 6u);
    sysctl_oid* nofmt = SYSCTL_ADD_OID(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "f", CTLTYPE_INT | CTLFLAG_RD,
                                       &int_var, 0, sysctl_handle_int, nullptr);
    EXPECT_EQ(get(nullptr, {0, SYSCTL_META_OIDFMT, node_->oid_number, nofmt->oid_number}, &out, &len), ENOENT);
}

TEST_F(Sysctl, MetaNextWalksEveryEntryOnce) {
    sysctl_oid* a = add_int("a", CTLFLAG_RW);
    sysctl_oid* sub = SYSCTL_ADD_NODE(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "sub", CTLFLAG_RW, nullptr);
    sysctl_oid* b = SYSCTL_ADD_INT(&ctx_, SYSCTL_CHILDREN(sub), OID_AUTO, "b", CTLFLAG_RW, &int_var, 0);
    std::vector<int> cur = {0};
    std::vector<std::vector<int>> seen;
    for (int guard = 0; guard < 10000; guard++) {
        std::vector<int> q = {0, SYSCTL_META_NEXT};
        q.insert(q.end(), cur.begin(), cur.end());
        int out[CTL_MAXNAME];
        size_t len = sizeof out;
        int e = get(nullptr, q, out, &len, nullptr, 0, &len);
        if (e == ENOENT) break;
        ASSERT_EQ(e, 0);
        std::vector<int> next(out, out + len / sizeof(int));
        ASSERT_TRUE(std::lexicographical_compare(cur.begin(), cur.end(), next.begin(), next.end()))
            << name_of(next) << " does not follow " << name_of(cur);
        seen.push_back(next);
        cur = next;
    }
    std::vector<int> pa = {node_->oid_number, a->oid_number};
    std::vector<int> pb = {node_->oid_number, sub->oid_number, b->oid_number};
    auto at = std::find(seen.begin(), seen.end(), pa);
    ASSERT_NE(at, seen.end());
    ASSERT_NE(at + 1, seen.end());
    EXPECT_EQ(*(at + 1), pb) << "into a node, past its handler-less parent";
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::vector<int>{CTL_KERN, 1}), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::vector<int>{0, SYSCTL_META_NAME}), seen.end())
        << "nodes with handlers are listed, not entered";
}

TEST_F(Sysctl, DebugPrintIsForTheSuperuser) {
    int v;
    size_t len = sizeof v;
    Process user(USER_UID), root;
    EXPECT_EQ(get(&user.p, {0, SYSCTL_META_DEBUG}, &v, &len), EPERM);
    EXPECT_EQ(host::console_take(), "");
    EXPECT_EQ(get(&root.p, {0, SYSCTL_META_DEBUG}, &v, &len), ENOENT);
    std::string out = host::console_take();
    EXPECT_NE(out.find("1 kern RW Node\n"), std::string::npos) << out.substr(0, 400);
    EXPECT_NE(out.find("  1 ostype R  *Handler String\n"), std::string::npos) << out.substr(0, 600);
    EXPECT_NE(out.find("  9 securelevel RW *Handler Int\n"), std::string::npos);
}

TEST_F(Sysctl, StuckEagainHandlerEnds) {
    sysctl_oid* o = SYSCTL_ADD_PROC(&ctx_, SYSCTL_CHILDREN(node_), OID_AUTO, "again", CTLTYPE_INT | CTLFLAG_RD,
                                    nullptr, 0, again_handler, "I");
    int name[2] = {node_->oid_number, o->oid_number};
    proc p{};
    again_calls = 0;
    again_left = 2;
    EXPECT_EQ(userland_sysctl(&p, name, 2, nullptr, nullptr, 1, nullptr, 0, nullptr), 0);
    EXPECT_EQ(again_calls, 3);
    again_calls = 0;
    again_left = -1;
    EXPECT_EQ(userland_sysctl(&p, name, 2, nullptr, nullptr, 1, nullptr, 0, nullptr), EAGAIN);
    EXPECT_EQ(again_calls, SYSCTL_EAGAIN_RETRIES);
    EXPECT_EQ(memlock.sl_lock, 0) << "the lock is given back";
}

TEST_F(Sysctl, SyscallNameLength) {
    int name[CTL_MAXNAME + 1] = {CTL_KERN, 1};
    proc p{};
    for (u_int n : {0u, 1u, 13u}) {
        __sysctl_args a{name, n, nullptr, nullptr, nullptr, 0};
        EXPECT_EQ(__sysctl(&p, &a), EINVAL) << n;
    }
}

TEST_F(Sysctl, SyscallReportsTheSize) {
    int name[2] = {CTL_KERN, 1};
    size_t oldlen = 0;
    Process root;
    __sysctl_args a{name, 2, nullptr, &oldlen, nullptr, 0};
    EXPECT_EQ(__sysctl(&root.p, &a), 0);
    EXPECT_EQ(oldlen, sizeof "VANTO") << "no buffer: the size it needs";
    host::copy_hook = [](const void*, void*, size_t, bool out) { return out ? EFAULT : 0; };
    EXPECT_EQ(__sysctl(&root.p, &a), EFAULT) << "the size cannot be handed back";
    host::copy_hook = nullptr;
    EXPECT_EQ(memlock.sl_lock, 0);
}

// The user copy routines: a short buffer gets what fits, a copy fault wins over ENOMEM.
TEST_F(Sysctl, UserCopyRules) {
    int name[2] = {CTL_KERN, 1};
    char old[4];
    Process root;
    sysctl_req req{};
    req.p = &root.p;
    req.lock = REQ_LOCK_ON_OUTPUT;
    req.oldptr = old;
    req.oldlen = sizeof old;
    req.oldfunc = sysctl_old_user;
    req.newfunc = sysctl_new_user;
    sysctl_req fault = req;
    EXPECT_EQ(sysctl_root(nullptr, name, 2, &req), ENOMEM);
    EXPECT_EQ(std::string(old, 4), "VANT");
    EXPECT_EQ(req.oldidx, sizeof "VANTO");
    // Wiring is tried on first output; this buffer lies in no user map, so it cannot be wired
    // and the copies go on unwired, with nothing for vsunlock to undo.
    EXPECT_EQ(req.lock, REQ_UNLOCKED) << "wiring tried on first output";
    host::copy_hook = [](const void*, void*, size_t, bool out) { return out ? EFAULT : 0; };
    EXPECT_EQ(sysctl_root(nullptr, name, 2, &fault), EFAULT);
    host::copy_hook = nullptr;
}

TEST_F(Sysctl, RemovingDynamicEntries) {
    sysctl_oid* sub = SYSCTL_ADD_NODE(nullptr, SYSCTL_CHILDREN(node_), OID_AUTO, "sub", CTLFLAG_RW, nullptr);
    (void)SYSCTL_ADD_INT(nullptr, SYSCTL_CHILDREN(sub), OID_AUTO, "leaf", CTLFLAG_RW, &int_var, 0);
    EXPECT_EQ(sysctl_remove_oid(sub, true, false), ENOTEMPTY);
    EXPECT_EQ(sysctl_remove_oid(sub, true, true), 0);
    EXPECT_EQ(SYSCTL_CHILDREN(node_)->first, nullptr);
    EXPECT_EQ(sysctl_remove_oid(nullptr, true, true), EINVAL);
    sysctl_oid* kern = sysctl_find_child(&sysctl__children, "kern");
    EXPECT_EQ(sysctl_remove_oid(kern, false, false), EINVAL);
    EXPECT_EQ(host::console_take(), "can't remove non-dynamic nodes!\n");
}

TEST_F(Sysctl, ContextFreeRollsBackOnError) {
    sysctl_ctx_list ctx;
    ASSERT_EQ(sysctl_ctx_init(&ctx), 0);
    sysctl_oid* kern = SYSCTL_ADD_NODE(&ctx, &sysctl__children, CTL_KERN, "kern", CTLFLAG_RW, nullptr);
    int32_t refs = kern->oid_refcnt;
    sysctl_oid* mine = SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(node_), OID_AUTO, "mine", CTLFLAG_RW, &int_var, 0);
    EXPECT_EQ(sysctl_ctx_free(&ctx), EBUSY) << "a static node cannot go";
    EXPECT_EQ(sysctl_find_child(SYSCTL_CHILDREN(node_), "mine"), mine) << "registered again";
    EXPECT_EQ(sysctl_ctx_entry_del(&ctx, kern), 0);
    EXPECT_EQ(sysctl_ctx_entry_del(&ctx, kern), ENOENT);
    kern->oid_refcnt = refs - 1;
    EXPECT_EQ(sysctl_ctx_free(&ctx), 0);
    EXPECT_EQ(sysctl_find_child(SYSCTL_CHILDREN(node_), "mine"), nullptr);
}

TEST_F(Sysctl, LeavesOfOtherSubsystems) {
    const struct {
        const char* name;
        const char* fmt;
    } leaves[] = {
        {"kern.ipc.mbstat", "S,mbstat"}, {"kern.clockrate", "S,clockinfo"}, {"kern.boottime", "S,timeval"},
        {"kern.timecounter.hardware", "A"}, {"kern.log_wakeups_per_second", "I"}, {"kern.init_path", "A"},
        {"debug.boothowto", "I"}, {"net.rnh_public_entry_start", "IU"}, {"net.netdaemon_stats", "A"},
        {"vm.stats.sys.v_swtch", "IU"}, {"vm.v_free_min", "IU"}, {"vm.zone", "A"}, {"hw.physmem", "IU"},
        {"machdep.msgbuf", "A"},
    };
    for (const auto& l : leaves) {
        std::vector<int> oid = oid_of(l.name);
        ASSERT_FALSE(oid.empty()) << l.name;
        oid.insert(oid.begin(), {0, SYSCTL_META_OIDFMT});
        char out[32] = {};
        size_t len = sizeof out;
        ASSERT_EQ(get(nullptr, oid, out, &len), 0) << l.name;
        EXPECT_STREQ(out + 4, l.fmt) << l.name;
    }
    int zero = 0;
    EXPECT_EQ(get(nullptr, oid_of("kern.log_wakeups_per_second"), nullptr, nullptr, &zero, sizeof zero), EINVAL)
        << "the setter's check holds";
    uint32_t stat[263];
    size_t len = sizeof stat;
    EXPECT_EQ(get(nullptr, oid_of("kern.ipc.mbstat"), stat, &len, nullptr, 0, &len), 0);
    EXPECT_EQ(len, 1052u);
}

TEST_F(Sysctl, OldKernelInformationRecord) {
    proc p{};
    size_t size = 0;
    ogetkerninfo_args a{0x6500, nullptr, &size, 0};
    ASSERT_EQ(ogetkerninfo(&p, &a), 0);
    const size_t total = 92 + sizeof "VANTO" + strlen(osrelease) + 1 + sizeof "i386";
    EXPECT_EQ(size, total);
    EXPECT_EQ(static_cast<size_t>(p.p_retval[0]), total);

    std::vector<char> buf(total + 8, 'z');
    size = total - 3;  // cuts the machine text
    a.where = buf.data();
    ASSERT_EQ(ogetkerninfo(&p, &a), 0);
    EXPECT_EQ(size, total - 3);
    uint32_t ost, rel, mach;
    memcpy(&ost, &buf[32], 4);
    memcpy(&rel, &buf[36], 4);
    memcpy(&mach, &buf[0], 4);
    EXPECT_EQ(ost, 92u);
    EXPECT_STREQ(&buf[ost], "VANTO");
    EXPECT_STREQ(&buf[rel], osrelease);
    EXPECT_EQ(std::string(&buf[mach], 2), "i3");
    EXPECT_EQ(buf[total - 3], 'z') << "nothing past the caller's size";

    ogetkerninfo_args bad{0x0700, nullptr, nullptr, 0};
    EXPECT_EQ(ogetkerninfo(&p, &bad), EOPNOTSUPP);
}

}  // namespace
}  // namespace rk
