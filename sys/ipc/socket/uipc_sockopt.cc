// Socket options at the socket level (0xffff), including this system's traffic class and
// route-table index; other levels go to the protocol. Values lie in user space when the
// request names a process, in kernel memory otherwise.
#include "ipc/socket/socketvar.h"
#include "kern/time/clock.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int16_t kBooleanOptions = SO_DEBUG | SO_REUSEADDR | SO_KEEPALIVE | SO_DONTROUTE |
                                    SO_BROADCAST | SO_USELOOPBACK | SO_OOBINLINE |
                                    SO_REUSEPORT | SO_TIMESTAMP | SO_OPT800;
constexpr int kMaxTimeo = 32767;  // sb_timeo is 16 bits of ticks

bool is_boolean(int name) {
    return name > 0 && name <= 0xffff && (name & (name - 1)) == 0 && (name & kBooleanOptions);
}

sockbuf* buffer_of(socket* so, int name) {
    bool send = name == SO_SNDBUF || name == SO_SNDLOWAT || name == SO_SNDTIMEO;
    return send ? &so->so_snd : &so->so_rcv;
}

int set_int(sockopt* sopt, int* v) { return sooptcopyin(sopt, v, sizeof *v, sizeof *v); }

int set_bufsize(socket* so, sockopt* sopt) {
    int v;
    if (int error = set_int(sopt, &v)) return error;
    if (v < 1) return EINVAL;
    sockbuf* sb = buffer_of(so, sopt->sopt_name);
    switch (sopt->sopt_name) {
    case SO_SNDBUF:
    case SO_RCVBUF:
        return sbreserve(sb, static_cast<u_long>(v), so, sopt->sopt_p) ? 0 : ENOBUFS;
    default:  // low-water marks
        sb->sb_lowat = min(v, static_cast<int>(sb->sb_hiwat));
        return 0;
    }
}

int set_timeo(socket* so, sockopt* sopt) {
    sotimeval tv;
    if (int error = sooptcopyin(sopt, &tv, sizeof tv, sizeof tv)) return error;
    if (tv.tv_sec < 0 || tv.tv_sec > kMaxTimeo / hz || tv.tv_usec < 0 || tv.tv_usec >= 1000000)
        return EDOM;
    int val = tv.tv_sec * hz + tv.tv_usec / tick;
    if (val > kMaxTimeo) return EDOM;
    buffer_of(so, sopt->sopt_name)->sb_timeo = static_cast<int16_t>(val);
    return 0;
}

int set_socket_level(socket* so, sockopt* sopt) {
    int v = 0, error = 0;
    if (is_boolean(sopt->sopt_name)) {
        if ((error = set_int(sopt, &v)) != 0) return error;
        if (v != 0) so->so_options = static_cast<int16_t>(so->so_options | sopt->sopt_name);
        else so->so_options = static_cast<int16_t>(so->so_options & ~sopt->sopt_name);
        return 0;
    }
    switch (sopt->sopt_name) {
    case SO_LINGER: {
        linger l;
        if ((error = sooptcopyin(sopt, &l, sizeof l, sizeof l)) != 0) return error;
        so->so_linger = static_cast<int16_t>(l.l_linger);
        if (l.l_onoff) so->so_options |= SO_LINGER;
        else so->so_options &= ~SO_LINGER;
        return 0;
    }
    case SO_ACCEPTFILTER:
        return do_setopt_accept_filter(so, sopt);
    case SO_SNDBUF: case SO_RCVBUF: case SO_SNDLOWAT: case SO_RCVLOWAT:
        return set_bufsize(so, sopt);
    case SO_SNDTIMEO: case SO_RCVTIMEO:
        return set_timeo(so, sopt);
    case SO_CLASS:
        if ((error = set_int(sopt, &v)) != 0) return error;
        if (v < 0 || v > SO_CLASS_MAX) return EINVAL;
        so->so_class = v;
        return 0;
    case SO_RTBL_INDEX:
        if ((error = set_int(sopt, &v)) != 0) return error;
        if (v < 0 || v >= SO_RTBL_UNSET) return EINVAL;
        if (so->so_rtbl_index != SO_RTBL_UNSET) return EADDRINUSE;  // set once
        so->so_rtbl_index = static_cast<uint16_t>(v);
        return 0;
    default:
        return ENOPROTOOPT;
    }
}

int get_int(sockopt* sopt, int v) { return sooptcopyout(sopt, &v, sizeof v); }

int get_socket_level(socket* so, sockopt* sopt) {
    int name = sopt->sopt_name;
    if (is_boolean(name)) return get_int(sopt, so->so_options & name);
    switch (name) {
    case SO_LINGER: {
        linger l = {so->so_options & SO_LINGER, so->so_linger};
        return sooptcopyout(sopt, &l, sizeof l);
    }
    case SO_SNDBUF: case SO_RCVBUF:
        return get_int(sopt, static_cast<int>(buffer_of(so, name)->sb_hiwat));
    case SO_SNDLOWAT: case SO_RCVLOWAT:
        return get_int(sopt, buffer_of(so, name)->sb_lowat);
    case SO_SNDTIMEO: case SO_RCVTIMEO: {
        int t = buffer_of(so, name)->sb_timeo;
        sotimeval tv = {t / hz, (t % hz) * tick};
        return sooptcopyout(sopt, &tv, sizeof tv);
    }
    case SO_ERROR: {
        int e = so->so_error;
        so->so_error = 0;
        return get_int(sopt, e);
    }
    case SO_TYPE: return get_int(sopt, so->so_type);
    case SO_CLASS: return get_int(sopt, so->so_class);
    case SO_RTBL_INDEX: return get_int(sopt, so->so_rtbl_index);
    case SO_ACCEPTFILTER: return do_getopt_accept_filter(so, sopt);
    default: return ENOPROTOOPT;
    }
}

}  // namespace

int sosetopt(socket* so, sockopt* sopt) {
    auto ctloutput = so->so_proto->pr_ctloutput;
    if (sopt->sopt_level != SOL_SOCKET) return ctloutput != nullptr ? ctloutput(so, sopt) : ENOPROTOOPT;
    int error = set_socket_level(so, sopt);
    if (error == 0 && ctloutput != nullptr) (void)ctloutput(so, sopt);
    return error;
}

int sogetopt(socket* so, sockopt* sopt) {
    auto ctloutput = so->so_proto->pr_ctloutput;
    if (sopt->sopt_level != SOL_SOCKET) return ctloutput != nullptr ? ctloutput(so, sopt) : ENOPROTOOPT;
    return get_socket_level(so, sopt);
}

int sooptcopyin(sockopt* sopt, void* buf, size_t len, size_t minlen) {
    if (sopt->sopt_valsize < minlen || sopt->sopt_val == nullptr) return EINVAL;
    if (sopt->sopt_valsize > len) sopt->sopt_valsize = len;
    if (sopt->sopt_p != nullptr) return copyin(sopt->sopt_val, buf, sopt->sopt_valsize);
    bcopy(sopt->sopt_val, buf, sopt->sopt_valsize);
    return 0;
}

int sooptcopyout(sockopt* sopt, const void* buf, size_t len) {
    sopt->sopt_valsize = min(len, sopt->sopt_valsize);
    if (sopt->sopt_val == nullptr) return 0;
    if (sopt->sopt_p != nullptr) return copyout(buf, sopt->sopt_val, sopt->sopt_valsize);
    bcopy(buf, sopt->sopt_val, sopt->sopt_valsize);
    return 0;
}

}  // namespace rk
