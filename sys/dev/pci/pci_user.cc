// /dev/pci: listing the PCI functions and reading or writing their configuration registers.
// Requests come from any program that may open the node; every buffer they name is checked.
#include "dev/pci/pci_cfgreg.h"
#include "dev/pci/pci_user.h"
#include "dev/pci/pcivar.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/fd/fcntl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"

namespace rk {

namespace {

bool pattern_matches(const pci_match_conf* p, const pci_conf_entry* e) {
    if (p->flags == PCI_GETCONF_NO_MATCH) return false;
    if ((p->flags & PCI_GETCONF_MATCH_BUS) && p->pc_bus != e->pc_bus) return false;
    if ((p->flags & PCI_GETCONF_MATCH_DEV) && p->pc_dev != e->pc_dev) return false;
    if ((p->flags & PCI_GETCONF_MATCH_FUNC) && p->pc_func != e->pc_func) return false;
    if ((p->flags & PCI_GETCONF_MATCH_NAME) && strncmp(p->pd_name, e->pd_name, sizeof e->pd_name) != 0)
        return false;
    if ((p->flags & PCI_GETCONF_MATCH_UNIT) && p->pd_unit != e->pd_unit) return false;
    if ((p->flags & PCI_GETCONF_MATCH_VENDOR) && p->pc_vendor != e->pc_vendor) return false;
    if ((p->flags & PCI_GETCONF_MATCH_DEVICE) && p->pc_device != e->pc_device) return false;
    if ((p->flags & PCI_GETCONF_MATCH_CLASS) && p->pc_class != e->pc_class) return false;
    return true;
}

// The driver's name and unit, once the function has a driver.
void fill_driver(pci_child_info* info) {
    device* dev = info->cfg.dev;
    if (dev == nullptr || info->conf.pd_name[0] != '\0') return;
    const char* name = device_get_name(dev);
    if (name == nullptr) return;
    strlcpy(info->conf.pd_name, name, sizeof info->conf.pd_name);
    info->conf.pd_unit = static_cast<uint32_t>(device_get_unit(dev));
}

}  // namespace

bool pci_conf_match(const pci_match_conf* patterns, size_t count, const pci_conf_entry* e) {
    if (count == 0) return true;
    for (size_t i = 0; i < count; i++)
        if (pattern_matches(&patterns[i], e)) return true;
    return false;
}

bool pci_getconf_early(pci_getconf_request* cio) {
    if (cio->offset != 0 && cio->generation != pci_generation) {
        cio->status = PCI_GETCONF_LIST_CHANGED;
        cio->num_matches = 0;
        return true;
    }
    if (cio->offset >= pci_numdevs) {
        cio->status = PCI_GETCONF_LAST_DEVICE;
        cio->num_matches = 0;
        return true;
    }
    return false;
}

int pci_getconf_check_patterns(pci_getconf_request* cio) {
    if (cio->num_patterns == 0 && cio->pat_buf_len == 0) return 0;
    if (cio->num_patterns == 0 || cio->pat_buf_len == 0) {
        printf("pci_ioctl: invalid GETCONF arguments\n");
        cio->status = PCI_GETCONF_ERROR;
        cio->num_matches = 0;
        return EINVAL;
    }
    // 64 bits: a count times 36 must not wrap to the length given.
    uint64_t want = uint64_t{cio->num_patterns} * sizeof(pci_match_conf);
    if (want != cio->pat_buf_len || cio->num_patterns > PCI_GETCONF_MAX_PATTERNS) {
        printf("pci_ioctl: pat_buf_len %u != num_patterns (%u) * sizeof(struct pci_match_conf) (%u)\n"
               "pci_ioctl: pat_buf_len should be = %llu\n",
               cio->pat_buf_len, cio->num_patterns, static_cast<unsigned>(sizeof(pci_match_conf)),
               static_cast<unsigned long long>(want));
        printf("pci_ioctl: do your headers match your kernel?\n");
        cio->status = PCI_GETCONF_ERROR;
        cio->num_matches = 0;
        return EINVAL;
    }
    return 0;
}

int pci_getconf_walk(pci_getconf_request* cio, const pci_match_conf* patterns, size_t npatterns) {
    uint32_t room = cio->match_buf_len / sizeof(pci_conf_entry);
    if (room > pci_numdevs) room = pci_numdevs;
    auto* out = reinterpret_cast<pci_conf_entry*>(static_cast<uintptr_t>(cio->matches));
    uint32_t found = 0, pos = 0;
    int error = 0;
    pci_child_info* info = pci_devq.first();
    for (; info != nullptr && pos < cio->offset; info = pci_devinfo_list::next(info)) pos++;
    for (; info != nullptr; info = pci_devinfo_list::next(info), pos++) {
        fill_driver(info);
        if (!pci_conf_match(patterns, npatterns, &info->conf)) continue;
        if (found >= room) break;
        error = copyout(&info->conf, &out[found], sizeof(pci_conf_entry));
        if (error != 0) break;
        found++;
    }
    cio->num_matches = found;
    cio->offset = pos;
    cio->generation = pci_generation;
    cio->status = info != nullptr ? PCI_GETCONF_MORE_DEVS : PCI_GETCONF_LAST_DEVICE;
    return error;
}

namespace {

int pci_getconf(pci_getconf_request* cio) {
    if (pci_getconf_early(cio)) return 0;
    if (int error = pci_getconf_check_patterns(cio); error != 0) return error;
    void* upat = reinterpret_cast<void*>(static_cast<uintptr_t>(cio->patterns));
    void* umatch = reinterpret_cast<void*>(static_cast<uintptr_t>(cio->matches));
    pci_match_conf* patterns = nullptr;
    if (cio->num_patterns != 0) {
        if (!useracc(upat, static_cast<int>(cio->pat_buf_len), VM_PROT_READ)) {
            printf("pci_ioctl: pattern buffer %p, length %u isn't user accessible for READ\n", upat,
                   cio->pat_buf_len);
            return EACCES;
        }
        patterns = static_cast<pci_match_conf*>(malloc(cio->pat_buf_len, M_TEMP, M_WAITOK));
        if (int error = copyin(upat, patterns, cio->pat_buf_len); error != 0) {
            free(patterns, M_TEMP);
            return error;
        }
    }
    // A length above 2 GB is negative to useracc, so refused.
    if (!useracc(umatch, static_cast<int>(cio->match_buf_len), VM_PROT_WRITE)) {
        printf("pci_ioctl: match buffer %p, length %u isn't user accessible for WRITE\n", umatch,
               cio->match_buf_len);
        if (patterns != nullptr) free(patterns, M_TEMP);
        return EACCES;
    }
    int error = pci_getconf_walk(cio, patterns, cio->num_patterns);
    if (patterns != nullptr) free(patterns, M_TEMP);
    return error;
}

}  // namespace

int pci_register_io(u_long cmd, pci_register_request* io) {
    if (io->width != 1 && io->width != 2 && io->width != 4) return ENODEV;
    if (cmd == PCIOCREAD)
        io->data = pci_cfgread_bsf(io->bus, io->slot, io->func, io->reg, io->width);
    else
        pci_cfgwrite_bsf(io->bus, io->slot, io->func, io->reg, io->data, io->width);
    return 0;
}

namespace {

int pci_open(specinfo*, int oflags, int, proc*) {
    if ((oflags & FWRITE) != 0 && securelevel > 0) return EPERM;
    return 0;
}

int pci_close(specinfo*, int, int, proc*) { return 0; }

int pci_ioctl(specinfo*, u_long cmd, caddr_t data, int flag, proc*) {
    if ((flag & FWRITE) == 0) return EPERM;
    switch (cmd) {
    case PCIOCGETCONF:
        return pci_getconf(reinterpret_cast<pci_getconf_request*>(data));
    case PCIOCREAD:
    case PCIOCWRITE:
        return pci_register_io(cmd, reinterpret_cast<pci_register_request*>(data));
    default:
        return ENOTTY;
    }
}

cdevsw pcicdev = {
    pci_open, pci_close, noread, nowrite, pci_ioctl, seltrue, nommap,
    nostrategy, "pci", PCI_CDEV_MAJOR, nodump, nopsize, 0, -1,
};

bool pci_dev_made;

}  // namespace

void pci_dev_init() {
    if (pci_dev_made) return;
    pci_dev_made = true;
    if (cdevsw_add(&pcicdev) != 0) {
        printf("pci: device switch entry not added\n");
        return;
    }
    (void)make_dev(&pcicdev, 0, UID_ROOT, GID_WHEEL, 0644, "pci");
}

}  // namespace rk
