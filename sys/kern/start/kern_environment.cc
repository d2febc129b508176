// The kernel environment: name=value texts from the loader, read as tunables.
#include "kern/start/kern_environment.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

char* kern_envp;

// The entry's name is the text up to its "=" or its end.
static char* env_match(char* entry, const char* name) {
    char* p = entry;
    while (*p != '\0' && *p != '=' && *p == *name) {
        p++;
        name++;
    }
    if (*name != '\0' || (*p != '\0' && *p != '=')) return nullptr;
    return *p == '=' ? p + 1 : p;
}

char* getenv(const char* name) {
    if (kern_envp == nullptr) return nullptr;
    for (char* e = kern_envp; e != nullptr; e = kernenv_next(e)) {
        if (*e == '\0') break;
        if (char* v = env_match(e, name)) return v;
    }
    return nullptr;
}

int getenv_quad(const char* name, quad_t* result) {
    char* value = getenv(name);
    if (value == nullptr) return 0;
    char* end;
    quad_t q = strtoq(value, &end, 0);
    if (end == value || *end != '\0') return 0;
    *result = q;
    return 1;
}

int getenv_int(const char* name, int* result) {
    quad_t q;
    if (!getenv_quad(name, &q)) return 0;
    *result = static_cast<int>(q);
    return 1;
}

char* kernenv_next(char* entry) {
    if (entry == nullptr) return nullptr;
    entry += strlen(entry) + 1;
    return *entry == '\0' ? nullptr : entry;
}

int sysctl_kernenv(const int* name, u_int namelen, const char** entry) {
    if (kern_envp == nullptr) return ENOENT;
    if (namelen != 2) return EINVAL;
    int idx = name[1];
    if (idx < 0 || *kern_envp == '\0') return ENOENT;
    char* e = kern_envp;
    for (int i = 0; i < idx && e != nullptr; i++) e = kernenv_next(e);
    if (e == nullptr) return ENOENT;
    *entry = e;
    return 0;
}

static int sysctl_kern_environment(SYSCTL_HANDLER_ARGS) {
    const char* entry = nullptr;
    int error = sysctl_kernenv(static_cast<int*>(arg1), static_cast<u_int>(arg2), &entry);
    if (error != 0) return error;
    return SYSCTL_OUT(req, entry, strlen(entry) + 1);
}
SYSCTL_NODE(_kern, OID_AUTO, environment, CTLFLAG_RD, sysctl_kern_environment);

}  // namespace rk
