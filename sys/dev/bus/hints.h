// Device configuration hints: where the devices that cannot be discovered are. A table of
// (device name, unit) entries, each with named int, long or string values, compiled in and
// copied to a run-time table at start-up, where the kernel environment's
// "hint.<name>.<unit>.<resource>=<value>" entries are laid over it. Start-up and process-level
// code only; no locks.
#pragma once

#include "kern/types.h"

namespace rk {

enum class hint_type : int { Int = 0, String = 1, Long = 2 };

struct config_resource {
    const char* name;
    hint_type type;
    union {
        int intval;
        long longval;
        const char* stringval;  // owned by the table; null when its copy could not be made
    } u;
};
static_assert(sizeof(config_resource) == 12, "the configuration editor reads the table");

struct config_device {
    const char* name;
    int unit;  // negative: answers only a lookup for that same unit
    int resource_count;
    config_resource* resources;
};
static_assert(sizeof(config_device) == 16, "the configuration editor reads the table");

// The compiled-in table until resource_cfgload, then the run-time copy (every name, text and
// array in it allocated, M_TEMP).
extern config_device* devtab;
extern int devtab_count;

// Lookups: 0 and the value, ENOENT when absent, EFTYPE when the value has another type;
// *result is untouched on failure. A string stays owned by the table.
[[nodiscard]] int resource_int_value(const char* name, int unit, const char* resname, int* result);
[[nodiscard]] int resource_long_value(const char* name, int unit, const char* resname, long* result);
[[nodiscard]] int resource_string_value(const char* name, int unit, const char* resname,
                                        const char** result);

// Enumeration over entry indexes 0 .. resource_count() - 1 (not range-checked).
int resource_count();
const char* resource_query_name(int i);
int resource_query_unit(int i);
// The next entry after i (from 0 when i is negative) named name, or -1.
int resource_locate(int i, const char* name);
// The next entry after i (from 0 when i is negative) with a string resname equal to value, or -1.
int resource_query_string(int i, const char* resname, const char* value);
// The position within entry i of its string resname equal to value, or -1.
int resource_match_string(int i, const char* resname, const char* value);

// Setters (creating the entry and the resource when absent): ENOMEM when something cannot be
// allocated or the table is still the compiled one, EFTYPE when the resource has another type.
[[nodiscard]] int resource_set_int(const char* name, int unit, const char* resname, int value);
[[nodiscard]] int resource_set_long(const char* name, int unit, const char* resname, long value);
[[nodiscard]] int resource_set_string(const char* name, int unit, const char* resname,
                                      const char* value);

// A whole number as the hints write one (0x hexadecimal, leading 0 octal, else decimal, an
// optional '-'), fitting in 32 bits signed or not; false for anything else.
[[nodiscard]] bool hint_number(const char* s, int* out);

// Start-up record (allocator stage, after every malloc type): replaces the run-time table by a
// copy of the compiled one, then applies the environment's hints. Each run starts afresh.
void resource_cfgload(void*);

}  // namespace rk
