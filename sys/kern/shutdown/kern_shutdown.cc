// Panic and shutdown: boot syncs, runs the shutdown handlers in three phases, writes a dump or
// a reboot record and halts, waits or resets. Runs in the process that called it; a panic in
// the middle of it re-enters with no sync.
#include "ddb/ddb.h"
#include "kern/support/eventhandler.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "kern/cred/ucred.h"
#include "tty/cons.h"

namespace rk {

const char* panicstr;
static char panicbuf[256];
static char nested_panicbuf[sizeof panicbuf];

int shutdown_howto;
int waittime = -1;
int debugger_on_panic = 1;
int poweroff_delay = 5000;
int kproc_shutdown_wait = 60;

constexpr int kAutoRebootSeconds = 15;
constexpr int kPollsPerSecond = 10;
constexpr int kUsecPerMsec = 1000;  // DELAY units

void panic(const char* fmt, ...) {
    int howto = RB_DUMP;
    bool first = panicstr == nullptr;
    if (first) panicstr = fmt;
    else howto |= RB_NOSYNC;
    // A nested panic keeps the first message: it is the one the dump header records.
    char* buf = first ? panicbuf : nested_panicbuf;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof panicbuf, fmt, ap);
    va_end(ap);
    if (panicstr == fmt) panicstr = panicbuf;
    cpu_panic_enter(buf);
    // The watchdog runs again while the system goes down: a hang in the dump still resets.
    dogreset(-2);
    printf("panic: %s\n", buf);
    db_stack_trace_cmd(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), true, -1, "");
    if (debugger_on_panic) Debugger("panic");
    boot(howto);
}

void print_uptime() {
    timespec ts;
    getnanouptime(&ts);
    long s = ts.tv_sec;
    bool f = false;
    printf("Uptime: ");
    if (s >= 86400) {
        printf("%ldd", s / 86400);
        s %= 86400;
        f = true;
    }
    if (f || s >= 3600) {
        printf("%ldh", s / 3600);
        s %= 3600;
        f = true;
    }
    if (f || s >= 60) {
        printf("%ldm", s / 60);
        s %= 60;
    }
    printf("%lds\n", s);
}

void boot(int howto) {
    howto |= shutdown_howto;
    eventhandler_invoke("shutdown_pre_sync", howto);
    if (!cold && !(howto & RB_NOSYNC) && waittime < 0) {
        waittime = 0;
        sync_disks();
    }
    print_uptime();
    eventhandler_invoke("shutdown_post_sync", howto);
    splhigh();
    if ((howto & (RB_HALT | RB_DUMP)) == RB_DUMP && !cold) dumpsys();
    if (!(howto & RB_DUMP)) mark_shutdown();
    eventhandler_invoke("shutdown_final", howto);
    cpu_halt();
}

static void poweroff_wait(void*, int howto) {
    if (!(howto & RB_POWEROFF) || poweroff_delay <= 0) return;
    DELAY(poweroff_delay * kUsecPerMsec);
}

static void shutdown_halt(void*, int howto) {
    if (!(howto & RB_HALT)) return;
    dogreset(0);
    printf("\n");
    printf("The operating system has halted.\n");
    printf("Please press any key to reboot.\n\n");
    if (cngetc() == -1) cpu_halt();
}

static void shutdown_panic(void*, int howto) {
    if (!(howto & RB_DUMP)) return;
    printf("Automatic reboot in %d seconds - press a key on the console to abort\n", kAutoRebootSeconds);
    for (int i = 0; i < kAutoRebootSeconds * kPollsPerSecond; i++) {
        DELAY(1000 * kUsecPerMsec / kPollsPerSecond);
        if (cncheckc() != -1) {
            printf("--> Press a key on the console to reboot <--\n");
            cngetc();
            break;
        }
    }
}

static void shutdown_reset(void*, int) {
    printf("Rebooting...\n");
    DELAY(1000 * kUsecPerMsec);
    cpu_reset();
}

enum : int32_t { SHUTDOWN_PRI_HALT = 20100, SHUTDOWN_PRI_RESET = 20200 };

void shutdown_conf(void*) {
    eventhandler_register(nullptr, "shutdown_final", poweroff_wait, nullptr, SHUTDOWN_PRI_FIRST);
    eventhandler_register(nullptr, "shutdown_final", shutdown_halt, nullptr, SHUTDOWN_PRI_HALT);
    eventhandler_register(nullptr, "shutdown_final", shutdown_panic, nullptr, SHUTDOWN_PRI_HALT);
    eventhandler_register(nullptr, "shutdown_final", shutdown_reset, nullptr, SHUTDOWN_PRI_RESET);
}
SYSINIT(shutdown_conf, STARTUP_PROC0, STARTUP_ORDER_LAST, shutdown_conf, nullptr);

int reboot(proc* p, reboot_args* uap) {
    if (int error = suser(p)) return error;
    boot(uap->opt);
}

}  // namespace rk
