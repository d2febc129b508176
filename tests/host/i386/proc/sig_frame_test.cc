// The checks that keep forged contexts and debugger writes from raising privilege, and the
// register records of the debugger, on a process built by hand.
#include <gtest/gtest.h>

#include "i386/base/user.h"
#include "i386/bios/vm86.h"
#include "i386/proc/sig_frame.h"

namespace rk {
namespace {

constexpr uint32_t UCODE = 0x1f, KCODE = 0x08, USER_EFLAGS = 0x202;

class DebugRegs : public ::testing::Test {
protected:
    void SetUp() override {
        p.p_addr = reinterpret_cast<user*>(area);
        p.p_md_regs = reinterpret_cast<trapframe*>(area + UAREA_FRAME);
        *p.p_md_regs = {};
        p.p_md_regs->tf_cs = UCODE;
        p.p_md_regs->tf_eflags = USER_EFLAGS;
    }
    alignas(16) uint8_t area[UAREA_SIZE] = {};
    proc p{};
};

TEST(SigFrame, ForgedFlagsAndSelectorsAreRefused) {
    struct {
        uint32_t eflags;
        bool ok;
    } flags[] = {
        {USER_EFLAGS, true},
        {USER_EFLAGS | 0x1 | 0x80 | 0x400 | 0x800, true},  // carry, sign, direction, overflow
        {USER_EFLAGS | PSL_T | PSL_RF | 0x40000, true},     // trace, resume, alignment check
        {USER_EFLAGS & ~PSL_I, false},                      // interrupts off
        {USER_EFLAGS | PSL_IOPL, false},                    // I/O privilege
        {USER_EFLAGS | PSL_VM, false},
        {USER_EFLAGS | PSL_VIF, false},
        {USER_EFLAGS | 0x200000, false},  // ID
    };
    for (auto& c : flags) EXPECT_EQ(eflags_ok(c.eflags, USER_EFLAGS), c.ok) << std::hex << c.eflags;
    EXPECT_TRUE(cs_ok(UCODE));
    EXPECT_TRUE(cs_ok(0x1b));
    EXPECT_FALSE(cs_ok(KCODE));
    EXPECT_FALSE(cs_ok(0x09));
}

TEST(SigFrame, DebugRegisterRecordsPointingIntoTheKernelOrAtPortsAreRefused) {
    struct {
        uint32_t dr0, dr7;
        int error;
    } cases[] = {
        {0x08048000, 0x1, 0},
        {0xbfbfffff, 0x2, 0},
        {0xbfc00000, 0x1, EINVAL},
        {0xc0000000, 0x2, EINVAL},  // even for the superuser
        {0xc0000000, 0x0, 0},       // not enabled
        {0x1000, 0x1 | (2u << 16), EINVAL},  // I/O breakpoint
        {0x1000, 0x1 | (2u << 30), EINVAL},
        {0x1000, 0x1 | 0x400, EINVAL},       // reserved bit 10
        {0x1000, 0x1 | (1u << 16) | (3u << 18), 0},
    };
    for (auto& c : cases) {
        dbreg d{{c.dr0, 0, 0, 0, 0, 0, 0, c.dr7}};
        EXPECT_EQ(dbregs_check(&d), c.error) << std::hex << c.dr0 << " " << c.dr7;
    }
    dbreg d{{0x1000, 0x2000, 0x3000, 0xc0100000, 0, 0, 0, 0x40}};  // dr3 local enable
    EXPECT_EQ(dbregs_check(&d), EINVAL);
}

TEST(SigFrame, UserBreakpointTrapCountsOnlyWhenAUserAddressFired) {
    const uint32_t addrs[4] = {0x1000, 0xc0000000, 0x2000, 0x3000};
    EXPECT_EQ(user_dbreg_trap_check(0x1, 0x0, addrs), 0) << "nothing enabled";
    EXPECT_EQ(user_dbreg_trap_check(0x0, 0xff, addrs), 0) << "nothing fired";
    EXPECT_EQ(user_dbreg_trap_check(0x2, 0xff, addrs), 0) << "only a kernel address";
    EXPECT_EQ(user_dbreg_trap_check(0x3, 0xff, addrs), 2);
    EXPECT_EQ(user_dbreg_trap_check(0xd, 0xff, addrs), 3);
}

TEST_F(DebugRegs, SetRegsAppliesAUserRecordAndRefusesPrivilege) {
    reg r{};
    ASSERT_EQ(fill_regs(&p, &r), 0);
    r.r_eax = 42;
    r.r_eip = 0x8048000;
    r.r_trapno = 99;  // neither filled nor applied
    ASSERT_EQ(set_regs(&p, &r), 0);
    EXPECT_EQ(p.p_md_regs->tf_eax, 42u);
    EXPECT_EQ(p.p_md_regs->tf_eip, 0x8048000u);
    EXPECT_EQ(p.p_md_regs->tf_trapno, 0u);
    reg bad = r;
    bad.r_eflags |= PSL_IOPL;
    EXPECT_EQ(set_regs(&p, &bad), EINVAL);
    bad = r;
    bad.r_cs = KCODE;
    EXPECT_EQ(set_regs(&p, &bad), EINVAL);
    EXPECT_EQ(p.p_md_regs->tf_cs, UCODE);
}

TEST_F(DebugRegs, DebugRegistersRoundTripWithFourAndFiveReadAsZero) {
    dbreg d{{0x1000, 0x2000, 0x3000, 0x4000, 0x55, 0x66, 0x0, 0x55}};
    ASSERT_EQ(set_dbregs(&p, &d), 0);
    EXPECT_TRUE(p.p_addr->u_pcb.pcb_flags & PCB_DBREGS);
    dbreg out{};
    ASSERT_EQ(fill_dbregs(&p, &out), 0);
    EXPECT_EQ(out.dr[0], 0x1000u);
    EXPECT_EQ(out.dr[3], 0x4000u);
    EXPECT_EQ(out.dr[4], 0u);
    EXPECT_EQ(out.dr[5], 0u);
    EXPECT_EQ(out.dr[7], 0x55u);
    dbreg kern{{0xc0000000, 0, 0, 0, 0, 0, 0, 0x1}};
    EXPECT_EQ(set_dbregs(&p, &kern), EINVAL);
    ASSERT_EQ(fill_dbregs(&p, &out), 0);
    EXPECT_EQ(out.dr[0], 0x1000u) << "a refused record changes nothing";
}

TEST_F(DebugRegs, UareaWritesReachTheFrameChecked) {
    uint32_t fo = UAREA_FRAME;
    EXPECT_EQ(ptrace_write_u(&p, fo + offsetof(trapframe, tf_eax), 7), 0);
    EXPECT_EQ(p.p_md_regs->tf_eax, 7u);
    EXPECT_EQ(ptrace_write_u(&p, fo + offsetof(trapframe, tf_cs), KCODE), EINVAL);
    EXPECT_EQ(ptrace_write_u(&p, fo + offsetof(trapframe, tf_eflags), USER_EFLAGS | PSL_IOPL), EINVAL);
    EXPECT_EQ(ptrace_write_u(&p, fo + offsetof(trapframe, tf_eflags), USER_EFLAGS | PSL_T), 0);
    EXPECT_EQ(ptrace_write_u(&p, 56, 0x1234), 0) << "FPU save area";
    EXPECT_EQ(ptrace_write_u(&p, 228, 0x1234), 0);
    EXPECT_EQ(ptrace_write_u(&p, 232, 0x1234), EFAULT) << "pcb flags";
    EXPECT_EQ(ptrace_write_u(&p, 0, 0), EFAULT) << "cr3";

    EXPECT_EQ(ptrace_read_u_check(&p, 0, 0x1078), 0);
    EXPECT_EQ(ptrace_read_u_check(&p, 0x1070, 16), 1);
    EXPECT_EQ(ptrace_read_u_check(&p, fo, sizeof(trapframe)), 0);
    EXPECT_EQ(ptrace_read_u_check(&p, fo + 4, sizeof(trapframe)), 1);
    EXPECT_EQ(ptrace_read_u_check(&p, 0xfffffff0u, 0x20), 1) << "wraps";
}

}  // namespace
}  // namespace rk
