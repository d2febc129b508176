// The identity system calls against the superuser rules: a table of transitions of the
// user ids and one of the group ids, then groups and the login name.
#include "cred_fixture.h"
#include "kern/cred/prot.h"

namespace rk {
namespace {

// A call as the table holds it, taking the user stack's words.
#define BOUND(call) sy_bind<call##_args, call>

using credt::Ids;
using credt::TestProc;

class Prot : public credt::CredFixture {};

constexpr int32_t U = -1;  // unchanged
constexpr Ids ROOT = {0, 0, 0};
constexpr Ids USER = {100, 200, 300};

struct Transition {
    const char* what;
    sy_call_t* call;  // the table's entry: the args are the user stack's words
    int32_t args[3];
    Ids before;
    int error;
    Ids after;
};

// Runs each row on a fresh process; the ids under test are the uids or, with gids set, the
// gids (the process is then root when before.r is 0, else an ordinary user).
void run_table(const Transition* rows, size_t n, bool gids) {
    for (size_t i = 0; i < n; i++) {
        const Transition& t = rows[i];
        Ids uids = gids ? (t.before.r == 0 ? ROOT : USER) : t.before;
        TestProc tp(uids, gids ? t.before : Ids{5, 5, 5});
        int32_t args[3] = {t.args[0], t.args[1], t.args[2]};
        EXPECT_EQ(t.call(&tp.p, args), t.error) << t.what;
        Ids now = gids ? tp.gids() : tp.uids();
        EXPECT_EQ(now, t.after) << t.what;
        bool changed = !(t.before == t.after);
        EXPECT_EQ((tp.p.p_flag & P_SETID) != 0, changed) << t.what << ": set-id mark";
        if (!gids) EXPECT_EQ(tp.cr()->cr_uidinfo->ui_uid, now.e) << t.what;
        if (!gids) EXPECT_EQ(tp.p.p_cred->p_uidinfo->ui_uid, now.r) << t.what;
    }
}

TEST_F(Prot, UserIdTransitions) {
    const Transition rows[] = {
        {"setuid to the real uid with effective root", BOUND(setuid), {100}, {100, 0, 0}, 0, {100, 100, 100}},
        {"setuid to the effective uid", BOUND(setuid), {200}, {100, 200, 100}, 0, {200, 200, 200}},
        {"setuid to the saved uid", BOUND(setuid), {300}, USER, EPERM, USER},
        {"setuid as root", BOUND(setuid), {300}, ROOT, 0, {300, 300, 300}},
        {"setuid to itself", BOUND(setuid), {100}, {100, 100, 100}, 0, {100, 100, 100}},
        {"seteuid to the real uid", BOUND(seteuid), {100}, USER, 0, {100, 100, 300}},
        {"seteuid to the saved uid", BOUND(seteuid), {300}, USER, 0, {100, 300, 300}},
        {"seteuid to another uid", BOUND(seteuid), {400}, USER, EPERM, USER},
        {"seteuid as root", BOUND(seteuid), {400}, {100, 0, 300}, 0, {100, 400, 300}},
        {"setreuid effective to real keeps saved", BOUND(setreuid), {U, 100}, USER, 0, {100, 100, 300}},
        {"setreuid effective: saved follows", BOUND(setreuid), {U, 500}, {100, 0, 0}, 0, {100, 500, 500}},
        {"setreuid real to the effective uid", BOUND(setreuid), {200, U}, USER, EPERM, USER},
        {"setreuid real to saved: saved follows", BOUND(setreuid), {300, U}, USER, 0, {300, 200, 200}},
        {"setreuid swap as root", BOUND(setreuid), {7, 8}, ROOT, 0, {7, 8, 8}},
        {"setreuid nothing: saved still follows", BOUND(setreuid), {U, U}, USER, 0, {100, 200, 200}},
        {"setreuid nothing, effective is real", BOUND(setreuid), {U, U}, {100, 100, 300}, 0, {100, 100, 300}},
        {"setresuid nothing", BOUND(setresuid), {U, U, U}, USER, 0, USER},
        {"setresuid permutation", BOUND(setresuid), {300, 100, 200}, USER, 0, {300, 100, 200}},
        {"setresuid a new real uid", BOUND(setresuid), {400, U, U}, USER, EPERM, USER},
        {"setresuid a new saved uid", BOUND(setresuid), {U, U, 400}, USER, EPERM, USER},
        {"setresuid as root", BOUND(setresuid), {1, 2, 3}, ROOT, 0, {1, 2, 3}},
    };
    run_table(rows, std::size(rows), false);
}

// Group rows: before.r == 0 runs the call as root, any other as an ordinary user.
TEST_F(Prot, GroupIdTransitions) {
    constexpr Ids G = {10, 20, 30};
    constexpr Ids GR = {0, 20, 30};  // as root
    const Transition rows[] = {
        {"setgid to the real gid", BOUND(setgid), {10}, G, 0, {10, 10, 10}},
        {"setgid to the effective gid", BOUND(setgid), {20}, G, 0, {20, 20, 20}},
        {"setgid to the saved gid", BOUND(setgid), {30}, G, EPERM, G},
        {"setgid as root", BOUND(setgid), {40}, GR, 0, {40, 40, 40}},
        {"setegid to the saved gid", BOUND(setegid), {30}, G, 0, {10, 30, 30}},
        {"setegid to another gid", BOUND(setegid), {40}, G, EPERM, G},
        {"setegid as root", BOUND(setegid), {40}, GR, 0, {0, 40, 30}},
        {"setregid effective to real keeps saved", BOUND(setregid), {U, 10}, G, 0, {10, 10, 30}},
        {"setregid real to saved: saved follows", BOUND(setregid), {30, U}, G, 0, {30, 20, 20}},
        {"setregid a new effective gid", BOUND(setregid), {U, 40}, G, EPERM, G},
        {"setresgid permutation", BOUND(setresgid), {30, 10, 20}, G, 0, {30, 10, 20}},
        {"setresgid a new effective gid", BOUND(setresgid), {U, 40, U}, G, EPERM, G},
        {"setresgid as root", BOUND(setresgid), {1, 2, 3}, GR, 0, {1, 2, 3}},
    };
    run_table(rows, std::size(rows), true);
}

TEST_F(Prot, JailedRootChangesIds) {
    TestProc t(ROOT, {0, 0, 0});
    prison* pr = credt::test_prison("cell", 1);
    credt::put_in(t, pr);
    setuid_args uid = {300};
    EXPECT_EQ(setuid(&t.p, &uid), 0);
    EXPECT_EQ(t.uids(), (Ids{300, 300, 300}));
    prison_free(pr);
}

TEST_F(Prot, ChangeLeavesSharersAlone) {
    TestProc a(USER, {10, 20, 30}), b(USER, {10, 20, 30});
    crfree(b.cr());
    b.p.p_cred->pc_ucred = a.cr();
    crhold(a.cr());
    setegid_args gid = {10};
    ASSERT_EQ(setegid(&a.p, &gid), 0);
    EXPECT_EQ(b.gids().e, 20) << "the shared credential was changed in place";
    EXPECT_EQ(a.gids().e, 10);
    seteuid_args uid = {100};
    ASSERT_EQ(seteuid(&b.p, &uid), 0);
    EXPECT_EQ(b.uids().e, 100);
    EXPECT_EQ(a.uids().e, 200);
}

TEST_F(Prot, SetGroups) {
    TestProc root(ROOT, {0, 7, 0}), user(USER, {1, 2, 3});
    int32_t list[NGROUPS + 1] = {7, 11, 12, 13};
    setgroups_args set = {3, list};
    EXPECT_EQ(setgroups(&user.p, &set), EPERM);
    ASSERT_EQ(setgroups(&root.p, &set), 0);
    EXPECT_EQ(root.cr()->cr_ngroups, 3);
    EXPECT_EQ(root.cr()->cr_groups[2], 12);
    EXPECT_NE(root.p.p_flag & P_SETID, 0u);

    for (uint32_t bad : {uint32_t{NGROUPS + 1}, static_cast<uint32_t>(-1), 0x80000000u}) {
        set = {bad, list};
        EXPECT_EQ(setgroups(&root.p, &set), EINVAL) << bad;
    }
    EXPECT_EQ(root.cr()->cr_ngroups, 3);

    credt::bad_user_addr = list;
    host::copy_hook = credt::fail_bad_addr;
    set = {2, list};
    EXPECT_EQ(setgroups(&root.p, &set), EFAULT);
    EXPECT_EQ(root.cr()->cr_ngroups, 3) << "a failed copy leaves the groups";
    host::copy_hook = nullptr;

    set = {0, list};
    ASSERT_EQ(setgroups(&root.p, &set), 0);
    EXPECT_EQ(root.cr()->cr_ngroups, 1) << "only the effective gid is left";
    EXPECT_EQ(root.cr()->cr_groups[0], 7);
}

TEST_F(Prot, GetGroups) {
    TestProc t(USER, {1, 2, 3});
    t.cr()->cr_ngroups = 3;
    t.cr()->cr_groups[1] = 50;
    t.cr()->cr_groups[2] = 60;
    int32_t out[4] = {-9, -9, -9, -9};
    getgroups_args get = {0, out};
    ASSERT_EQ(getgroups(&t.p, &get), 0);
    EXPECT_EQ(t.p.p_retval[0], 3);
    EXPECT_EQ(out[0], -9) << "size 0 copies nothing";
    get = {2, out};
    EXPECT_EQ(getgroups(&t.p, &get), EINVAL);
    get = {4, out};
    ASSERT_EQ(getgroups(&t.p, &get), 0);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 60);
    EXPECT_EQ(out[3], -9);
}

TEST_F(Prot, Getters) {
    TestProc t(USER, {10, 20, 30});
    proc parent{};
    parent.p_pid = 1;
    t.p.p_pptr = &parent;
    struct Row {
        sy_call_t* call;
        int32_t r0, r1;
    } rows[] = {{BOUND(getuid), 100, 200}, {BOUND(getgid), 10, 20}, {BOUND(getppid), 1, -7}, {BOUND(getpid), t.p.p_pid, 1}};
    for (const Row& r : rows) {
        t.p.p_retval[0] = t.p.p_retval[1] = -7;
        ASSERT_EQ(r.call(&t.p, nullptr), 0);
        EXPECT_EQ(t.p.p_retval[0], r.r0);
        EXPECT_EQ(t.p.p_retval[1], r.r1);
    }
    ASSERT_EQ(geteuid(&t.p, nullptr), 0);
    EXPECT_EQ(t.p.p_retval[0], 200);
    ASSERT_EQ(getegid(&t.p, nullptr), 0);
    EXPECT_EQ(t.p.p_retval[0], 20);
    ASSERT_EQ(issetugid(&t.p, nullptr), 0);
    EXPECT_EQ(t.p.p_retval[0], 0);

    int32_t r = 0, s = 0;
    getresuid_args res = {&r, nullptr, &s};
    ASSERT_EQ(getresuid(&t.p, &res), 0);
    EXPECT_EQ(r, 100);
    EXPECT_EQ(s, 300);
    credt::bad_user_addr = &r;
    host::copy_hook = credt::fail_bad_addr;
    s = 0;
    getresgid_args gres = {&r, nullptr, &s};
    EXPECT_EQ(getresgid(&t.p, &gres), EFAULT);
    EXPECT_EQ(s, 30) << "the later copies are still made";
}

TEST_F(Prot, LoginName) {
    TestProc root(ROOT, {0, 0, 0}), user(USER, {1, 1, 1});
    setlogin_args set = {"operator"};
    EXPECT_EQ(setlogin(&user.p, &set), EPERM);
    ASSERT_EQ(setlogin(&root.p, &set), 0);
    EXPECT_STREQ(root.sess.s_login, "operator");
    set = {"seventeen-letters"};
    EXPECT_EQ(setlogin(&root.p, &set), EINVAL) << "no room for the NUL";
    EXPECT_STREQ(root.sess.s_login, "operator");

    char buf[32];
    memset(buf, 'x', sizeof buf);
    getlogin_args get = {buf, 4};
    ASSERT_EQ(getlogin(&root.p, &get), 0);
    EXPECT_EQ(std::string(buf, 5), "operx");
    get = {buf, sizeof buf};
    ASSERT_EQ(getlogin(&root.p, &get), 0);
    EXPECT_EQ(buf[MAXLOGNAME], 'x') << "at most the login field is copied";
    for (uint32_t bad : {static_cast<uint32_t>(-1), 0x80000000u}) {
        get = {buf, bad};
        EXPECT_EQ(getlogin(&root.p, &get), EINVAL) << bad;
    }
}

}  // namespace
}  // namespace rk
