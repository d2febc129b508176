// Kernel printf (minimal until the full formatter lands).
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

static void emit_num(void (*out)(int, void*), void* arg, unsigned long long v, bool neg, int base,
                     int width, char pad, int* n) {
    char buf[24];
    int i = 0;
    do { buf[i++] = "0123456789abcdef"[v % base]; v /= base; } while (v);
    if (neg) buf[i++] = '-';
    for (int w = i; w < width; w++) { out(pad, arg); (*n)++; }
    while (i) { out(buf[--i], arg); (*n)++; }
}

int kvprintf(const char* fmt, void (*out)(int, void*), void* arg, int radix, va_list ap) {
    int n = 0;
    for (; *fmt; fmt++) {
        if (*fmt != '%') { out(*fmt, arg); n++; continue; }
        fmt++;
        char pad = ' ';
        int width = 0, lflag = 0;
        if (*fmt == '0') { pad = '0'; fmt++; }
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        while (*fmt == 'l' || *fmt == 'q') { lflag++; fmt++; }
        unsigned long long v;
        switch (*fmt) {
        case 'd': {
            long long s = lflag >= 2 ? va_arg(ap, long long) : va_arg(ap, int);
            emit_num(out, arg, s < 0 ? -(unsigned long long)s : s, s < 0, 10, width, pad, &n);
            break;
        }
        case 'u': case 'x': case 'o':
            v = lflag >= 2 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned);
            emit_num(out, arg, v, false, *fmt == 'u' ? 10 : *fmt == 'x' ? 16 : 8, width, pad, &n);
            break;
        case 'p':
            out('0', arg); out('x', arg); n += 2;
            emit_num(out, arg, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, 16, width, pad, &n);
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            while (*s) { out(*s++, arg); n++; }
            break;
        }
        case 'c': out(va_arg(ap, int), arg); n++; break;
        default: out('%', arg); out(*fmt, arg); n += 2; break;
        }
    }
    (void)radix;
    return n;
}

static void cons_out(int c, void*) { if (c) cnputc(c); }

int vprintf(const char* fmt, va_list ap) { return kvprintf(fmt, cons_out, nullptr, 10, ap); }

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

void log(int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void addlog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

struct snbuf { char* p; size_t left; };
static void sn_out(int c, void* a) {
    auto* b = static_cast<snbuf*>(a);
    if (b->left > 1) { *b->p++ = static_cast<char>(c); b->left--; }
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    snbuf b{buf, size};
    int n = kvprintf(fmt, sn_out, &b, 10, ap);
    if (size) *b.p = '\0';
    return n;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vsprintf(char* buf, const char* fmt, va_list ap) { return vsnprintf(buf, 1u << 30, fmt, ap); }

int sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

void tablefull(const char* name) { log(LOG_ERR, "%s: table is full\n", name); }

}  // namespace rk
