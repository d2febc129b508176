// The few C library functions the test programs use, and the system calls by name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "syscall.h"

extern "C" {
extern int errno;
[[noreturn]] void exit(int status);
[[noreturn]] void _exit(int status);
int syscall(int number, ...);
int execve(const char* path, char* const argv[], char* const envp[]);
int fork(void);
int wait4(int pid, int* status, int options, void* rusage);
int __sysctl(const int* name, unsigned namelen, void* old, size_t* oldlen, const void* newp, size_t newlen);
int close(int fd);
int dup(int fd);
int dup2(int from, int to);
int fcntl(int fd, int cmd, ...);
int getdtablesize(void);
int sysarch(int op, void* parms);
long long __syscall(long long number, ...);
int __sysctl(const int* name, unsigned namelen, void* old, size_t* oldlenp, const void* newp, size_t newlen);
size_t strlen(const char* s);
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int strcmp(const char* a, const char* b);
// Decimal text of v into buf (at least 11 bytes); the text's length.
int utoa(unsigned v, char* buf);
}
