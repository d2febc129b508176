// The IPv4 socket address, byte order and socket calls the user tests share.
#pragma once

#include <stdint.h>

struct sockaddr_in {
    uint8_t len, family;
    uint16_t port;  // network order
    uint32_t addr;  // network order
    uint8_t zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

inline uint16_t be16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

extern "C" {
int socket(int domain, int type, int protocol);
int bind(int s, const void* name, unsigned namelen);
int connect(int s, const void* name, unsigned namelen);
int listen(int s, int backlog);
int accept(int s, void* name, int* namelen);
}
