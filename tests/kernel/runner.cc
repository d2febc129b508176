// Runs the scenarios the kernel environment names and ends QEMU with their result.
#include "i386/base/cpufunc.h"
#include "i386/proc/kstack.h"
#include "kern/shutdown/shutdown.h"
#include "kern/start/kern_environment.h"
#include "kern/support/eventhandler.h"
#include "kern/support/msgbuf.h"
#include "ktest.h"

namespace rk::ktest {

static int passed, failed, ran;
static const char* current = "";

bool selected(const char* name) {
    const char* list = getenv("test");
    if (list == nullptr) return false;
    size_t n = strlen(name);
    for (const char* p = list; *p != '\0';) {
        const char* e = p;
        while (*e != '\0' && *e != ',') e++;
        if (static_cast<size_t>(e - p) == n && strncmp(p, name, n) == 0) return true;
        p = *e == ',' ? e + 1 : e;
    }
    return false;
}

void scenario_run(void* arg) {
    auto* sc = static_cast<scenario*>(arg);
    if (!selected(sc->name)) return;
    current = sc->name;
    kstack_show_paths = true;
    ran++;
    printf("scenario %s\n", sc->name);
    sc->run();
}

bool check(bool ok, const char* what, const char* file, int line) {
    if (ok) {
        passed++;
        printf("ok %s: %s\n", current, what);
    } else {
        failed++;
        printf("FAIL %s: %s (%s:%d)\n", current, what, file, line);
    }
    return ok;
}

bool check_eq(long long got, long long want, const char* what, const char* file, int line) {
    bool ok = check(got == want, what, file, line);
    if (!ok) printf("    got %lld (0x%llx), want %lld (0x%llx)\n", got, got, want, want);
    return ok;
}

bool check_str(const char* got, const char* want, const char* what, const char* file, int line) {
    bool ok = check(got != nullptr && want != nullptr && strcmp(got, want) == 0, what, file, line);
    if (!ok) printf("    got \"%s\", want \"%s\"\n", got ? got : "(null)", want ? want : "(null)");
    return ok;
}

void qemu_exit(int failures) {
    // The deepest kernel stack of the run, for the logs: how close any path came to the edge.
    kstack_record deep = kstack_deepest_now(true), forked = kstack_deepest_now(false);
    printf("kstack: deepest %u of %u bytes, pid %d (%s); of forked processes %u, pid %d (%s)\n", deep.used,
           KSTACK_SIZE, deep.pid, deep.comm, forked.used, forked.pid, forked.comm);
    if (kstack_deepest_path.used > KSTACK_SHOW_OVER) kstack_print_path(kstack_deepest_path);
    outl(0xf4, failures ? 1 : 0);  // isa-debug-exit
    for (;;) halt();
}

static const char* expected_panic;

void expect_panic(const char* message) { expected_panic = message; }

int console_count(const char* text) {
    if (!msgbufmapped) return 0;
    const char* ring = msgbuf_text(msgbufp);
    size_t n = strlen(text), size = msgbufp->msg_size;
    int count = 0;
    for (size_t i = 0; i + n <= size; i++)
        if (memcmp(ring + i, text, n) == 0) count++;
    return count;
}

// Last record before the scheduler: report and end QEMU.
bool hand_over_to_init;

static void finish(void*) {
    if (getenv("test") == nullptr) return;
    if (hand_over_to_init && failed == 0) {
        printf("%d passed, %d failed; process 1 runs the user tests\n", passed, failed);
        return;
    }
    if (ran == 0) {
        printf("no scenario named \"%s\"\n", getenv("test"));
        failed++;
    }
    printf("%d passed, %d failed\n", passed, failed);
    qemu_exit(failed);
}
SYSINIT(ktest_finish, STARTUP_SCHEDULER - 1, STARTUP_ORDER_FIRST, finish, nullptr);

// A panic or a shutdown ends the run from the first final shutdown handler, before the
// automatic-reboot wait; a scenario that expects the reset lets it go on.
static bool reset_expected;

void expect_reset() { reset_expected = true; }

static void report_shutdown() {
    if (rk::panicstr != nullptr) {
        const char* msg = rk::panicstr;
        if (expected_panic != nullptr) check(strcmp(msg, expected_panic) == 0, "the expected panic came", __FILE__, __LINE__);
        else check(false, "no panic", __FILE__, __LINE__);
    } else if (!reset_expected) {
        check(false, "no shutdown", __FILE__, __LINE__);
    }
    printf("%d passed, %d failed\n", passed, failed);
}

static void shutdown_final(void*, int) {
    report_shutdown();
    if (failed != 0 || !reset_expected) qemu_exit(failed);
}

void halt_exit() {
    report_shutdown();
    qemu_exit(failed);
}

static void register_shutdown(void*) {
    if (getenv("test") == nullptr) return;
    // Nobody types at a test's console: a panic goes straight on to its report. A scenario
    // that drives the debugger turns this back on.
    debugger_on_panic = 0;
    eventhandler_register(nullptr, "shutdown_final", shutdown_final, nullptr, SHUTDOWN_PRI_LAST);
}
SYSINIT(ktest_shutdown, STARTUP_KMEM, STARTUP_ORDER_LAST, register_shutdown, nullptr);

}  // namespace rk::ktest

// A stop before the shutdown handlers exist (an early panic) ends the run too.
extern "C" void ktest_halt() {
    if (rk::getenv("test") == nullptr) return;
    rk::ktest::halt_exit();
}
