// The "pnp" driver: isolates the Plug and Play cards on the ISA bus, reads each card's
// resource data, adds one ISA child per logical device and programs the card once the bus
// has chosen a configuration. Card data is outside input: every length is checked against
// what was read, and the read itself is bounded.
#include "dev/isa/pnpvar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/shutdown/shutdown.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

pnp_port_ops pnp_ports;
int pnp_rd_port;

namespace {

devclass* pnp_devclass;

void pnp_write(uint8_t reg, uint8_t value) {
    pnp_ports.out8(PNP_ADDRESS, reg);
    pnp_ports.out8(PNP_WRITE_DATA, value);
}

uint8_t pnp_read_data() { return pnp_ports.in8(static_cast<u_int>(pnp_rd_port << 2 | 3)); }

void pnp_send_initiation_key() {
    pnp_ports.out8(PNP_ADDRESS, 0);
    pnp_ports.out8(PNP_ADDRESS, 0);
    uint8_t cur = 0x6a;
    pnp_ports.out8(PNP_ADDRESS, cur);
    for (int i = 1; i < 32; i++) {
        cur = static_cast<uint8_t>(cur >> 1 | ((cur ^ cur >> 1) & 1) << 7);
        pnp_ports.out8(PNP_ADDRESS, cur);
    }
}

// Reads the 72 bits of the card that wins this round; true when one answered with a valid checksum.
// An identifier begins with its vendor's first letter (1 to 26) in bits 2-6, so a card still in
// isolation drives a 1 within the first PNP_SILENT_BITS bits: when none has, no card is there,
// and the rest of the bits would only cost their 500 us each (on every read-data port tried).
bool pnp_get_serial(pnp_id* id) {
    uint8_t data[9] = {};
    uint8_t checksum = 0x6a;
    bool valid = false;
    pnp_ports.out8(PNP_ADDRESS, PNP_SERIAL_ISOLATION);
    for (int i = 0; i < 72; i++) {
        if (i == PNP_SILENT_BITS && !valid) return false;
        bool bit = pnp_read_data() == 0x55;
        DELAY(250);
        bit = pnp_read_data() == 0xaa && bit;
        DELAY(250);
        valid = valid || bit;
        if (i < 64)
            checksum = static_cast<uint8_t>(checksum >> 1 | ((checksum ^ checksum >> 1 ^ (bit ? 1 : 0)) & 1) << 7);
        data[i / 8] = static_cast<uint8_t>(data[i / 8] >> 1 | (bit ? 0x80 : 0));
    }
    memcpy(id, data, sizeof *id);
    return valid && data[8] == checksum;
}

// Reads up to len bytes of resource data into buf (or nowhere); the count read.
int pnp_get_resource_info(uint8_t* buf, int len) {
    for (int i = 0; i < len; i++) {
        pnp_ports.out8(PNP_ADDRESS, PNP_STATUS);
        int j = 0;
        for (; j < 100; j++) {
            if (pnp_read_data() & 1) break;
            DELAY(1);
        }
        if (j == 100) {
            printf("PnP device failed to report resource data\n");
            return i;
        }
        pnp_ports.out8(PNP_ADDRESS, PNP_RESOURCE_DATA);
        uint8_t b = pnp_read_data();
        if (buf != nullptr) buf[i] = b;
    }
    return len;
}

// The resource buffer grows in 1 KB steps up to the bound.
struct resource_buffer {
    uint8_t* data;
    int space;
};

[[nodiscard]] int grow(resource_buffer* rb, int need) {
    if (need <= rb->space) return 0;
    if (need > PNP_MAX_RESOURCE_DATA) {
        if (bootverbose) printf("pnp: resource data longer than %d bytes\n", PNP_MAX_RESOURCE_DATA);
        return EINVAL;
    }
    int space = (need + 1023) / 1024 * 1024;
    auto* p = static_cast<uint8_t*>(malloc(static_cast<u_long>(space), M_TEMP, M_NOWAIT));
    if (p == nullptr) return ENOMEM;
    if (rb->data != nullptr) {
        memcpy(p, rb->data, static_cast<size_t>(rb->space));
        free(rb->data, M_TEMP);
    }
    rb->data = p;
    rb->space = space;
    return 0;
}

// Appends n bytes of resource data to the buffer.
[[nodiscard]] int pnp_read_bytes(resource_buffer* rb, int* len, int n) {
    if (int error = grow(rb, *len + n); error != 0) return error;
    if (pnp_get_resource_info(rb->data + *len, n) != n) return EINVAL;
    *len += n;
    return 0;
}

// Reads a card's resource data tag by tag up to its end tag.
[[nodiscard]] int pnp_read_resources(resource_buffer* rb, int* lenp) {
    int len = 0;
    for (;;) {
        if (int error = pnp_read_bytes(rb, &len, 1); error != 0) return error;
        uint8_t tag = rb->data[len - 1];
        if (pnp_tag_large(tag)) {
            if (int error = pnp_read_bytes(rb, &len, 2); error != 0) return error;
            int n = rb->data[len - 2] | rb->data[len - 1] << 8;
            if (int error = pnp_read_bytes(rb, &len, n); error != 0) return error;
            continue;
        }
        if (int error = pnp_read_bytes(rb, &len, pnp_small_len(tag)); error != 0) return error;
        if (tag >= 0x78) break;
    }
    *lenp = len;
    return 0;
}

// Card quirks: registers some cards need set before they behave.
struct pnp_quirk {
    uint32_t vendor_id;
    uint32_t logical_id;  // 0: any
    int type;
    int arg1;
    int arg2;
};
constexpr int PNP_QUIRK_WRITE_REG = 1;
const pnp_quirk pnp_quirks[] = {
    {0x0100561e, 0, PNP_QUIRK_WRITE_REG, 0xf2, 0xff},  // GRV0001
    {0, 0, 0, 0, 0},
};

void pnp_check_quirks(uint32_t vendor_id, uint32_t logical_id, int ldn) {
    for (const pnp_quirk* q = pnp_quirks; q->vendor_id != 0; q++) {
        if (q->vendor_id != vendor_id || (q->logical_id != 0 && q->logical_id != logical_id)) continue;
        if (q->type == PNP_QUIRK_WRITE_REG) {
            pnp_write(PNP_SET_LDN, static_cast<uint8_t>(ldn));
            pnp_write(static_cast<uint8_t>(q->arg1), static_cast<uint8_t>(q->arg2));
        }
    }
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// A logical device with its identifiers and the callback that programs it; null when out of memory.
device* pnp_add_logical(device* bus, const pnp_id* id, uint32_t logical_id, int csn, int ldn, const char* desc) {
    device* dev = BUS_ADD_CHILD(bus, ISA_ORDER_PNP, nullptr, -1);
    auto* csnldn = static_cast<pnp_set_config_arg*>(malloc(sizeof(pnp_set_config_arg), M_DEVBUF, M_NOWAIT));
    if (dev == nullptr || csnldn == nullptr) {
        if (csnldn != nullptr) free(csnldn, M_DEVBUF);
        device_printf(bus, "out of memory\n");
        return nullptr;
    }
    if (desc[0] != '\0') device_set_desc_copy(dev, desc);
    (void)BUS_WRITE_IVAR(bus, dev, ISA_IVAR_VENDORID, id->vendor_id);
    (void)BUS_WRITE_IVAR(bus, dev, ISA_IVAR_SERIAL, id->serial);
    (void)BUS_WRITE_IVAR(bus, dev, ISA_IVAR_LOGICALID, logical_id);
    *csnldn = {csn, ldn};
    ISA_SET_CONFIG_CALLBACK(bus, dev, pnp_set_config, csnldn);
    return dev;
}

// An identifier string: at most 99 bytes, trailing blanks cut.
void copy_desc(char* desc, const uint8_t* s, int n) {
    if (n > 99) n = 99;
    memcpy(desc, s, static_cast<size_t>(n));
    while (n > 0 && desc[n - 1] == ' ') n--;
    desc[n] = '\0';
}

// A port where no card answered may be one another device holds, even one that reads 0xff
// there: the next port is tried until one finds a card.
void pnp_identify(driver*, device* parent) {
    for (pnp_rd_port = 0x80; pnp_rd_port < 0xff; pnp_rd_port += 0x10) {
        if (bootverbose) printf("Trying Read_Port at %x\n", pnp_rd_port << 2 | 3);
        if (pnp_isolation_protocol(parent) > 0) break;
    }
}

device_method pnp_methods[] = {
    DEVMETHOD(device_identify, pnp_identify),
    DEVMETHOD_END,
};

driver pnp_driver = {"pnp", pnp_methods, 1, nullptr, nullptr, 0};
driver* pnp_drivers[] = {&pnp_driver};

}  // namespace

const char* pnp_eisaformat(uint32_t id) {
    static char buf[8];
    const uint8_t b0 = static_cast<uint8_t>(id), b1 = static_cast<uint8_t>(id >> 8),
                  b2 = static_cast<uint8_t>(id >> 16), b3 = static_cast<uint8_t>(id >> 24);
    static const char hex[] = "0123456789ABCDEF";
    buf[0] = static_cast<char>('@' + ((b0 & 0x7c) >> 2));
    buf[1] = static_cast<char>('@' + ((b0 & 3) << 3 | (b1 & 0xe0) >> 5));
    buf[2] = static_cast<char>('@' + (b1 & 0x1f));
    buf[3] = hex[b2 >> 4];
    buf[4] = hex[b2 & 0xf];
    buf[5] = hex[b3 >> 4];
    buf[6] = hex[b3 & 0xf];
    buf[7] = '\0';
    return buf;
}

void pnp_create_devices(device* bus, const pnp_id* id, int csn, const uint8_t* data, int len) {
    char desc[100] = "";
    device* dev = nullptr;
    const uint8_t* resources = nullptr;  // where the current logical device's data begins
    int ldn = 0;
    const uint8_t* p = data;
    int left = len;
    while (left > 0) {
        const uint8_t tag = *p;
        if (pnp_tag_large(tag)) {
            if (left < 3) break;
            const int n = p[1] | p[2] << 8;
            if (left < 3 + n) break;
            if (pnp_large_item(tag) == PNP_TAG_ID_ANSI) {
                copy_desc(desc, p + 3, n);
                if (dev != nullptr) device_set_desc_copy(dev, desc);
            }
            p += 3 + n;
            left -= 3 + n;
            continue;
        }
        const int n = pnp_small_len(tag);
        if (left < 1 + n) break;
        switch (pnp_small_item(tag)) {
        case PNP_TAG_LOGICAL_DEVICE_ID:
            if (dev != nullptr) pnp_parse_resources(dev, resources, static_cast<int>(p - resources));
            if (n < 4) {  // no identifier to give the device
                device_printf(bus, "malformed resources\n");
                return;
            }
            pnp_check_quirks(id->vendor_id, le32(p + 1), ldn);
            dev = pnp_add_logical(bus, id, le32(p + 1), csn, ldn, desc);
            if (dev == nullptr) return;
            ldn++;
            resources = p + 1 + n;
            break;
        case PNP_TAG_END:
            if (dev != nullptr) pnp_parse_resources(dev, resources, static_cast<int>(p - resources));
            else device_printf(bus, "malformed resources\n");
            return;
        default:
            break;
        }
        p += 1 + n;
        left -= 1 + n;
    }
}

int pnp_isolation_protocol(device* bus) {
    pnp_send_initiation_key();
    pnp_write(PNP_CONFIG_CONTROL, PNP_CONFIG_CONTROL_RESET_CSN);
    pnp_write(PNP_WAKE, 0);
    pnp_write(PNP_SET_RD_DATA, static_cast<uint8_t>(pnp_rd_port));
    resource_buffer rb = {nullptr, 0};
    int found = 0;
    for (int csn = 1; csn <= PNP_MAX_CARDS; csn++) {
        pnp_ports.out8(PNP_ADDRESS, PNP_SERIAL_ISOLATION);
        DELAY(1000);
        pnp_id id;
        if (!pnp_get_serial(&id)) break;
        pnp_write(PNP_SET_CSN, static_cast<uint8_t>(csn));
        int len = 0;
        if (pnp_read_resources(&rb, &len) != 0) break;
        pnp_create_devices(bus, &id, csn, rb.data, len);
        pnp_write(PNP_WAKE, 0);
        found++;
    }
    pnp_write(PNP_CONFIG_CONTROL, PNP_CONFIG_CONTROL_WAIT_FOR_KEY);
    if (rb.data != nullptr) free(rb.data, M_TEMP);
    return found;
}

namespace {

// The lowest line of a chosen mask.
int lowest_bit(uint32_t mask) {
    for (int i = 0; i < 32; i++)
        if (mask & (1u << i)) return i;
    return -1;
}

// The card's memory descriptors hold base and length in 256-byte units below 16 MB.
bool memory_programmable(const isa_range& r) {
    return (r.ir_start & 0xff) == 0 && (r.ir_size & 0xff) == 0 && uint64_t{r.ir_start} + r.ir_size <= 0x1000000;
}

}  // namespace

void pnp_set_config(void* arg, isa_resource_config* config, int enable) {
    const auto* csnldn = static_cast<pnp_set_config_arg*>(arg);
    pnp_send_initiation_key();
    pnp_write(PNP_WAKE, static_cast<uint8_t>(csnldn->csn));
    pnp_write(PNP_SET_LDN, static_cast<uint8_t>(csnldn->ldn));
    // Entries beyond the card's descriptors have no register to go to and are not programmed.
    for (int i = 0; i < PNP_NMEM; i++) {
        uint32_t start = 0, size = 0;
        if (i < config->ic_nmem && config->ic_mem[i].ir_size != 0) {
            if (!memory_programmable(config->ic_mem[i])) {
                printf("pnp_set_config: bogus memory assignment\n");
            } else {
                start = config->ic_mem[i].ir_start;
                size = config->ic_mem[i].ir_size;
            }
        }
        const uint8_t reg = static_cast<uint8_t>(PNP_MEM_BASE + 8 * i);
        pnp_write(reg, static_cast<uint8_t>(start >> 16));
        pnp_write(static_cast<uint8_t>(reg + 1), static_cast<uint8_t>(start >> 8));
        pnp_write(static_cast<uint8_t>(reg + 3), static_cast<uint8_t>(size >> 16));
        pnp_write(static_cast<uint8_t>(reg + 4), static_cast<uint8_t>(size >> 8));
    }
    for (int i = 0; i < PNP_NPORT; i++) {
        uint32_t start = i < config->ic_nport && config->ic_port[i].ir_size != 0 ? config->ic_port[i].ir_start : 0;
        pnp_write(static_cast<uint8_t>(PNP_IO_BASE + 2 * i), static_cast<uint8_t>(start >> 8));
        pnp_write(static_cast<uint8_t>(PNP_IO_BASE + 2 * i + 1), static_cast<uint8_t>(start));
    }
    for (int i = 0; i < PNP_NIRQ; i++) {
        int line = i < config->ic_nirq ? lowest_bit(config->ic_irqmask[i]) : -1;
        pnp_write(static_cast<uint8_t>(PNP_IRQ_LEVEL + 2 * i), static_cast<uint8_t>(line >= 0 ? line : 0));
        pnp_write(static_cast<uint8_t>(PNP_IRQ_LEVEL + 2 * i + 1), 2);
    }
    for (int i = 0; i < PNP_NDRQ; i++) {
        int chan = i < config->ic_ndrq ? lowest_bit(config->ic_drqmask[i]) : -1;
        pnp_write(static_cast<uint8_t>(PNP_DMA_CHANNEL + i), static_cast<uint8_t>(chan >= 0 ? chan : PNP_DMA_NONE));
    }
    pnp_write(PNP_ACTIVATE, enable ? 1 : 0);
    pnp_write(PNP_CONFIG_CONTROL, PNP_CONFIG_CONTROL_WAIT_FOR_KEY);
}

driver_module_data pnp_mod = {nullptr, nullptr, "isa", pnp_drivers, 1, &pnp_devclass};
moduledata pnp_module = {"isa/pnp", driver_module_handler, &pnp_mod};
DECLARE_MODULE(isa_pnp, pnp_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
