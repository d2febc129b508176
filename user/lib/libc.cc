// The C library subset: string routines, exit and number formatting.
#include "rk_libc.h"

extern "C" {

int errno;

void exit(int status) { _exit(status); }

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}

void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    auto* d = static_cast<volatile unsigned char*>(dst);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<unsigned char>(c);
    return dst;
}

int strcmp(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; a++) b++;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int utoa(unsigned v, char* buf) {
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
    buf[n] = '\0';
    return n;
}
}
