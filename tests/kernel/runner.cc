// Runs the scenarios the kernel environment names and ends QEMU with their result.
#include "i386/cpufunc.h"
#include "kern/kern_environment.h"
#include "kern/msgbuf.h"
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

}  // namespace rk::ktest

// A panic ends the run at once instead of leaving QEMU to its time limit.
extern "C" void ktest_panic_exit() {
    using namespace rk::ktest;
    const char* msg = rk::panicstr != nullptr ? rk::panicstr : "";
    if (expected_panic != nullptr) check(rk::strcmp(msg, expected_panic) == 0, "the expected panic came", __FILE__, __LINE__);
    else check(false, "no panic", __FILE__, __LINE__);
    rk::printf("%d passed, %d failed\n", passed, failed);
    qemu_exit(failed);
}
