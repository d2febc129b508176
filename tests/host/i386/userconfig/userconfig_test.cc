// The boot-time configuration editor's command line over the compiled-in hints: command
// matching, argument errors, each setter's effect on the hints, the changed-device list and
// its export, the preloaded script and the console that cannot answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/bus/hints.h"
#include "host.h"
#include "i386/userconfig/userconfig.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/linker_preload.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

const char BANNER[] = "Oakvale Kernel Configuration Utility - Version 1.2\n";
const char INVALID[] = "Invalid command or syntax.  Type `?' for help.\n";

constexpr int ABSENT = -12345;

int hint(const char* name, int unit, const char* key) {
    int v = ABSENT;
    (void)resource_int_value(name, unit, key, &v);
    return v;
}

std::vector<uc_devlist_export> exported() {
    sysctl_req req{};
    req.oldfunc = sysctl_old_kernel;
    EXPECT_EQ(sysctl_machdep_uc_devlist(nullptr, nullptr, 0, &req), 0);
    size_t size = req.oldidx;
    EXPECT_EQ(size % sizeof(uc_devlist_export), 0u);
    std::vector<uc_devlist_export> v(size / sizeof(uc_devlist_export));
    req = {};
    req.oldfunc = sysctl_old_kernel;
    req.oldptr = v.data();
    req.oldlen = size;
    EXPECT_EQ(sysctl_machdep_uc_devlist(nullptr, nullptr, 0, &req), 0);
    EXPECT_EQ(req.oldidx, size);
    return v;
}

class Userconfig : public ::testing::Test {
protected:
    void SetUp() override {
        (void)host::console_take();
        host::console_input.clear();
        kern_envp = nullptr;
        resource_cfgload(nullptr);
        saved_howto_ = boothowto;
        saved_meta_ = preload_metadata;
        preload_metadata = nullptr;
        boothowto |= RB_CONFIG;
        memuse_ = M_DEVL->ks_memuse;
    }
    void TearDown() override {
        while (uc_devlist != nullptr) {
            uc_devlist_rec* r = uc_devlist;
            uc_devlist = r->next;
            free(r->dev.name, M_DEVL);
            free(r, M_DEVL);
        }
        EXPECT_EQ(M_DEVL->ks_memuse, memuse_) << "the device table is freed when the editor ends";
        boothowto = saved_howto_;
        preload_metadata = saved_meta_;
        host::console_input.clear();
        kern_envp = nullptr;
        resource_cfgload(nullptr);
    }
    // Runs the editor over `keys` at the console and returns what it printed.
    std::string run(const std::string& keys) {
        host::console_input = keys;
        userconfig();
        EXPECT_EQ(host::console_input, "") << "every key is read";
        return host::console_take();
    }

private:
    uint32_t saved_howto_ = 0;
    caddr_t saved_meta_ = nullptr;
    long memuse_ = 0;
};

TEST_F(Userconfig, CommandsAndTheirEffects) {
    struct Case {
        const char* line;
        const char* printed;  // expected in the output after the echo ("" when nothing)
        const char* dev;
        int unit;
        const char* key;
        int value;  // the hint afterwards
    };
    const Case cases[] = {
        {"disable sio1", "", "sio", 1, "disabled", 1},
        {"dis sio1", "", "sio", 1, "disabled", 1},
        {"di\tsio1", "", "sio", 1, "disabled", 1},
        {"enable sio2", "", "sio", 2, "disabled", 0},
        {"port sio1 0x2e8", "", "sio", 1, "port", 0x2e8},
        {"po sio1 01000", "", "sio", 1, "port", 0x200},
        {"irq sio1 2", "Warning: Remapping IRQ 2 to IRQ 9\n", "sio", 1, "irq", 9},
        {"irq sio1 7", "", "sio", 1, "irq", 7},
        {"irq sio1 -1", "", "sio", 1, "irq", -1},
        {"irq sio1 16", "An IRQ > 15 would be invalid.\n", "sio", 1, "irq", 3},
        {"irq sio1 -5", "An IRQ > 15 would be invalid.\n", "sio", 1, "irq", 3},
        {"drq fdc0 3", "", "fdc", 0, "drq", 3},
        {"drq fdc0 0x8000", "", "fdc", 0, "drq", -1},
        {"iomem pcic0 0xd8000", "", "pcic", 0, "maddr", 0xd8000},
        {"iosize pcic0 4096", "", "pcic", 0, "msize", 4096},
        {"flags sio1 0xffffffff", "", "sio", 1, "flags", -1},
        {"f sio1 0x10", "", "sio", 1, "flags", 0x10},
        {"  port   sio1   0x3e8  ", "", "sio", 1, "port", 0x3e8},
        // Refused lines leave the hint as it was.
        {"d sio1", INVALID, "sio", 1, "disabled", ABSENT},
        {"disable", INVALID, "sio", 1, "disabled", ABSENT},
        {"disable sio", "Invalid device number\n", "sio", 1, "disabled", ABSENT},
        {"disable 1", "Invalid device number\n", "sio", 1, "disabled", ABSENT},
        {"disable sio9", "No such device: sio9\n", "sio", 1, "disabled", ABSENT},
        {"disable sio1234567890", "Invalid device number\n", "sio", 1, "disabled", ABSENT},
        {"disable ed0", "No such device: ed0\n", "sio", 1, "disabled", ABSENT},
        {"disable sio1 now", "Extra arg(s): now\n", "sio", 1, "disabled", ABSENT},
        {"port sio1 0x", "Invalid numeric argument\n", "sio", 1, "port", 0x2f8},
        {"port sio1 0x100000000", "Invalid numeric argument\n", "sio", 1, "port", 0x2f8},
        {"port sio1 99999999999", "Invalid numeric argument\n", "sio", 1, "port", 0x2f8},
        {"port sio1 08", "Invalid numeric argument\n", "sio", 1, "port", 0x2f8},
        {"port sio1 12z", "Invalid numeric argument\n", "sio", 1, "port", 0x2f8},
        {"port sio1", INVALID, "sio", 1, "port", 0x2f8},
        {"iomem pcic0 zz", "Invalid address argument\n", "pcic", 0, "maddr", 0xd0000},
        {"bogus", INVALID, "sio", 1, "port", 0x2f8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        resource_cfgload(nullptr);
        std::string out = run(std::string(c.line) + "\nquit\n");
        std::string echo = std::string("config> ") + c.line + "\n";
        size_t at = out.find(echo);
        ASSERT_NE(at, std::string::npos) << out;
        std::string after = out.substr(at + echo.size());
        EXPECT_EQ(after.rfind(c.printed, 0), 0u) << after;
        if (c.printed == std::string(""))
            EXPECT_EQ(after.rfind("config> quit\n", 0), 0u) << "nothing printed for a good line: " << after;
        EXPECT_EQ(hint(c.dev, c.unit, c.key), c.value);
        bool changed = c.printed == std::string("") || c.printed[0] == 'W';
        EXPECT_EQ(uc_devlist != nullptr, changed);
        TearDown();
        SetUp();
    }
}

TEST_F(Userconfig, SavingWritesEveryValueAndKeepsOneRecordPerDevice) {
    std::string out = run("flags sio1 0x20\nport sio1 0x2e8\ndisable fdc0\nexit\n");
    EXPECT_EQ(out.find(BANNER), 0u);
    // Every value is written back, absent ones included, as the probes read them.
    EXPECT_EQ(hint("sio", 1, "port"), 0x2e8);
    EXPECT_EQ(hint("sio", 1, "irq"), 3);
    EXPECT_EQ(hint("sio", 1, "drq"), -1) << "an absent DRQ does not become channel 0";
    EXPECT_EQ(hint("sio", 1, "maddr"), 0);
    EXPECT_EQ(hint("sio", 1, "msize"), 0);
    EXPECT_EQ(hint("sio", 1, "flags"), 0x20);
    EXPECT_EQ(hint("sio", 1, "disabled"), 0);
    EXPECT_EQ(hint("fdc", 0, "disabled"), 1);
    EXPECT_EQ(hint("fdc", 0, "drq"), 2);

    std::vector<uc_devlist_export> v = exported();
    ASSERT_EQ(v.size(), 2u) << "a second change to sio1 replaces its record";
    EXPECT_EQ(std::string(v[0].name8, 3), "fdc");
    EXPECT_EQ(v[0].enabled, 0u);
    EXPECT_EQ(std::string(v[1].name8, 3), "sio");
    EXPECT_EQ(v[1].iobase, 0x2e8u);
    EXPECT_EQ(v[1].irq, 1u << 3);
    EXPECT_EQ(v[1].flags, 0x20u);
    EXPECT_EQ(v[1].unit, 1u);
    EXPECT_EQ(v[1].enabled, 1u);
    EXPECT_EQ(v[1].id, uc_devlist->next->dev.id);
    for (const uc_devlist_export& e : v) {
        EXPECT_EQ(e.name, 0u) << "kernel pointers are zeroed";
        EXPECT_EQ(e.next, 0u);
    }

    // A buffer one byte short is refused, not overrun.
    std::vector<char> small(2 * sizeof(uc_devlist_export) - 1, 'x');
    sysctl_req req{};
    req.oldfunc = sysctl_old_kernel;
    req.oldptr = small.data();
    req.oldlen = small.size();
    EXPECT_EQ(sysctl_machdep_uc_devlist(nullptr, nullptr, 0, &req), ENOMEM);
}

TEST_F(Userconfig, ExportedNameOfEightCharactersIsNotTerminated) {
    std::string env = std::string("hint.longnamx.0.port=0x100") + '\0' + '\0';
    kern_envp = env.data();
    resource_cfgload(nullptr);
    std::string out = run("disable longnamx0\nq\n");
    std::vector<uc_devlist_export> v = exported();
    ASSERT_EQ(v.size(), 1u) << out;
    EXPECT_EQ(std::memcmp(v[0].name8, "longnamx", 8), 0);
    kern_envp = nullptr;
}

TEST_F(Userconfig, ListingShowsTheTableAndPages) {
    std::string out = run("ls\nq\n");
    EXPECT_NE(out.find("Device   port       irq   drq   iomem   iosize   unit  flags      enab\n"), std::string::npos);
    EXPECT_NE(out.find("sio1     0x2f8      3     -1    0       0        1     0          Yes  \n"), std::string::npos) << out;
    EXPECT_NE(out.find("sio2     0x3e8      5     -1    0       0        2     0          No   \n"), std::string::npos) << out;
    EXPECT_NE(out.find("pcic0    0x3e0      10    -1    d0000   0        0     0          Yes  \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("<More>"), std::string::npos) << "fewer than 23 devices fit on one page";

    // Enough devices to page: "q" at the prompt stops the listing, the next line is a command.
    std::string env;
    for (int i = 0; i < 30; i++) env += "hint.xx." + std::to_string(i) + ".port=" + std::to_string(0x100 + i) + '\0';
    env += '\0';
    kern_envp = env.data();
    resource_cfgload(nullptr);
    out = run("l\nq\nq\n");
    EXPECT_NE(out.find("<More> quit\nconfig> "), std::string::npos) << out;
    EXPECT_EQ(out.find("xx29"), std::string::npos) << "the listing stopped";
    out = run("l\nab\nq\n");
    EXPECT_NE(out.find("<More> \n"), std::string::npos) << out;
    EXPECT_NE(out.find("xx29"), std::string::npos) << "any other key goes on";
    kern_envp = nullptr;
}

TEST_F(Userconfig, LineEditingAndLength) {
    // Backspace, delete, ^U and ^X; control characters are dropped; a line stops at 80.
    std::string out = run("disablx\bx\x7f" "e sio1\nport garbage\x15" "port sio1 0x\x01" "2e8\n" + std::string(200, 'a') +
                          "\nhelp\nq\n");
    EXPECT_EQ(hint("sio", 1, "disabled"), 1);
    EXPECT_EQ(hint("sio", 1, "port"), 0x2e8);
    EXPECT_NE(out.find("config> " + std::string(80, 'a') + "\n" + INVALID), std::string::npos);
    EXPECT_NE(out.find("Commands may be abbreviated to a unique prefix\n"), std::string::npos);
    EXPECT_NE(out.find("visual\t\t\tGo to fullscreen mode.\n"), std::string::npos) << "help names the visual mode";
}

TEST_F(Userconfig, ConsoleThatCannotAnswerEndsTheEditor) {
    // No keys at all (cngetc -1): the editor leaves instead of prompting for ever.
    std::string out = run("");
    EXPECT_EQ(out.find(BANNER), 0u);
    // A partial last line is still obeyed.
    out = run("disable sio1");
    EXPECT_EQ(hint("sio", 1, "disabled"), 1);
    // Without the configuration flag and without a script, nothing is read or printed.
    boothowto &= ~RB_CONFIG;
    host::console_input = "disable sio0\n";
    userconfig();
    EXPECT_EQ(host::console_input, "disable sio0\n");
    EXPECT_EQ(host::console_take(), "");
    host::console_input.clear();
}

// Loader metadata holding one "userconfig_script" file.
class ScriptMetadata {
public:
    explicit ScriptMetadata(const std::string& text) : text_(text) {
        str(MODINFO_NAME, "/boot/kernel.conf");
        str(MODINFO_TYPE, "userconfig_script");
        word(MODINFO_ADDR, reinterpret_cast<uintptr_t>(text_.data()));
        word(MODINFO_SIZE, text_.size());
        words_.push_back(MODINFO_END);
        words_.push_back(0);
    }
    caddr_t data() { return reinterpret_cast<caddr_t>(words_.data()); }

private:
    void str(uint32_t type, const std::string& s) { put(type, s.c_str(), static_cast<uint32_t>(s.size() + 1)); }
    void word(uint32_t type, uintptr_t v) { put(type, &v, sizeof v); }
    void put(uint32_t type, const void* data, uint32_t len) {
        words_.push_back(type);
        words_.push_back(len);
        size_t at = words_.size();
        words_.resize(at + (len + 3) / 4);
        std::memcpy(&words_[at], data, len);
    }
    std::string text_;
    std::vector<uint32_t> words_;
};

TEST_F(Userconfig, ScriptRunsFirstAndItsQuitKeepsTheOperatorAtThePrompt) {
    ScriptMetadata md("disable sio1\nquit\n");
    preload_metadata = md.data();
    std::string out = run("port sio1 0x2e8\nq\n");
    EXPECT_EQ(hint("sio", 1, "disabled"), 1);
    EXPECT_EQ(hint("sio", 1, "port"), 0x2e8) << "the operator still got the prompt";
    size_t banner = out.find(BANNER);
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(out.find("config> quit\n"), banner) << "the banner comes when the console takes over";

    // Without the flag the script alone runs, and its last line needs no newline.
    boothowto &= ~RB_CONFIG;
    ScriptMetadata md2("irq sio1 5\nflags sio1 7");
    preload_metadata = md2.data();
    host::console_input = "disable sio0\n";
    userconfig();
    EXPECT_EQ(hint("sio", 1, "irq"), 5);
    EXPECT_EQ(hint("sio", 1, "flags"), 7);
    EXPECT_EQ(host::console_input, "disable sio0\n") << "the console is not read";
    out = host::console_take();
    EXPECT_EQ(out.find(BANNER), std::string::npos);
    host::console_input.clear();

    // A script quit without the flag ends the editor there.
    ScriptMetadata md3("quit\nflags sio1 9\n");
    preload_metadata = md3.data();
    userconfig();
    EXPECT_EQ(hint("sio", 1, "flags"), 7);
    (void)host::console_take();
}

TEST_F(Userconfig, ScriptThatEntersTheVisualEditor) {
    // Without the flag the script's bytes are the only keys: its end answers the save question
    // with no, and the console is never read.
    boothowto &= ~RB_CONFIG;
    ScriptMetadata md("visual\nX\33[B\x7fQ");
    preload_metadata = md.data();
    host::console_input = "Y";
    userconfig();
    EXPECT_EQ(host::console_input, "Y");
    EXPECT_EQ(hint("ata", 0, "disabled"), ABSENT);
    EXPECT_EQ(uc_devlist, nullptr);
    (void)host::console_take();
    host::console_input.clear();

    // With it, the console answers once the script is used up.
    boothowto |= RB_CONFIG;
    preload_metadata = md.data();
    (void)run("Y");
    EXPECT_EQ(hint("ata", 0, "disabled"), 1);
}

}  // namespace
}  // namespace rk
