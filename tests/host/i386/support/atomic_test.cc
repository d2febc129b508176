// The out-of-line atomic operations: each width changes exactly its own bytes, with wrap.
#include <gtest/gtest.h>

#include <cstring>

#include "i386/support/atomic.h"

namespace rk {
namespace {

// The operand sits between guard bytes that must stay as they were.
template <typename T>
struct Guarded {
    uint8_t before[4];
    T value;
    uint8_t after[4];
};

template <typename T>
struct Case {
    void (*op)(volatile T*, T);
    T start, operand, want;
};

template <typename T>
void run(const Case<T>* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        Guarded<T> g;
        std::memset(&g, 0xa5, sizeof g);
        g.value = cases[i].start;
        cases[i].op(&g.value, cases[i].operand);
        EXPECT_EQ(g.value, cases[i].want) << "case " << i << " of " << sizeof(T) * 8 << " bits";
        for (int k = 0; k < 4; k++) EXPECT_TRUE(g.before[k] == 0xa5 && g.after[k] == 0xa5) << "case " << i;
    }
}

TEST(Atomic, EveryOperationAtEveryWidth) {
    const Case<u_char> c8[] = {
        {atomic_set_char, 0x10, 0x81, 0x91},      {atomic_clear_char, 0xff, 0x81, 0x7e},
        {atomic_add_char, 0xfe, 0x03, 0x01},      {atomic_subtract_char, 0x01, 0x02, 0xff},
    };
    const Case<u_short> c16[] = {
        {atomic_set_short, 0x1000, 0x8001, 0x9001}, {atomic_clear_short, 0xffff, 0x8001, 0x7ffe},
        {atomic_add_short, 0xfffe, 0x0003, 0x0001}, {atomic_subtract_short, 0x0001, 0x0002, 0xffff},
    };
    const Case<u_int> c32[] = {
        {atomic_set_int, 0x10000000u, 0x80000001u, 0x90000001u},
        {atomic_clear_int, 0xffffffffu, 0x80000001u, 0x7ffffffeu},
        {atomic_add_int, 0xfffffffeu, 3, 1},
        {atomic_subtract_int, 1, 2, 0xffffffffu},
    };
    const Case<u_long> clong[] = {
        {atomic_set_long, 0x10000000ul, 0x80000001ul, 0x90000001ul},
        {atomic_clear_long, 0xfffffffful, 0x80000001ul, 0x7ffffffeul},
        {atomic_add_long, 0xfffffffeul, 3, 1},
        {atomic_subtract_long, 1, 2, 0xfffffffful},
    };
    run(c8, std::size(c8));
    run(c16, std::size(c16));
    run(c32, std::size(c32));
    run(clong, std::size(clong));
}

}  // namespace
}  // namespace rk
