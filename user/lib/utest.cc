// The user test-program harness (see utest.h).
#include "utest.h"

namespace {
int failed, passed;
}

void ut_print(const char* text) { syscall(KT_PRINT, text, strlen(text)); }

void ut_check(bool ok, const char* what) {
    (ok ? passed : failed)++;
    ut_print(ok ? "user ok: " : "user FAIL: ");
    ut_print(what);
    ut_print("\n");
}

int ut_failed() { return failed; }

void ut_done() { exit(failed); }
