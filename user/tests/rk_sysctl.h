// A sysctl by name for the test programs: the name turned into its numbers (node 0.3), then
// read and, when a new value is given, written.
#pragma once

#include "rk_libc.h"

// 0 or -1, old and oldlen as __sysctl takes them.
inline int sysctl_name(const char* name, void* old, size_t* oldlen, const void* set, size_t setlen) {
    int mib[2] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    if (__sysctl(mib, 2, oid, &oidlen, name, strlen(name)) != 0) return -1;
    return __sysctl(oid, static_cast<unsigned>(oidlen / sizeof(int)), old, oldlen, set, setlen);
}

// A 32-bit value (its old value when set is given), or -1.
inline long sysctl_u32(const char* name, const uint32_t* set = nullptr) {
    uint32_t v = 0;
    size_t len = sizeof v;
    if (sysctl_name(name, &v, &len, set, set != nullptr ? sizeof *set : 0) != 0) return -1;
    return static_cast<long>(v);
}
