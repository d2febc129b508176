// The PIIX4 SMBus host controller on PCI (the power-management function, or a compatible part
// on Force boards): probe, attach and shutdown; the transfers live in chassis/smb_ctlr.
// A Force board's part answers at function 2 but is configured through function 0: its
// configuration accesses go there directly, leaving the bus's record of the device alone.
#include "chassis/crv_re.h"
#include "chassis/smb_ctlr.h"
#include "chassis/smb_dev.h"
#include "dev/pci/pci_cfgreg.h"
#include "dev/pci/pci_compat.h"
#include "kern/shutdown/shutdown.h"
#include "kern/support/eventhandler.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t PIIX4_SMB_ID = 0x71138086, FORCE_SMB_ID = 0x02201166;
constexpr int PCI_CMD = 0x04, SMB_BASE_REG = 0x90, SMB_HOSTC_REG = 0xd0;
constexpr uint32_t PCI_CMD_PORTEN = 1;
constexpr uint32_t HOSTC_FORCE = 3, HOSTC_PLAIN = 1, HOSTC_OFF = 2;

u_int smb_count;
pci_tag smb_tag;
bool redirected;  // configuration through function 0 of the slot

uint32_t cfg_read(int reg) {
    if (redirected) return pci_cfgread_bsf(smb_tag->bus, smb_tag->slot, 0, reg, 4);
    return pci_conf_read(smb_tag, reg);
}

void cfg_write(int reg, uint32_t v) {
    if (redirected) pci_cfgwrite_bsf(smb_tag->bus, smb_tag->slot, 0, reg, v, 4);
    else pci_conf_write(smb_tag, reg, v);
}

const char* piix_smb_probe(pci_tag tag, uint32_t devid) {
    if (devid == PIIX4_SMB_ID) return "Intel 82371AB SMB controller";
    if (devid == FORCE_SMB_ID && crv_re_type == CRV_BOARD_FORCE && tag->func == 2)
        return "Intel 82371AB Compatible SMB controller";
    return nullptr;
}

// Force boards: the host interface off and on around the bit-banged EEPROM access.
void force_cfg_interface(int on) {
    uint32_t v = cfg_read(SMB_HOSTC_REG);
    v = (v & 0x0000f0ff) | (on ? HOSTC_FORCE : HOSTC_OFF) << 16;
    cfg_write(SMB_HOSTC_REG, v);
    smb_ctlr_initialized = on ? 1 : 0;
}

void piix_smb_detach(void*, int) {
    if (!smb_ctlr_initialized) return;
    smb_ctlr_initialized = 0;
    cfg_write(SMB_HOSTC_REG, 0);
    cfg_write(PCI_CMD, 0);
}

void piix_smb_attach(pci_tag tag, int unit) {
    if (unit != 0) return;
    smb_tag = tag;
    redirected = pci_devid(tag) == FORCE_SMB_ID;
    uint32_t hostc = crv_re_type == CRV_BOARD_FORCE ? HOSTC_FORCE : HOSTC_PLAIN;
    uint32_t base = cfg_read(SMB_BASE_REG) & ~0xfu & 0xffff;
    if (base == 0) return;
    cfg_write(PCI_CMD, PCI_CMD_PORTEN);
    DELAY(10);
    uint32_t cmd = cfg_read(PCI_CMD), conf = 0xffff;
    if (cmd & PCI_CMD_PORTEN) {
        cfg_write(SMB_HOSTC_REG, hostc << 16);
        DELAY(100);
        conf = (cfg_read(SMB_HOSTC_REG) >> 16) & 0xff;
        if (conf & hostc) {
            smb_sc.io_base = static_cast<uint16_t>(base);
            smb_sc.dev = tag;
            smb_ctlr_initialized = 1;
            if (crv_re_type == CRV_BOARD_FORCE) smb_cfg_interface_hook = force_cfg_interface;
            set_re_name();
            (void)eventhandler_register(nullptr, "shutdown_post_sync", piix_smb_detach, nullptr, SHUTDOWN_PRI_DEFAULT);
            if (int e = smb_drvinit(); e != 0) printf("smb%d: no device switch (error %d)\n", unit, e);
            return;
        }
    }
    printf("smb%d: controller initialization failed\npci cmd reg = 0x%04x, SMB host conf = 0x%02x\n", unit,
           cmd & 0xffff, conf);
}

pci_compat_driver smb_device = {"smb", piix_smb_probe, piix_smb_attach, &smb_count, nullptr};

}  // namespace

COMPAT_PCI_DRIVER(smb, smb_device);

}  // namespace rk
