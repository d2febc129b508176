// Virtual memory: the types, protections and result codes every VM file shares.
#pragma once

#include "kern/types.h"

namespace rk {

struct vm_page;
struct vm_object;
struct vm_map;
struct vm_map_entry;
struct vmspace;
struct pmap;
using pmap_t = pmap*;  // as the physical map names it

using vm_pindex_t = uint32_t;  // page index within an object
using vm_ooffset_t = int64_t;  // byte offset within an object

using vm_prot_t = uint8_t;
constexpr vm_prot_t VM_PROT_NONE = 0, VM_PROT_READ = 1, VM_PROT_WRITE = 2, VM_PROT_EXECUTE = 4,
                    VM_PROT_OVERRIDE_WRITE = 8;
constexpr vm_prot_t VM_PROT_ALL = VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE;
constexpr vm_prot_t VM_PROT_DEFAULT = VM_PROT_ALL;

using vm_inherit_t = uint8_t;
constexpr vm_inherit_t VM_INHERIT_SHARE = 0, VM_INHERIT_COPY = 1, VM_INHERIT_NONE = 2;

// Result codes of map and fault operations.
enum : int {
    KERN_SUCCESS = 0, KERN_INVALID_ADDRESS = 1, KERN_PROTECTION_FAILURE = 2, KERN_NO_SPACE = 3,
    KERN_INVALID_ARGUMENT = 4, KERN_FAILURE = 5, KERN_RESOURCE_SHORTAGE = 6,
};

// Advice of vm_map_madvise, which an object's pages follow (vm_object_madvise).
enum : int {
    VM_ADV_NORMAL = 0, VM_ADV_RANDOM = 1, VM_ADV_SEQUENTIAL = 2, VM_ADV_WILLNEED = 3, VM_ADV_DONTNEED = 4,
    VM_ADV_FREE = 5, VM_ADV_NOSYNC = 6, VM_ADV_AUTOSYNC = 7, VM_ADV_NOCORE = 8, VM_ADV_CORE = 9,
};

constexpr uint32_t atop(uint32_t x) { return x >> PAGE_SHIFT; }
constexpr uint32_t ptoa(uint32_t x) { return x << PAGE_SHIFT; }
constexpr vm_pindex_t OFF_TO_IDX(vm_ooffset_t off) { return static_cast<vm_pindex_t>(off >> PAGE_SHIFT); }
constexpr vm_ooffset_t IDX_TO_OFF(vm_pindex_t idx) { return static_cast<vm_ooffset_t>(idx) << PAGE_SHIFT; }

}  // namespace rk
