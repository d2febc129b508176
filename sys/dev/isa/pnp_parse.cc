// A logical device's resource data becomes its candidate configurations: the base record
// plus one per dependent function, each dependent one carrying the base's entries after its
// own. A tag shorter than its item's fields is skipped, never read past.
#include "dev/isa/pnpvar.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int MAXDEP = 8;
// The card's memory descriptors count in 256-byte units below 16 MB: candidates are kept to
// what the registers can take, which also bounds the bus's search.
constexpr uint32_t MEM_GRANULE = 0x100, MEM_LIMIT = 0xffffff;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// The minimum field bytes of each item; a shorter tag is skipped.
int small_need(uint8_t item) {
    switch (item) {
    case PNP_TAG_COMPAT_DEVICE_ID: return 4;
    case PNP_TAG_IRQ_FORMAT: return 2;
    case PNP_TAG_DMA_FORMAT: return 1;
    case PNP_TAG_IO_RANGE: return 7;
    case PNP_TAG_IO_FIXED: return 3;
    default: return 0;
    }
}
int large_need(uint8_t item) {
    switch (item) {
    case PNP_TAG_MEMORY_RANGE: return 9;
    case PNP_TAG_MEMORY32_RANGE: return 17;
    case PNP_TAG_MEMORY32_FIXED: return 9;
    default: return 0;
    }
}

struct parse_state {
    device* dev;
    const char* name;
    isa_resource_config* configs;  // [0] the base, then the dependent ones
    int priority[MAXDEP + 1];
    int ncfgs;
    isa_resource_config* cur;
};

// A memory candidate kept to the card's registers; false when nothing of it is left.
bool add_memory(parse_state* s, uint32_t start, uint64_t end, uint32_t size, uint32_t align) {
    if (s->cur->ic_nmem >= ISA_NMEM) {
        device_printf(device_get_parent(s->dev), "too many memory ranges\n");
        return false;
    }
    if (align < MEM_GRANULE) align = MEM_GRANULE;
    start = (start + MEM_GRANULE - 1) & ~(MEM_GRANULE - 1);
    if (end > MEM_LIMIT) end = MEM_LIMIT;
    s->cur->ic_mem[s->cur->ic_nmem++] = {start, static_cast<uint32_t>(end), size, align};
    return true;
}

// One small item; false ends the parse.
bool small_item(parse_state* s, uint8_t item, const uint8_t* f, int n) {
    isa_resource_config* c = s->cur;
    switch (item) {
    case PNP_TAG_COMPAT_DEVICE_ID:
        (void)BUS_WRITE_IVAR(device_get_parent(s->dev), s->dev, ISA_IVAR_COMPATID, le32(f));
        return true;
    case PNP_TAG_IRQ_FORMAT:
        if (bootverbose) printf("%s: adding irq mask %#04x\n", s->name, le16(f));
        if (c->ic_nirq >= ISA_NIRQ) {
            device_printf(device_get_parent(s->dev), "too many irqs\n");
            return false;
        }
        c->ic_irqmask[c->ic_nirq++] = le16(f);
        return true;
    case PNP_TAG_DMA_FORMAT:
        if (bootverbose) printf("%s: adding dma mask %#02x\n", s->name, f[0]);
        if (c->ic_ndrq >= ISA_NDRQ) {
            device_printf(device_get_parent(s->dev), "too many drqs\n");
            return false;
        }
        c->ic_drqmask[c->ic_ndrq++] = f[0];
        return true;
    case PNP_TAG_START_DEPENDANT:
        if (bootverbose) printf("%s: start dependant\n", s->name);
        if (s->ncfgs > MAXDEP) {
            device_printf(device_get_parent(s->dev), "too many dependant configs (%d)\n", MAXDEP);
            return false;
        }
        s->cur = &s->configs[s->ncfgs];
        s->priority[s->ncfgs++] = n > 0 ? f[0] : 1;
        return true;
    case PNP_TAG_END_DEPENDANT:
        if (bootverbose) printf("%s: end dependant\n", s->name);
        s->cur = &s->configs[0];
        return true;
    case PNP_TAG_IO_RANGE:
    case PNP_TAG_IO_FIXED: {
        const bool fixed = item == PNP_TAG_IO_FIXED;
        const uint32_t start = fixed ? le16(f) : le16(f + 1);
        const uint32_t size = fixed ? f[2] : f[6];
        const uint32_t align = fixed ? 1 : (f[5] != 0 ? f[5] : 1);
        const uint32_t end = (fixed ? start : le16(f + 3)) + size - 1;
        if (bootverbose)
            printf(fixed ? "%s: adding fixed io range %#x-%#x, size=%#x, align=%#x\n"
                         : "%s: adding io range %#x-%#x, size=%#x, align=%#x\n",
                   s->name, start, end, size, align);
        if (c->ic_nport >= ISA_NPORT) {
            device_printf(device_get_parent(s->dev), "too many ports\n");
            return false;
        }
        c->ic_port[c->ic_nport++] = {start, end, size, align};
        return true;
    }
    case PNP_TAG_END:
        if (bootverbose) printf("%s: end config\n", s->name);
        return false;
    default:
        device_printf(device_get_parent(s->dev), "unexpected small tag %d\n", item);
        return true;
    }
}

bool large_item(parse_state* s, uint8_t item, const uint8_t* f, int n) {
    switch (item) {
    case PNP_TAG_MEMORY_RANGE: {
        const uint32_t min = static_cast<uint32_t>(le16(f + 1)) << 8, max = static_cast<uint32_t>(le16(f + 3)) << 8;
        const uint32_t align = le16(f + 5) != 0 ? le16(f + 5) : 0x10000;
        const uint32_t len = static_cast<uint32_t>(le16(f + 7)) << 8;
        if (bootverbose)
            printf("%s: adding memory range %#x-%#x, size=%#x, align=%#x\n", s->name, min, max + len - 1, len, align);
        return add_memory(s, min, uint64_t{max} + len - 1, len, align);
    }
    case PNP_TAG_ID_ANSI: {
        char desc[100];
        int k = n > 99 ? 99 : n;
        memcpy(desc, f, static_cast<size_t>(k));
        while (k > 0 && static_cast<uint8_t>(desc[k - 1]) < 33) k--;
        desc[k] = '\0';
        device_set_desc_copy(s->dev, desc);
        return true;
    }
    case PNP_TAG_MEMORY32_RANGE:
    case PNP_TAG_MEMORY32_FIXED: {
        const bool fixed = item == PNP_TAG_MEMORY32_FIXED;
        const uint32_t min = le32(f + 1);
        const uint32_t max = fixed ? min : le32(f + 5);
        const uint32_t align = fixed ? 1 : le32(f + 9);
        const uint32_t len = le32(fixed ? f + 5 : f + 13);
        if (len == 0) {
            if (bootverbose) printf("%s: skipping empty range\n", s->name);
            return true;
        }
        if (bootverbose) {
            if (fixed) printf("%s: adding fixed memory32 range %#x-%#x, size=%#x\n", s->name, min, min + len - 1, len);
            else printf("%s: adding memory32 range %#x-%#x, size=%#x, align=%#x\n", s->name, min, max + len - 1, len,
                        align);
        }
        return add_memory(s, min, uint64_t{max} + len - 1, len, align);
    }
    default:
        device_printf(device_get_parent(s->dev), "unexpected large tag %d\n", item);
        return true;
    }
}

// Appends the base record's entries to a dependent one; false when one does not fit.
bool merge_base(device* bus, isa_resource_config* dep, const isa_resource_config* base) {
    if (dep->ic_nmem + base->ic_nmem > ISA_NMEM) {
        device_printf(bus, "too many memory ranges\n");
        return false;
    }
    if (dep->ic_nport + base->ic_nport > ISA_NPORT) {
        device_printf(bus, "too many port ranges\n");
        return false;
    }
    if (dep->ic_nirq + base->ic_nirq > ISA_NIRQ) {
        device_printf(bus, "too many irq ranges\n");
        return false;
    }
    if (dep->ic_ndrq + base->ic_ndrq > ISA_NDRQ) {
        device_printf(bus, "too many drq ranges\n");
        return false;
    }
    for (int i = 0; i < base->ic_nmem; i++) dep->ic_mem[dep->ic_nmem++] = base->ic_mem[i];
    for (int i = 0; i < base->ic_nport; i++) dep->ic_port[dep->ic_nport++] = base->ic_port[i];
    for (int i = 0; i < base->ic_nirq; i++) dep->ic_irqmask[dep->ic_nirq++] = base->ic_irqmask[i];
    for (int i = 0; i < base->ic_ndrq; i++) dep->ic_drqmask[dep->ic_ndrq++] = base->ic_drqmask[i];
    return true;
}

void add_configs(parse_state* s) {
    device* bus = device_get_parent(s->dev);
    if (s->ncfgs == 1) {
        (void)ISA_ADD_CONFIG(bus, s->dev, 0, &s->configs[0]);
        return;
    }
    for (int i = 1; i < s->ncfgs; i++) {
        if (!merge_base(bus, &s->configs[i], &s->configs[0])) return;
        (void)ISA_ADD_CONFIG(bus, s->dev, s->priority[i], &s->configs[i]);
    }
}

}  // namespace

void pnp_parse_resources(device* dev, const uint8_t* data, int len) {
    auto* configs = static_cast<isa_resource_config*>(
        malloc(sizeof(isa_resource_config) * (MAXDEP + 1), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (configs == nullptr) {
        device_printf(dev, "No memory to parse PNP data\n");
        return;
    }
    parse_state s = {dev, nullptr, configs, {}, 1, &configs[0]};
    char name[8];
    strlcpy(name, pnp_eisaformat(isa_get_logicalid(dev)), sizeof name);
    s.name = name;
    bool going = true;
    while (going && len > 0) {
        const uint8_t tag = *data;
        const uint8_t* f;
        int n;
        if (pnp_tag_large(tag)) {
            if (len < 3) break;
            n = data[1] | data[2] << 8;
            f = data + 3;
            if (len < 3 + n) break;
            data += 3 + n;
            len -= 3 + n;
            if (n < large_need(pnp_large_item(tag))) continue;
            going = large_item(&s, pnp_large_item(tag), f, n);
        } else {
            n = pnp_small_len(tag);
            f = data + 1;
            if (len < 1 + n) break;
            data += 1 + n;
            len -= 1 + n;
            if (n < small_need(pnp_small_item(tag))) continue;
            going = small_item(&s, pnp_small_item(tag), f, n);
        }
    }
    add_configs(&s);
    free(configs, M_DEVBUF);
}

}  // namespace rk
