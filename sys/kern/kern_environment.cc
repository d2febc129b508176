// Kernel environment (minimal until the full version lands).
#include "kern/kern_environment.h"
#include "kern/systm.h"

namespace rk {

char* kern_envp;

char* getenv(const char* name) {
    if (kern_envp == nullptr) return nullptr;
    size_t n = strlen(name);
    for (char* e = kern_envp; *e != '\0'; e += strlen(e) + 1)
        if (strncmp(e, name, n) == 0 && (e[n] == '=' || e[n] == '\0'))
            return e[n] == '=' ? e + n + 1 : e + n;
    return nullptr;
}

int getenv_quad(const char* name, quad_t* result) {
    char* v = getenv(name);
    if (v == nullptr) return 0;
    char* end;
    quad_t q = strtoq(v, &end, 0);
    if (end == v || *end != '\0') return 0;
    *result = q;
    return 1;
}

int getenv_int(const char* name, int* result) {
    quad_t q;
    if (!getenv_quad(name, &q)) return 0;
    *result = static_cast<int>(q);
    return 1;
}

char* kernenv_next(char* e) {
    if (e == nullptr || *e == '\0') return nullptr;
    e += strlen(e) + 1;
    return *e == '\0' ? nullptr : e;
}

}  // namespace rk
