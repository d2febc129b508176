// Handlers of plain sysctl variables and the copy functions of requests. They run under the
// global request lock (kern_sysctl_req.cc), so they take no lock of their own.
#include "kern/sysctl.h"
#include "kern/systm.h"
#include "vm/vm_useracc.h"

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

// How much of len fits in the old buffer's remaining space.
static size_t old_fit(const sysctl_req* req, size_t len) {
    if (req->oldidx >= req->oldlen) return 0;
    return len < req->oldlen - req->oldidx ? len : req->oldlen - req->oldidx;
}

int sysctl_old_kernel(sysctl_req* req, const void* p, size_t len) {
    size_t n = 0;
    if (req->oldptr != nullptr) {
        n = old_fit(req, len);
        if (n > 0) bcopy(p, static_cast<char*>(req->oldptr) + req->oldidx, n);
    }
    req->oldidx += len;
    if (req->oldptr != nullptr && n != len) return ENOMEM;
    return 0;
}

int sysctl_new_kernel(sysctl_req* req, void* p, size_t len) {
    if (req->newptr == nullptr) return 0;
    if (req->newlen - req->newidx < len) return EINVAL;
    bcopy(static_cast<const char*>(req->newptr) + req->newidx, p, len);
    req->newidx += len;
    return 0;
}

int sysctl_old_user(sysctl_req* req, const void* p, size_t len) {
    if (req->lock == REQ_LOCK_ON_OUTPUT && req->oldptr != nullptr) {
        vslock(req->oldptr, req->oldlen);
        req->lock = REQ_WIRED;
    }
    size_t n = 0;
    if (req->oldptr != nullptr) {
        n = old_fit(req, len);
        if (n > 0) {
            int error = copyout(p, static_cast<char*>(req->oldptr) + req->oldidx, n);
            if (error != 0) return error;
        }
    }
    req->oldidx += len;
    if (req->oldptr != nullptr && n != len) return ENOMEM;
    return 0;
}

int sysctl_new_user(sysctl_req* req, void* p, size_t len) {
    if (req->newptr == nullptr) return 0;
    if (req->newlen - req->newidx < len) return EINVAL;
    int error = copyin(static_cast<const char*>(req->newptr) + req->newidx, p, len);
    req->newidx += len;
    return error;
}

}  // namespace rk
