// ISA Plug and Play: the isolation protocol, the cards' resource data and their logical
// devices as ISA children. Runs at start-up from the ISA bus's probe pass, alone on the ports.
#pragma once

#include "dev/bus/bus_if.h"
#include "dev/isa/isavar.h"

namespace rk {

// The three ports: address and write-data are fixed, read-data is chosen by isolation.
constexpr u_int PNP_ADDRESS = 0x279, PNP_WRITE_DATA = 0xa79;

// Card registers.
enum : uint8_t {
    PNP_SET_RD_DATA = 0x00, PNP_SERIAL_ISOLATION = 0x01, PNP_CONFIG_CONTROL = 0x02, PNP_WAKE = 0x03,
    PNP_RESOURCE_DATA = 0x04, PNP_STATUS = 0x05, PNP_SET_CSN = 0x06, PNP_SET_LDN = 0x07, PNP_ACTIVATE = 0x30,
    PNP_MEM_BASE = 0x40, PNP_IO_BASE = 0x60, PNP_IRQ_LEVEL = 0x70, PNP_DMA_CHANNEL = 0x74,
};
constexpr uint8_t PNP_CONFIG_CONTROL_RESET_CSN = 0x04, PNP_CONFIG_CONTROL_WAIT_FOR_KEY = 0x02;
constexpr uint8_t PNP_DMA_NONE = 4;
// Hardware descriptors a logical device has.
constexpr int PNP_NMEM = 4, PNP_NPORT = 8, PNP_NIRQ = 2, PNP_NDRQ = 2;
constexpr int PNP_MAX_CARDS = 7;
// Serial-identifier bits read before a round in which no card drove a 1 is given up.
constexpr int PNP_SILENT_BITS = 7;
// Resource data longer than this is no card's: the read gives up.
constexpr int PNP_MAX_RESOURCE_DATA = 64 * 1024;

// Resource-data tags: small items (item << 3 | length) and large items (0x80 | item).
enum : uint8_t {
    PNP_TAG_PNP_VERSION = 0x1, PNP_TAG_LOGICAL_DEVICE_ID = 0x2, PNP_TAG_COMPAT_DEVICE_ID = 0x3,
    PNP_TAG_IRQ_FORMAT = 0x4, PNP_TAG_DMA_FORMAT = 0x5, PNP_TAG_START_DEPENDANT = 0x6,
    PNP_TAG_END_DEPENDANT = 0x7, PNP_TAG_IO_RANGE = 0x8, PNP_TAG_IO_FIXED = 0x9, PNP_TAG_END = 0xf,
};
enum : uint8_t {
    PNP_TAG_MEMORY_RANGE = 0x1, PNP_TAG_ID_ANSI = 0x2, PNP_TAG_MEMORY32_RANGE = 0x5, PNP_TAG_MEMORY32_FIXED = 0x6,
};
inline bool pnp_tag_large(uint8_t tag) { return (tag & 0x80) != 0; }
inline uint8_t pnp_small_item(uint8_t tag) { return static_cast<uint8_t>(tag >> 3 & 0xf); }
inline int pnp_small_len(uint8_t tag) { return tag & 7; }
inline uint8_t pnp_large_item(uint8_t tag) { return static_cast<uint8_t>(tag & 0x7f); }

// The card identifier isolation reads: vendor, serial number, checksum.
struct pnp_id {
    uint32_t vendor_id;
    uint32_t serial;
    uint8_t checksum;
} __attribute__((packed));
static_assert(sizeof(pnp_id) == 9);

// What the configuration callback programs: the card and its logical device.
struct pnp_set_config_arg {
    int csn;
    int ldn;
};
static_assert(sizeof(pnp_set_config_arg) == 8);

struct pnp_port_ops {
    uint8_t (*in8)(u_int port);
    void (*out8)(u_int port, uint8_t v);
};
extern pnp_port_ops pnp_ports;
extern int pnp_rd_port;  // the read-data port is (pnp_rd_port << 2) | 3

// The EISA form of an identifier ("PNP0600"), in one static buffer.
const char* pnp_eisaformat(uint32_t id);
// Isolates the cards on the current read-data port and adds their logical devices; the count.
int pnp_isolation_protocol(device* bus);
// One card's resource data: its logical devices become children of bus.
void pnp_create_devices(device* bus, const pnp_id* id, int csn, const uint8_t* data, int len);
// One logical device's resource data: its candidate configurations.
void pnp_parse_resources(device* dev, const uint8_t* data, int len);
// Programs (enable 1) or disables the logical device arg names.
void pnp_set_config(void* arg, isa_resource_config* config, int enable);

}  // namespace rk
