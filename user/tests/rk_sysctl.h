// A sysctl by name for the test programs: the name turned into its numbers (node 0.3), then
// read and, when a new value is given, written; and the numbers of the kernel-environment words.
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

// The kernel-environment word name=N, or fallback.
inline uint64_t env_number(const char* name, uint64_t fallback) {
    int mib[12] = {0, 3};
    size_t len = sizeof mib;
    const char node[] = "kern.environment";
    if (__sysctl(mib, 2, mib, &len, node, sizeof node - 1) != 0) return fallback;
    unsigned depth = static_cast<unsigned>(len / sizeof(int));
    size_t n = strlen(name);
    for (int i = 0;; i++) {
        char entry[128];
        mib[depth] = 0;
        mib[depth + 1] = i;
        size_t elen = sizeof entry;
        if (__sysctl(mib, depth + 2, entry, &elen, nullptr, 0) != 0) return fallback;
        entry[sizeof entry - 1] = '\0';
        size_t same = 0;
        while (same < n && entry[same] == name[same]) same++;
        if (same != n || entry[n] != '=') continue;
        uint64_t v = 0;
        for (const char* p = entry + n + 1; *p >= '0' && *p <= '9'; p++) v = v * 10 + static_cast<uint64_t>(*p - '0');
        return v;
    }
}
