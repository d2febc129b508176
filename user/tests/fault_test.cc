// A user program that faults as its argument says: "kernel" reads a kernel address,
// "unmapped" an unmapped user page, "divide" divides by zero. It must not get past the fault.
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
    return 101;
}
