// The kernel environment handed over by the loader: name=value texts used as tunables.
#pragma once

#include "kern/types.h"

namespace rk {

extern char* kern_envp;  // entries, each 0-terminated, ended by an empty entry; null if none

char* getenv(const char* name);
int getenv_int(const char* name, int* result);
int getenv_quad(const char* name, quad_t* result);
char* kernenv_next(char* entry);

// Handler of kern.environment: name[1] of the two remaining path components is an entry
// index; on success *entry is that entry's whole text, sent with its terminating 0.
[[nodiscard]] int sysctl_kernenv(const int* name, u_int namelen, const char** entry);

}  // namespace rk
