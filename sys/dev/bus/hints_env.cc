// Hints from the kernel environment: "hint.<name>.<unit>.<resource>=<value>" entries, laid over
// the compiled hints at start-up. The environment is the loader's (user-typed) text: a name
// that does not parse or a value of the wrong kind is reported and skipped.
#include "dev/bus/hints.h"
#include "dev/bus/hints_config.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr char HINT_PREFIX[] = "hint.";
constexpr size_t HINT_PREFIX_LEN = sizeof HINT_PREFIX - 1;
constexpr size_t HINT_NAME_MAX = 128;  // the whole name, "hint." included

struct hint_name {
    const char* device;
    int unit;
    const char* resname;
};

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Digits of base in s, all of them, into *v; false when there are none or the value passes max.
bool parse_digits(const char* s, int base, uint64_t max, uint64_t* v) {
    if (*s == '\0') return false;
    uint64_t n = 0;
    for (; *s != '\0'; s++) {
        int d = digit_value(*s);
        if (d >= base) return false;
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (n > max) return false;
    }
    *v = n;
    return true;
}

// Splits "hint.<device>.<unit>.<resname>" in place; the unit is decimal, the names not empty.
bool parse_name(char* key, hint_name* h) {
    char* device = key + HINT_PREFIX_LEN;
    char* dot = strchr(device, '.');
    if (dot == nullptr || dot == device) return false;
    *dot = '\0';
    char* unit = dot + 1;
    dot = strchr(unit, '.');
    if (dot == nullptr || dot[1] == '\0') return false;
    *dot = '\0';
    bool negative = *unit == '-';
    uint64_t v;
    if (!parse_digits(negative ? unit + 1 : unit, 10, negative ? 0x80000000ull : 0x7fffffffull, &v)) return false;
    h->device = device;
    h->unit = static_cast<int>(negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
    h->resname = dot + 1;
    return true;
}

// A resource keeps the type it has; a new one is an int when the text is a number.
int hint_set_text(const hint_name& h, const char* text) {
    int v;
    bool number = hint_number(text, &v);
    const config_resource* r = hint_find(h.device, h.unit, h.resname);
    hint_type type = r != nullptr ? r->type : number ? hint_type::Int : hint_type::String;
    switch (type) {
    case hint_type::String: return resource_set_string(h.device, h.unit, h.resname, text);
    case hint_type::Int: return number ? resource_set_int(h.device, h.unit, h.resname, v) : EFTYPE;
    case hint_type::Long: return number ? resource_set_long(h.device, h.unit, h.resname, v) : EFTYPE;
    }
    return EFTYPE;
}

void hint_from_env(const char* entry) {
    const char* eq = strchr(entry, '=');
    size_t len = eq != nullptr ? static_cast<size_t>(eq - entry) : strlen(entry);
    char key[HINT_NAME_MAX];
    strlcpy(key, entry, len < sizeof key ? len + 1 : sizeof key);
    if (eq == nullptr || len >= sizeof key) {
        printf("%s: malformed hint, ignored\n", key);
        return;
    }
    // Of entries with the same name the first counts, as it does for getenv.
    if (getenv(key) != eq + 1) return;
    char fields[HINT_NAME_MAX];
    memcpy(fields, key, len + 1);
    hint_name h;
    if (!parse_name(fields, &h)) {
        printf("%s: malformed hint, ignored\n", key);
        return;
    }
    int error = hint_set_text(h, eq + 1);
    if (error != 0) printf("%s: error %d, ignored\n", key, error);
}

}  // namespace

// A whole number as C writes one (0x hexadecimal, a leading 0 octal, else decimal, an optional
// '-') that fits in 32 bits, signed or not: 0xffffffff is the int -1, as a flags word wants.
// Anything else, 0x100000000 included, is not a number: it stays text, never truncated.
bool hint_number(const char* s, int* out) {
    bool negative = *s == '-';
    if (negative) s++;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0' && s[1] != '\0') {
        base = 8;
        s++;
    }
    uint64_t v;
    if (!parse_digits(s, base, negative ? 0x80000000ull : 0xffffffffull, &v)) return false;
    *out = static_cast<int>(negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
    return true;
}

void hints_from_env() {
    for (char* e = kern_envp; e != nullptr; e = kernenv_next(e)) {
        if (*e == '\0') break;
        if (strncmp(e, HINT_PREFIX, HINT_PREFIX_LEN) == 0) hint_from_env(e);
    }
}

}  // namespace rk
