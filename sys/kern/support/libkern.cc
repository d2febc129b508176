// Byte and string routines of the kernel library.
#include "kern/systm.h"

namespace rk {

int memcmp(const void* a, const void* b, size_t len) {
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (; len; len--, p++, q++)
        if (*p != *q) return *p - *q;
    return 0;
}

extern "C" void generic_bcopy(const void* src, void* dst, size_t len) { memmove(dst, src, len); }
extern "C" void generic_bzero(void* buf, size_t len) { memset(buf, 0, len); }
void (*bcopy_vector)(const void*, void*, size_t) = generic_bcopy;
void (*ovbcopy_vector)(const void*, void*, size_t) = generic_bcopy;
void (*bzero)(void*, size_t) = generic_bzero;
void bcopy(const void* src, void* dst, size_t len) { bcopy_vector(src, dst, len); }
void ovbcopy(const void* src, void* dst, size_t len) { ovbcopy_vector(src, dst, len); }
int bcmp(const void* a, const void* b, size_t len) { return memcmp(a, b, len) != 0; }

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0') n++;
    return n;
}

int strcmp(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; n--, a++, b++) {
        if (*a != *b) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
        if (*a == '\0') return 0;
    }
    return 0;
}

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++) != '\0') {}
    return dst;
}

char* strncpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != '\0'; i++) dst[i] = src[i];
    for (; i < n; i++) dst[i] = '\0';
    return dst;
}

size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size != 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

char* strchr(const char* s, int c) {
    for (;; s++) {
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (*s == '\0') return nullptr;
    }
}

int ffs(int mask) { return mask == 0 ? 0 : __builtin_ctz(static_cast<unsigned>(mask)) + 1; }

static bool isspace_(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Shared conversion: magnitude with overflow saturation at `limit`, sign separately.
static u_quad_t convert(const char* s, char** end, int base, bool* neg, u_quad_t limit) {
    const char* p = s;
    while (isspace_(*p)) p++;
    *neg = false;
    if (*p == '-') { *neg = true; p++; }
    else if (*p == '+') p++;
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digit_value(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    u_quad_t acc = 0;
    bool any = false, over = false;
    for (; digit_value(*p) < base; p++) {
        u_quad_t d = static_cast<u_quad_t>(digit_value(*p));
        if (acc > (limit - d) / static_cast<u_quad_t>(base)) over = true;
        else acc = acc * static_cast<u_quad_t>(base) + d;
        any = true;
    }
    if (end != nullptr) *end = const_cast<char*>(any ? p : s);
    return over ? limit : acc;
}

quad_t strtoq(const char* s, char** end, int base) {
    bool neg;
    u_quad_t v = convert(s, end, base, &neg, u_quad_t(INT64_MAX) + (1 /* for -min */));
    if (!neg) return v > u_quad_t(INT64_MAX) ? INT64_MAX : static_cast<quad_t>(v);
    return v >= u_quad_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<quad_t>(v);
}

u_quad_t strtouq(const char* s, char** end, int base) {
    bool neg;
    u_quad_t v = convert(s, end, base, &neg, UINT64_MAX);
    return neg ? -v : v;
}

long strtol(const char* s, char** end, int base) {
    bool neg;
    u_quad_t v = convert(s, end, base, &neg, u_quad_t(INT32_MAX) + 1);
    if (!neg) return v > u_quad_t(INT32_MAX) ? INT32_MAX : static_cast<long>(v);
    return v >= u_quad_t(INT32_MAX) + 1 ? INT32_MIN : -static_cast<long>(v);
}

unsigned long strtoul(const char* s, char** end, int base) {
    bool neg;
    u_quad_t v = convert(s, end, base, &neg, UINT32_MAX);
    unsigned long r = static_cast<unsigned long>(v);
    return neg ? -r : r;
}

void assert_failed(const char* expr, const char* file, int line) {
    panic("Assertion %s (file %s, line %d) failed!", expr, file, line);
}

void assert_failed(const char*, const char*, int, const char* fmt, ...) {
    char msg[192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    panic("%s", msg);
}

}  // namespace rk
