// Kernel printf: one formatter, kvprintf, feeding a per-call output function that sends each
// character to the console, a terminal, the message buffer or a caller's string.
#include "kern/support/log.h"
#include "kern/support/malloc.h"
#include "kern/support/msgbuf.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"
#include "tty/cons.h"
#include "tty/tty.h"

namespace rk {

int consintr = 1;

namespace {

// Destinations of one call.
enum : int { TOCONS = 0x1, TOTTY = 0x2, TOLOG = 0x4 };

struct putchar_arg {
    int flags;
    int pri;
    tty* tty;
};

constexpr char hex2ascii_data[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int CONSCHUNK = 128;  // piece of console output copied into the log at a time
constexpr int MAXNBUF = 66;     // 64 binary digits, sign, terminator
constexpr int kWidthMax = 100000000;  // widths and precisions from digits stop growing here

void kputchar(int c, void* arg) {
    auto* ap = static_cast<putchar_arg*>(arg);
    int flags = ap->flags;
    tty* tp = ap->tty;
    if (panicstr != nullptr) constty = nullptr;
    if ((flags & TOCONS) && tp == nullptr && constty != nullptr) {
        tp = constty;
        flags |= TOTTY;
    }
    if ((flags & TOTTY) && tp != nullptr && tputchar(c, tp) < 0 && tp == constty)
        constty = nullptr;
    if (flags & TOLOG) msglogchar(c, ap->pri);
    if ((flags & TOCONS) && constty == nullptr && c != '\0') cnputc(c);
}

// Digits of num in base, least significant first, into nbuf; returns the last digit written
// (the most significant) and its count in *lenp.
char* ksprintn(char* nbuf, u_long num, int base, int* lenp) {
    char* p = nbuf;
    *p = '\0';
    do {
        *++p = hex2ascii_data[num % static_cast<u_long>(base)];
    } while (num /= static_cast<u_long>(base));
    if (lenp != nullptr) *lenp = static_cast<int>(p - nbuf);
    return p;
}

char* ksprintqn(char* nbuf, u_quad_t num, int base, int* lenp) {
    char* p = nbuf;
    *p = '\0';
    do {
        *++p = hex2ascii_data[num % static_cast<u_quad_t>(base)];
    } while (num /= static_cast<u_quad_t>(base));
    if (lenp != nullptr) *lenp = static_cast<int>(p - nbuf);
    return p;
}

bool valid_radix(int radix) { return radix >= 2 && radix <= 36; }

struct snprintf_arg {
    char* str;
    size_t remain;
};

void snprintf_func(int c, void* arg) {
    auto* info = static_cast<snprintf_arg*>(arg);
    if (info->remain >= 2) {
        *info->str++ = static_cast<char>(c);
        info->remain--;
    }
}

}  // namespace

int kvprintf(const char* fmt, void (*func)(int, void*), void* arg, int radix, va_list ap) {
    char nbuf[MAXNBUF];
    char* d = static_cast<char*>(arg);
    int retval = 0;
    auto pchar = [&](int c) {
        if (func != nullptr)
            func(c, arg);
        else
            *d++ = static_cast<char>(c);
        retval = kvprintf_count_next(retval);
    };

    if (fmt == nullptr) fmt = "(fmt null)\n";
    if (!valid_radix(radix)) radix = 10;

    for (;;) {
        int ch;
        while ((ch = static_cast<u_char>(*fmt++)) != '%') {
            if (ch == '\0') return retval;
            pchar(ch);
        }
        char padc = ' ';
        int width = 0, dwidth = 0;
        bool qflag = false, lflag = false, ladjust = false, sharpflag = false, sign = false,
             dot = false;
        int base = 10;
        u_long ul = 0;
        u_quad_t uq = 0;
        bool fetched = false;  // the value is already in ul/uq

    reswitch:
        switch (ch = static_cast<u_char>(*fmt++)) {
        case '.':
            dot = true;
            goto reswitch;
        case '#':
            sharpflag = true;
            goto reswitch;
        case '+':
            sign = true;
            goto reswitch;
        case '-':
            ladjust = true;
            goto reswitch;
        case '%':
            pchar(ch);
            continue;
        case '*':
            if (!dot) {
                width = va_arg(ap, int);
                if (width < 0) {  // a negative width is a '-' flag and its magnitude
                    ladjust = true;
                    width = width == INT32_MIN ? INT32_MAX : -width;
                }
            } else {
                dwidth = va_arg(ap, int);
            }
            goto reswitch;
        case '0':
            if (!dot) {
                padc = '0';
                goto reswitch;
            }
            [[fallthrough]];
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
            int n = 0;
            for (;; ++fmt) {
                n = n > kWidthMax / 10 ? kWidthMax : n * 10 + ch - '0';  // saturate long runs
                ch = static_cast<u_char>(*fmt);
                if (ch < '0' || ch > '9') break;
            }
            if (dot)
                dwidth = n;
            else
                width = n;
            goto reswitch;
        }
        case 'b': {
            ul = static_cast<u_int>(va_arg(ap, int));
            const char* p = va_arg(ap, const char*);
            int vbase = static_cast<u_char>(*p);
            if (*p != '\0') p++;
            if (!valid_radix(vbase)) vbase = 10;  // a broken description must not divide by 0
            for (const char* q = ksprintn(nbuf, ul, vbase, nullptr); *q != '\0';) pchar(*q--);
            if (ul == 0) continue;
            bool any = false;
            while (*p != '\0') {
                int bit = static_cast<u_char>(*p++);
                if (bit >= 1 && bit <= 32 && (ul & (1ul << (bit - 1)))) {
                    pchar(any ? ',' : '<');
                    for (; static_cast<u_char>(*p) > ' '; ++p) pchar(*p);
                    any = true;
                } else {
                    while (static_cast<u_char>(*p) > ' ') ++p;
                }
            }
            if (any) pchar('>');
            continue;
        }
        case 'c':  // a byte: 0x100 must not reach the console as a NUL past its test
            pchar(static_cast<u_char>(va_arg(ap, int)));
            continue;
        case 'D': {
            const u_char* up = va_arg(ap, const u_char*);
            const char* sep = va_arg(ap, const char*);
            if (width == 0) width = 16;
            while (width--) {
                pchar(hex2ascii_data[*up >> 4]);
                pchar(hex2ascii_data[*up & 0x0f]);
                up++;
                if (width)
                    for (const char* q = sep; *q != '\0'; q++) pchar(*q);
            }
            continue;
        }
        case 'd':
            sign = true;
            base = 10;
            break;
        case 'l':
            if (lflag) {
                lflag = false;
                qflag = true;
            } else {
                lflag = true;
            }
            goto reswitch;
        case 'q':
            qflag = true;
            goto reswitch;
        case 'o':
            base = 8;
            sign = false;
            break;
        case 'p':
            ul = static_cast<u_long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*)));
            fetched = true;
            qflag = false;
            base = 16;
            sharpflag = width == 0;
            sign = false;
            break;
        case 'n':
        case 'r':
            base = radix;
            break;
        case 's': {
            const char* p = va_arg(ap, const char*);
            if (p == nullptr) p = "(null)";
            int n = 0;
            if (!dot)
                n = static_cast<int>(strlen(p));
            else
                while (n < dwidth && p[n] != '\0') n++;
            width -= n;
            if (!ladjust && width > 0)
                while (width--) pchar(padc);
            while (n--) pchar(*p++);
            if (ladjust && width > 0)
                while (width--) pchar(' ');
            continue;
        }
        case 'u':
            base = 10;
            sign = false;
            break;
        case 'x':
        case 'X':
            base = 16;
            sign = false;
            break;
        case 'z':
            base = 16;
            break;
        case '\0':
            // A lone "%" at the end: show it and stop at the terminator.
            pchar('%');
            if (lflag) pchar('l');
            return retval;
        default:
            pchar('%');
            if (lflag) pchar('l');
            pchar(ch);
            continue;
        }

        // A number in `base`, signed when `sign` is set.
        if (!fetched) {
            if (qflag)
                uq = va_arg(ap, u_quad_t);
            else if (lflag)
                ul = sign ? static_cast<u_long>(va_arg(ap, long)) : va_arg(ap, u_long);
            else
                ul = sign ? static_cast<u_long>(va_arg(ap, int)) : va_arg(ap, u_int);
        }
        bool neg = false;
        const char* p;
        int tmp;
        bool nonzero;
        if (qflag) {
            if (sign && static_cast<quad_t>(uq) < 0) {
                neg = true;
                uq = -uq;
            }
            p = ksprintqn(nbuf, uq, base, &tmp);
            nonzero = uq != 0;
        } else {
            if (sign && static_cast<long>(ul) < 0) {
                neg = true;
                ul = -ul;
            }
            p = ksprintn(nbuf, ul, base, &tmp);
            nonzero = ul != 0;
        }
        bool prefix = sharpflag && nonzero && (base == 8 || base == 16);
        if (prefix) tmp += base == 8 ? 1 : 2;
        if (neg) tmp++;
        // Padding goes before the sign and the prefix, as this kernel always printed it.
        if (!ladjust && width && (width -= tmp) > 0)
            while (width--) pchar(padc);
        if (neg) pchar('-');
        if (prefix) {
            pchar('0');
            if (base == 16) pchar('x');
        }
        while (*p != '\0') pchar(*p--);
        if (ladjust && width && (width -= tmp) > 0)
            while (width--) pchar(' ');
    }
}

int vprintf(const char* fmt, va_list ap) {
    int savintr = consintr;
    consintr = 0;
    putchar_arg pca = {TOCONS | TOLOG, -1, nullptr};
    int retval = kvprintf(fmt, kputchar, &pca, 10, ap);
    if (panicstr == nullptr) msgbuftrigger = 1;
    consintr = savintr;
    return retval;
}

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

void log(int pri, const char* fmt, ...) {
    putchar_arg pca = {log_open ? TOLOG : TOCONS, pri, nullptr};
    va_list ap;
    va_start(ap, fmt);
    kvprintf(fmt, kputchar, &pca, 10, ap);
    va_end(ap);
    msgbuftrigger = 1;
}

void addlog(const char* fmt, ...) {
    putchar_arg pca = {log_open ? TOLOG : TOCONS, -1, nullptr};
    va_list ap;
    va_start(ap, fmt);
    kvprintf(fmt, kputchar, &pca, 10, ap);
    va_end(ap);
    msgbuftrigger = 1;
}

int uprintf(const char* fmt, ...) {
    proc* p = curproc;
    if (p == nullptr || !(p->p_flag & P_CTTY) || proc_session(p)->s_ttyvp == nullptr) return 0;
    putchar_arg pca = {TOTTY, -1, proc_session(p)->s_ttyp};
    va_list ap;
    va_start(ap, fmt);
    int n = kvprintf(fmt, kputchar, &pca, 10, ap);
    va_end(ap);
    return n;
}

session* tprintf_open(proc* p) {
    if (!(p->p_flag & P_CTTY) || proc_session(p)->s_ttyvp == nullptr) return nullptr;
    session* s = proc_session(p);
    sess_hold(s);
    return s;
}

void tprintf_close(session* sess) {
    if (sess != nullptr) sess_rele(sess);
}

void tprintf(session* sess, const char* fmt, ...) {
    putchar_arg pca = {TOLOG, LOG_INFO, nullptr};
    if (sess != nullptr && sess->s_ttyvp != nullptr && ttycheckoutq(sess->s_ttyp, 0)) {
        pca.flags |= TOTTY;
        pca.tty = sess->s_ttyp;
    }
    va_list ap;
    va_start(ap, fmt);
    kvprintf(fmt, kputchar, &pca, 10, ap);
    va_end(ap);
    msgbuftrigger = 1;
}

int ttyprintf(tty* tp, const char* fmt, ...) {
    putchar_arg pca = {TOTTY, -1, tp};
    va_list ap;
    va_start(ap, fmt);
    int n = kvprintf(fmt, kputchar, &pca, 10, ap);
    va_end(ap);
    return n;
}

void tablefull(const char* name) { log(LOG_ERR, "%s: table is full\n", name); }

int vsprintf(char* buf, const char* fmt, va_list ap) {
    int n = kvprintf(fmt, nullptr, buf, 10, ap);
    buf[n] = '\0';
    return n;
}

int sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    snprintf_arg info = {buf, size};
    int n = kvprintf(fmt, snprintf_func, &info, 10, ap);
    if (info.remain >= 1) *info.str = '\0';
    return n;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// Works on a copy of the request so the console write still has all of it to send.
void log_console(uio* uio) {
    constexpr int pri = LOG_CONSOLE | LOG_INFO;
    size_t iovlen = static_cast<size_t>(uio->uio_iovcnt) * sizeof(iovec);
    auto* miov = static_cast<iovec*>(malloc(iovlen, M_TEMP, M_WAITOK));
    auto* consbuffer = static_cast<char*>(malloc(CONSCHUNK, M_TEMP, M_WAITOK));
    memcpy(miov, uio->uio_iov, iovlen);
    struct uio muio = *uio;
    muio.uio_iov = miov;

    bool any = false, nl = false;
    while (muio.uio_resid > 0) {
        int c = min(muio.uio_resid, CONSCHUNK);
        if (uiomove(consbuffer, c, &muio) != 0) break;
        for (int i = 0; i < c; i++) {
            msglogchar(consbuffer[i], pri);
            nl = consbuffer[i] == '\n';
        }
        any = true;
    }
    if (any && !nl) msglogchar('\n', pri);
    msgbuftrigger = 1;
    free(miov, M_TEMP);
    free(consbuffer, M_TEMP);
}

// Frame layout with frame pointers: [fp] saved caller fp, [fp + 4] return address.
__attribute__((noinline)) void* get_caller() {
    auto** fp = static_cast<void**>(__builtin_frame_address(0));
    auto** caller_fp = static_cast<void**>(fp[0]);
    return caller_fp[1];
}

__attribute__((noinline)) int get_stack_trace(int count, void** array) {
    constexpr uintptr_t kstack_floor = 0xbfbfffff;  // frames at or below are not on a kernel stack
    auto** start = static_cast<void**>(__builtin_frame_address(0));
    auto** fp = start;
    int n = 0;
    while (n < count) {
        array[n++] = fp[1];
        auto** next = static_cast<void**>(fp[0]);
        if (next <= start || reinterpret_cast<uintptr_t>(next) <= kstack_floor) break;
        fp = next;
    }
    return n;
}

}  // namespace rk
