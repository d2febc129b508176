// System calls registered at run time, and the calls of facilities the kernel lacks.
#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "kern/sched/kern_p1003_1b.h"
#include "kern/syscall/kern_syscalls.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {
namespace {

int mine(proc*, void*) { return 0; }

// Restores the whole table, whatever a test left in it.
class SyscallRegister : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < SYS_MAXSYSCALL; i++) saved[i] = sysent[i];
    }
    void TearDown() override {
        for (int i = 0; i < SYS_MAXSYSCALL; i++) sysent[i] = saved[i];
    }
    sysent_entry saved[SYS_MAXSYSCALL];
};

TEST_F(SyscallRegister, AnySlotTakesTheFreeSlotsInOrderThenENFILE) {
    const sysent_entry entry = {2, mine};
    sysent_entry old[11];
    int slot[11];
    for (int i = 0; i < 10; i++) {
        slot[i] = SYSCALL_ANY_SLOT;
        ASSERT_EQ(syscall_register(&slot[i], &entry, &old[i]), 0);
        EXPECT_EQ(slot[i], 210 + i);
        EXPECT_EQ(old[i].sy_call, lkmnosys);
        EXPECT_EQ(sysent[slot[i]].sy_call, mine);
    }
    slot[10] = SYSCALL_ANY_SLOT;
    EXPECT_EQ(syscall_register(&slot[10], &entry, &old[10]), ENFILE);
    EXPECT_EQ(slot[10], SYSCALL_ANY_SLOT);

    // Deregistering puts the free handler back, and the slot can be taken again.
    ASSERT_EQ(syscall_deregister(&slot[3], &old[3]), 0);
    EXPECT_EQ(sysent[213].sy_call, lkmnosys);
    int again = SYSCALL_ANY_SLOT;
    ASSERT_EQ(syscall_register(&again, &entry, &old[10]), 0);
    EXPECT_EQ(again, 213);
}

TEST_F(SyscallRegister, GivenSlotsMustExistAndBeFree) {
    const sysent_entry entry = {1, mine};
    sysent_entry old{};
    const struct {
        int slot;
        int error;
    } cases[] = {{55, EEXIST}, {364, EINVAL}, {-2, EINVAL}, {0x7fffffff, EINVAL}, {215, 0}};
    for (const auto& c : cases) {
        int slot = c.slot;
        EXPECT_EQ(syscall_register(&slot, &entry, &old), c.error) << c.slot;
    }
    EXPECT_EQ(sysent[215].sy_call, mine);
    EXPECT_NE(sysent[55].sy_call, mine);
    int zero = 0;
    sysent_entry keep = sysent[0];
    EXPECT_EQ(syscall_deregister(&zero, &old), 0);
    EXPECT_EQ(sysent[0].sy_call, keep.sy_call);  // slot 0 is never given back
}

// The chained handler: records the events, refuses what it is told to.
int events[4], refuse = -1;
int chained(module_t, int what, void*) {
    events[what]++;
    return what == refuse ? EBUSY : 0;
}

TEST_F(SyscallRegister, ModuleHandlerRegistersChainsAndRefusesUnload) {
    int slot = SYSCALL_ANY_SLOT;
    sysent_entry entry = {1, mine};
    syscall_module_data data = {chained, nullptr, &slot, &entry, {}};
    module mod{};
    for (int& e : events) e = 0;
    ASSERT_EQ(syscall_module_handler(&mod, MOD_LOAD, &data), 0);
    EXPECT_EQ(mod.data, 210);
    EXPECT_EQ(events[MOD_LOAD], 1);
    EXPECT_EQ(sysent[210].sy_call, mine);

    refuse = MOD_UNLOAD;  // a refused unload leaves the call installed
    EXPECT_EQ(syscall_module_handler(&mod, MOD_UNLOAD, &data), EBUSY);
    EXPECT_EQ(sysent[210].sy_call, mine);
    refuse = -1;
    EXPECT_EQ(syscall_module_handler(&mod, MOD_SHUTDOWN, &data), 0);
    EXPECT_EQ(events[MOD_SHUTDOWN], 1);
    ASSERT_EQ(syscall_module_handler(&mod, MOD_UNLOAD, &data), 0);
    EXPECT_EQ(sysent[210].sy_call, lkmnosys);

    int taken = 55;  // a failed registration does not reach the chained handler
    syscall_module_data bad = {chained, nullptr, &taken, &entry, {}};
    EXPECT_EQ(syscall_module_handler(&mod, MOD_LOAD, &bad), EEXIST);
    EXPECT_EQ(events[MOD_LOAD], 1);
}

TEST(AbsentFacilities, LogTheCallerAndAnswerENOSYS) {
    proc p{};
    p.p_pid = 42;
    strlcpy(p.p_comm, "sleeper", sizeof p.p_comm);
    host::console_take();
    EXPECT_EQ(sched_yield(&p, nullptr), ENOSYS);
    EXPECT_EQ(crvnsys(&p, nullptr), ENOSYS);
    std::string out = host::console_take();
    EXPECT_NE(out.find("cmd sleeper pid 42 tried to use non-present sched_yield\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PFE not configured, Corvane syscall not available\n"), std::string::npos) << out;
}

TEST(P1003_1b, TargetProcessNeedsTheSuperuser) {
    cred cred{};
    proc_cred pc{};
    pc.pc_ucred = &cred;
    proc p{};
    p.p_cred = &pc;
    proc* target = nullptr;
    ASSERT_EQ(p31b_proc(&p, 0, &target), 0);
    EXPECT_EQ(target, &p);
    EXPECT_EQ(p31b_proc(&p, 99999, &target), ESRCH);
    cred.cr_uid = 5;
    EXPECT_EQ(p31b_proc(&p, 0, &target), EPERM);
}

TEST(P1003_1b, SetcfgBoundsTheOptionNumber) {
    int saved[P31B_FACILITIES];
    for (int i = 0; i < P31B_FACILITIES; i++) saved[i] = facility[i];
    p31b_setcfg(0, 7);
    p31b_setcfg(26, 7);
    p31b_setcfg(-1, 7);
    for (int i = 0; i < P31B_FACILITIES; i++) EXPECT_EQ(facility[i], saved[i]) << i;
    p31b_setcfg(25, 9);
    EXPECT_EQ(facility[24], 9);
    facility[24] = saved[24];
}

}  // namespace
}  // namespace rk
