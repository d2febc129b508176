// Two engines sharing one chassis (tests/kernel/mastership_pair.py): slot 0 claims with a
// 12-second keepalive and takes the chassis server's traffic from slot 1, whose own claim is
// refused meanwhile; when the keepalive expires slot 1, claiming in a loop, takes over and
// the traffic from slot 0 reaches it; slot 1 then halts, its shutdown hook gives mastership
// up, and slot 0 is granted again. Each program checks what it sees; the host model checks
// the grants, the refresh and the handover times in each engine's guest time.
#include "rk_io.h"
#include "rk_sysctl.h"
#include "utest.h"

extern "C" {
int socket(int domain, int type, int protocol);
int bind(int s, const void* name, unsigned namelen);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, unsigned tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
}

namespace {

enum : int { AF_TNP = 34, SOCK_DGRAM = 2, EBUSY = 16, EHOSTUNREACH = 65, RB_HALT = 0x8 };
constexpr uint32_t CHASSIS_SERVER = 1;
constexpr uint16_t PORT = 7000;
constexpr int KEEPALIVE_S = 12;

struct sockaddr_tnp {
    uint8_t len, family;
    uint16_t port;
    uint32_t addr;
};
uint16_t be16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

k_timeval start;
int now_ms() {
    k_timeval tv;
    gettimeofday(&tv, nullptr);
    return int(tv.sec - start.sec) * 1000 + int(tv.usec - start.usec) / 1000;
}

int master() { return static_cast<int>(sysctl_u32("hw.re.mastership")); }
// 0 or the error of the write.
int claim(uint32_t v) { return sysctl_name("hw.re.mastership", nullptr, nullptr, &v, sizeof v) == 0 ? 0 : errno; }

bool readable(int fd, int ms) {
    uint32_t in = 1u << fd;
    k_timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return select(fd + 1, &in, nullptr, nullptr, &tv) == 1;
}

bool same(const char* a, const char* b) { return strcmp(a, b) == 0; }

// The next datagram within ms, past slot 1's repeated "ready": its sender, or 0.
uint32_t receive(int fd, int ms, char* text, int len, bool past_ready = true) {
    for (int t0 = now_ms();;) {
        int left = ms - (now_ms() - t0);
        if (!readable(fd, left < 0 ? 0 : left)) return 0;
        sockaddr_tnp from = {};
        int fl = sizeof from;
        int n = recvfrom(fd, text, unsigned(len - 1), 0, &from, &fl);
        if (n < 0) return 0;
        text[n] = '\0';
        if (!past_ready || !same(text, "slot 1 ready")) return from.addr;
    }
}

// Sends to the chassis server until one send goes (the master's hello named it), then twice
// more.
bool to_server(int fd, const char* text) {
    sockaddr_tnp to = {8, AF_TNP, be16(PORT), CHASSIS_SERVER};
    int sent = 0;
    for (int t0 = now_ms(); now_ms() - t0 < 30000 && sent < 3;) {
        if (sendto(fd, text, unsigned(strlen(text)), 0, &to, sizeof to) == int(strlen(text))) sent++;
        else if (errno != EHOSTUNREACH) return false;
        sleep_ms(300);
    }
    return sent == 3;
}

bool claim_until_granted(int ms) {
    for (int t0 = now_ms(); now_ms() - t0 < ms;)
        if (claim(1) == 0 && master() == 1) return true;
    return false;
}

void slot0(int fd) {
    char text[64];
    ut_check(receive(fd, 60000, text, sizeof text, false) == 17 && same(text, "slot 1 ready"), "slot 1 is ready");
    ut_check(claim(KEEPALIVE_S) == 0 && master() == 1, "slot 0 claims with a 12-second keepalive");
    int t0 = now_ms();
    ut_check(receive(fd, KEEPALIVE_S * 1000 - 500, text, sizeof text) == 17 && same(text, "slot 1 to the chassis server"),
             "the master takes slot 1's datagram to the chassis server");
    while (master() == 1 && now_ms() - t0 < 20000) sleep_ms(20);
    int held = now_ms() - t0;
    ut_check(master() == 0 && held >= KEEPALIVE_S * 1000 - 20 && held <= KEEPALIVE_S * 1000 + 1000,
             "the keepalive gives mastership up after 12 seconds");
    ut_check(to_server(fd, "slot 0 to the chassis server"), "slot 0, a backup now, reaches the chassis server");
    ut_check(claim_until_granted(60000), "slot 0 is granted again once slot 1 has halted");
    bool own = false;
    for (uint32_t from; (from = receive(fd, 0, text, sizeof text)) != 0;) own = own || from == 16;
    ut_check(!own, "none of slot 0's own datagrams came back to it");
}

// Slot 1 tells slot 0 it is ready until the chassis server is known (slot 0 is master and has
// said so in its hellos), then claims. Slot 0 may not have its socket yet when slot 1 first
// knows it, so one "ready" is not enough.
void slot1(int fd) {
    char text[64];
    sockaddr_tnp a = {8, AF_TNP, be16(PORT), 16};
    sockaddr_tnp server = {8, AF_TNP, be16(PORT), CHASSIS_SERVER};
    bool told = false, known = false;
    for (int t0 = now_ms(); !known && now_ms() - t0 < 120000; sleep_ms(200)) {
        told = sendto(fd, "slot 1 ready", 12, 0, &a, sizeof a) == 12 || told;
        known = told && sendto(fd, "slot 1 ready", 12, 0, &server, sizeof server) == 12;
    }
    ut_check(told, "slot 1 tells slot 0 it is ready");
    ut_check(to_server(fd, "slot 1 to the chassis server"), "slot 1 sends to the chassis server, slot 0 master");
    ut_check(claim(1) == EBUSY && master() == 0, "slot 1's claim is refused while slot 0 is master");
    ut_check(receive(fd, 0, text, sizeof text) == 0, "and, a backup, takes none of it itself");
    ut_check(claim_until_granted(30000), "slot 1 takes over when the keepalive expires");
    ut_check(receive(fd, 10000, text, sizeof text) == 16 && same(text, "slot 0 to the chassis server"),
             "the new master takes slot 0's datagram");
    sleep_ms(11000);
    ut_check(master() == 1, "slot 1 is still master after two refreshes");
    ut_print("mship: slot 1 halts\n");
    (void)syscall(SYS_reboot, RB_HALT);
    ut_check(false, "the halt returned");
}

}  // namespace

extern "C" int main() {
    gettimeofday(&start, nullptr);
    int slot = static_cast<int>(sysctl_u32("hw.re.slotid"));
    ut_check(slot == 0 || slot == 1, "a slot of the chassis");
    ut_check(master() != 1, "not master at boot");
    int fd = socket(AF_TNP, SOCK_DGRAM, 0);
    sockaddr_tnp any = {8, AF_TNP, be16(PORT), 0};
    ut_check(fd >= 0 && bind(fd, &any, sizeof any) == 0, "a datagram socket on the chassis server's port");
    if (slot == 0) slot0(fd);
    else slot1(fd);
    ut_done();
}
