// Descriptors from user mode: the process starts with one open file on descriptor 0 and an
// open-file limit of 64. dup, dup2, fcntl and close, their errors on negative and too large
// numbers, table growth, and descriptors that come back after many cycles.
#include "utest.h"

namespace {

enum : int { EBADF = 9, EINVAL = 22, EMFILE = 24 };
enum : int { F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, O_RDWR = 2 };
constexpr int LIMIT = 64;

bool fails(int r, int error) { return r == -1 && errno == error; }

void errors() {
    ut_check(getdtablesize() == LIMIT, "getdtablesize is the open-file limit");
    ut_check(fails(close(-1), EBADF), "close(-1): EBADF");
    ut_check(fails(close(-2147483647 - 1), EBADF), "close(INT_MIN): EBADF");
    ut_check(fails(close(5), EBADF), "close of an empty slot: EBADF");
    ut_check(fails(dup(-1), EBADF), "dup(-1): EBADF");
    ut_check(fails(dup2(0, -1), EBADF), "dup2 to -1: EBADF");
    ut_check(fails(dup2(0, LIMIT), EBADF), "dup2 to the limit: EBADF");
    ut_check(fails(fcntl(0, F_DUPFD, LIMIT), EINVAL), "F_DUPFD from the limit: EINVAL");
    ut_check(fails(fcntl(0, F_DUPFD, -1), EINVAL), "F_DUPFD from -1: EINVAL");
    ut_check(fails(fcntl(0, 99), EINVAL), "an unknown command: EINVAL");
    ut_check(fails(fcntl(-1, F_GETFD), EBADF), "fcntl on -1: EBADF");
}

void duplicates() {
    ut_check(dup2(0, 0) == 0, "dup2 onto itself returns it");
    ut_check(fcntl(0, F_GETFL) == O_RDWR, "F_GETFL gives the open mode");
    ut_check(fcntl(0, F_SETFD, 1) == 0 && fcntl(0, F_GETFD) == 1, "close-on-exec is set");
    ut_check(dup(0) == 1, "dup takes the lowest free descriptor");
    ut_check(fcntl(1, F_GETFD) == 0, "and the copy starts without close-on-exec");
    ut_check(dup2(0, 40) == 40, "dup2 past the built-in slots grows the table");
    ut_check(fcntl(0, F_DUPFD, 10) == 10, "F_DUPFD takes the lowest from its base");
    ut_check(close(1) == 0 && fails(close(1), EBADF), "a closed descriptor is gone");
    ut_check(dup(0) == 1, "and is handed out again");
    close(1);
    close(10);
    close(40);
}

void cycles() {
    bool ok = true;
    for (int i = 0; i < 1000 && ok; i++) {
        int fd = dup(0);
        ok = fd == 1 && close(fd) == 0;
    }
    ut_check(ok, "1000 dup and close cycles reuse descriptor 1");
    int n = 0;
    while (dup(0) != -1) n++;
    ut_check(errno == EMFILE && n == LIMIT - 1, "dup stops at the limit with EMFILE");
}

}  // namespace

extern "C" int main() {
    errors();
    duplicates();
    cycles();
    ut_done();
}
