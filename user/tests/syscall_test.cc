// System-call entry from user mode: both entries, the indirect calls, numbers past the
// table, results and errors, restarts, and the copy routines' EFAULT on bad addresses.
#include "rawcall.h"
#include "utest.h"

namespace {

constexpr uint32_t KERNEL_ADDR = 0xc0100000, UNMAPPED_ADDR = 0x30000000, USER_TOP = 0xbfc00000;

void entries() {
    for (const raw_entry& e : raw_entries) {
        ut_print(e.name);
        ut_print(":\n");
        raw_result r = e.call(KT_ECHO, 0x1234, 0xabcd0000, 0);
        ut_check(r.eax == 0x1234 && r.edx == 0xabcd0000 && !r.carry, "results in eax and edx, carry clear");
        r = e.call(KT_ECHO, 1, 2, 22);
        ut_check(r.eax == 22 && r.carry, "an error is eax with the carry flag");
        r = e.call(KT_RESTART, 0, 0, 0);
        ut_check(r.eax == 2 && !r.carry, "a restarted call runs its instruction again");
        r = e.call(KT_AST, 0, 0, 0);
        ut_check(!r.carry, "a call that asks for an AST returns through it");
        r = e.call(1000, 5, 6, 0);
        ut_check(r.eax == 5 && r.edx == 6, "a number past the table runs entry 0");
    }
}

void indirect() {
    long r = syscall(KT_ECHO, 41, 42, 0);
    ut_check(r == 41, "call 0 takes the number from the first word");
    errno = 0;
    r = syscall(KT_ECHO, 1, 2, 35);
    ut_check(r == -1 && errno == 35, "a failing stub returns -1 and sets errno");
    long long q = __syscall(static_cast<long long>(KT_ECHO), 7, 8, 0);
    ut_check(q == (8LL << 32 | 7), "call 198 takes a 64-bit number and skips it");
}

int copy(int op, uint32_t addr, uint32_t len) { return syscall(KT_COPY, op, addr, len); }

void copies() {
    static char buf[64] = "a string";
    uint32_t good = reinterpret_cast<uint32_t>(buf);
    const struct {
        int op;
        const char* name;
        int bad;  // the result on a bad address
    } ops[] = {{KT_COPYIN, "copyin", 14}, {KT_COPYOUT, "copyout", 14}, {KT_FUBYTE, "fubyte", -1},
               {KT_SUBYTE, "subyte", -1}, {KT_COPYINSTR, "copyinstr", 14}, {KT_FAULTQ, "vm_fault_quick", -1}};
    for (const auto& o : ops) {
        ut_print(o.name);
        ut_print(":\n");
        ut_check(copy(o.op, KERNEL_ADDR, 4) == o.bad, "fails on a kernel address");
        ut_check(copy(o.op, UNMAPPED_ADDR, 4) == o.bad, "fails on an unmapped user page");
        ut_check(copy(o.op, good, sizeof buf) == (o.op == KT_FUBYTE ? 'a' : 0), "works on a mapped user page");
    }
    ut_check(buf[0] == 'a', "vm_fault_quick writes back what it read");
    // The stack's page is the last below the top of user space.
    ut_check(copy(KT_COPYIN, USER_TOP - 16, 16) == 0, "copyin of the last 16 user bytes");
    ut_check(copy(KT_COPYIN, USER_TOP - 16, 17) == 14, "copyin one byte past the top");
    ut_check(copy(KT_COPYOUT, KERNEL_ADDR, 0) == 0, "copyout of nothing to any address");
    ut_check(copy(KT_COPYINSTR, good, 4) == 63, "copyinstr with no NUL within the maximum: name too long");
    // The last two user bytes (the end of the argument strings) without a NUL: the string
    // runs into the top of user space.
    auto* top = reinterpret_cast<volatile char*>(USER_TOP - 2);
    top[0] = 'x';
    top[1] = 'y';
    ut_check(copy(KT_COPYINSTR, USER_TOP - 2, 64) == 14, "copyinstr up to the top of user space: EFAULT");
}

}  // namespace

extern "C" int main() {
    entries();
    indirect();
    copies();
    ut_done();
}
