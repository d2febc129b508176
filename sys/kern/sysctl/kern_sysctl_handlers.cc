// Handlers of plain sysctl variables and the copy functions of requests. They run under the
// global request lock (kern_sysctl_req.cc), so they take no lock of their own.
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/map/vm_wire.h"

namespace rk {

int sysctl_handle_int(SYSCTL_HANDLER_ARGS) {
    int32_t v = arg1 != nullptr ? *static_cast<int32_t*>(arg1) : static_cast<int32_t>(arg2);
    int error = SYSCTL_OUT(req, &v, sizeof v);
    if (error != 0 || req->newptr == nullptr) return error;
    if (arg1 == nullptr) return EPERM;
    return SYSCTL_IN(req, arg1, sizeof(int32_t));
}

int sysctl_handle_long(SYSCTL_HANDLER_ARGS) {
    if (arg1 == nullptr) return EINVAL;
    int error = SYSCTL_OUT(req, arg1, sizeof(long));
    if (error != 0 || req->newptr == nullptr) return error;
    return SYSCTL_IN(req, arg1, sizeof(long));
}

int sysctl_handle_char(SYSCTL_HANDLER_ARGS) {
    int32_t v = arg1 != nullptr ? *static_cast<unsigned char*>(arg1) : static_cast<unsigned char>(arg2);
    int error = SYSCTL_OUT(req, &v, sizeof v);
    if (error != 0 || req->newptr == nullptr) return error;
    if (arg1 == nullptr) return EPERM;
    error = SYSCTL_IN(req, &v, sizeof v);
    if (error == 0) *static_cast<unsigned char*>(arg1) = static_cast<unsigned char>(v);
    return error;
}

int sysctl_handle_string(SYSCTL_HANDLER_ARGS) {
    auto* s = static_cast<char*>(arg1);
    int error = SYSCTL_OUT(req, s, strlen(s) + 1);
    if (error != 0 || req->newptr == nullptr) return error;
    size_t len = req->newlen - req->newidx;
    if (len >= static_cast<size_t>(arg2)) return EINVAL;
    error = SYSCTL_IN(req, s, len);
    s[len] = 0;  // the buffer holds len + 1 bytes whatever the copy did
    return error;
}

int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS) {
    int error = SYSCTL_OUT(req, arg1, static_cast<size_t>(arg2));
    if (error != 0 || req->newptr == nullptr) return error;
    return SYSCTL_IN(req, arg1, static_cast<size_t>(arg2));
}

using copy_fn = int (*)(const void* from, void* to, size_t len);

static int kernel_copy(const void* from, void* to, size_t len) {
    bcopy(from, to, len);
    return 0;
}

// Copies out what fits in the old buffer's remaining space; the index always advances by
// the full size, so a request without a buffer learns the size it needs.
static int sysctl_old_copy(sysctl_req* req, const void* p, size_t len, copy_fn copy) {
    size_t n = 0;
    if (req->oldptr != nullptr) {
        if (req->oldidx < req->oldlen) n = len < req->oldlen - req->oldidx ? len : req->oldlen - req->oldidx;
        if (n > 0) {
            int error = copy(p, static_cast<char*>(req->oldptr) + req->oldidx, n);
            if (error != 0) return error;
        }
    }
    req->oldidx += len;
    if (req->oldptr != nullptr && n != len) return ENOMEM;
    return 0;
}

static int sysctl_new_copy(sysctl_req* req, void* p, size_t len, copy_fn copy) {
    if (req->newptr == nullptr) return 0;
    if (req->newlen - req->newidx < len) return EINVAL;
    int error = copy(static_cast<const char*>(req->newptr) + req->newidx, p, len);
    if (error == 0) req->newidx += len;
    return error;
}

int sysctl_old_kernel(sysctl_req* req, const void* p, size_t len) { return sysctl_old_copy(req, p, len, kernel_copy); }
int sysctl_new_kernel(sysctl_req* req, void* p, size_t len) { return sysctl_new_copy(req, p, len, kernel_copy); }

int sysctl_old_user(sysctl_req* req, const void* p, size_t len) {
    // Wired on first output so that the copies cannot fault while the request lock is held;
    // a buffer that cannot be wired is copied to all the same (a fault then waits, or fails).
    if (req->lock == REQ_LOCK_ON_OUTPUT && req->oldptr != nullptr)
        req->lock = vslock(req->oldptr, req->oldlen) == 0 ? REQ_WIRED : REQ_UNLOCKED;
    return sysctl_old_copy(req, p, len, copyout);
}

int sysctl_new_user(sysctl_req* req, void* p, size_t len) { return sysctl_new_copy(req, p, len, copyin); }

}  // namespace rk
