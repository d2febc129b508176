// Linker sets: each entry is a pointer placed in section "set_<name>"; the linker's
// __start_/__stop_ symbols bound the set (the bound stands for a null terminator). Entries of
// one object keep their definition order and objects keep link order, which CMake fixes by
// sorting the source list by path (a unity batch holds consecutive files of that order), so a
// set's initial order is deterministic.
#pragma once

#include "kern/types.h"

#define RK_CONCAT2(a, b) a##b
#define RK_CONCAT(a, b) RK_CONCAT2(a, b)

// Adds the address of `obj` to set `set`.
#define DATA_SET(set, obj)                                                                   \
    __attribute__((section("set_" #set), used)) static void* RK_CONCAT(__set_##set##_, \
                                                                       __COUNTER__) = (void*)&(obj)

#define SET_DECLARE(set)                                          \
    extern "C" void* __start_set_##set[] __attribute__((weak)); \
    extern "C" void* __stop_set_##set[] __attribute__((weak))

#define SET_BEGIN(set) (__start_set_##set)
#define SET_LIMIT(set) (__stop_set_##set)
#define SET_COUNT(set) (static_cast<size_t>(SET_LIMIT(set) - SET_BEGIN(set)))
