// The mouse behind a fake i8042: probing (model by its id knock, failures restoring the
// controller), and packet assembly: sync checks, wheel and extra-button decoding per model,
// the rewrite for each level and the ring's whole-packet drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "dev/atkbdc/atkbdc.h"
#include "dev/atkbdc/psm.h"
#include "fake_kbdc_output.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/kernel.h"

namespace rk {
namespace {

// A controller with a mouse that acknowledges everything and answers the id knock of one model.
struct FakeI8042 : FakeKbdcOutput {
    int command_byte = 0x47;
    int pending = -1;     // controller command awaiting its data byte
    int mouse_arg = -1;   // mouse command awaiting its argument
    int aux_test = 0;
    bool mouse_present = true;
    std::vector<int> knock;     // the rate sequence that turns the id
    int knock_id = 0, id = 0;
    std::vector<int> rates;
    std::vector<int> sent;  // every byte the mouse took, commands and arguments
    // Vendor knocks: when what the mouse took ends with the first, it answers the second.
    std::vector<std::pair<std::vector<int>, std::vector<uint8_t>>> replies;

    bool vendor_reply() {
        for (const auto& [seq, answer] : replies) {
            if (sent.size() < seq.size() ||
                !std::equal(seq.begin(), seq.end(), sent.end() - static_cast<long>(seq.size())))
                continue;
            for (uint8_t b : answer) push_aux(b);
            return true;
        }
        return false;
    }

    void push_aux(uint8_t b) { out.emplace_back(b, true); }
    void mouse(uint8_t v) {
        if (!mouse_present) return;
        push_aux(PSM_ACK);
        sent.push_back(v);
        if (mouse_arg == -1 && vendor_reply()) return;
        if (mouse_arg == 0xf3) {
            rates.push_back(v);
            if (rates.size() >= knock.size() &&
                std::vector<int>(rates.end() - static_cast<long>(knock.size()), rates.end()) == knock)
                id = knock_id;
        }
        if (mouse_arg != -1) {
            mouse_arg = -1;
            return;
        }
        switch (v) {
        case 0xff: push_aux(PSM_RESET_DONE); push_aux(0); id = 0; break;
        case 0xf2: push_aux(static_cast<uint8_t>(id)); break;
        case 0xe9: push_aux(0); push_aux(2); push_aux(100); break;
        case 0xeb: push_aux(0x08); push_aux(0); push_aux(0); if (id >= 3) push_aux(0); break;
        case 0xf3: case 0xe8: mouse_arg = v; break;
        default: break;
        }
    }
    static FakeI8042* me(void* a) { return static_cast<FakeI8042*>(a); }
    static uint8_t in_status(void* a) { return me(a)->status(); }
    static uint8_t in_data(void* a) { return me(a)->data(); }
    static void out_command(void* a, uint8_t c) {
        auto* f = me(a);
        switch (c) {
        case KBDC_GET_COMMAND_BYTE: f->out.emplace_back(static_cast<uint8_t>(f->command_byte), false); break;
        case KBDC_SET_COMMAND_BYTE: case KBDC_WRITE_TO_AUX: f->pending = c; break;
        case KBDC_TEST_AUX_PORT: f->out.emplace_back(static_cast<uint8_t>(f->aux_test), false); break;
        default: break;
        }
    }
    static void out_data(void* a, uint8_t v) {
        auto* f = me(a);
        if (f->pending == KBDC_SET_COMMAND_BYTE) f->command_byte = v;
        else if (f->pending == KBDC_WRITE_TO_AUX) f->mouse(v);
        f->pending = -1;
    }
    static void delay(void*, int) {}

    kbdc_io io{in_data, in_status, out_data, out_command, delay, this};
    kbdc_state kbdc{};
    FakeI8042() { atkbdc_setup(&kbdc, &io); }
};

TEST(PsmProbe, ModelsByTheirIdKnock) {
    struct Case {
        std::vector<int> knock;
        int id, model, packet, buttons, mask;
    } cases[] = {
        {{200, 100, 80}, 3, MOUSE_MODEL_INTELLI, 4, 3, 0x08},
        {{200, 200, 80}, 4, MOUSE_MODEL_EXPLORER, 4, 5, 0x08},
        {{}, 0, MOUSE_MODEL_GENERIC, 3, 2, 0xc0},
    };
    for (const Case& c : cases) {
        FakeI8042 f;
        f.knock = c.knock;
        f.knock_id = c.id;
        psm_softc sc{};
        ASSERT_EQ(psmprobe(&sc, &f.kbdc, 0, 0), 0) << c.model;
        EXPECT_EQ(sc.config, 0);
        EXPECT_EQ(sc.hw.model, c.model);
        EXPECT_EQ(sc.hw.hwid, c.id);
        EXPECT_EQ(sc.hw.iftype, MOUSE_IF_PS2);
        EXPECT_EQ(sc.mode.packetsize, c.packet);
        EXPECT_EQ(sc.dflt_mode.packetsize, 3);
        EXPECT_EQ(sc.hw.buttons, c.buttons);
        EXPECT_EQ(sc.mode.syncmask[0], c.mask);
        EXPECT_EQ(sc.mode.syncmask[1], 0x08 & c.mask) << "the expected bits come from a data packet";
        EXPECT_EQ(sc.mode.rate, 100);
        EXPECT_EQ(f.command_byte, 0x44 | (0x47 & 0x11) | 0x20) << "the aux port is left off, the keyboard's bits kept";
        EXPECT_EQ(kbdc_get_device_mask(&f.kbdc), 0x22);
        EXPECT_FALSE(f.kbdc.lock);
    }
}

// The vendor models answer private knocks in their status bytes, a data packet or the id.
TEST(PsmProbe, VendorModelsByTheirReplies) {
    const std::vector<int> gmouse = {0xe8, 3, 0xe6, 0xe6, 0xe6, 0xe9};
    const std::vector<int> mmanplus = {0xe6, 0xe8, 0, 0xe8, 3, 0xe8, 2, 0xe8, 1, 0xe6,
                                       0xe8, 3, 0xe8, 1, 0xe8, 2, 0xe8, 3, 0xeb};
    const std::vector<int> kmouse = {0xf3, 20, 0xf3, 60, 0xf3, 40, 0xf3, 20, 0xf3, 20,
                                     0xf3, 60, 0xf3, 40, 0xf3, 20, 0xf3, 20, 0xe9};
    struct Case {
        int model;
        std::vector<std::pair<std::vector<int>, std::vector<uint8_t>>> replies;
        int hwid, packet, buttons, mask, syncbits, config;
    } cases[] = {
        {MOUSE_MODEL_NET, {{gmouse, {0, '3', 'U'}}}, 0, 4, 2, 0x08, 0x08, 0},
        {MOUSE_MODEL_NETSCROLL, {{gmouse, {0, '3', 'D'}}}, 0, 6, 4, 0xc8, 0x08, 0},
        {MOUSE_MODEL_MOUSEMANPLUS,
         {{mmanplus, {0xc8, 0xc6, 0x11}}},
         0x1100, 3, 2, 0x08, 0x08, 0},
        {MOUSE_MODEL_4DPLUS, {{{0xf2}, {8}}}, 8, 3, 4, 0xc8, 0x08, 0},
        {MOUSE_MODEL_GLIDEPOINT, {{{0xe8, 0, 0xe7, 0xe7, 0xe7, 0xe9}, {0, 1, 50}}}, 0, 3, 2, 0xc0, 0, 0},
        {MOUSE_MODEL_THINK,
         {{{0xf3, 10, 0xf2}, {2}},
          {kmouse, {0, 1, 40}}},
         0, 3, 2, 0x80, 0, 0},
        {MOUSE_MODEL_VERSAPAD, {{{0xe8, 2, 0xf3, 100, 0xe6, 0xe6, 0xe6, 0xe6, 0xe9}, {0, 0, 10}}}, 0, 6, 2, 0xe8, 0x08,
         PSM_CONFIG_HOOKRESUME | PSM_CONFIG_INITAFTERSUSPEND},
        // Near misses fall through to the generic mouse.
        {MOUSE_MODEL_GENERIC, {{gmouse, {0, '3', 'X'}}}, 0, 3, 2, 0xc0, 0, 0},
        {MOUSE_MODEL_GENERIC,
         {{mmanplus, {0xc8, 0xc5, 0x11}}},
         0, 3, 2, 0xc0, 0, 0},
        {MOUSE_MODEL_GENERIC, {{{0xe8, 0, 0xe7, 0xe7, 0xe7, 0xe9}, {0, 1, 100}}}, 0, 3, 2, 0xc0, 0, 0},
    };
    for (const Case& c : cases) {
        FakeI8042 f;
        f.replies = c.replies;
        psm_softc sc{};
        ASSERT_EQ(psmprobe(&sc, &f.kbdc, 0, 0), 0) << c.model;
        EXPECT_EQ(sc.hw.model, c.model);
        EXPECT_EQ(sc.hw.hwid, c.hwid) << c.model;
        EXPECT_EQ(sc.mode.packetsize, c.packet) << c.model;
        EXPECT_EQ(sc.hw.buttons, c.buttons) << c.model;
        EXPECT_EQ(sc.mode.syncmask[0], c.mask) << c.model;
        EXPECT_EQ(sc.mode.syncmask[1], c.syncbits) << c.model;
        EXPECT_EQ(sc.config, c.config) << c.model;
        EXPECT_FALSE(f.kbdc.lock);
    }
    FakeI8042 f;
    f.replies = {{gmouse, {0, '3', 'U'}}};
    psm_softc sc{};
    ASSERT_EQ(psmprobe(&sc, &f.kbdc, 0, PSM_CONFIG_NOIDPROBE), 0);
    EXPECT_EQ(sc.hw.model, MOUSE_MODEL_GENERIC) << "no model probe on request";
}

TEST(PsmProbe, FailuresRestoreTheController) {
    FakeI8042 broken_port, no_mouse, locked;
    broken_port.aux_test = 3;
    no_mouse.mouse_present = false;
    kbdc_lock(&locked.kbdc, true);
    for (FakeI8042* f : {&broken_port, &no_mouse}) {
        psm_softc sc{};
        EXPECT_EQ(psmprobe(&sc, &f->kbdc, 0, 0), ENXIO);
        EXPECT_EQ(f->command_byte, 0x47);
        EXPECT_FALSE(f->kbdc.lock);
    }
    psm_softc sc{};
    EXPECT_EQ(psmprobe(&sc, &locked.kbdc, 0, 0), ENXIO) << "a controller held by another driver";
    broken_port.aux_test = 3;
    EXPECT_EQ(psmprobe(&sc, &broken_port.kbdc, 0, PSM_CONFIG_IGNPORTERROR), 0) << "the flag that ignores the test";
}

TEST(PsmProbe, AVerboseBootTracesTheStatusButNotEveryCommand) {
    int saved = bootverbose;
    for (int v : {0, 1}) {
        FakeI8042 f;
        psm_softc sc{};
        bootverbose = v;
        (void)host::console_take();
        ASSERT_EQ(psmprobe(&sc, &f.kbdc, 0, 0), 0);
        std::string said = host::console_take();
        EXPECT_EQ(said.find("psm: status ") != std::string::npos, v == 1) << said;
        EXPECT_EQ(said.find("psm: data ") != std::string::npos, v == 1) << said;
        EXPECT_EQ(said.find("psm: ENABLE_DEV"), std::string::npos) << "command traces need a verbosity above 1";
    }
    bootverbose = saved;
}

TEST(PsmProbe, AnInterruptLineInUseFailsTheProbe) {
    FakeI8042 f;
    int mask = kbdc_get_device_mask(&f.kbdc);
    static int asked;
    asked = 0;
    const psm_irq_check taken = {12, [](void*) {
        ++asked;
        return false;
    }, nullptr};
    psm_softc sc{};
    (void)host::console_take();
    EXPECT_EQ(psmprobe(&sc, &f.kbdc, 0, 0, &taken), ENXIO);
    EXPECT_EQ(asked, 1);
    EXPECT_NE(host::console_take().find("psm0: unable to allocate the IRQ resource (12).\n"), std::string::npos);
    EXPECT_EQ(f.command_byte, 0x47);
    EXPECT_EQ(kbdc_get_device_mask(&f.kbdc), mask) << "the aux bits are not claimed";
    EXPECT_FALSE(f.kbdc.lock);
    const psm_irq_check free_line = {12, [](void*) {
        ++asked;
        return true;
    }, nullptr};
    EXPECT_EQ(psmprobe(&sc, &f.kbdc, 0, 0, &free_line), 0);
    EXPECT_EQ(asked, 2);
}

// A controller byte for the keyboard that arrives while the mouse is served stays queued for it.
TEST(Kbdc, KeyboardBytesWaitInTheirQueue) {
    FakeI8042 f;
    f.out.emplace_back(0x1c, false);
    EXPECT_EQ(send_aux_command(&f.kbdc, 0xf4), PSM_ACK);
    EXPECT_EQ(read_aux_data_no_wait(&f.kbdc), -1);
    EXPECT_EQ(read_controller_data(&f.kbdc), 0x1c);
    EXPECT_EQ(set_controller_command_byte(&f.kbdc, 0x10, 0x10), 1);
    EXPECT_EQ(f.command_byte, 0x57);
    EXPECT_EQ(get_controller_command_byte(&f.kbdc), 0x57) << "cached";
}

// A drain of no time still takes every byte waiting (the rest of a short read-data answer),
// and keeps the keyboard's.
TEST(Kbdc, InstantDrainTakesWhatIsWaiting) {
    FakeI8042 f;
    for (uint8_t b : {0x08, 0x01, 0x02}) f.push_aux(b);
    f.out.emplace_back(0x1c, false);
    f.push_aux(0x03);
    empty_aux_buffer(&f.kbdc, 0);
    EXPECT_TRUE(f.out.empty());
    EXPECT_EQ(read_aux_data_no_wait(&f.kbdc), -1);
    EXPECT_EQ(read_controller_data(&f.kbdc), 0x1c);
}

psm_softc open_unit(int model, int packet, uint8_t mask, int level) {
    psm_softc sc{};
    sc.state = PSM_VALID | PSM_OPEN;
    sc.hw.model = model;
    sc.mode.packetsize = packet;
    sc.mode.syncmask[0] = mask;
    sc.mode.syncmask[1] = 0x08 & mask;
    sc.mode.level = level;
    return sc;
}

std::vector<uint8_t> queued(const psm_softc& sc) {
    std::vector<uint8_t> v;
    for (int i = 0, h = sc.queue.head; i < sc.queue.count; i++, h = (h + 1) % PSM_BUFSIZE) v.push_back(sc.queue.buf[h]);
    return v;
}

TEST(PsmInput, DecodingAndLevels) {
    struct Case {
        const char* what;
        int model, packet, level;
        std::vector<uint8_t> in, out;
        int button, dx, dy, dz;
        uint8_t mask = 0x08;
    } cases[] = {
        {"wheel byte 7 is out of range", MOUSE_MODEL_INTELLI, 4, 2, {0x08, 5, 3, 7}, {0x08, 5, 3, 7}, 0, 5, 3, 0},
        {"wheel up, negative x", MOUSE_MODEL_INTELLI, 4, 2, {0x18, 0xfe, 0, 0xff}, {0x18, 0xfe, 0, 0xff}, 0, -2, 0, -1},
        {"button 4 shows as the left at level 0", MOUSE_MODEL_INTELLI, 4, 0, {0x48, 1, 0, 0}, {0x09, 1, 0},
         MOUSE_BUTTON4DOWN, 1, 0, 0},
        {"right and middle at level 0", MOUSE_MODEL_GENERIC, 3, 0, {0x0e, 0, 0}, {0x0e, 0, 0},
         MOUSE_BUTTON2DOWN | MOUSE_BUTTON3DOWN, 0, 0, 0},
        {"explorer: wheel nibble and button 5", MOUSE_MODEL_EXPLORER, 4, 2, {0x09, 0, 0, 0x2e}, {0x09, 0, 0, 0x2e},
         MOUSE_BUTTON1DOWN | MOUSE_BUTTON5DOWN, 0, 0, -2},
        {"level 1: halves, inverted buttons", MOUSE_MODEL_INTELLI, 4, 1, {0x39, 0xfb, 0xfd, 3},
         {0x83, 0xfd, 0xfe, 0xfe, 0xff, 1, 2, 0x7f}, MOUSE_BUTTON1DOWN, -5, -3, 3},
        {"netscroll: button 4 and a negative roller byte", MOUSE_MODEL_NETSCROLL, 6, 2, {0x08, 1, 2, 0x12, 0xfe, 0},
         {0x08, 1, 2, 0x12, 0xfe, 0}, MOUSE_BUTTON4DOWN, 1, 2, -2, 0xc8},
        {"netscroll: button 5, roller up", MOUSE_MODEL_NETSCROLL, 6, 2, {0x08, 0, 0, 0x01, 3, 0},
         {0x08, 0, 0, 0x01, 3, 0}, MOUSE_BUTTON5DOWN, 0, 0, 3, 0xc8},
        {"netmouse: wheel and button 5 as the intellimouse", MOUSE_MODEL_NET, 4, 2, {0x88, 0, 0, 2}, {0x88, 0, 0, 2},
         MOUSE_BUTTON5DOWN, 0, 0, 2},
        {"glidepoint: a tap clears bit 3 and is button 4", MOUSE_MODEL_GLIDEPOINT, 3, 2, {0x01, 0, 0}, {0x01, 0, 0},
         MOUSE_BUTTON1DOWN | MOUSE_BUTTON4DOWN, 0, 0, 0, 0xc0},
        {"glidepoint: no tap", MOUSE_MODEL_GLIDEPOINT, 3, 0, {0x0a, 0, 0}, {0x0a, 0, 0}, MOUSE_BUTTON3DOWN, 0, 0, 0,
         0xc0},
        {"thinkingmouse: bit 6 is x's bit 7, bit 3 button 4", MOUSE_MODEL_THINK, 3, 2, {0x48, 0x05, 0x01},
         {0x48, 0x85, 0x01}, MOUSE_BUTTON4DOWN, 133, 1, 0, 0x80},
        {"mouseman+: ps2++ type 1 carries the wheel and button 4", MOUSE_MODEL_MOUSEMANPLUS, 3, 2, {0xc8, 0xda, 0x1e},
         {0xc8, 0xda, 0x1e}, MOUSE_BUTTON4DOWN, 0, 0, -2},
        {"mouseman+: type 1 horizontal roller ignored, button 5", MOUSE_MODEL_MOUSEMANPLUS, 3, 2, {0xc8, 0xd6, 0xa1},
         {0xc8, 0xd6, 0xa1}, MOUSE_BUTTON5DOWN, 0, 0, 0},
        {"mouseman+: type 2, the vertical value wins", MOUSE_MODEL_MOUSEMANPLUS, 3, 2, {0xc8, 0xe6, 0x81},
         {0xc8, 0xe6, 0x81}, 0, 0, 0, -1},
        {"mouseman+: type 2 horizontal only", MOUSE_MODEL_MOUSEMANPLUS, 3, 2, {0xc8, 0xe6, 0x09}, {0xc8, 0xe6, 0x09},
         0, 0, 0, -2},
        {"mouseman+: a plain packet keeps the extra buttons", MOUSE_MODEL_MOUSEMANPLUS, 3, 2,
         {0xc8, 0xda, 0x1e, 0x08, 3, 0}, {0xc8, 0xda, 0x1e, 0x08, 3, 0}, MOUSE_BUTTON4DOWN, 3, 0, -2},
        {"mouseman+: a bad check nibble is plain motion", MOUSE_MODEL_MOUSEMANPLUS, 3, 2, {0xc8, 0xdb, 0x1e},
         {0xc8, 0xdb, 0x1e}, 0, 0xdb, 0x1e, 0},
        {"mouseman+: an unknown type keeps the buttons", MOUSE_MODEL_MOUSEMANPLUS, 3, 2, {0x09, 0, 0, 0xc8, 0xf2, 0x00},
         {0x09, 0, 0, 0xc8, 0xf2, 0x00}, MOUSE_BUTTON1DOWN, 0, 0, 0},
        {"versapad: touch, then move to a negative 12-bit x with left and tap", MOUSE_MODEL_VERSAPAD, 6, 2,
         {0x18, 0x10, 0x20, 0, 0, 0, 0x1e, 0xf0, 0x00, 0, 0x0f, 0},
         {0x08, 0x10, 0x20, 0, 0, 0, 0x2e, 0xf0, 0x00, 0, 0x0f, 0}, MOUSE_BUTTON1DOWN | MOUSE_BUTTON4DOWN, 31, -31, 0,
         0xe8},
        {"versapad: a lifted finger starts afresh", MOUSE_MODEL_VERSAPAD, 6, 2,
         {0x18, 0x10, 0x20, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0x19, 0x0c, 0x25, 0, 0, 0},
         {0x08, 0x10, 0x20, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0x09, 0x0c, 0x25, 0, 0, 0}, MOUSE_BUTTON3DOWN, 0, 0, 0, 0xe8},
    };
    for (const Case& c : cases) {
        psm_softc sc = open_unit(c.model, c.packet, c.mask, c.level);
        for (uint8_t b : c.in) psm_input(&sc, b);
        EXPECT_EQ(queued(sc), c.out) << c.what;
        EXPECT_EQ(sc.status.button, c.button) << c.what;
        EXPECT_EQ(sc.status.dx, c.dx) << c.what;
        EXPECT_EQ(sc.status.dy, c.dy) << c.what;
        EXPECT_EQ(sc.status.dz, c.dz) << c.what;
        EXPECT_EQ(sc.inputbytes, 0) << c.what;
    }
}

TEST(PsmInput, SyncAndClosedUnitDropPackets) {
    psm_softc sc = open_unit(MOUSE_MODEL_GENERIC, 3, 0xc8, 2);
    for (uint8_t b : {0x00, 0x01, 0x02}) psm_input(&sc, b);  // bit 3 clear: out of sync
    for (uint8_t b : {0x08, 0x04, 0x05}) psm_input(&sc, b);
    EXPECT_EQ(queued(sc), (std::vector<uint8_t>{0x08, 0x04, 0x05}));
    EXPECT_EQ(sc.status.flags & MOUSE_POSCHANGED, MOUSE_POSCHANGED);
    sc.state &= ~PSM_OPEN;
    for (uint8_t b : {0x08, 0x01, 0x01}) psm_input(&sc, b);
    EXPECT_EQ(sc.queue.count, 3) << "a closed unit drops its bytes";
    EXPECT_EQ(sc.inputbytes, 0);
}

TEST(PsmInput, RingDropsWholePackets) {
    psm_softc sc = open_unit(MOUSE_MODEL_GENERIC, 3, 0x08, 0);
    for (int i = 0; i < 400; i++)
        for (uint8_t b : {0x08, 0x01, 0x00}) psm_input(&sc, b);
    EXPECT_EQ(sc.queue.count, PSM_BUFSIZE - 3);
    EXPECT_EQ(sc.status.dx, 400) << "dropped packets still move the status";
}

TEST(PsmInput, Acceleration) {
    psm_softc sc = open_unit(MOUSE_MODEL_GENERIC, 3, 0x08, 2);
    sc.mode.accelfactor = 4;
    for (uint8_t b : {0x18, 0xf8, 0x01}) psm_input(&sc, b);
    EXPECT_EQ(sc.status.dx, -16);
    EXPECT_EQ(sc.status.dy, 1) << "at least one";
}

// Resume re-runs the probe on a unit that asked for it and reopens it with the operator's mode;
// a mouse gone meanwhile leaves the unit invalid and the controller as it was.
TEST(PsmResume, ReinitialisesOrGivesUp) {
    // The reopened unit arms its watchdog: a small timeout table of the test's own.
    ncallout = 16;
    std::vector<uint32_t> tables(callout_tables_layout(0) / sizeof(uint32_t) + 1);
    (void)callout_tables_layout(reinterpret_cast<vm_offset_t>(tables.data()));
    callout_tables_setup();
    const std::vector<std::pair<std::vector<int>, std::vector<uint8_t>>> versapad = {
        {{0xe8, 2, 0xf3, 100, 0xe6, 0xe6, 0xe6, 0xe6, 0xe9}, {0, 0, 10}}};
    FakeI8042 f;
    f.replies = versapad;
    psm_softc sc{};
    ASSERT_EQ(psmprobe(&sc, &f.kbdc, 0, 0), 0);
    callout_handle_init(&sc.callout);
    sc.state = PSM_VALID | PSM_OPEN;
    sc.mode.level = 2;
    sc.mode.rate = 40;
    sc.mode.accelfactor = 3;
    f.sent.clear();
    EXPECT_EQ(psmresume(&sc), 0);
    EXPECT_EQ(sc.state, PSM_VALID | PSM_OPEN);
    EXPECT_EQ(sc.hw.model, MOUSE_MODEL_VERSAPAD);
    EXPECT_EQ(sc.mode.level, 2);
    EXPECT_EQ(sc.mode.rate, 40);
    EXPECT_EQ(sc.mode.accelfactor, 3);
    EXPECT_EQ(sc.mode.packetsize, 6);
    ASSERT_FALSE(f.sent.empty());
    EXPECT_EQ(f.sent.front(), 0xf5) << "disabled first";
    auto stream = std::find(f.sent.rbegin(), f.sent.rend(), 0xea);
    ASSERT_NE(stream, f.sent.rend()) << "stream mode set";
    ASSERT_NE(stream.base(), f.sent.end());
    EXPECT_EQ(*stream.base(), 0xf4) << "then enabled again";
    EXPECT_EQ(f.command_byte & 0x22, 0x02) << "aux port and its interrupt on";
    EXPECT_FALSE(f.kbdc.lock);

    f.mouse_present = false;
    int before = f.command_byte;
    EXPECT_EQ(psmresume(&sc), ENXIO);
    EXPECT_EQ(sc.state & PSM_VALID, 0);
    EXPECT_EQ(f.command_byte, before) << "the controller restored";
    EXPECT_FALSE(f.kbdc.lock);

    FakeI8042 plain;
    psm_softc generic{};
    ASSERT_EQ(psmprobe(&generic, &plain.kbdc, 0, 0), 0);
    plain.sent.clear();
    EXPECT_EQ(psmresume(&generic), 0);
    EXPECT_TRUE(plain.sent.empty()) << "no hook asked for: nothing is done";
}

}  // namespace
}  // namespace rk
