// The sysctl tree: numbered nodes and leaves registered from the linker set sysctl_set at
// start-up or added at run time, and the requests that read and write them. One request runs
// at a time (the global request lock); registration runs without a lock at start-up and during
// module load and unload.
#pragma once

#include "kern/errno.h"
#include "kern/linker/linker_set.h"
#include "kern/syscall/sysargs.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct sysctl_oid;
struct sysctl_req;

// A child list, sorted by number (equal numbers in registration order).
struct sysctl_oid_list {
    sysctl_oid* first;
};

#define SYSCTL_HANDLER_ARGS ::rk::sysctl_oid *oidp, void *arg1, intptr_t arg2, ::rk::sysctl_req *req
using sysctl_handler_t = int(sysctl_oid* oidp, void* arg1, intptr_t arg2, sysctl_req* req);

struct sysctl_oid {
    sysctl_oid_list* oid_parent;  // the list it belongs to
    sysctl_oid* oid_next;         // next sibling
    int32_t oid_number;           // OID_AUTO asks for automatic numbering
    uint32_t oid_kind;            // CTLTYPE_* | CTLFLAG_*
    void* oid_arg1;               // the variable, or a node's child list
    intptr_t oid_arg2;            // size or constant value
    const char* oid_name;
    sysctl_handler_t* oid_handler;
    const char* oid_fmt;
    int32_t oid_refcnt;  // nodes registered more than once, and dynamic entries
};
static_assert(sizeof(void*) != 4 || sizeof(sysctl_oid) == 40, "the record layout is shared");

constexpr int32_t OID_AUTO = -1;
constexpr int32_t OID_AUTO_FIRST = 100;  // the lowest automatic number
constexpr u_int CTL_MAXNAME = 12;        // components of a numeric name
constexpr size_t CTL_MAXTEXT = 1024;     // a textual name is shorter than this

// Kinds: the type in bits 0-3, flags above.
constexpr uint32_t CTLTYPE = 0xf;
constexpr uint32_t CTLTYPE_NODE = 1;
constexpr uint32_t CTLTYPE_INT = 2;
constexpr uint32_t CTLTYPE_STRING = 3;
constexpr uint32_t CTLTYPE_QUAD = 4;
constexpr uint32_t CTLTYPE_OPAQUE = 5;
constexpr uint32_t CTLTYPE_STRUCT = CTLTYPE_OPAQUE;

constexpr uint32_t CTLFLAG_RD = 0x80000000;
constexpr uint32_t CTLFLAG_WR = 0x40000000;
constexpr uint32_t CTLFLAG_RW = CTLFLAG_RD | CTLFLAG_WR;
constexpr uint32_t CTLFLAG_NOLOCK = 0x20000000;  // the old buffer is not wired
constexpr uint32_t CTLFLAG_ANYBODY = 0x10000000;
constexpr uint32_t CTLFLAG_SECURE = 0x08000000;  // not writable when securelevel > 0
constexpr uint32_t CTLFLAG_PRISON = 0x04000000;  // writable by a jail's superuser
constexpr uint32_t CTLFLAG_DYN = 0x02000000;

inline uint32_t sysctl_type(const sysctl_oid* oid) { return oid->oid_kind & CTLTYPE; }
inline bool sysctl_is_node(const sysctl_oid* oid) { return sysctl_type(oid) == CTLTYPE_NODE; }

// Top-level numbers.
enum : int {
    CTL_SYSCTL = 0, CTL_KERN = 1, CTL_VM = 2, CTL_VFS = 3, CTL_NET = 4, CTL_DEBUG = 5,
    CTL_HW = 6, CTL_MACHDEP = 7, CTL_USER = 8, CTL_P1003_1B = 9,
};

// The meta node's children.
enum : int {
    SYSCTL_META_DEBUG = 0, SYSCTL_META_NAME = 1, SYSCTL_META_NEXT = 2,
    SYSCTL_META_NAME2OID = 3, SYSCTL_META_OIDFMT = 4,
};

// Old-buffer lock states of a request.
enum : int { REQ_UNLOCKED = 0, REQ_LOCK_ON_OUTPUT = 1, REQ_WIRED = 2 };

struct sysctl_req {
    proc* p;  // null for the kernel
    int lock;  // REQ_*
    void* oldptr;
    size_t oldlen;
    size_t oldidx;
    int (*oldfunc)(sysctl_req* req, const void* p, size_t len);
    const void* newptr;
    size_t newlen;
    size_t newidx;
    int (*newfunc)(sysctl_req* req, void* p, size_t len);
};

#define SYSCTL_OUT(r, p, l) ((r)->oldfunc((r), (p), (l)))
#define SYSCTL_IN(r, p, l) ((r)->newfunc((r), (p), (l)))

// Remembers the dynamic entries one owner created.
struct sysctl_ctx_entry {
    sysctl_oid* entry;
    sysctl_ctx_entry* next;
    sysctl_ctx_entry** prev;
};
static_assert(sizeof(void*) != 4 || sizeof(sysctl_ctx_entry) == 12);
struct sysctl_ctx_list {
    sysctl_ctx_entry* first;
};

extern sysctl_oid_list sysctl__children;  // the root

// Registration.
void sysctl_register_oid(sysctl_oid* oid);
void sysctl_unregister_oid(sysctl_oid* oid);
void sysctl_register_set(void** begin, void** limit);
void sysctl_unregister_set(void** begin, void** limit);
sysctl_oid* sysctl_find_child(sysctl_oid_list* list, const char* name);

// Dynamic entries.
sysctl_oid* sysctl_add_oid(sysctl_ctx_list* ctx, sysctl_oid_list* parent, int number, const char* name,
                           uint32_t kind, void* arg1, intptr_t arg2, sysctl_handler_t* handler,
                           const char* fmt);
[[nodiscard]] int sysctl_remove_oid(sysctl_oid* oid, bool del, bool recurse);
[[nodiscard]] int sysctl_ctx_init(sysctl_ctx_list* ctx);
[[nodiscard]] int sysctl_ctx_free(sysctl_ctx_list* ctx);
sysctl_ctx_entry* sysctl_ctx_entry_add(sysctl_ctx_list* ctx, sysctl_oid* oid);
sysctl_ctx_entry* sysctl_ctx_entry_find(sysctl_ctx_list* ctx, sysctl_oid* oid);
[[nodiscard]] int sysctl_ctx_entry_del(sysctl_ctx_list* ctx, sysctl_oid* oid);

// Handlers of plain variables.
int sysctl_handle_int(SYSCTL_HANDLER_ARGS);
int sysctl_handle_long(SYSCTL_HANDLER_ARGS);
int sysctl_handle_char(SYSCTL_HANDLER_ARGS);
int sysctl_handle_string(SYSCTL_HANDLER_ARGS);
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS);

// An integer whose new value is checked and applied by set(value) (its error returned).
template <typename Set>
[[nodiscard]] int sysctl_int_through(sysctl_oid* oidp, int value, sysctl_req* req, Set set) {
    int error = sysctl_handle_int(oidp, &value, 0, req);
    if (error != 0 || req->newptr == nullptr) return error;
    return set(value);
}

// Copy functions of requests.
int sysctl_old_kernel(sysctl_req* req, const void* p, size_t len);
int sysctl_new_kernel(sysctl_req* req, void* p, size_t len);
int sysctl_old_user(sysctl_req* req, const void* p, size_t len);
int sysctl_new_user(sysctl_req* req, void* p, size_t len);

// Requests.
[[nodiscard]] int sysctl_find_oid(int* name, u_int namelen, sysctl_oid** oidpp, int* nindx, sysctl_req* req);
[[nodiscard]] int sysctl_root(SYSCTL_HANDLER_ARGS);
[[nodiscard]] int kernel_sysctl(proc* p, int* name, u_int namelen, void* old, size_t* oldlenp, const void* newp,
                                size_t newlen, size_t* retval);
[[nodiscard]] int userland_sysctl(proc* p, int* name, u_int namelen, void* old, size_t* oldlenp, int inkernel,
                                  const void* newp, size_t newlen, size_t* retval);

// Rerun bound of a user request whose handler keeps answering EAGAIN.
constexpr int SYSCTL_EAGAIN_RETRIES = 64;

// The global request lock.
struct sysctl_memlock {
    int sl_lock;
    int sl_want;
    int sl_locked;  // waits counted
};
extern sysctl_memlock memlock;

// kern.* numbers.
enum : int {
    KERN_OSTYPE = 1, KERN_OSRELEASE = 2, KERN_OSREV = 3, KERN_VERSION = 4, KERN_MAXPROC = 6,
    KERN_ARGMAX = 8, KERN_SECURELVL = 9, KERN_HOSTNAME = 10, KERN_HOSTID = 11,
    KERN_POSIX1 = 17, KERN_NGROUPS = 18, KERN_JOB_CONTROL = 19, KERN_SAVED_IDS = 20,
    KERN_NISDOMAINNAME = 22, KERN_OSRELDATE = 24, KERN_MAXPROCPERUID = 28,
};

// hw.* numbers.
enum : int { HW_MACHINE = 1, HW_NCPU = 3, HW_BYTEORDER = 4, HW_PAGESIZE = 7, HW_MACHINE_ARCH = 11 };

// The kernel's identity texts and limits served by the kern and hw nodes.
extern char ostype[];
extern char osrelease[];
extern char machine[];
extern char hostname[256];
extern char domainname[256];
extern int hostid;
extern int maxproc;        // process tables
extern int maxprocperuid;
extern int osreldate;

}  // namespace rk

// ---------------------------------------------------------------- static declarations
// A node `name` under `parent` owns the child list sysctl_<parent>_<name>_children; the
// root's list is sysctl__children (empty parent). Use at namespace rk scope.

#define SYSCTL_DECL(name) extern ::rk::sysctl_oid_list sysctl_##name##_children
#define SYSCTL_CHILDREN(oid) (static_cast<::rk::sysctl_oid_list*>((oid)->oid_arg1))
#define SYSCTL_STATIC_CHILDREN(name) (&sysctl_##name##_children)

#define SYSCTL_OID(parent, nbr, name, kind, a1, a2, handler, fmt)                        \
    static ::rk::sysctl_oid sysctl_##parent##_##name = {                                        \
        &sysctl_##parent##_children, nullptr, (nbr), (kind), (void*)(a1), (intptr_t)(a2), #name, \
        (handler), (fmt), 0};                                                                   \
    DATA_SET(sysctl_set, sysctl_##parent##_##name)

#define SYSCTL_NODE(parent, nbr, name, access, handler)                                  \
    ::rk::sysctl_oid_list sysctl_##parent##_##name##_children;                                  \
    SYSCTL_OID(parent, nbr, name, ::rk::CTLTYPE_NODE | (access),                                \
               &sysctl_##parent##_##name##_children, 0, handler, "N")

#define SYSCTL_STRING(parent, nbr, name, access, arg, len) \
    SYSCTL_OID(parent, nbr, name, ::rk::CTLTYPE_STRING | (access), arg, len, ::rk::sysctl_handle_string, "A")

#define SYSCTL_INT(parent, nbr, name, access, ptr, val) \
    SYSCTL_OID(parent, nbr, name, ::rk::CTLTYPE_INT | (access), ptr, val, ::rk::sysctl_handle_int, "I")

#define SYSCTL_UINT(parent, nbr, name, access, ptr, val) \
    SYSCTL_OID(parent, nbr, name, ::rk::CTLTYPE_INT | (access), ptr, val, ::rk::sysctl_handle_int, "IU")

#define SYSCTL_LONG(parent, nbr, name, access, ptr, val) \
    SYSCTL_OID(parent, nbr, name, ::rk::CTLTYPE_INT | (access), ptr, val, ::rk::sysctl_handle_long, "L")

#define SYSCTL_ULONG(parent, nbr, name, access, ptr, val) \
    SYSCTL_OID(parent, nbr, name, ::rk::CTLTYPE_INT | (access), ptr, val, ::rk::sysctl_handle_long, "LU")

#define SYSCTL_OPAQUE(parent, nbr, name, access, ptr, len, fmt) \
    SYSCTL_OID(parent, nbr, name, ::rk::CTLTYPE_OPAQUE | (access), ptr, len, ::rk::sysctl_handle_opaque, fmt)

#define SYSCTL_STRUCT(parent, nbr, name, access, ptr, type)                            \
    SYSCTL_OID(parent, nbr, name, ::rk::CTLTYPE_OPAQUE | (access), ptr, sizeof(type),          \
               ::rk::sysctl_handle_opaque, "S," #type)

#define SYSCTL_PROC(parent, nbr, name, access, ptr, arg, handler, fmt) \
    SYSCTL_OID(parent, nbr, name, (access), ptr, arg, handler, fmt)

// Dynamic entries (ctx may be null).
#define SYSCTL_ADD_OID(ctx, parent, nbr, name, kind, a1, a2, handler, fmt) \
    ::rk::sysctl_add_oid(ctx, parent, nbr, name, kind, (void*)(a1), (intptr_t)(a2), handler, fmt)
#define SYSCTL_ADD_NODE(ctx, parent, nbr, name, access, handler) \
    SYSCTL_ADD_OID(ctx, parent, nbr, name, ::rk::CTLTYPE_NODE | (access), nullptr, 0, handler, "N")
#define SYSCTL_ADD_INT(ctx, parent, nbr, name, access, ptr, val) \
    SYSCTL_ADD_OID(ctx, parent, nbr, name, ::rk::CTLTYPE_INT | (access), ptr, val, ::rk::sysctl_handle_int, "I")
#define SYSCTL_ADD_STRING(ctx, parent, nbr, name, access, arg, len)                             \
    SYSCTL_ADD_OID(ctx, parent, nbr, name, ::rk::CTLTYPE_STRING | (access), arg, len,           \
                   ::rk::sysctl_handle_string, "A")
#define SYSCTL_ADD_OPAQUE(ctx, parent, nbr, name, access, ptr, len, fmt) \
    SYSCTL_ADD_OID(ctx, parent, nbr, name, ::rk::CTLTYPE_OPAQUE | (access), ptr, len, ::rk::sysctl_handle_opaque, fmt)
#define SYSCTL_ADD_PROC(ctx, parent, nbr, name, access, ptr, arg, handler, fmt) \
    SYSCTL_ADD_OID(ctx, parent, nbr, name, (access), ptr, arg, handler, fmt)

namespace rk {
// The top-level nodes every subsystem hangs its leaves on.
SYSCTL_DECL(_sysctl);
SYSCTL_DECL(_kern);
SYSCTL_DECL(_vm);
SYSCTL_DECL(_vfs);
SYSCTL_DECL(_net);
SYSCTL_DECL(_debug);
SYSCTL_DECL(_hw);
SYSCTL_DECL(_machdep);
SYSCTL_DECL(_user);
SYSCTL_DECL(_p1003_1b);
}  // namespace rk
