// A user program that faults as its argument says: "kernel" reads a kernel address,
// "unmapped" an unmapped user page, "divide" divides by zero, "breakpoint", "illegal" and
// "privileged" run int3, ud2 and hlt, "nosys" calls an empty system-call slot. It must not
// get past the fault.
#include "utest.h"

extern "C" int main(int argc, char** argv) {
    if (argc < 2) return 100;
    if (strcmp(argv[1], "kernel") == 0) return *reinterpret_cast<volatile int*>(0xc0100000);
    if (strcmp(argv[1], "unmapped") == 0) return *reinterpret_cast<volatile int*>(0x30000004);
    if (strcmp(argv[1], "divide") == 0) {
        unsigned q, zero = 0;
        __asm__ volatile("xorl %%edx, %%edx\n\tdivl %2" : "=a"(q) : "a"(1u), "r"(zero) : "edx", "cc");
        return static_cast<int>(q);
    }
    if (strcmp(argv[1], "breakpoint") == 0) __asm__ volatile("int3");
    if (strcmp(argv[1], "illegal") == 0) __asm__ volatile("ud2");
    if (strcmp(argv[1], "privileged") == 0) __asm__ volatile("hlt");
    if (strcmp(argv[1], "nosys") == 0) syscall(11);
    return 101;
}
