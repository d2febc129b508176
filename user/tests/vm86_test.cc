// The virtual-8086 operation of sysarch from user mode: set-up, the mode-extension query and
// BIOS interrupt calls, their errors, and bad pointers failing with EFAULT. Arguments: "root"
// or "user" (the process's credential) and the mode-extension state the kernel expects.
#include "utest.h"

namespace {

enum : int { EPERM = 1, EFAULT = 14, EINVAL = 22 };
enum : int { I386_VM86 = 6, VM86_INIT = 1, VM86_GET_VME = 3, VM86_INTCALL = 4 };
constexpr uint32_t KERNEL_ADDR = 0xc0100000, UNMAPPED_ADDR = 0x30000000;
constexpr uint32_t PSL_C = 1;

// The kernel's register frame: its own three segment words, the trap frame, the four
// segment registers of virtual-8086 mode.
struct vm86frame {
    uint32_t kernel_fs, kernel_es, kernel_ds, edi, esi, ebp, isp, ebx, edx, ecx, eax;
    uint32_t trapno, err, eip, cs, eflags, esp, ss, es, ds, fs, gs;
};
static_assert(sizeof(vm86frame) == 88);
struct intcall_args {
    int32_t intnum;
    vm86frame vmf;
};
static_assert(sizeof(intcall_args) == 92);
struct init_args {
    int32_t debug;
    int32_t cpu_type;
    uint8_t int_map[32];
};
static_assert(sizeof(init_args) == 40);

struct vm86_args {
    int32_t op;
    uint32_t arg;
};

int vm86(int op, uint32_t arg) {
    vm86_args a = {op, arg};
    errno = 0;
    return sysarch(I386_VM86, &a);
}
int vm86(int op, void* arg) { return vm86(op, reinterpret_cast<uint32_t>(arg)); }
bool fails(int r, int error) { return r == -1 && errno == error; }

void setup(bool vme) {
    init_args init = {1, 5, {}};
    init.int_map[2] = 0x20;  // INT 0x15 goes to the program's own emulator
    ut_check(vm86(VM86_INIT, &init) == 0, "initialise");
    uint32_t got = 7;
    ut_check(vm86(VM86_GET_VME, &got) == 0 && got == (vme ? 1u : 0u), "the mode-extension state");
}

void errors() {
    uint32_t word = 0;
    const struct {
        int op;
        uint32_t arg;
        int error;
        const char* what;
    } cases[] = {
        {0, reinterpret_cast<uint32_t>(&word), EINVAL, "operation 0: EINVAL"},
        {2, reinterpret_cast<uint32_t>(&word), EINVAL, "operation 2: EINVAL"},
        {-1, reinterpret_cast<uint32_t>(&word), EINVAL, "operation -1: EINVAL"},
        {VM86_INIT, KERNEL_ADDR, EFAULT, "initialise from a kernel address: EFAULT"},
        {VM86_INIT, UNMAPPED_ADDR, EFAULT, "initialise from an unmapped page: EFAULT"},
        {VM86_GET_VME, KERNEL_ADDR, EFAULT, "the state to a kernel address: EFAULT"},
        {VM86_GET_VME, UNMAPPED_ADDR, EFAULT, "the state to an unmapped page: EFAULT"},
    };
    for (const auto& c : cases) ut_check(fails(vm86(c.op, c.arg), c.error), c.what);
    errno = 0;
    ut_check(fails(sysarch(I386_VM86, reinterpret_cast<void*>(KERNEL_ADDR)), EFAULT),
             "the operation record at a kernel address: EFAULT");
    errno = 0;
    ut_check(fails(sysarch(I386_VM86, reinterpret_cast<void*>(UNMAPPED_ADDR)), EFAULT),
             "the operation record on an unmapped page: EFAULT");
}

void intcalls() {
    intcall_args a = {};
    a.intnum = 0x12;
    ut_check(vm86(VM86_INTCALL, &a) == 0, "INT 12h through the BIOS");
    uint32_t kb = a.vmf.eax & 0xffff;
    ut_check(kb >= 512 && kb <= 640 && (a.vmf.eflags & PSL_C) == 0, "gives the base memory in KB, carry clear");

    a = {};
    a.intnum = 0x15;
    a.vmf.eax = 0xfe00;  // no such function: the BIOS sets its carry
    ut_check(fails(vm86(VM86_INTCALL, &a), 1), "a BIOS call that sets the carry returns it as the error");
    ut_check(a.vmf.eax == 0xfe00, "and copies nothing out");

    const int32_t bad_numbers[] = {256, -1};
    for (int32_t n : bad_numbers) {
        a = {};
        a.intnum = n;
        ut_check(fails(vm86(VM86_INTCALL, &a), EINVAL), "an interrupt number outside 0-255: EINVAL");
    }
    ut_check(fails(vm86(VM86_INTCALL, KERNEL_ADDR), EFAULT), "call arguments at a kernel address: EFAULT");
    ut_check(fails(vm86(VM86_INTCALL, UNMAPPED_ADDR), EFAULT), "call arguments on an unmapped page: EFAULT");
}

void not_superuser() {
    intcall_args a = {};
    a.intnum = 0x12;
    ut_check(fails(vm86(VM86_INTCALL, &a), EPERM), "an interrupt call needs the superuser: EPERM");
    ut_check(a.vmf.eax == 0, "and makes no call");
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc < 3) return 100;
    bool root = strcmp(argv[1], "root") == 0;
    setup(strcmp(argv[2], "1") == 0);
    errors();
    if (root)
        intcalls();
    else
        not_superuser();
    ut_done();
}
