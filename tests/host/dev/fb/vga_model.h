// A model of a VGA for host tests: its registers, the first megabyte (BIOS data, text window,
// font plane, BIOS tables) and the CMOS, installed as the driver's port and memory access.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dev/fb/vgareg.h"

namespace rk {
namespace vga_model {

struct Model {
    uint8_t mem[0x100000] = {};
    uint8_t cmos[128] = {};
    uint8_t crtc[2][32] = {};
    int crtc_idx[2] = {};
    bool crtc_index_reads_back = true;  // a VGA; an EGA's index register cannot be read
    uint8_t seq[8] = {}, gdc[16] = {}, attr[32] = {};
    int seq_idx = 0, gdc_idx = 0, attr_idx = 0;
    bool attr_data_next = false;
    uint8_t misc = 0x67;
    uint8_t dac[768] = {};
    int dac_r = 0, dac_w = 0;
    int beeps = 0;
    bool retrace = true;  // input status shows vertical retrace
};
inline Model* m;

inline int which(uint16_t port) { return (port & 0xfff0) == 0x3d0 ? 1 : 0; }

inline uint8_t model_inb(uint16_t port) {
    switch (port) {
    case 0x3b4: case 0x3d4: return m->crtc_index_reads_back ? static_cast<uint8_t>(m->crtc_idx[which(port)]) : 0xff;
    case 0x3b5: case 0x3d5: return m->crtc[which(port)][m->crtc_idx[which(port)] & 31];
    case 0x3ba: case 0x3da: m->attr_data_next = false; return m->retrace ? 0x08 : 0x00;
    case 0x3c1: return m->attr[m->attr_idx & 31];
    case 0x3c5: return m->seq[m->seq_idx & 7];
    case 0x3cf: return m->gdc[m->gdc_idx & 15];
    case 0x3cc: return m->misc;
    case 0x3c9: return m->dac[m->dac_r++ % 768];
    default: return 0xff;
    }
}

inline void model_outb(uint16_t port, uint8_t v) {
    switch (port) {
    case 0x3b4: case 0x3d4: m->crtc_idx[which(port)] = v; break;
    case 0x3b5: case 0x3d5: m->crtc[which(port)][m->crtc_idx[which(port)] & 31] = v; break;
    case 0x3c0:
        if (m->attr_data_next) m->attr[m->attr_idx & 31] = v;
        else m->attr_idx = v & 0x1f;
        m->attr_data_next = !m->attr_data_next;
        break;
    case 0x3c2: m->misc = v; break;
    case 0x3c4: m->seq_idx = v; break;
    case 0x3c5: m->seq[m->seq_idx & 7] = v; break;
    case 0x3ce: m->gdc_idx = v; break;
    case 0x3cf: m->gdc[m->gdc_idx & 15] = v; break;
    case 0x3c7: m->dac_r = v * 3; break;
    case 0x3c8: m->dac_w = v * 3; break;
    case 0x3c9: m->dac[m->dac_w++ % 768] = v; break;
    default: break;
    }
}

inline uint8_t model_rtcin(int reg) { return m->cmos[reg & 127]; }
inline uintptr_t model_addr(uint32_t phys) { return reinterpret_cast<uintptr_t>(&m->mem[phys & 0xfffff]); }
inline int model_beep(int, int) {
    m->beeps++;
    return 0;
}

inline const vga_platform model_platform = {model_inb, model_outb, model_rtcin, model_addr, model_beep, nullptr};

constexpr uint32_t SAVE_TABLE = 0xc0000, PARAM_TABLES = 0xc0100;

inline void put_far(uint32_t at, uint32_t linear) {
    uint16_t seg = static_cast<uint16_t>(linear >> 4), off = static_cast<uint16_t>(linear & 0xf);
    memcpy(&m->mem[at], &off, 2);
    memcpy(&m->mem[at + 2], &seg, 2);
}

class VgaModelTest : public ::testing::Test {
protected:
    std::unique_ptr<Model> model = std::make_unique<Model>();
    void SetUp() override {
        m = model.get();
        vga_reset_for_test();
        vid_reset_registry();
        vid_malloc_init(nullptr);
        vga_plat = &model_platform;
    }
    void TearDown() override {
        vga_plat = nullptr;
        vga_reset_for_test();
        vid_reset_registry();
        m = nullptr;
    }
    // A colour VGA in BIOS mode 3 with the BIOS's parameter tables, the registers now as the
    // table of mode 24 says.
    void colour_vga_with_tables() {
        m->mem[0x449] = 3;
        m->mem[0x488] = 0x09;  // display combination 9: EGA/VGA colour primary
        put_far(0x4a8, SAVE_TABLE);
        put_far(SAVE_TABLE, PARAM_TABLES);
        for (int mode = 0; mode <= 28; mode++) {
            uint8_t* t = &m->mem[PARAM_TABLES + 64 * mode];
            t[0] = 80;
            t[1] = 24;
            t[2] = 16;
            for (int i = 3; i < 64; i++) t[i] = static_cast<uint8_t>(mode * 7 + i);
        }
        const uint8_t* t = &m->mem[PARAM_TABLES + 64 * 24];
        for (int i = 0; i < 4; i++) m->seq[i + 1] = t[5 + i];
        m->misc = t[9];
        for (int i = 0; i < 25; i++) m->crtc[1][i] = t[10 + i];
        for (int i = 0; i < 20; i++) m->attr[i] = t[35 + i];
        for (int i = 0; i < 9; i++) m->gdc[i] = t[55 + i];
    }
    vid_adapter* probe_primary() {
        vid_adapter* adp = nullptr;
        EXPECT_EQ(vgavidsw.probe(0, &adp, nullptr, 0), 0);
        return adp;
    }
};

}  // namespace vga_model
using vga_model::VgaModelTest;
}  // namespace rk
