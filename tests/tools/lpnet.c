/* The Linux peer's socket tool for the wire tests, built static for i386 and added to its
 * initramfs at test time. Keys are set with Linux's TCP_MD5SIG.
 *
 *   lpnet cmd HOST PORT REPLIES TEXT...   UDP command; prints REPLIES answers; 0 if the last is "ok..."
 *   lpnet echo HOST PORT IN OUT [KEY]     connects, sends IN, writes what comes back to OUT
 *   lpnet serve PORT [PEER KEY]           accepts one connection and echoes it
 *   lpnet udp HOST PORT TEXT              connected UDP: sends TEXT, prints the answer or the error
 *   lpnet udprecv PORT                    prints the next datagram to PORT
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static struct sockaddr_in addr(const char* host, int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    if (host != NULL) inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

static void die(const char* what) {
    printf("lpnet: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void set_key(int s, const char* peer, const char* key) {
    struct tcp_md5sig k;
    memset(&k, 0, sizeof k);
    struct sockaddr_in a = addr(peer, 0);
    memcpy(&k.tcpm_addr, &a, sizeof a);
    k.tcpm_keylen = (unsigned short)strlen(key);
    memcpy(k.tcpm_key, key, strlen(key));
    if (setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &k, sizeof k) != 0) die("TCP_MD5SIG");
}

static double now(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

static int cmd(int argc, char** argv) {
    if (argc < 5) return 2;
    char text[512] = "";
    for (int i = 4; i < argc; i++) {
        if (i > 4) strcat(text, " ");
        strncat(text, argv[i], sizeof text - strlen(text) - 2);
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = addr(argv[1], atoi(argv[2]));
    struct timeval tv = {900, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (sendto(s, text, strlen(text), 0, (struct sockaddr*)&a, sizeof a) < 0) die("sendto");
    int ok = atoi(argv[3]) == 0;
    for (int i = 0; i < atoi(argv[3]); i++) {
        char b[512];
        ssize_t n = recv(s, b, sizeof b - 1, 0);
        if (n < 0) die("no answer");
        b[n] = 0;
        printf("answer: %s\n", b);
        ok = strncmp(b, "ok", 2) == 0;
    }
    return ok ? 0 : 1;
}

static int echo(int argc, char** argv) {
    if (argc < 5) return 2;
    int in = open(argv[3], O_RDONLY), out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) die("files");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (argc > 5) set_key(s, argv[1], argv[5]);
    struct sockaddr_in a = addr(argv[1], atoi(argv[2]));
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
    fcntl(s, F_SETFL, O_NONBLOCK);
    static char buf[65536], pend[65536];
    size_t plen = 0, poff = 0;
    int in_done = 0;
    long long sent = 0, got = 0;
    double t0 = now();
    for (;;) {
        struct pollfd p = {s, POLLIN | (in_done && plen == poff ? 0 : POLLOUT), 0};
        if (poll(&p, 1, 120000) <= 0) die("stalled");
        if (p.revents & POLLOUT) {
            if (plen == poff && !in_done) {
                ssize_t n = read(in, pend, sizeof pend);
                if (n <= 0) {
                    in_done = 1;
                    shutdown(s, SHUT_WR);
                } else {
                    plen = (size_t)n;
                    poff = 0;
                }
            }
            if (poff < plen) {
                ssize_t w = write(s, pend + poff, plen - poff);
                if (w > 0) {
                    poff += (size_t)w;
                    sent += w;
                }
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(s, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EAGAIN) continue;
                die("read");
            }
            if (write(out, buf, (size_t)n) != n) die("write");
            got += n;
        }
    }
    double t = now() - t0;
    printf("echo: sent %lld received %lld in %.2f s (%.0f KB/s each way)\n", sent, got, t, got / 1024.0 / t);
    close(out);
    return sent == got ? 0 : 1;
}

static int serve(int argc, char** argv) {
    if (argc < 2) return 2;
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (argc > 3) set_key(l, argv[2], argv[3]);
    struct sockaddr_in a = addr(NULL, atoi(argv[1]));
    if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0) die("listen");
    printf("serve: listening\n");
    fflush(stdout);
    int s = accept(l, NULL, NULL);
    if (s < 0) die("accept");
    static char buf[65536];
    long long total = 0;
    for (;;) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(s, buf + off, (size_t)(n - off));
            if (w <= 0) die("write");
            off += w;
        }
        total += n;
    }
    printf("serve: echoed %lld\n", total);
    close(s);
    return 0;
}

static int udp(int argc, char** argv) {
    if (argc < 4) return 2;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = addr(argv[1], atoi(argv[2]));
    struct timeval tv = {20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
    if (send(s, argv[3], strlen(argv[3]), 0) < 0) die("send");
    char b[512];
    ssize_t n = recv(s, b, sizeof b - 1, 0);
    if (n < 0) {
        printf("udp: error %s\n", errno == ECONNREFUSED ? "refused" : strerror(errno));
        return 1;
    }
    b[n] = 0;
    printf("udp: answer %s\n", b);
    return 0;
}

static int udprecv(int argc, char** argv) {
    if (argc < 2) return 2;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = addr(NULL, atoi(argv[1])), from;
    if (bind(s, (struct sockaddr*)&a, sizeof a) != 0) die("bind");
    printf("udprecv: bound\n");
    fflush(stdout);
    char b[512];
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, b, sizeof b - 1, 0, (struct sockaddr*)&from, &fl);
    if (n < 0) die("recv");
    b[n] = 0;
    printf("udprecv: %s from %s\n", b, inet_ntoa(from.sin_addr));
    return 0;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 2) return 2;
    const char* m = argv[1];
    argv++;
    argc--;
    if (!strcmp(m, "cmd")) return cmd(argc, argv);
    if (!strcmp(m, "echo")) return echo(argc, argv);
    if (!strcmp(m, "serve")) return serve(argc, argv);
    if (!strcmp(m, "udp")) return udp(argc, argv);
    if (!strcmp(m, "udprecv")) return udprecv(argc, argv);
    return 2;
}
