// The virtual-8086 instruction emulator over fake frames and a fake 1 MB address space, with
// and without the processor's mode extensions; the call stub and result; context pages; the
// sysarch sub-operations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host.h"
#include "i386/bios/vm86.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/sig/sigio.h"
#include "kern/systm.h"

namespace rk {
namespace {

// 1 MB + 64 KB of real-mode memory; accesses outside it fail like an unmapped page.
struct FakeMemory final : vm86_memory {
    std::vector<uint8_t> m = std::vector<uint8_t>(0x110000, 0);
    uint32_t limit = 0x110000;
    int read(uint32_t lin, void* buf, size_t len) override {
        if (lin + len > limit) return EFAULT;
        std::memcpy(buf, &m[lin], len);
        return 0;
    }
    int write(uint32_t lin, const void* buf, size_t len) override {
        if (lin + len > limit) return EFAULT;
        std::memcpy(&m[lin], buf, len);
        return 0;
    }
    uint16_t w16(uint32_t lin) const { return static_cast<uint16_t>(m[lin] | m[lin + 1] << 8); }
    uint32_t w32(uint32_t lin) const { return w16(lin) | uint32_t(w16(lin + 2)) << 16; }
    void put16(uint32_t lin, uint16_t v) { m[lin] = v & 0xff; m[lin + 1] = v >> 8; }
    void put32(uint32_t lin, uint32_t v) { put16(lin, v & 0xffff); put16(lin + 2, v >> 16); }
};

constexpr uint32_t CS = 0x1000, IP = 0x0100, SS = 0x2000, SP = 0x0800;
constexpr uint32_t CODE = (CS << 4) + IP, STACK = (SS << 4) + SP;

class Vm86EmulateTest : public ::testing::TestWithParam<bool> {
protected:
    FakeMemory mem;
    uint8_t intmap[32] = {};
    vm86_kernel k = {};
    vm86frame f = {};

    void SetUp() override {
        k.vm86_intmap = intmap;
        k.vm86_has_vme = GetParam();
        f.vmf_cs = CS;
        f.vmf_eip = IP;
        f.vmf_ss = SS;
        f.vmf_esp = SP;
        f.vmf_eflags = PSL_VM | PSL_I | PSL_RESERVED1;
        set_vif(true);
        host::console_take();
    }
    void code(std::initializer_list<uint8_t> bytes) { std::copy(bytes.begin(), bytes.end(), &mem.m[CODE]); }
    int run() { return vm86_emulate_with(&f, &k, mem); }
    bool vme() const { return GetParam(); }
    uint32_t& vflags() { return vme() ? f.vmf_eflags : k.vm86_eflags; }
    bool vif() { return (vflags() & PSL_VIF) != 0; }
    void set_vif(bool on) { vflags() = on ? vflags() | PSL_VIF : vflags() & ~PSL_VIF; }
    void set_pending() { vflags() |= PSL_VIP; }
};

TEST_P(Vm86EmulateTest, PushfWide) {
    code({0x66, 0x9c});
    f.vmf_eflags |= PSL_C | PSL_RF;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(f.vmf_esp, SP - 4);
    EXPECT_EQ(f.vmf_eip, IP + 2);
    uint32_t pushed = mem.w32(STACK - 4);
    EXPECT_EQ(pushed & (PSL_VM | PSL_RF), 0u) << std::hex << pushed;
    EXPECT_EQ(pushed & PSL_IOPL, PSL_IOPL);
    EXPECT_EQ(pushed & PSL_I, PSL_I);  // the virtual interrupt flag is set
    EXPECT_EQ(pushed & PSL_C, PSL_C);
    set_vif(false);
    code({0x66, 0x9c});
    f.vmf_eip = IP;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(mem.w32(STACK - 8) & PSL_I, 0u);
}

TEST_P(Vm86EmulateTest, PopfWideKeepsModeBitsAndMirrorsIf) {
    code({0x66, 0x9d});
    set_vif(false);
    mem.put32(STACK, 0xffffffffu & ~PSL_VM);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(f.vmf_esp, SP + 4);
    EXPECT_EQ(f.vmf_eip, IP + 2);
    EXPECT_TRUE(f.vmf_eflags & PSL_VM);
    EXPECT_TRUE(f.vmf_eflags & PSL_I);
    EXPECT_EQ(f.vmf_eflags & PSL_IOPL, 0u);  // kept from before the pop
    EXPECT_TRUE(f.vmf_eflags & PSL_C);
    EXPECT_TRUE(vif());
}

TEST_P(Vm86EmulateTest, PopfWideSettingIfWithPendingInterruptIsSigbusAfterThePop) {
    code({0x66, 0x9d});
    set_vif(false);
    set_pending();
    mem.put32(STACK, PSL_I | PSL_C);
    EXPECT_EQ(run(), SIGBUS);
    EXPECT_EQ(f.vmf_esp, SP + 4);  // the pop completed
    EXPECT_TRUE(f.vmf_eflags & PSL_C);
    EXPECT_TRUE(vif());
}

TEST_P(Vm86EmulateTest, PopfNarrowAndIret) {
    code({0x9d});
    mem.put16(STACK, PSL_C);  // interrupt flag clear
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(f.vmf_eip, IP + 1);
    EXPECT_EQ(f.vmf_esp, SP + 2);
    EXPECT_TRUE(f.vmf_eflags & PSL_C);
    EXPECT_TRUE(f.vmf_eflags & PSL_I);
    EXPECT_FALSE(vif());

    code({0xcf});
    f.vmf_eip = IP;
    f.vmf_esp = SP;
    mem.put16(STACK, 0x1234);
    mem.put16(STACK + 2, 0x5678);
    mem.put16(STACK + 4, PSL_I);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(f.vmf_eip, 0x1234u);
    EXPECT_EQ(f.vmf_cs, 0x5678u);
    EXPECT_EQ(f.vmf_esp, SP + 6);
    EXPECT_FALSE(f.vmf_eflags & PSL_C);
    EXPECT_TRUE(vif());
}

TEST_P(Vm86EmulateTest, IntN) {
    code({0x67, 0xcd, 0x15});
    mem.put16(0x15 * 4, 0xabcd);
    mem.put16(0x15 * 4 + 2, 0xf000);
    f.vmf_eflags |= PSL_T;
    int r = run();
    if (vme()) {
        EXPECT_EQ(r, SIGBUS);  // the processor redirects INT n itself
        return;
    }
    EXPECT_EQ(r, SIGTRAP);  // the trap flag was set when the instruction began
    EXPECT_EQ(f.vmf_cs, 0xf000u);
    EXPECT_EQ(f.vmf_eip, 0xabcdu);
    EXPECT_EQ(f.vmf_esp, SP - 6);
    EXPECT_EQ(mem.w16(STACK - 6), IP + 3);  // after the instruction and its prefix
    EXPECT_EQ(mem.w16(STACK - 4), CS);
    EXPECT_EQ(mem.w16(STACK - 2) & (PSL_I | PSL_IOPL | PSL_T), PSL_I | PSL_IOPL | PSL_T);
    EXPECT_FALSE(f.vmf_eflags & PSL_T);
    EXPECT_FALSE(vif());
}

TEST_P(Vm86EmulateTest, IntNInTheProgramsMapIsItsOwn) {
    code({0xcd, 0x21});
    intmap[0x21 >> 3] |= 1 << (0x21 & 7);
    EXPECT_EQ(run(), SIGBUS);
    EXPECT_EQ(f.vmf_eip, IP);
    EXPECT_EQ(f.vmf_esp, SP);
}

TEST_P(Vm86EmulateTest, CliSti) {
    code({0xfa});
    int r = run();
    if (vme()) {
        EXPECT_EQ(r, SIGBUS);
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_FALSE(vif());
        EXPECT_EQ(f.vmf_eip, IP + 1);
        EXPECT_TRUE(f.vmf_eflags & PSL_I);  // the real flag is never cleared
    }
    code({0xfb});
    f.vmf_eip = IP;
    set_vif(false);
    r = run();
    EXPECT_TRUE(vif());
    if (vme()) {
        EXPECT_EQ(r, SIGKILL);
        EXPECT_NE(host::console_take().find("fatal sti"), std::string::npos);
    } else {
        EXPECT_EQ(r, 0);
    }
    f.vmf_eip = IP;
    set_vif(false);
    set_pending();
    EXPECT_EQ(run(), SIGBUS);
}

TEST_P(Vm86EmulateTest, OtherInstructionsAndBadAddresses) {
    code({0xf4});  // HLT is not emulated
    EXPECT_EQ(run(), SIGBUS);
    code({0x66, 0x90});
    EXPECT_EQ(run(), SIGBUS);
    EXPECT_EQ(vm86_emulate_with(&f, nullptr, mem), SIGBUS);  // no virtual-8086 state
    // A stack outside memory: SIGBUS, not a stray access, and nothing changes.
    mem.limit = 0x20000;
    code({0x66, 0x9c});
    EXPECT_EQ(run(), SIGBUS);
    EXPECT_EQ(f.vmf_esp, SP);
    EXPECT_EQ(f.vmf_eip, IP);
    f.vmf_cs = 0xffff;  // code outside memory
    EXPECT_EQ(run(), SIGBUS);
}

TEST_P(Vm86EmulateTest, StackWrapsWithinItsSegment) {
    code({0x66, 0x9c});
    f.vmf_esp = 0;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(f.vmf_esp, 0xfffcu);
    EXPECT_EQ(mem.w16((SS << 4) + 0xfffc) & PSL_IOPL, PSL_IOPL);
}

INSTANTIATE_TEST_SUITE_P(Vme, Vm86EmulateTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithVme" : "WithoutVme"; });

TEST(Vm86Call, StubFrameAndResult) {
    FakeMemory mem;
    vm86_kernel k = {};
    vm86frame f = {};
    f.vmf_trapno = 0x15;
    f.vmf_eax = 0xe820;
    vm86_prepare_frame(&f, &k, mem);
    const uint8_t stub[] = {0xfa, 0xcd, 0x15, 0xfb, 0xf4};
    EXPECT_EQ(std::memcmp(&mem.m[VM86_STUB_ADDR], stub, sizeof stub), 0);
    EXPECT_EQ(f.vmf_cs, 0u);
    EXPECT_EQ(f.vmf_eip, VM86_STUB_ADDR);
    EXPECT_EQ(f.vmf_ss, 0u);
    EXPECT_EQ(f.vmf_esp, 0xffeu);
    EXPECT_EQ(f.vmf_eflags, 0xa0202u);
    EXPECT_EQ(k.vm86_eflags, 0xa0202u);  // the virtual flags without mode extensions
    EXPECT_EQ(f.vmf_eax, 0xe820u);

    // Normal end: the HLT of the stub; the result is the BIOS's carry flag.
    f.vmf_eip = VM86_STUB_ADDR + 4;
    f.vmf_trapno = 13;
    f.vmf_eflags |= PSL_C;
    EXPECT_EQ(vm86_call_result(&f, mem), 1u);
    f.vmf_eflags &= ~PSL_C;
    EXPECT_EQ(vm86_call_result(&f, mem), 0u);
    // Anything else: the trap number times 65536.
    f.vmf_eip = VM86_STUB_ADDR + 3;
    EXPECT_EQ(vm86_call_result(&f, mem), 13u << 16);
    f.vmf_eip = 0x1234;
    f.vmf_trapno = 14;
    EXPECT_EQ(vm86_call_result(&f, mem), 14u << 16);
}

TEST(Vm86Context, PagesAndAddresses) {
    alignas(4096) static uint8_t pages[2][4096];
    vm86context ctx = {};
    auto kva0 = reinterpret_cast<vm_offset_t>(pages[0]);
    EXPECT_EQ(vm86_addpage(&ctx, 1, kva0), kva0);
    EXPECT_EQ(vm86_getpage(&ctx, 1), kva0);
    EXPECT_EQ(vm86_getpage(&ctx, 2), 0u);
    u_short sel = 0, off = 0;
    EXPECT_EQ(vm86_getptr(&ctx, kva0 + 0x123, &sel, &off), 1);
    EXPECT_EQ(sel, 0x100);
    EXPECT_EQ(off, 0x123);
    EXPECT_EQ(vm86_getaddr(&ctx, sel, off), kva0 + 0x123);
    EXPECT_EQ(vm86_getaddr(&ctx, 0x200, 0), 0u);
    EXPECT_EQ(vm86_getptr(&ctx, kva0 + 4096, &sel, &off), 0);

    vm_offset_t a = vm86_addpage(&ctx, 5, 0);  // allocated for the caller
    EXPECT_NE(a, 0u);
    EXPECT_EQ(ctx.pmap[1].flags, VM86_PMAP_ALLOCATED);
    EXPECT_PANIC(vm86_addpage(&ctx, 5, reinterpret_cast<vm_offset_t>(pages[1])), "not enough room, or overlap");
    vm86_addpage(&ctx, 6, reinterpret_cast<vm_offset_t>(pages[1]));
    EXPECT_PANIC(vm86_addpage(&ctx, 7, kva0), "not enough room, or overlap");
    free(reinterpret_cast<void*>(a), M_TEMP);
}

// sysarch: the user's {operation, argument pointer} and the argument records.
struct SysarchCase {
    static int fake_intcall(int intnum, vm86frame* vmf) {
        if (intnum >= 256) return EINVAL;
        vmf->vmf_eax = 0x27f;
        return intnum == 0x16 ? 1 : 0;
    }
};

TEST(Vm86Sysarch, Operations) {
    uint8_t intmap[32] = {};
    vm86_kernel k = {};
    k.vm86_intmap = intmap;
    vm86_sysarch_env env = {true, true, SysarchCase::fake_intcall};
    struct { int32_t op; uint32_t arg; } ua;
    auto call = [&](int op, void* arg) {
        ua = {op, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))};
        return vm86_sysarch_with(&k, &ua, env);
    };

    vm86_init_args init = {1, 5, {}};
    init.int_map[4] = 0x80;
    EXPECT_EQ(call(VM86_INIT, &init), 0);
    EXPECT_EQ(k.vm86_inited, 1u);
    EXPECT_EQ(k.vm86_debug, 1u);
    EXPECT_EQ(k.vm86_has_vme, 1u);
    EXPECT_EQ(intmap[4], 0x80);

    uint32_t vme = 7;
    EXPECT_EQ(call(VM86_GET_VME, &vme), 0);
    EXPECT_EQ(vme, 1u);

    vm86_intcall_args ic = {};
    ic.intnum = 0x12;
    EXPECT_EQ(call(VM86_INTCALL, &ic), 0);
    EXPECT_EQ(ic.vmf.vmf_eax, 0x27fu);
    ic = {};
    ic.intnum = 0x16;  // the BIOS's carry: returned as the error, nothing copied out
    EXPECT_EQ(call(VM86_INTCALL, &ic), 1);
    EXPECT_EQ(ic.vmf.vmf_eax, 0u);
    ic.intnum = 256;
    EXPECT_EQ(call(VM86_INTCALL, &ic), EINVAL);
    env.superuser = false;
    ic.intnum = 0x12;
    EXPECT_EQ(call(VM86_INTCALL, &ic), EPERM);
    EXPECT_EQ(call(2, nullptr), EINVAL);

    host::copy_hook = [](const void*, void*, size_t, bool) -> int { return EFAULT; };
    EXPECT_EQ(call(VM86_GET_VME, &vme), EFAULT);
    host::copy_hook = nullptr;
}

}  // namespace
}  // namespace rk
