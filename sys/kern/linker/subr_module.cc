// Preloaded-file metadata: the loader's typed records for the kernel and every file it
// placed in memory. A file's records run from its name record to the next name record.
#include "kern/linker/linker_preload.h"
#include "kern/systm.h"

namespace rk {

caddr_t preload_metadata;

namespace {

uint32_t rec_type(caddr_t rec) { return reinterpret_cast<uint32_t*>(rec)[0]; }
uint32_t rec_size(caddr_t rec) { return reinterpret_cast<uint32_t*>(rec)[1]; }
caddr_t rec_data(caddr_t rec) { return rec + 2 * sizeof(uint32_t); }
// A size whose padded record length wraps would step back or stay put: it ends the walk.
constexpr uint32_t kRecSizeMax = ~0u - 2 * sizeof(uint32_t) - 3;
bool rec_end(caddr_t rec) {
    return (rec_type(rec) == MODINFO_END && rec_size(rec) == 0) || rec_size(rec) > kRecSizeMax;
}

caddr_t rec_next(caddr_t rec) {
    uint32_t len = 2 * sizeof(uint32_t) + rec_size(rec);
    return rec + ((len + 3) & ~3u);
}

bool is_name(caddr_t rec) { return rec_type(rec) == MODINFO_NAME; }

}  // namespace

caddr_t preload_search_by_name(const char* name) {
    if (preload_metadata == nullptr) return nullptr;
    for (caddr_t r = preload_metadata; !rec_end(r); r = rec_next(r))
        if (is_name(r) && strcmp(name, rec_data(r)) == 0) return r;
    return nullptr;
}

caddr_t preload_search_by_type(const char* type) {
    if (preload_metadata == nullptr) return nullptr;
    caddr_t lname = nullptr;
    for (caddr_t r = preload_metadata; !rec_end(r); r = rec_next(r)) {
        if (is_name(r)) lname = r;
        if (rec_type(r) == MODINFO_TYPE && lname != nullptr && strcmp(type, rec_data(r)) == 0)
            return lname;
    }
    return nullptr;
}

caddr_t preload_search_next_name(caddr_t base) {
    if (preload_metadata == nullptr) return nullptr;
    caddr_t r = base != nullptr ? rec_next(base) : preload_metadata;
    for (; !rec_end(r); r = rec_next(r))
        if (is_name(r)) return r;
    return nullptr;
}

caddr_t preload_search_info(caddr_t mod, uint32_t inf) {
    if (preload_metadata == nullptr || mod == nullptr) return nullptr;
    for (caddr_t r = mod; !rec_end(r); r = rec_next(r)) {
        if (r != mod && is_name(r)) break;
        if (rec_type(r) == inf) return rec_data(r);
    }
    return nullptr;
}

void preload_delete_name(const char* name) {
    caddr_t mod = preload_search_by_name(name);
    if (mod == nullptr) return;
    for (caddr_t r = mod; !rec_end(r); r = rec_next(r)) {
        if (r != mod && is_name(r)) break;
        reinterpret_cast<uint32_t*>(r)[0] = MODINFO_EMPTY;
    }
}

void preload_bootstrap_relocate(vm_offset_t offset) {
    if (preload_metadata == nullptr) return;
    for (caddr_t r = preload_metadata; !rec_end(r); r = rec_next(r)) {
        switch (rec_type(r)) {
        case MODINFO_ADDR:
        case MODINFO_METADATA | MODINFOMD_SSYM:
        case MODINFO_METADATA | MODINFOMD_ESYM:
            *reinterpret_cast<vm_offset_t*>(rec_data(r)) += offset;
            break;
        default:
            break;
        }
    }
}

}  // namespace rk
