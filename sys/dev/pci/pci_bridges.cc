// Drivers that give bridge and chipset functions a name: PCI-PCI bridges ("pcib", with the next
// PCI bus below), PCI-ISA and PCI-EISA bridges ("isab", with the ISA bus) and chipset
// functions ("chip", quiet for host bridges, outbid by any real driver), and "ign" for the one
// function that must be left alone.
#include "dev/pci/pci_bridges.h"

#include "dev/pci/pcivar.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

device* tekbios_dev;

namespace {

struct id_name {
    uint32_t id;
    const char* desc;
};

constexpr id_name pcib_names[] = {
    {0x00011011, "DEC 21050 PCI-PCI bridge"}, {0x00211011, "DEC 21052 PCI-PCI bridge"},
    {0x00221011, "DEC 21150 PCI-PCI bridge"}, {0x00221014, "IBM 82351 PCI-PCI bridge"},
    {0x00241011, "DEC 21152 PCI-PCI bridge"}, {0x00251011, "DEC 21153 PCI-PCI bridge"},
    {0x00261011, "DEC 21154 PCI-PCI bridge"}, {0x01021004, "VLSI 82C534 Eagle II PCI Bus bridge"},
    {0x01031004, "VLSI 82C538 Eagle II PCI Docking bridge"},
    {0x124b8086, "Intel 82380FB mobile PCI to PCI bridge"},
    {0x24188086, "Intel 82801AA (ICH) Hub to PCI bridge"},
    {0x24288086, "Intel 82801AB (ICH0) Hub to PCI bridge"},
    {0x524310b9, "AcerLabs M5243 PCI-PCI bridge"},
    {0x524710b9, "AcerLabs M5247 PCI-PCI(AGP Supported) bridge"},
    {0x70071022, "AMD-751 PCI-PCI (AGP) bridge"},
    {0x71818086, "Intel 82443LX (440 LX) PCI-PCI (AGP) bridge"},
    {0x71918086, "Intel 82443BX (440 BX) PCI-PCI (AGP) bridge"},
    {0x71a18086, "Intel 82443GX (440 GX) PCI-PCI (AGP) bridge"},
    {0x84cb8086, "Intel 82454NX PCI Expander Bridge"},
    {0x85981106, "VIA 82C598MVP (Apollo MVP3) PCI-PCI (AGP) bridge"},
    {0x88811060, "UMC UM8881 HB4 486 PCI Chipset"}, {0xb1548086, "Intel 21154 PCI to PCI bridge"},
};

constexpr id_name isab_names[] = {
    {0x00001078, "Cyrix Cx5510 PCI-ISA bridge"},   {0x00011033, "NEC 0001 PCI to PC-98 C-bus bridge"},
    {0x00061004, "VLSI 82C593 PCI to ISA bridge"}, {0x00081039, "SiS 85c503 PCI-ISA bridge"},
    {0x002c1033, "NEC 002C PCI to PC-98 C-bus bridge"}, {0x003b1033, "NEC 003B PCI to PC-98 C-bus bridge"},
    {0x01001078, "Cyrix Cx5530 PCI-ISA bridge"},   {0x02001166, "ServerWorks IB6566 PCI to ISA bridge"},
    {0x05861106, "VIA 82C586 PCI-ISA bridge"},     {0x05961106, "VIA 82C596B PCI-ISA bridge"},
    {0x06861106, "VIA 82C686 PCI-ISA bridge"},     {0x122e8086, "Intel 82371FB PCI to ISA bridge"},
    {0x153310b9, "AcerLabs M1533 portable PCI-ISA bridge"},
    {0x154310b9, "AcerLabs M1543 desktop PCI-ISA bridge"},
    {0x24108086, "Intel 82801AA (ICH) PCI to LPC bridge"},
    {0x24208086, "Intel 82801AB (ICH0) PCI to LPC bridge"},
    {0x70008086, "Intel 82371SB PCI to ISA bridge"}, {0x71108086, "Intel 82371AB PCI to ISA bridge"},
    {0x886a1060, "UMC UM8886 ISA Bridge with EIDE"},
};

// Chipset functions named by their device id (device << 16 | vendor), in id order.
constexpr id_name chip_names[] = {
    {0x00011039, "SiS 5591 host to AGP bridge"},
    {0x00021033, "NEC 0002 PCI to PC-98 local bus bridge"},
    {0x00051004, "VLSI 82C592 Host to PCI bridge"},
    {0x00161033, "NEC 0016 PCI to PC-98 local bus bridge"},
    {0x01011004, "VLSI 82C532 Eagle II Peripheral controller"},
    {0x01041004, "VLSI 82C535 Eagle II System controller"},
    {0x01051004, "VLSI 82C147 IrDA controller"},
    {0x04061039, "SiS 85c501"},
    {0x04838086, "Intel 82424ZX (Saturn) cache DRAM controller"},
    {0x04868086, "Intel 82425EX PCI system controller"},
    {0x04961039, "SiS 85c496 PCI/VL Bridge"},
    {0x05851106, "VIA 82C585 (Apollo VP1/VPX) system controller"},
    {0x05951106, "VIA 82C595 (Apollo VP2) system controller"},
    {0x05971106, "VIA 82C597 (Apollo VP3) system controller"},
    {0x05981106, "VIA 82C598MVP (Apollo MVP3) host bridge"},
    {0x06011039, "SiS 85c601"},
    {0x07011179, "Toshiba Fast Infra Red controller"},
    {0x122d8086, "Intel 82437FX PCI cache memory controller"},
    {0x12358086, "Intel 82437MX mobile PCI cache memory controller"},
    {0x12508086, "Intel 82439HX PCI cache memory controller"},
    {0x154110b9, "AcerLabs M1541 (Aladdin-V) PCI host bridge"},
    {0x15761106, "VIA 82C570 (Apollo Master) system controller"},
    {0x15951106, "VIA 82C595 (Apollo VP2) system controller"},
    {0x1978125d, "ESS Technology Maestro 2E Audio controller"},
    {0x24158086, "Intel 82801AA (ICH) AC'97 Audio Controller"},
    {0x24258086, "Intel 82801AB (ICH0) AC'97 Audio Controller"},
    {0x30401106, "VIA 82C586B ACPI interface"},
    {0x30571106, "VIA 82C686 ACPI interface"},
    {0x30581106, "VIA 82C686 AC97 Audio"},
    {0x30681106, "VIA 82C686 AC97 Modem"},
    {0x55911039, "SiS 5591 host to PCI bridge"},
    {0x70061022, "AMD-751 host to PCI bridge"},
    {0x70308086, "Intel 82437VX PCI cache memory controller"},
    {0x71008086, "Intel 82439TX System controller (MTXC)"},
    {0x710110b9, "AcerLabs M15x3 Power Management Unit"},
    {0x71138086, "Intel 82371AB Power management controller"},
    {0x71208086, "Intel 82810 (i810 GMCH) Host To Hub bridge"},
    {0x71228086, "Intel 82810-DC100 (i810-DC100 GMCH) Host To Hub bridge"},
    {0x71248086, "Intel 82810E (i810E GMCH) Host To Hub bridge"},
    {0x71808086, "Intel 82443LX (440 LX) host to PCI bridge"},
    {0x71908086, "Intel 82443BX (440 BX) host to PCI bridge"},
    {0x71928086, "Intel 82443BX host to PCI bridge (AGP disabled)"},
    {0x71a08086, "Intel 82443GX host to PCI bridge"},
    {0x71a18086, "Intel 82443GX host to AGP bridge"},
    {0x71a28086, "Intel 82443GX host to PCI bridge (AGP disabled)"},
    {0x800510c8, "NeoMagic MagicMedia 256AX Audio controller"},
    {0x800610c8, "NeoMagic MagicMedia 256ZX Audio controller"},
    {0x8009104d, "Sony CXD1847A FireWire Host Controller"},
    {0x84c48086, "Intel 82454KX/GX (Orion) host to PCI bridge"},
    {0x84c58086, "Intel 82453KX/GX (Orion) PCI memory controller"},
    {0x84ca8086, "Intel 82451NX Memory and I/O controller"},
    {0xac1b104c, "Texas Instruments PCI1450 CardBus controller"},
    {0xac1c104c, "Texas Instruments PCI1225 CardBus controller"},
    {0xac50104c, "Texas Instruments PCI1410 CardBus controller"},
    {0xac51104c, "Texas Instruments PCI1420 CardBus controller"},
    {0xac52104c, "Texas Instruments PCI1451 CardBus controller"},
    {0xc8221045, "OPTi 82C822 host to PCI Bridge"},
};

template <size_t N> const char* lookup(const id_name (&table)[N], uint32_t id) {
    for (const id_name& e : table)
        if (e.id == id) return e.desc;
    return nullptr;
}

uint32_t devid_of(device* dev) { return pci_devid(pci_cfg_of(dev)); }

}  // namespace

char* pci_bridge_type(device* dev) {
    const pci_cfg_snapshot* cfg = pci_cfg_of(dev);
    if (cfg->baseclass != PCIC_BRIDGE) return nullptr;
    static const char* const kinds[] = {"Host to PCI", "PCI to ISA", "PCI to EISA", "PCI to MCA",
                                        "PCI to PCI",  "PCI to PCMCIA", "PCI to NUBUS", "PCI to CardBus"};
    constexpr size_t LEN = 120;
    auto* buf = static_cast<char*>(malloc(LEN, M_DEVBUF, M_WAITOK));
    int n;
    if (cfg->subclass < 8) n = snprintf(buf, LEN, "%s", kinds[cfg->subclass]);
    else if (cfg->subclass == 0x80) n = snprintf(buf, LEN, "PCI to Other");
    else n = snprintf(buf, LEN, "PCI to 0x%x", cfg->subclass);
    snprintf(buf + n, LEN - static_cast<size_t>(n), " bridge (vendor=%04x device=%04x)", cfg->vendor,
             cfg->device_id);
    return buf;
}

namespace {

// A table's answer, else the generic bridge name for the subclass given.
int set_desc(device* dev, const char* known, uint8_t subclass) {
    if (known != nullptr) {
        device_set_desc_copy(dev, known);
        return 0;
    }
    const pci_cfg_snapshot* cfg = pci_cfg_of(dev);
    if (cfg->baseclass != PCIC_BRIDGE || cfg->subclass != subclass) return ENXIO;
    char* generic = pci_bridge_type(dev);
    device_set_desc_copy(dev, generic);
    free(generic, M_DEVBUF);
    return 0;
}

}  // namespace

const char* pcib_match(device* dev) { return lookup(pcib_names, devid_of(dev)); }

const char* eisab_match(device* dev) {
    return devid_of(dev) == 0x04828086 ? "Intel 82375EB PCI-EISA bridge" : nullptr;
}

const char* isab_match(device* dev) {
    uint32_t id = devid_of(dev);
    if (id == 0x04848086)
        return pci_cfg_of(dev)->revid == 3 ? "Intel 82378ZB PCI to ISA bridge" : "Intel 82378IB PCI to ISA bridge";
    if (id == 0xc6931080) {
        const pci_cfg_snapshot* cfg = pci_cfg_of(dev);
        return cfg->baseclass == PCIC_BRIDGE && cfg->subclass == PCIS_BRIDGE_ISA ? "Cypress 82C693 PCI-ISA bridge"
                                                                                : nullptr;
    }
    return lookup(isab_names, id);
}

const char* chip_match(device* dev) {
    uint32_t id = devid_of(dev);
    switch (id) {
    case 0x00011033: case 0x002c1033: case 0x003b1033: case 0x71108086:
        return nullptr;  // the ISA bridge driver's
    case 0x12258086: {
        uint32_t bus = pci_read_config(dev, 0x41, 1);
        if (bus != 0xff) {
            (void)BUS_WRITE_IVAR(device_get_parent(dev), dev, PCI_IVAR_SECONDARYBUS, bus + 1);
            (void)BUS_WRITE_IVAR(device_get_parent(dev), dev, PCI_IVAR_SUBORDINATEBUS, bus + 1);
        }
        return "Intel 824?? host to PCI bridge";
    }
    case 0x12378086: {
        uint32_t v = pci_read_config(dev, 0x50, 2);
        if ((v & 0x8000) == 0) {
            printf("Correcting Natoma config for non-SMP\n");
            pci_write_config(dev, 0x50, v | 0x8000, 2);
        }
        return "Intel 82440FX (Natoma) PCI and memory controller";
    }
    case 0x04a38086: {
        uint8_t rev = pci_cfg_of(dev)->revid;
        return rev == 0x10 || rev == 0x11 ? "Intel 82434NX (Neptune) PCI cache memory controller"
                                          : "Intel 82434LX (Mercury) PCI cache memory controller";
    }
    case 0x00088086:
        return "";
    default:
        return lookup(chip_names, id);
    }
}

void config_teknorbios(device* dev) { tekbios_dev = dev; }

namespace {

// Register-description rows printed on a verbose boot: what a chipset's set-up registers say.
enum : uint8_t { CM_END = 0, CM_EQ = 1, CM_NE = 2, CM_TEXT = 3, CM_ENABLED = 4, CM_DISABLED = 5 };
struct condmsg {
    uint8_t reg, mask, value, kind;
    const char* text;
};

// The PIIX and PIIX3 PCI-ISA function: X-bus chip selects, PCI interrupt steering, the top
// of memory forwarded to ISA and the delayed-transaction controls.
constexpr condmsg conf82371fb[] = {
    {0x00, 0x00, 0x00, CM_TEXT, "\tX-Bus: real-time clock "},
    {0x4e, 0x01, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, ", keyboard controller "},
    {0x4e, 0x02, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, ", BIOS write protect "},
    {0x4e, 0x04, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, "\n\tIRQ12 as mouse "},
    {0x4e, 0x10, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, ", FERR# as IRQ13 "},
    {0x4e, 0x20, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, ", lower BIOS "},
    {0x4e, 0x40, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, ", extended BIOS "},
    {0x4e, 0x80, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, "\n"},
    {0x00, 0x00, 0x00, CM_TEXT, "\tPIRQA: "},
    {0x60, 0x80, 0x80, CM_EQ, "not routed"},
    {0x60, 0x8f, 0x03, CM_EQ, "IRQ3"},
    {0x60, 0x8f, 0x04, CM_EQ, "IRQ4"},
    {0x60, 0x8f, 0x05, CM_EQ, "IRQ5"},
    {0x60, 0x8f, 0x06, CM_EQ, "IRQ6"},
    {0x60, 0x8f, 0x07, CM_EQ, "IRQ7"},
    {0x60, 0x8f, 0x09, CM_EQ, "IRQ9"},
    {0x60, 0x8f, 0x0a, CM_EQ, "IRQ10"},
    {0x60, 0x8f, 0x0b, CM_EQ, "IRQ11"},
    {0x60, 0x8f, 0x0c, CM_EQ, "IRQ12"},
    {0x60, 0x8f, 0x0e, CM_EQ, "IRQ14"},
    {0x60, 0x8f, 0x0f, CM_EQ, "IRQ15"},
    {0x60, 0x8f, 0x00, CM_EQ, "reserved IRQ"},
    {0x60, 0x8f, 0x01, CM_EQ, "reserved IRQ"},
    {0x60, 0x8f, 0x02, CM_EQ, "reserved IRQ"},
    {0x60, 0x8f, 0x08, CM_EQ, "reserved IRQ"},
    {0x60, 0x8f, 0x0d, CM_EQ, "reserved IRQ"},
    {0x00, 0x00, 0x00, CM_TEXT, "\n"},
    {0x00, 0x00, 0x00, CM_TEXT, "\tPIRQB: "},
    {0x61, 0x80, 0x80, CM_EQ, "not routed"},
    {0x61, 0x8f, 0x03, CM_EQ, "IRQ3"},
    {0x61, 0x8f, 0x04, CM_EQ, "IRQ4"},
    {0x61, 0x8f, 0x05, CM_EQ, "IRQ5"},
    {0x61, 0x8f, 0x06, CM_EQ, "IRQ6"},
    {0x61, 0x8f, 0x07, CM_EQ, "IRQ7"},
    {0x61, 0x8f, 0x09, CM_EQ, "IRQ9"},
    {0x61, 0x8f, 0x0a, CM_EQ, "IRQ10"},
    {0x61, 0x8f, 0x0b, CM_EQ, "IRQ11"},
    {0x61, 0x8f, 0x0c, CM_EQ, "IRQ12"},
    {0x61, 0x8f, 0x0e, CM_EQ, "IRQ14"},
    {0x61, 0x8f, 0x0f, CM_EQ, "IRQ15"},
    {0x61, 0x8f, 0x00, CM_EQ, "reserved IRQ"},
    {0x61, 0x8f, 0x01, CM_EQ, "reserved IRQ"},
    {0x61, 0x8f, 0x02, CM_EQ, "reserved IRQ"},
    {0x61, 0x8f, 0x08, CM_EQ, "reserved IRQ"},
    {0x61, 0x8f, 0x0d, CM_EQ, "reserved IRQ"},
    {0x00, 0x00, 0x00, CM_TEXT, "\n"},
    {0x00, 0x00, 0x00, CM_TEXT, "\tPIRQC: "},
    {0x62, 0x80, 0x80, CM_EQ, "not routed"},
    {0x62, 0x8f, 0x03, CM_EQ, "IRQ3"},
    {0x62, 0x8f, 0x04, CM_EQ, "IRQ4"},
    {0x62, 0x8f, 0x05, CM_EQ, "IRQ5"},
    {0x62, 0x8f, 0x06, CM_EQ, "IRQ6"},
    {0x62, 0x8f, 0x07, CM_EQ, "IRQ7"},
    {0x62, 0x8f, 0x09, CM_EQ, "IRQ9"},
    {0x62, 0x8f, 0x0a, CM_EQ, "IRQ10"},
    {0x62, 0x8f, 0x0b, CM_EQ, "IRQ11"},
    {0x62, 0x8f, 0x0c, CM_EQ, "IRQ12"},
    {0x62, 0x8f, 0x0e, CM_EQ, "IRQ14"},
    {0x62, 0x8f, 0x0f, CM_EQ, "IRQ15"},
    {0x62, 0x8f, 0x00, CM_EQ, "reserved IRQ"},
    {0x62, 0x8f, 0x01, CM_EQ, "reserved IRQ"},
    {0x62, 0x8f, 0x02, CM_EQ, "reserved IRQ"},
    {0x62, 0x8f, 0x08, CM_EQ, "reserved IRQ"},
    {0x62, 0x8f, 0x0d, CM_EQ, "reserved IRQ"},
    {0x00, 0x00, 0x00, CM_TEXT, "\n"},
    {0x00, 0x00, 0x00, CM_TEXT, "\tPIRQD: "},
    {0x63, 0x80, 0x80, CM_EQ, "not routed"},
    {0x63, 0x8f, 0x03, CM_EQ, "IRQ3"},
    {0x63, 0x8f, 0x04, CM_EQ, "IRQ4"},
    {0x63, 0x8f, 0x05, CM_EQ, "IRQ5"},
    {0x63, 0x8f, 0x06, CM_EQ, "IRQ6"},
    {0x63, 0x8f, 0x07, CM_EQ, "IRQ7"},
    {0x63, 0x8f, 0x09, CM_EQ, "IRQ9"},
    {0x63, 0x8f, 0x0a, CM_EQ, "IRQ10"},
    {0x63, 0x8f, 0x0b, CM_EQ, "IRQ11"},
    {0x63, 0x8f, 0x0c, CM_EQ, "IRQ12"},
    {0x63, 0x8f, 0x0e, CM_EQ, "IRQ14"},
    {0x63, 0x8f, 0x0f, CM_EQ, "IRQ15"},
    {0x63, 0x8f, 0x00, CM_EQ, "reserved IRQ"},
    {0x63, 0x8f, 0x01, CM_EQ, "reserved IRQ"},
    {0x63, 0x8f, 0x02, CM_EQ, "reserved IRQ"},
    {0x63, 0x8f, 0x08, CM_EQ, "reserved IRQ"},
    {0x63, 0x8f, 0x0d, CM_EQ, "reserved IRQ"},
    {0x00, 0x00, 0x00, CM_TEXT, "\n"},
    {0x00, 0x00, 0x00, CM_TEXT, "\tTop of memory: "},
    {0x69, 0xf0, 0x00, CM_EQ, "1 MB"},
    {0x69, 0xf0, 0x10, CM_EQ, "2 MB"},
    {0x69, 0xf0, 0x20, CM_EQ, "3 MB"},
    {0x69, 0xf0, 0x30, CM_EQ, "4 MB"},
    {0x69, 0xf0, 0x40, CM_EQ, "5 MB"},
    {0x69, 0xf0, 0x50, CM_EQ, "6 MB"},
    {0x69, 0xf0, 0x60, CM_EQ, "7 MB"},
    {0x69, 0xf0, 0x70, CM_EQ, "8 MB"},
    {0x69, 0xf0, 0x80, CM_EQ, "9 MB"},
    {0x69, 0xf0, 0x90, CM_EQ, "10 MB"},
    {0x69, 0xf0, 0xa0, CM_EQ, "11 MB"},
    {0x69, 0xf0, 0xb0, CM_EQ, "12 MB"},
    {0x69, 0xf0, 0xc0, CM_EQ, "13 MB"},
    {0x69, 0xf0, 0xd0, CM_EQ, "14 MB"},
    {0x69, 0xf0, 0xe0, CM_EQ, "15 MB"},
    {0x69, 0xf0, 0xf0, CM_EQ, "16 MB"},
    {0x00, 0x00, 0x00, CM_TEXT, ", 512-640K for ISA/DMA "},
    {0x69, 0x02, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, ", lower BIOS for ISA/DMA "},
    {0x69, 0x08, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, "\n\tDelayed transactions "},
    {0x82, 0x01, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, ", passive release "},
    {0x82, 0x02, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, "\n"},
    {0x00, 0x00, 0x00, CM_END, nullptr},
};

// The 82437FX and VX system controllers: the secondary cache and the BIOS shadow.
constexpr condmsg conf82437fx[] = {
    {0x00, 0x00, 0x00, CM_TEXT, "\tSecondary cache: "},
    {0x52, 0xc0, 0x00, CM_EQ, "none"},
    {0x52, 0xc0, 0x40, CM_EQ, "256 KB"},
    {0x52, 0xc0, 0x80, CM_EQ, "512 KB"},
    {0x52, 0xc0, 0xc0, CM_EQ, "reserved size"},
    {0x52, 0xc0, 0x00, CM_NE, ", "},
    {0x52, 0xf0, 0x40, CM_EQ, "pipelined burst"},
    {0x52, 0xf0, 0x80, CM_EQ, "pipelined burst"},
    {0x52, 0xf0, 0x50, CM_EQ, "burst"},
    {0x52, 0xf0, 0x90, CM_EQ, "burst"},
    {0x52, 0xf0, 0x60, CM_EQ, "asynchronous"},
    {0x52, 0xf0, 0xa0, CM_EQ, "asynchronous"},
    {0x00, 0x00, 0x00, CM_TEXT, "\n\tBIOS shadow F0000-FFFFF: read "},
    {0x59, 0x10, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, ", write "},
    {0x59, 0x20, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, "\n"},
    {0x00, 0x00, 0x00, CM_END, nullptr},
};

constexpr condmsg conf82371fb2[] = {
    {0x00, 0x00, 0x00, CM_TEXT, "\tPrimary IDE: "},
    {0x41, 0x80, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, "\n\tSecondary IDE: "},
    {0x43, 0x80, 0x00, CM_ENABLED, nullptr},
    {0x00, 0x00, 0x00, CM_TEXT, "\n"},
    {0x00, 0x00, 0x00, CM_END, nullptr},
};

struct chip_table {
    uint32_t id;
    const condmsg* rows;
};
constexpr chip_table chip_tables[] = {
    {0x122e8086, conf82371fb}, {0x70008086, conf82371fb},  {0x12308086, conf82371fb2},
    {0x70108086, conf82371fb2}, {0x122d8086, conf82437fx}, {0x70308086, conf82437fx},
};

void writeconfig(device* dev, const condmsg* row) {
    for (; row->kind != CM_END; row++) {
        uint8_t v = 0;
        if (row->kind != CM_TEXT) v = static_cast<uint8_t>(pci_read_config(dev, row->reg, 1) & row->mask);
        switch (row->kind) {
        case CM_EQ: if (v == row->value) printf("%s", row->text); break;
        case CM_NE: if (v != row->value) printf("%s", row->text); break;
        case CM_TEXT: printf("%s", row->text); break;
        case CM_ENABLED: printf("%s", v != 0 ? "enabled" : "disabled"); break;
        case CM_DISABLED: printf("%s", v != 0 ? "disabled" : "enabled"); break;
        default: break;
        }
    }
}

}  // namespace

void chipset_attach(device* dev, int) {
    uint32_t id = devid_of(dev);
    if (id == 0x71108086) config_teknorbios(dev);
    if (!bootverbose) return;
    for (const chip_table& t : chip_tables)
        if (t.id == id) writeconfig(dev, t.rows);
}

namespace {

int pcib_probe(device* dev) {
    const pci_cfg_snapshot* cfg = pci_cfg_of(dev);
    const char* known = pcib_match(dev);
    if (known == nullptr && !(cfg->baseclass == PCIC_BRIDGE && cfg->subclass == PCIS_BRIDGE_PCI)) return ENXIO;
    return set_desc(dev, known, PCIS_BRIDGE_PCI);
}

int pcib_attach(device* dev) {
    chipset_attach(dev, device_get_unit(dev));
    uintptr_t secondary = pci_read_ivar_of(dev, PCI_IVAR_SECONDARYBUS);
    if (secondary == 0) return 0;
    (void)device_add_child(dev, "pci", static_cast<int>(secondary));
    return bus_generic_attach(dev);
}

int pcib_read_ivar(device*, device* child, int index, uintptr_t* result) {
    if (index != 0) return ENOENT;
    // The hose of the bridge, as its own bus sees it.
    device* bridge = device_get_parent(child);
    *result = pci_read_ivar_of(bridge, PCI_IVAR_HOSE);
    return 0;
}

int isab_probe(device* dev) {
    const pci_cfg_snapshot* cfg = pci_cfg_of(dev);
    bool eisa = devid_of(dev) == 0x04828086 || (cfg->baseclass == PCIC_BRIDGE && cfg->subclass == PCIS_BRIDGE_EISA);
    int error;
    if (eisa) error = set_desc(dev, eisab_match(dev), PCIS_BRIDGE_EISA);
    else error = set_desc(dev, isab_match(dev), PCIS_BRIDGE_ISA);
    if (error != 0) return error;
    devclass* eisa_dc = devclass_find("eisa");
    if (eisa && (eisa_dc == nullptr || devclass_get_device(eisa_dc, 0) == nullptr))
        (void)device_add_child(dev, "eisa", -1);
    devclass* isa_dc = devclass_find("isa");
    if (isa_dc == nullptr || devclass_get_device(isa_dc, 0) == nullptr) (void)device_add_child(dev, "isa", -1);
    return 0;
}

int isab_attach(device* dev) {
    chipset_attach(dev, device_get_unit(dev));
    return bus_generic_attach(dev);
}

constexpr int CHIP_BID = -10000;

int chip_probe(device* dev) {
    const char* desc = chip_match(dev);
    const pci_cfg_snapshot* cfg = pci_cfg_of(dev);
    if (desc == nullptr) {
        if (cfg->baseclass != PCIC_BRIDGE || cfg->subclass == PCIS_BRIDGE_ISA ||
            cfg->subclass == PCIS_BRIDGE_EISA || cfg->subclass == PCIS_BRIDGE_PCI)
            return ENXIO;
        if (set_desc(dev, nullptr, cfg->subclass) != 0) return ENXIO;
    } else {
        device_set_desc_copy(dev, desc);
    }
    if (cfg->baseclass == PCIC_BRIDGE && cfg->subclass == PCIS_BRIDGE_HOST) device_quiet(dev);
    return CHIP_BID;
}

int chip_attach(device* dev) {
    chipset_attach(dev, device_get_unit(dev));
    return 0;
}

// One function that must be left alone: claimed so that nothing else touches it.
int ign_probe(device* dev) { return devid_of(dev) == 0x10001042 ? 0 : ENXIO; }
int ign_attach(device*) { return 0; }

device_method pcib_methods[] = {
    DEVMETHOD(device_probe, pcib_probe),
    DEVMETHOD(device_attach, pcib_attach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_print_child, bus_generic_print_child),
    DEVMETHOD(bus_read_ivar, pcib_read_ivar),
    DEVMETHOD(bus_write_ivar, bus_generic_write_ivar),
    DEVMETHOD(bus_alloc_resource, bus_generic_alloc_resource),
    DEVMETHOD(bus_release_resource, bus_generic_release_resource),
    DEVMETHOD(bus_activate_resource, bus_generic_activate_resource),
    DEVMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    DEVMETHOD(bus_setup_intr, bus_generic_setup_intr),
    DEVMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    DEVMETHOD_END,
};

device_method isab_methods[] = {
    DEVMETHOD(device_probe, isab_probe),
    DEVMETHOD(device_attach, isab_attach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(bus_print_child, bus_generic_print_child),
    DEVMETHOD(bus_alloc_resource, bus_generic_alloc_resource),
    DEVMETHOD(bus_release_resource, bus_generic_release_resource),
    DEVMETHOD(bus_activate_resource, bus_generic_activate_resource),
    DEVMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    DEVMETHOD(bus_setup_intr, bus_generic_setup_intr),
    DEVMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    DEVMETHOD_END,
};

device_method chip_methods[] = {
    DEVMETHOD(device_probe, chip_probe),
    DEVMETHOD(device_attach, chip_attach),
    DEVMETHOD_END,
};

driver pcib_driver = {"pcib", pcib_methods, 1, nullptr, nullptr, 0};
driver isab_driver = {"isab", isab_methods, 1, nullptr, nullptr, 0};
device_method ign_methods[] = {
    DEVMETHOD(device_probe, ign_probe),
    DEVMETHOD(device_attach, ign_attach),
    DEVMETHOD_END,
};

driver chip_driver = {"chip", chip_methods, 1, nullptr, nullptr, 0};
driver ign_driver = {"ign", ign_methods, 1, nullptr, nullptr, 0};
// In probe order on the PCI bus: bridges first.
driver* bridge_drivers[] = {&pcib_driver, &isab_driver, &chip_driver, &ign_driver};

}  // namespace

driver_module_data pci_bridges_mod = {nullptr, nullptr, "pci", bridge_drivers, 4, nullptr};
moduledata pci_bridges_module = {"pci/bridges", driver_module_handler, &pci_bridges_mod};
DECLARE_MODULE(pci_bridges, pci_bridges_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + 1);

}  // namespace rk
