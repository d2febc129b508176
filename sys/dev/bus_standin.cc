// Stand-in for the device framework's hint table: waiting for the device-tree issue. Hints
// come from the kernel environment as "hint.<name>.<unit>.<resource>=<value>".
#include "dev/bus.h"
#include "kern/kern_environment.h"
#include "kern/systm.h"

namespace rk {

int resource_int_value(const char* name, int unit, const char* resource, int* result) {
    char key[80];
    snprintf(key, sizeof key, "hint.%s.%d.%s", name, unit, resource);
    const char* text = getenv(key);
    if (text == nullptr) return ENOENT;
    char* end = nullptr;
    long v = strtol(text, &end, 0);
    if (end == text || *end != '\0') return EFTYPE;
    *result = static_cast<int>(v);
    return 0;
}

}  // namespace rk
