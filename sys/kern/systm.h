// Helpers every subsystem calls: panic, printing, logging, byte and string routines.
#pragma once

#include "kern/errno.h"
#include "kern/types.h"

namespace rk {

struct session;
struct tty;
struct uio;
struct proc;

extern const char* panicstr;  // the first panic's message; null while the system runs
extern int consintr;          // a console interrupt key may cut the output in progress

[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Kernel printf family (subr_prf).
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char* fmt, va_list ap);
void log(int pri, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void addlog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vsprintf(char* buf, const char* fmt, va_list ap);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int kvprintf(const char* fmt, void (*func)(int, void*), void* arg, int radix, va_list ap);
// kvprintf's character count after one more character: it stops at INT32_MAX, which a
// width of that size reaches, instead of overflowing.
constexpr int kvprintf_count_next(int count) { return count == INT32_MAX ? count : count + 1; }
void tablefull(const char* name);
int uprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
session* tprintf_open(proc* p);
void tprintf(session* sess, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void tprintf_close(session* sess);
int ttyprintf(tty* tp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_console(uio* uio);  // console output copied into the log

// Return addresses of the callers: of the caller's caller, and of up to count frames.
void* get_caller();
int get_stack_trace(int count, void** array);

// syslog priorities used with log()
enum : int {
    LOG_EMERG = 0, LOG_ALERT = 1, LOG_CRIT = 2, LOG_ERR = 3,
    LOG_WARNING = 4, LOG_NOTICE = 5, LOG_INFO = 6, LOG_DEBUG = 7,
    LOG_CONSOLE = 14 << 3,  // facility of console output copied into the log
    LOG_LOCAL3 = 19 << 3,   // facility of firewall log lines
};

// User-memory copies; 0 or EFAULT.
[[nodiscard]] int copyin(const void* uaddr, void* kaddr, size_t len);
[[nodiscard]] int copyout(const void* kaddr, void* uaddr, size_t len);
// 0, EFAULT or ENAMETOOLONG; *done (optional) counts the bytes copied with the NUL.
[[nodiscard]] int copyinstr(const void* uaddr, void* kaddr, size_t maxlen, size_t* done);
[[nodiscard]] int copystr(const void* kfrom, void* kto, size_t maxlen, size_t* done);
// Word fetches return -1 on a fault; stores 0 or -1.
int fubyte(const void* uaddr);
int fusword(const void* uaddr);
long fuword(const void* uaddr);
[[nodiscard]] int subyte(void* uaddr, int byte);
int susword(void* uaddr, int word);
int suword(void* uaddr, long word);
// Not supported at interrupt level: always -1.
int fuswintr(void* uaddr);
int suswintr(void* uaddr, int word);

// Byte and string routines (libkern).
// bcopy and ovbcopy go through their vectors and bzero is one: the machine may switch them to
// faster routines at start-up.
void bcopy(const void* src, void* dst, size_t len);
void ovbcopy(const void* src, void* dst, size_t len);
extern void (*bzero)(void* buf, size_t len);
extern void (*bcopy_vector)(const void* src, void* dst, size_t len);
extern void (*ovbcopy_vector)(const void* src, void* dst, size_t len);
extern "C" void generic_bcopy(const void* src, void* dst, size_t len);
extern "C" void generic_bzero(void* buf, size_t len);
int bcmp(const void* a, const void* b, size_t len);
// The machine's block routines: the compiler inlines short constant sizes and calls them
// (word-wide in the kernel) for the rest.
inline void* memcpy(void* dst, const void* src, size_t len) { return __builtin_memcpy(dst, src, len); }
inline void* memmove(void* dst, const void* src, size_t len) { return __builtin_memmove(dst, src, len); }
inline void* memset(void* dst, int c, size_t len) { return __builtin_memset(dst, c, len); }
int memcmp(const void* a, const void* b, size_t len);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
size_t strlcpy(char* dst, const char* src, size_t size);
char* strchr(const char* s, int c);
long strtol(const char* s, char** end, int base);
unsigned long strtoul(const char* s, char** end, int base);
quad_t strtoq(const char* s, char** end, int base);
u_quad_t strtouq(const char* s, char** end, int base);
int ffs(int mask);  // lowest set bit, 1-based; 0 for 0
// Bytes left when the first byte b with table[b] & mask is reached (0 if none).
int scanc(u_int size, const u_char* cp, const u_char table[], int mask);
// Bytes left at the first byte that differs from mask_byte (0 if none).
int skpc(int mask_byte, int size, const char* cp);

struct malloc_type;
// Tables of empty list heads (each head one null pointer) for hashing into. hashinit sizes
// the table by the largest power of two not above elements and stores size - 1 in *hashmask;
// phashinit sizes it by the largest prime of its table not above elements and stores the size.
// Both may sleep; elements <= 0 panics.
void* hashinit(int elements, malloc_type* type, u_long* hashmask);
void* phashinit(int elements, malloc_type* type, u_long* nentries);

// Kernel invariants, checked always. RK_ASSERT(e) panics with the expression, file and line;
// RK_ASSERT(e, fmt, ...) with the given message instead.
[[noreturn]] void assert_failed(const char* expr, const char* file, int line);
[[noreturn]] void assert_failed(const char* expr, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define RK_ASSERT(e, ...) \
    ((e) ? (void)0 : ::rk::assert_failed(#e, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__))

}  // namespace rk
