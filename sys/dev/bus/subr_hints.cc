// Device configuration hints: lookups, enumeration, the setters and the start-up copy. Once
// copied, everything the table holds (the table, names, arrays, texts) is M_TEMP and owned by
// it; a replaced table, array or text is freed.
#include "dev/bus/hints.h"
#include "dev/bus/hints_config.h"
#include "kern/kernel.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

config_device* devtab = config_devtab;
int devtab_count = CONFIG_DEVTAB_COUNT;

namespace {

bool devtab_is_runtime() { return devtab != config_devtab; }

char* copy_text(const char* s) {
    size_t n = strlen(s) + 1;
    auto* p = static_cast<char*>(malloc(n, M_TEMP, M_NOWAIT));
    if (p != nullptr) memcpy(p, s, n);
    return p;
}

void free_text(const char* s) {
    if (s != nullptr) free(const_cast<char*>(s), M_TEMP);
}

config_device* find_entry(const char* name, int unit) {
    for (int i = 0; i < devtab_count; i++)
        if (devtab[i].unit == unit && strcmp(devtab[i].name, name) == 0) return &devtab[i];
    return nullptr;
}

int resource_lookup(const char* name, int unit, const char* resname, hint_type type,
                    const config_resource** out) {
    const config_resource* r = hint_find(name, unit, resname);
    if (r == nullptr) return ENOENT;
    if (r->type != type) return EFTYPE;
    *out = r;
    return 0;
}

int append_entry(const char* name, int unit, config_device** out) {
    auto* table = static_cast<config_device*>(
        malloc(sizeof(config_device) * (devtab_count + 1), M_TEMP, M_NOWAIT));
    char* copy = copy_text(name);
    if (table == nullptr || copy == nullptr) {
        if (table != nullptr) free(table, M_TEMP);
        free_text(copy);
        return ENOMEM;
    }
    if (devtab_count > 0) memcpy(table, devtab, sizeof(config_device) * devtab_count);
    table[devtab_count] = {copy, unit, 0, nullptr};
    if (devtab != nullptr) free(devtab, M_TEMP);
    devtab = table;
    *out = &devtab[devtab_count++];
    return 0;
}

int append_resource(config_device* d, const char* resname, hint_type type, config_resource** out) {
    int n = d->resource_count;
    auto* res = static_cast<config_resource*>(malloc(sizeof(config_resource) * (n + 1), M_TEMP, M_NOWAIT));
    char* copy = copy_text(resname);
    if (res == nullptr || copy == nullptr) {
        if (res != nullptr) free(res, M_TEMP);
        free_text(copy);
        return ENOMEM;
    }
    if (n > 0) memcpy(res, d->resources, sizeof(config_resource) * n);
    res[n] = {copy, type, {}};
    if (d->resources != nullptr) free(d->resources, M_TEMP);
    d->resources = res;
    d->resource_count = n + 1;
    *out = &res[n];
    return 0;
}

// The resource (name, unit, resname), appended with value 0 when absent. The compiled table
// is never written: before the copy the setters have no allocator and nothing to free.
int resource_create(const char* name, int unit, const char* resname, hint_type type,
                    config_resource** out) {
    if (!devtab_is_runtime()) return ENOMEM;
    config_device* d = find_entry(name, unit);
    if (d == nullptr) {
        int error = append_entry(name, unit, &d);
        if (error != 0) return error;
    }
    for (int j = 0; j < d->resource_count; j++) {
        if (strcmp(d->resources[j].name, resname) == 0) {
            *out = &d->resources[j];
            return 0;
        }
    }
    return append_resource(d, resname, type, out);
}

// Frees the run-time table, leaving it empty.
void hints_clear() {
    if (devtab_is_runtime()) {
        for (int i = 0; i < devtab_count; i++) {
            config_device& d = devtab[i];
            for (int j = 0; j < d.resource_count; j++) {
                free_text(d.resources[j].name);
                if (d.resources[j].type == hint_type::String) free_text(d.resources[j].u.stringval);
            }
            if (d.resources != nullptr) free(d.resources, M_TEMP);
            free_text(d.name);
        }
        if (devtab != nullptr) free(devtab, M_TEMP);
    }
    devtab = nullptr;
    devtab_count = 0;
}

void hint_copy(const config_device& d, const config_resource& c) {
    config_resource* r;
    int error = resource_create(d.name, d.unit, c.name, c.type, &r);
    if (error != 0) {
        printf("create resource %s%d: error %d\n", d.name, d.unit, error);
        return;
    }
    if (r->type != c.type) {
        printf("type mismatch %s%d: %d != %d\n", d.name, d.unit, static_cast<int>(r->type),
               static_cast<int>(c.type));
        return;
    }
    switch (c.type) {
    case hint_type::Int: r->u.intval = c.u.intval; return;
    case hint_type::Long: r->u.longval = c.u.longval; return;
    case hint_type::String:
        free_text(r->u.stringval);
        r->u.stringval = c.u.stringval == nullptr ? nullptr : copy_text(c.u.stringval);
        return;
    }
    panic("unknown resource type %d\n", static_cast<int>(c.type));
}

}  // namespace

// An entry answers only a request for exactly its unit, so of the two passes (units >= 0,
// then negative units) only one can hit: one walk in table order does both.
const config_resource* hint_find(const char* name, int unit, const char* resname) {
    for (int i = 0; i < devtab_count; i++) {
        const config_device& d = devtab[i];
        if (d.unit != unit || strcmp(d.name, name) != 0) continue;
        for (int j = 0; j < d.resource_count; j++)
            if (strcmp(d.resources[j].name, resname) == 0) return &d.resources[j];
    }
    return nullptr;
}

int resource_int_value(const char* name, int unit, const char* resname, int* result) {
    const config_resource* r;
    int error = resource_lookup(name, unit, resname, hint_type::Int, &r);
    if (error == 0) *result = r->u.intval;
    return error;
}

int resource_long_value(const char* name, int unit, const char* resname, long* result) {
    const config_resource* r;
    int error = resource_lookup(name, unit, resname, hint_type::Long, &r);
    if (error == 0) *result = r->u.longval;
    return error;
}

int resource_string_value(const char* name, int unit, const char* resname, const char** result) {
    const config_resource* r;
    int error = resource_lookup(name, unit, resname, hint_type::String, &r);
    if (error != 0) return error;
    // A text whose copy failed is absent: callers compare what they get.
    if (r->u.stringval == nullptr) return ENOENT;
    *result = r->u.stringval;
    return 0;
}

int resource_count() { return devtab_count; }
const char* resource_query_name(int i) { return devtab[i].name; }
int resource_query_unit(int i) { return devtab[i].unit; }

int resource_locate(int i, const char* name) {
    for (i = i < 0 ? 0 : i + 1; i < devtab_count; i++)
        if (strcmp(devtab[i].name, name) == 0) return i;
    return -1;
}

int resource_match_string(int i, const char* resname, const char* value) {
    const config_device& d = devtab[i];
    for (int j = 0; j < d.resource_count; j++) {
        const config_resource& r = d.resources[j];
        if (r.type == hint_type::String && r.u.stringval != nullptr && strcmp(r.name, resname) == 0 &&
            strcmp(r.u.stringval, value) == 0)
            return j;
    }
    return -1;
}

int resource_query_string(int i, const char* resname, const char* value) {
    for (i = i < 0 ? 0 : i + 1; i < devtab_count; i++)
        if (resource_match_string(i, resname, value) >= 0) return i;
    return -1;
}

int resource_set_int(const char* name, int unit, const char* resname, int value) {
    config_resource* r;
    int error = resource_create(name, unit, resname, hint_type::Int, &r);
    if (error != 0) return error;
    if (r->type != hint_type::Int) return EFTYPE;
    r->u.intval = value;
    return 0;
}

int resource_set_long(const char* name, int unit, const char* resname, long value) {
    config_resource* r;
    int error = resource_create(name, unit, resname, hint_type::Long, &r);
    if (error != 0) return error;
    if (r->type != hint_type::Long) return EFTYPE;
    r->u.longval = value;
    return 0;
}

int resource_set_string(const char* name, int unit, const char* resname, const char* value) {
    config_resource* r;
    int error = resource_create(name, unit, resname, hint_type::String, &r);
    if (error != 0) return error;
    if (r->type != hint_type::String) return EFTYPE;
    char* copy = copy_text(value);
    if (copy == nullptr) return ENOMEM;
    free_text(r->u.stringval);
    r->u.stringval = copy;
    return 0;
}

void resource_cfgload(void*) {
    hints_clear();
    for (const config_device& d : config_devtab)
        for (int j = 0; j < d.resource_count; j++) hint_copy(d, d.resources[j]);
    hints_from_env();
}
// After every malloc type's record of its stage.
SYSINIT(cfgload, STARTUP_KMEM, 0x10000031, resource_cfgload, nullptr);

}  // namespace rk
