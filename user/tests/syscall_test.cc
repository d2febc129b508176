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

// Copies that run into an unmapped page fail with EFAULT and keep what the word-then-byte copy
// reached: every whole word (counted from the start of the copy) that ends before the page end,
// and when all the words fit, the odd bytes before it too. Short copies and long ones, with the
// page end at every word alignment.
uint32_t kept(uint32_t len, uint32_t room) {
    uint32_t words = len & ~3u;
    if (room >= words) return room < len ? room : len;
    return room & ~3u;
}

void partial_copies() {
    constexpr uint32_t PAGE = 4096, SPAN = 512;
    enum : int { PROT_RW = 3, MAP_PRIVATE_ANON = 0x1002 };
    int got = syscall(SYS_mmap, 0, 2 * PAGE, PROT_RW, MAP_PRIVATE_ANON, -1, 0, 0, 0);
    char* area = got == -1 ? nullptr : reinterpret_cast<char*>(got);
    ut_check(area != nullptr && syscall(SYS_munmap, area + PAGE, PAGE) == 0, "a page with an unmapped one after it");
    if (area == nullptr) return;
    char* edge = area + PAGE;
    static char ref[SPAN];
    ut_check(copy(KT_COPYOUT, reinterpret_cast<uint32_t>(ref), SPAN) == 0, "a whole copyout as the reference");
    const struct {
        uint32_t len, room;  // bytes asked for; bytes before the page end
    } cases[] = {{1, 0}, {3, 2}, {7, 5}, {8, 7}, {64, 64}, {64, 63}, {64, 60}, {67, 65}, {100, 64}, {100, 98},
                 {131, 129}, {300, 1}, {300, 65}, {300, 255}, {300, 300}, {511, 300}, {511, 510}, {512, 509}};
    int bad_out = 0, bad_in = 0;
    for (const auto& c : cases) {
        int err = c.room >= c.len ? 0 : 14;
        uint32_t n = kept(c.len, c.room);
        char* at = edge - c.room;
        for (char* p = edge - SPAN; p < edge; p++) *p = static_cast<char>(0xee);
        bool ok = copy(KT_COPYOUT, reinterpret_cast<uint32_t>(at), c.len) == err;
        for (char* p = edge - SPAN; p < edge; p++) {
            uint32_t i = static_cast<uint32_t>(p - at);
            ok = ok && *p == (p >= at && i < n ? ref[i] : static_cast<char>(0xee));
        }
        bad_out += !ok;
        for (char* p = edge - SPAN; p < edge; p++) *p = static_cast<char>('a' + (edge - p) % 26);
        bad_in += copy(KT_COPYIN_SPAN, reinterpret_cast<uint32_t>(at), c.len) != (err << 16 | static_cast<int>(n));
    }
    ut_check(bad_out == 0, "copyout into a page end: EFAULT, the words and bytes before the fault written, no more");
    ut_check(bad_in == 0, "copyin from a page end: EFAULT, the words and bytes before the fault read, no more");
    syscall(SYS_munmap, area, PAGE);
}

}  // namespace

extern "C" int main() {
    entries();
    indirect();
    copies();
    partial_copies();
    ut_done();
}
