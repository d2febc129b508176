// Credential records, the superuser test, the permission of one process over another and
// per-uid accounting.
#include "cred_fixture.h"

namespace rk {
namespace {

using credt::Ids;
using credt::TestProc;

class Cred : public credt::CredFixture {};

TEST_F(Cred, CopyIsPrivateOnlyWhenShared) {
    cred* cr = crget();
    cr->cr_uid = 7;
    cr->cr_uidinfo = uifind(7);
    EXPECT_EQ(crcopy(cr), cr) << "an unshared credential is changed in place";

    crhold(cr);
    cred* mine = crcopy(cr);
    ASSERT_NE(mine, cr);
    EXPECT_EQ(cr->cr_ref, 1);
    EXPECT_EQ(mine->cr_ref, 1);
    EXPECT_EQ(mine->cr_uid, 7);
    EXPECT_EQ(cr->cr_uidinfo->ui_ref, 2) << "the copy references the uid record too";

    cred* dup = crdup(mine);
    EXPECT_NE(dup, mine);
    EXPECT_EQ(mine->cr_ref, 1) << "crdup keeps the source's references";
    crfree(dup);
    crfree(mine);
    crfree(cr);
    EXPECT_EQ(uilookup(7), nullptr);
}

TEST_F(Cred, GroupMembership) {
    TestProc t({100, 100, 100}, {10, 10, 10});
    t.cr()->cr_ngroups = 3;
    t.cr()->cr_groups[1] = 20;
    t.cr()->cr_groups[2] = 30;
    t.cr()->cr_groups[3] = 40;  // past the count
    EXPECT_EQ(groupmember(10, t.cr()), 1);
    EXPECT_EQ(groupmember(30, t.cr()), 1);
    EXPECT_EQ(groupmember(40, t.cr()), 0);
}

TEST_F(Cred, SuperuserTest) {
    EXPECT_EQ(suser_xxx(nullptr, nullptr, 0), EPERM);
    EXPECT_EQ(host::console_take(), "suser_xxx(): THINK!\n");

    TestProc root({0, 0, 0}, {0, 0, 0}), user({100, 100, 100}, {0, 0, 0});
    EXPECT_EQ(suser(&user.p), EPERM);
    EXPECT_EQ(user.p.p_acflag & ACCT_SUPERUSER, 0);
    EXPECT_EQ(suser(&root.p), 0);
    EXPECT_NE(root.p.p_acflag & ACCT_SUPERUSER, 0) << "the use of privilege is accounted";
    EXPECT_EQ(suser_xxx(user.cr(), nullptr, 0), EPERM);
    EXPECT_EQ(suser_xxx(root.cr(), nullptr, 0), 0);

    prison* pr = credt::test_prison("cell", 0x0a000001);
    credt::put_in(root, pr);
    EXPECT_EQ(suser(&root.p), EPERM) << "a jailed superuser without the jail allowance";
    EXPECT_EQ(suser_xxx(nullptr, &root.p, PRISON_ROOT), 0);
    prison_free(pr);
}

// Who may act on whom: same process, shared real or effective uids, superuser, prisons.
TEST_F(Cred, TrespassMatrix) {
    TestProc a({100, 100, 100}, {}), b({100, 200, 100}, {}), c({300, 300, 300}, {}), d({200, 400, 200}, {});
    TestProc root({0, 0, 0}, {}), jroot({0, 0, 0}, {}), jc({300, 300, 300}, {}), other({300, 300, 300}, {});
    prison* cell = credt::test_prison("cell", 1);
    prison* cell2 = credt::test_prison("cell2", 2);
    credt::put_in(jroot, cell);
    credt::put_in(jc, cell);
    credt::put_in(other, cell2);
    struct Row {
        const char* what;
        TestProc* p1;
        TestProc* p2;
        int want;
    } rows[] = {
        {"itself", &c, &c, 0},
        {"same real uid", &a, &b, 0},
        {"effective of p1 is real of p2", &b, &d, 0},
        {"real of p1 is effective of p2", &d, &b, 0},
        {"no uid in common", &b, &c, EPERM},
        {"no uid in common, other way", &c, &a, EPERM},
        {"superuser", &root, &c, 0},
        {"superuser on a jailed process", &root, &jc, 0},
        {"unjailed process, jailed peer with its uid", &c, &jc, 0},
        {"jailed superuser outside its prison", &jroot, &c, ESRCH},
        {"jailed process outside its prison, same uid", &jc, &c, ESRCH},
        {"jailed process in another prison", &jc, &other, ESRCH},
        {"jailed superuser inside its prison", &jroot, &jc, 0},
        {"jailed user on the prison's superuser", &jc, &jroot, EPERM},
    };
    for (const Row& r : rows) EXPECT_EQ(p_trespass(&r.p1->p, &r.p2->p), r.want) << r.what;
    prison_free(cell);
    prison_free(cell2);
}

TEST_F(Cred, ProcessCountsFollowTheRealUid) {
    {
        TestProc a({500, 500, 500}, {}), b({500, 600, 500}, {});
        EXPECT_EQ(uilookup(500)->ui_proccnt, 2);
        EXPECT_EQ(uilookup(600)->ui_proccnt, 0) << "an effective uid counts no process";
        change_ruid(&b.p, 600);
        EXPECT_EQ(uilookup(500)->ui_proccnt, 1);
        EXPECT_EQ(uilookup(600)->ui_proccnt, 1);
        change_euid(&a.p, 700);
        EXPECT_EQ(a.cr()->cr_uidinfo, uilookup(700));
        EXPECT_EQ(uilookup(700)->ui_ref, 1);
    }
    EXPECT_EQ(uilookup(500), nullptr);
    EXPECT_EQ(uilookup(600), nullptr);
    EXPECT_EQ(uilookup(700), nullptr);
    EXPECT_EQ(host::console_take(), "") << "no uid record freed with processes left";
}

TEST_F(Cred, ProcessCountLimit) {
    uidinfo* ui = uifind(42);
    EXPECT_EQ(chgproccnt(ui, 1, 2), 1);
    EXPECT_EQ(chgproccnt(ui, 1, 2), 1);
    EXPECT_EQ(chgproccnt(ui, 1, 2), 0);
    EXPECT_EQ(ui->ui_proccnt, 2) << "a refused charge changes nothing";
    EXPECT_EQ(chgproccnt(ui, 1, 0), 1) << "limit 0: none";
    EXPECT_EQ(chgproccnt(ui, -4, 2), 1);
    EXPECT_EQ(host::console_take(), "negative proccnt for uid = 42\n");
    EXPECT_EQ(chgproccnt(ui, 1, 0), 1);
    uifree(ui);
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(Cred, SocketBufferCharge) {
    uidinfo* ui = uifind(43);
    uint32_t hiwat_a = 0, hiwat_b = 0;
    EXPECT_EQ(chgsbsize(ui, &hiwat_a, 6000, 10000), 1);
    EXPECT_EQ(chgsbsize(ui, &hiwat_b, 5000, 10000), 0) << "growth past the limit";
    EXPECT_EQ(hiwat_b, 0u);
    EXPECT_EQ(chgsbsize(ui, &hiwat_b, 4000, 10000), 1);
    EXPECT_EQ(ui->ui_sbsize, 10000);
    EXPECT_EQ(chgsbsize(ui, &hiwat_a, 1000, 0), 1) << "shrinking is never refused";
    EXPECT_EQ(ui->ui_sbsize, 5000);
    uifree(ui);
    EXPECT_EQ(host::console_take(), "freeing uidinfo: uid = 43, sbsize = 5000\n");
}

// Records of many uids share the chains of the hash; each comes back by its own uid.
TEST_F(Cred, HashKeepsEveryUid) {
    std::vector<uidinfo*> held;
    for (int32_t uid = -40; uid < 400; uid += 3) held.push_back(uifind(uid));
    for (uidinfo* ui : held) EXPECT_EQ(uilookup(ui->ui_uid), ui);
    for (size_t i = 0; i < held.size(); i += 2) uifree(held[i]);
    for (size_t i = 1; i < held.size(); i += 2) EXPECT_EQ(uilookup(held[i]->ui_uid), held[i]);
    for (size_t i = 1; i < held.size(); i += 2) uifree(held[i]);
    EXPECT_EQ(uilookup(-40), nullptr);
}

}  // namespace
}  // namespace rk
