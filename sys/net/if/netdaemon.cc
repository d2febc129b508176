// The network daemon's loop, its producers' choice between the software interrupt and the
// daemon, and its sysctl handlers. The loop runs at splnet; the bit sets change at splimp.
#include "net/if/netdaemon.h"

#include "kern/spl.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

uint32_t netdaemon_isr;
uint32_t netratelimit;
int netdaemon_prio = NETDAEMON_PRIO_DISABLED;
int netdaemon_wchan;
int netdaemon_slp;
int netdaemon_enabled = 1;
int netdaemon_maxrun = 100;
SYSCTL_INT(_net, OID_AUTO, netdaemon_maxrun, CTLFLAG_RW, &netdaemon_maxrun, 0);
uint32_t netdaemon_log_threshold;
uint32_t netdaemon_stats[NETDAEMON_NISR + 1];
const char* const netisrname[NETDAEMON_NISR] = {"hptimer", "tnp", "ip", "ipv6", "iso", "arp",
                                                 "ppp",     "lmi", "oam", "tag", "atm", "raw"};

namespace {

uint64_t tick_base;

uint64_t proc_ticks() {
    SplGuard g(splstatclock);
    return netdaemon_proc_ticks();
}

// Runs pending handlers lowest first; true when the run took more ticks than allowed.
bool burst() {
    for (;;) {
        int n;
        {
            SplGuard g(splimp);
            if (netdaemon_isr == 0) return false;
            n = __builtin_ctz(netdaemon_isr);
            netdaemon_isr &= ~(1u << n);
            netratelimit &= ~(1u << n);
        }
        if (netisr_t h = netisr_handler(n)) h();
        if (n < NETDAEMON_NISR) netdaemon_stats[n]++;
        if (netdaemon_maxrun > 0 && proc_ticks() - tick_base > static_cast<uint64_t>(netdaemon_maxrun)) return true;
    }
}

}  // namespace

void netdaemon_schednetisr(int n) {
    SplGuard g(splimp);
    if (netdaemon_prio > n || !(netratelimit & (1u << n))) {
        schednetisr(n);
        return;
    }
    netdaemon_isr |= 1u << n;
    if (netdaemon_wchan) wakeup(&netdaemon_wchan);
}

void netdaemon_pass() {
    SplGuard g(splnet);
    uint32_t& limited = netdaemon_stats[NETDAEMON_NISR];
    if (burst()) {
        limited++;
        (void)tsleep(&netdaemon_slp, NETDAEMON_PRI, "ratelimit", 1);
        tick_base = proc_ticks();
    } else if (limited > netdaemon_log_threshold) {
        log(LOG_WARNING, "netdaemon: excessive interrupt rate, slept %d ticks", limited);
        netdaemon_log_threshold = limited + NETDAEMON_LOG_STEP;
    }
    SplGuard imp(splimp);
    if (netdaemon_isr == 0) {
        netdaemon_wchan = 1;
        (void)tsleep(&netdaemon_wchan, NETDAEMON_PRI, "sleep", 0);
        netdaemon_wchan = 0;
        tick_base = proc_ticks();
    }
}

void netdaemon() {
    if (netdaemon_enabled) netdaemon_prio = NETDAEMON_PRIO_ENABLED;
    tick_base = proc_ticks();
    for (;;) netdaemon_pass();
}

int sysctl_net_netdaemon_enabled(int value) {
    if (value >= 0) netdaemon_enabled = value;
    SplGuard g(splimp);
    netdaemon_prio = netdaemon_enabled ? NETDAEMON_PRIO_ENABLED : NETDAEMON_PRIO_DISABLED;
    return 0;
}

u_int sysctl_netdaemon_stats(char* buf, u_int len) {
    u_int used = static_cast<u_int>(snprintf(buf, len, "\nRate limited\t%d ticks\n", netdaemon_stats[NETDAEMON_NISR]));
    for (int i = 0; i < NETDAEMON_NISR; i++) {
        const char* name = netisrname[i] != nullptr ? netisrname[i] : "(null)";
        used += static_cast<u_int>(snprintf(buf + min(used, len), len - min(used, len), "Netisr %s handler\t%d calls\n",
                                            name, netdaemon_stats[i]));
    }
    return used;
}

static int sysctl_net_netdaemon_enabled_req(SYSCTL_HANDLER_ARGS) {
    return sysctl_int_through(oidp, netdaemon_enabled, req, sysctl_net_netdaemon_enabled);
}
SYSCTL_PROC(_net, OID_AUTO, netdaemon_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_net_netdaemon_enabled_req, "I");

static int sysctl_netdaemon_stats_req(SYSCTL_HANDLER_ARGS) {
    char probe[1];
    u_int len = sysctl_netdaemon_stats(probe, sizeof probe) + 1;
    auto* text = static_cast<char*>(malloc(len, M_SYSCTL2, M_WAITOK));
    (void)sysctl_netdaemon_stats(text, len);
    int error = SYSCTL_OUT(req, text, strlen(text) + 1);
    free(text, M_SYSCTL2);
    return error;
}
SYSCTL_PROC(_net, OID_AUTO, netdaemon_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_netdaemon_stats_req, "A");

}  // namespace rk
