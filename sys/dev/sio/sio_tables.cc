// What the serial driver's bus attachments match: the ISA Plug and Play ids of serial ports
// and modems, the two PCI modem cards; where a PCI port's unit goes; the input buffer's size.
#include "dev/isa/isavar.h"
#include "dev/sio/siovar.h"

namespace rk {

namespace {

// An EISA id in its compressed form from the text form ("PNP0501"): three letters of five
// bits, then four hex digits, stored little-endian as the bus reports it.
constexpr int hexval(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
constexpr uint32_t pnp_id(const char (&s)[8]) {
    uint32_t a = static_cast<uint32_t>(s[0] - '@'), b = static_cast<uint32_t>(s[1] - '@'),
             c = static_cast<uint32_t>(s[2] - '@');
    uint32_t b0 = (a << 2) | (b >> 3), b1 = ((b & 7) << 5) | c;
    uint32_t b2 = static_cast<uint32_t>(hexval(s[3]) << 4 | hexval(s[4]));
    uint32_t b3 = static_cast<uint32_t>(hexval(s[5]) << 4 | hexval(s[6]));
    return b0 | b1 << 8 | b2 << 16 | b3 << 24;
}
static_assert(pnp_id("PNP0600") == 0x0006d041);

struct pci_modem {
    uint32_t devid;
    const char* desc;
    int rid;
};
constexpr pci_modem pci_ids[] = {
    {0x100812b9, "3COM PCI FaxModem", 0x10},
    {0x048011c1, "ActionTec 56k FAX PCI Modem", 0x14},
};

}  // namespace

isa_pnp_id sio_ids[] = {
    {pnp_id("PNP0500"), "Standard PC COM port"},
    {pnp_id("PNP0501"), "16550A-compatible COM port"},
    {pnp_id("PNP0502"), "Multiport serial device (non-intelligent 16550)"},
    {pnp_id("PNP0510"), "Generic IRDA-compatible device"},
    {pnp_id("PNP0511"), "Generic IRDA-compatible device"},
    {pnp_id("ACH2012"), nullptr}, {pnp_id("AEI0276"), nullptr}, {pnp_id("AKY0000"), nullptr},
    {pnp_id("AZT4001"), nullptr}, {pnp_id("BDP0356"), nullptr}, {pnp_id("BDP3336"), nullptr},
    {pnp_id("BRI1400"), nullptr}, {pnp_id("BRI1500"), nullptr}, {pnp_id("BRI3400"), nullptr},
    {pnp_id("BRI9400"), nullptr}, {pnp_id("BRIB400"), nullptr}, {pnp_id("CIR3000"), nullptr},
    {pnp_id("CRD0001"), nullptr}, {pnp_id("DAV0336"), nullptr}, {pnp_id("FUJ0000"), nullptr},
    {pnp_id("GVC0012"), nullptr}, {pnp_id("GVC0303"), nullptr}, {pnp_id("GVC0505"), nullptr},
    {pnp_id("GVC5000"), nullptr}, {pnp_id("GWY0038"), nullptr}, {pnp_id("GWY6290"), nullptr},
    {pnp_id("MAE0021"), nullptr}, {pnp_id("MOT0000"), nullptr}, {pnp_id("MOT1550"), nullptr},
    {pnp_id("MOT15F0"), nullptr}, {pnp_id("MOT4560"), nullptr}, {pnp_id("NECE761"), nullptr},
    {pnp_id("OZO8008"), nullptr}, {pnp_id("OZO800F"), nullptr}, {pnp_id("OZO8039"), nullptr},
    {pnp_id("PMC2430"), nullptr}, {pnp_id("ROK0010"), nullptr}, {pnp_id("RSS0250"), nullptr},
    {pnp_id("RSS0262"), nullptr}, {pnp_id("SMM00C1"), nullptr}, {pnp_id("SUP1290"), nullptr},
    {pnp_id("SUP1310"), nullptr}, {pnp_id("SUP1380"), nullptr}, {pnp_id("SUP1381"), nullptr},
    {pnp_id("SUP1650"), nullptr}, {pnp_id("SUP1670"), nullptr}, {pnp_id("SUP2074"), nullptr},
    {pnp_id("SUP2080"), nullptr}, {pnp_id("SUP2084"), nullptr}, {pnp_id("SUP2171"), nullptr},
    {pnp_id("SUP2480"), nullptr}, {pnp_id("USR0001"), nullptr}, {pnp_id("USR0002"), nullptr},
    {pnp_id("USR0004"), nullptr}, {pnp_id("USR0006"), nullptr}, {pnp_id("USR0011"), nullptr},
    {pnp_id("USR0101"), nullptr}, {pnp_id("USR2030"), nullptr}, {pnp_id("USR2050"), nullptr},
    {pnp_id("USR2070"), nullptr}, {pnp_id("USR3030"), nullptr}, {pnp_id("USR3031"), nullptr},
    {pnp_id("USR3050"), nullptr}, {pnp_id("USR3070"), nullptr}, {pnp_id("USR3090"), nullptr},
    {pnp_id("USR9170"), nullptr}, {pnp_id("USR9190"), nullptr}, {pnp_id("WCI0003"), nullptr},
    {pnp_id("ZTIA001"), nullptr}, {pnp_id("ZTIF761"), nullptr},
    {0, nullptr},
};

int sio_pci_rid(uint32_t devid, const char** desc) {
    for (const pci_modem& m : pci_ids)
        if (m.devid == devid) {
            if (desc != nullptr) *desc = m.desc;
            return m.rid;
        }
    return -1;
}

int sio_pci_unit(int unit, int hinted, bool (*taken)(int unit)) {
    if (unit >= hinted) return unit;
    for (int u = hinted; u < SIO_MAX_UNITS; u++)
        if (!taken(u)) return u;
    return -1;
}

int sio_ibufsize(int speed, int ticks_per_second) {
    int want = speed / 10 / ticks_per_second * 4;
    int size = 128;
    while (size < want) size *= 2;
    return size;
}

}  // namespace rk
