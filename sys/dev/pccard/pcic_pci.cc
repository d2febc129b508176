// The "pcic-pci" driver: PCI-CardBus and PCI PC-card bridges are only set up so that their
// sockets answer at the legacy index/data ports, where the "pcic" driver finds them.
#include "dev/bus/rman.h"
#include "dev/pci/pcivar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/systm.h"

namespace rk {

namespace {

devclass* pcic_pci_devclass;

constexpr uint32_t PD6832 = 0x11101013;
constexpr uint32_t TI1130 = 0xac12104c, TI1131 = 0xac15104c;
constexpr int LEGACY_ADDR = 0x44, LEGACY_PORT = 0x3e0, SOCKET_REG = 0x4c, BRIDGE_CTRL = 0x3c;
constexpr int TI_SYSCNTL = 0x80, TI_CARDCNTL = 0x91, TI_DEVCNTL = 0x92;

struct bridge {
    uint32_t id;
    const char* desc;
};
const bridge bridges[] = {
    {0x04651180, "Ricoh RL5C465 PCI-CardBus Bridge"}, {0x04751180, "Ricoh RL5C475 PCI-CardBus Bridge"},
    {0x04761180, "Ricoh RL5C476 PCI-CardBus Bridge"}, {0x04781180, "Ricoh RL5C478 PCI-CardBus Bridge"},
    {0x060a1179, "Toshiba ToPIC95 PCI-CardBus Bridge"}, {0x060f1179, "Toshiba ToPIC97 PCI-CardBus Bridge"},
    {0x11001013, "Cirrus Logic PD6729/6730 PC-Card Controller"},
    {0x11101013, "Cirrus Logic PD6832 PCI-CardBus Bridge"}, {0x67291217, "O2micro OZ6729 PC-Card Bridge"},
    {0x673a1217, "O2micro OZ6730 PC-Card Bridge"}, {0xac12104c, "TI PCI-1130 PCI-CardBus Bridge"},
    {0xac15104c, "TI PCI-1131 PCI-CardBus Bridge"}, {0xac16104c, "TI PCI-1250 PCI-CardBus Bridge"},
    {0xac17104c, "TI PCI-1220 PCI-CardBus Bridge"}, {0xac19104c, "TI PCI-1221 PCI-CardBus Bridge"},
    {0xac1b104c, "TI PCI-1450 PCI-CardBus Bridge"}, {0xac1c104c, "TI PCI-1225 PCI-CardBus Bridge"},
    {0xac1d104c, "TI PCI-1251 PCI-CardBus Bridge"}, {0xac1e104c, "TI PCI-1211 PCI-CardBus Bridge"},
    {0xac1f104c, "TI PCI-1251B PCI-CardBus Bridge"}, {0xac50104c, "TI PCI-1410 PCI-CardBus Bridge"},
    {0xac51104c, "TI PCI-1420 PCI-CardBus Bridge"}, {0xac52104c, "TI PCI-1451 PCI-CardBus Bridge"},
};

uint32_t devid(device* dev) { return static_cast<uint32_t>(pci_read_ivar_of(dev, PCI_IVAR_DEVID)); }

bool is_ti(uint32_t id) { return (id & 0xffff) == 0x104c && (id >> 16 & 0xff00) == 0xac00; }

int pcic_pci_probe(device* dev) {
    for (const bridge& b : bridges)
        if (b.id == devid(dev)) {
            device_set_desc(dev, b.desc);
            return 0;
        }
    return ENXIO;
}

void pd6832_legacy_init(device* dev) {
    const int unit = device_get_unit(dev);
    if (unit == 0) pci_write_config(dev, LEGACY_ADDR, LEGACY_PORT, 4);
    const uint32_t a = pci_read_config(dev, LEGACY_ADDR, 4) & ~1u;
    pci_write_config(dev, 0x2c, a + 1, 4);
    pci_write_config(dev, 0x30, a + 3, 4);
    pci_write_config(dev, 0x34, a + 33, 4);
    pci_write_config(dev, 0x38, a + 1, 4);
    pci_write_config(dev, PCIR_COMMAND, 0x45, 4);
    pci_write_config(dev, SOCKET_REG, static_cast<uint32_t>(unit), 4);
    pci_write_config(dev, BRIDGE_CTRL, pci_read_config(dev, BRIDGE_CTRL, 4) | 0x08800000, 4);
    if (bootverbose) printf("CardBus: Legacy PC-card 16bit I/O address [0x%x]\n", a);
}

constexpr size_t LINE = 160;
void append(char* buf, const char* s) {
    size_t n = strlen(buf);
    strlcpy(buf + n, s, LINE - n);
}

void ti1xxx_pci_init(device* dev) {
    const uint32_t id = devid(dev);
    const bool ti113x = id == TI1130 || id == TI1131;
    const uint32_t syscntl = pci_read_config(dev, TI_SYSCNTL, 4);
    uint32_t cardcntl = pci_read_config(dev, TI_CARDCNTL, 1);
    const uint32_t devcntl = pci_read_config(dev, TI_DEVCNTL, 1);
    char buf[LINE];
    if (ti113x) {
        strlcpy(buf, "TI113X PCI Config Reg: ", sizeof buf);
        cardcntl |= 0x18;
        if (syscntl & 0x01) append(buf, syscntl & 0x80 ? "[clkrun irq 12]" : "[clkrun irq 10]");
    } else {
        strlcpy(buf, "TI12XX PCI Config Reg: ", sizeof buf);
    }
    if (cardcntl & 0x80) append(buf, "[ring enable]");
    if (cardcntl & 0x02) append(buf, "[speaker enable]");
    if (syscntl & 0x40) append(buf, "[pwr save]");
    switch (devcntl & 0x06) {
    case 0: append(buf, "[pci only]"); break;
    case 2: append(buf, "[CSC parallel isa irq]"); break;
    case 4: append(buf, "[CSC serial isa irq]"); break;
    default: append(buf, "[FUNC pci int + CSC serial isa irq]"); break;
    }
    pci_write_config(dev, TI_CARDCNTL, cardcntl, 1);
    if (ti113x) (void)pci_read_config(dev, TI_CARDCNTL, 1);
    device_printf(dev, "%s\n", buf);
}

void generic_cardbus_attach(device* dev) {
    if (device_get_unit(dev) != 0) return;
    uint32_t addr = pci_read_config(dev, LEGACY_ADDR, 2);
    if (addr == 0 || addr == 1) {
        pci_write_config(dev, LEGACY_ADDR, LEGACY_PORT | 1, 2);
        addr = pci_read_config(dev, LEGACY_ADDR, 2);
    }
    if (bootverbose) printf("Legacy address set to %#x\n", addr & ~1u);
}

void dump_registers(device* dev) {
    printf("PCI Config space:\n");
    for (int off = 0; off <= 0x90; off += 16) {
        printf("%02x: ", off);
        for (int i = 0; i < 16; i += 4) printf(" %08x", pci_read_config(dev, off + i, 4));
        printf("\n");
    }
    int rid = PCIR_MAPS;
    resource* r = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 4096, RF_ACTIVE);
    if (r == nullptr || r->r_virtual == nullptr) {
        if (r != nullptr) (void)bus_release_resource(dev, SYS_RES_MEMORY, rid, r);
        return;
    }
    const auto* regs = static_cast<const volatile uint32_t*>(r->r_virtual);
    printf("Cardbus Socket registers:\n00: ");
    for (int i = 0; i < 4; i++) printf(" %08lx:", static_cast<unsigned long>(regs[i]));
    printf("\n10: ");
    for (int i = 4; i < 8; i++) printf(" %08lx:", static_cast<unsigned long>(regs[i]));
    printf("\nExCa registers:\n");
    const auto* exca = static_cast<const uint8_t*>(r->r_virtual) + 0x800;
    for (int off = 0; off < 64; off += 16) {
        printf("%02x:", off);
        for (int i = 0; i < 16; i++) printf(" %02x", exca[off + i]);
        printf("\n");
    }
    (void)bus_release_resource(dev, SYS_RES_MEMORY, rid, r);
}

int pcic_pci_attach(device* dev) {
    pci_write_config(dev, PCIR_COMMAND, pci_read_config(dev, PCIR_COMMAND, 2) | 0x3, 2);
    const uint32_t id = devid(dev);
    if (id == PD6832) {
        pd6832_legacy_init(dev);
    } else {
        if (is_ti(id)) ti1xxx_pci_init(dev);
        generic_cardbus_attach(dev);
    }
    if (bootverbose) dump_registers(dev);
    return 0;
}

device_method pcic_pci_methods[] = {
    DEVMETHOD(device_probe, pcic_pci_probe),
    DEVMETHOD(device_attach, pcic_pci_attach),
    DEVMETHOD(device_suspend, bus_generic_suspend),
    DEVMETHOD(device_resume, bus_generic_resume),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD_END,
};

driver pcic_pci_driver = {"pcic-pci", pcic_pci_methods, 0, nullptr, nullptr, 0};
driver* pcic_pci_drivers[] = {&pcic_pci_driver};

}  // namespace

driver_module_data pcic_pci_mod = {nullptr, nullptr, "pci", pcic_pci_drivers, 1, &pcic_pci_devclass};
moduledata pcic_pci_module = {"pci/pcic_pci", driver_module_handler, &pcic_pci_mod};
DECLARE_MODULE(pci_pcic_pci, pcic_pci_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
