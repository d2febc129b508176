// Device configuration hints: lookups over the compiled and copied tables, enumeration order,
// the setters and their failures, and the kernel environment's hints (names, numbers in each
// base, overflow, duplicates), leak-checked by reloading.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "dev/bus/bus.h"
#include "dev/bus/hints.h"
#include "dev/bus/hints_config.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

using Entry = std::pair<std::string, int>;

// The run-time table after the copy: the compiled order, less the entries without resources.
const std::vector<Entry> COPIED = {
    {"fdc", 0}, {"fd", 0},     {"fd", 1},   {"ata", 0},  {"ata", 1}, {"ata", 2},  {"atkbdc", 0},
    {"atkbd", 0}, {"psm", 0},  {"vga", 0},  {"sc", 0},   {"npx", 0}, {"pcic", 0}, {"pcic", 1},
    {"sio", 0}, {"sio", 1},    {"sio", 2},  {"sio", 3},  {"fxp", 0}, {"fxp", 1},
};

std::vector<Entry> table() {
    std::vector<Entry> v;
    for (int i = 0; i < resource_count(); i++) v.emplace_back(resource_query_name(i), resource_query_unit(i));
    return v;
}

class Hints : public ::testing::Test {
protected:
    void SetUp() override {
        (void)host::console_take();
        kern_envp = nullptr;
        resource_cfgload(nullptr);  // the first run in the binary allocates the run-time table
        limit_ = M_TEMP->ks_limit;
        memuse_ = M_TEMP->ks_memuse;
    }
    void TearDown() override {
        M_TEMP->ks_limit = limit_;
        kern_envp = nullptr;
        resource_cfgload(nullptr);
        EXPECT_EQ(M_TEMP->ks_memuse, memuse_) << "a reload frees the whole previous table";
        EXPECT_EQ(table(), COPIED);
        EXPECT_EQ(host::console_take(), expected_console_);
    }
    // Loads with the environment entries given (each one "name=value" text).
    void load(const std::vector<std::string>& entries) {
        env_.clear();
        for (const std::string& e : entries) env_.insert(env_.end(), e.c_str(), e.c_str() + e.size() + 1);
        env_.push_back('\0');
        kern_envp = env_.data();
        resource_cfgload(nullptr);
    }
    static int int_of(const char* name, int unit, const char* resname, int* v) {
        return resource_int_value(name, unit, resname, v);
    }

    std::vector<char> env_;
    std::string expected_console_;
    int32_t limit_ = 0;
    int32_t memuse_ = 0;
};

// The lookups answer the same before the copy (compiled table) and after it.
TEST_F(Hints, LookupsOnCompiledAndCopiedTables) {
    struct Case {
        const char* name;
        int unit;
        const char* resname;
        int error;
        int value;
    };
    const Case ints[] = {
        {"sio", 0, "port", 0, 0x3f8},  {"sio", 0, "at", EFTYPE, 0},  {"sio", 4, "port", ENOENT, 0},
        {"pci", 0, "at", ENOENT, 0},   {"pcic", 1, "maddr", 0, 0xd4000}, {"pcic", 1, "disabled", 0, 1},
        {"npx", 0, "irq", 0, 13},      {"npx", 0, "flags", ENOENT, 0}, {"sio", -1, "port", ENOENT, 0},
        {"si", 0, "port", ENOENT, 0},  {"sio", 0, "por", ENOENT, 0},
    };
    config_device* runtime = devtab;
    int runtime_count = devtab_count;
    for (bool compiled : {true, false}) {
        SCOPED_TRACE(compiled ? "compiled" : "copied");
        devtab = compiled ? config_devtab : runtime;
        devtab_count = compiled ? CONFIG_DEVTAB_COUNT : runtime_count;
        for (const Case& c : ints) {
            SCOPED_TRACE(std::string(c.name) + std::to_string(c.unit) + "." + c.resname);
            int v = -12345;
            EXPECT_EQ(resource_int_value(c.name, c.unit, c.resname, &v), c.error);
            EXPECT_EQ(v, c.error == 0 ? c.value : -12345) << "untouched on failure";
        }
        const char* s = nullptr;
        EXPECT_EQ(resource_string_value("npx", 0, "at", &s), 0);
        EXPECT_STREQ(s, "nexus0");
        EXPECT_EQ(resource_string_value("sio", 0, "port", &s), EFTYPE);
        long l = 0;
        EXPECT_EQ(resource_long_value("sio", 0, "port", &l), EFTYPE);
        EXPECT_EQ(resource_locate(-1, "pci"), compiled ? 0 : -1);
    }
    devtab = runtime;
    devtab_count = runtime_count;
}

TEST_F(Hints, SettersRefuseTheCompiledTable) {
    config_device* runtime = devtab;
    int runtime_count = devtab_count;
    devtab = config_devtab;
    devtab_count = CONFIG_DEVTAB_COUNT;
    EXPECT_EQ(resource_set_int("sio", 0, "port", 1), ENOMEM);
    EXPECT_EQ(resource_set_string("new", 0, "at", "isa"), ENOMEM);
    EXPECT_EQ(devtab, config_devtab);
    EXPECT_EQ(devtab_count, CONFIG_DEVTAB_COUNT);
    EXPECT_EQ(config_devtab[16].resources[2].u.intval, 0x3f8);
    devtab = runtime;
    devtab_count = runtime_count;
}

TEST_F(Hints, EnumerationOrder) {
    EXPECT_EQ(table(), COPIED);
    std::vector<int> on_isa;
    for (int i = resource_query_string(-1, "at", "isa"); i >= 0; i = resource_query_string(i, "at", "isa"))
        on_isa.push_back(i);
    EXPECT_EQ(on_isa, (std::vector<int>{0, 3, 4, 5, 6, 9, 10, 12, 13, 14, 15, 16, 17}));
    std::vector<int> sio;
    for (int i = resource_locate(-1, "sio"); i >= 0; i = resource_locate(i, "sio")) sio.push_back(i);
    EXPECT_EQ(sio, (std::vector<int>{14, 15, 16, 17}));
    EXPECT_EQ(resource_locate(-1, "nope"), -1);
    EXPECT_EQ(resource_query_string(-1, "at", "is"), -1);
    EXPECT_EQ(resource_query_string(-1, "port", "isa"), -1) << "an int resource is no match";
    EXPECT_EQ(resource_match_string(7, "at", "atkbdc"), 0);
    EXPECT_EQ(resource_match_string(7, "at", "isa"), -1);
    EXPECT_EQ(resource_query_string(19, "at", "pci1"), -1) << "strictly after the index";
    EXPECT_EQ(resource_query_string(-5, "at", "pci1"), 19);
}

TEST_F(Hints, Setters) {
    ASSERT_EQ(resource_set_int("wd", 0, "irq", 14), 0);
    EXPECT_EQ(table().back(), Entry("wd", 0)) << "a new entry goes at the end";
    ASSERT_EQ(resource_set_string("wd", 0, "at", "isa"), 0);
    ASSERT_EQ(resource_set_long("wd", 0, "maddr", -5L), 0);
    EXPECT_EQ(resource_count(), 21) << "one entry, three resources";
    EXPECT_EQ(resource_query_string(17, "at", "isa"), 20);
    EXPECT_EQ(resource_match_string(20, "at", "isa"), 1);
    long l = 0;
    EXPECT_EQ(resource_long_value("wd", 0, "maddr", &l), 0);
    EXPECT_EQ(l, -5L);
    // Each setter refuses another type and changes nothing.
    const char* s = nullptr;
    EXPECT_EQ(resource_set_int("sio", 0, "at", 1), EFTYPE);
    EXPECT_EQ(resource_set_long("sio", 0, "port", 1), EFTYPE);
    EXPECT_EQ(resource_set_string("wd", 0, "maddr", "x"), EFTYPE);
    EXPECT_EQ(resource_string_value("sio", 0, "at", &s), 0);
    EXPECT_STREQ(s, "isa");
    // A text is copied, and replaced (the old one freed: see the leak check).
    char text[] = "pci0";
    ASSERT_EQ(resource_set_string("sio", 0, "at", text), 0);
    text[0] = 'x';
    EXPECT_EQ(resource_string_value("sio", 0, "at", &s), 0);
    EXPECT_STREQ(s, "pci0");
    ASSERT_EQ(resource_set_string("sio", 0, "at", "pci1"), 0);
    EXPECT_EQ(resource_string_value("sio", 0, "at", &s), 0);
    EXPECT_STREQ(s, "pci1");
    // A negative unit answers only that unit; unit 0 of the same name is another entry.
    ASSERT_EQ(resource_set_int("any", -1, "x", 7), 0);
    int v = 0;
    EXPECT_EQ(int_of("any", -1, "x", &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(int_of("any", 0, "x", &v), ENOENT);
    EXPECT_EQ(int_of("any", -2, "x", &v), ENOENT);
}

TEST_F(Hints, SettersOutOfMemoryKeepTheTable) {
    std::vector<Entry> before = table();
    M_TEMP->ks_limit = M_TEMP->ks_memuse;
    EXPECT_EQ(resource_set_int("wd", 0, "irq", 14), ENOMEM);
    EXPECT_EQ(resource_set_int("sio", 0, "newres", 1), ENOMEM);
    EXPECT_EQ(resource_set_string("sio", 0, "at", "pci0"), ENOMEM);
    EXPECT_EQ(resource_set_int("sio", 0, "port", 0x2f8), 0) << "an existing int needs no memory";
    M_TEMP->ks_limit = limit_;
    EXPECT_EQ(table(), before);
    const char* s = nullptr;
    EXPECT_EQ(resource_string_value("sio", 0, "at", &s), 0);
    EXPECT_STREQ(s, "isa");
    int v = 0;
    EXPECT_EQ(int_of("sio", 0, "newres", &v), ENOENT);
}

TEST_F(Hints, CopyOutOfMemoryReportsEachResource) {
    void* pin = malloc(1, M_TEMP, M_WAITOK);
    M_TEMP->ks_limit = 1;  // below the pin's use: every allocation fails
    kern_envp = nullptr;
    resource_cfgload(nullptr);
    M_TEMP->ks_limit = limit_;
    free(pin, M_TEMP);
    EXPECT_EQ(resource_count(), 0);
    std::string out = host::console_take();
    EXPECT_NE(out.find("create resource fdc0: error 12\n"), std::string::npos) << out;
    EXPECT_NE(out.find("create resource fxp1: error 12\n"), std::string::npos) << out;
    int v = 0;
    EXPECT_EQ(int_of("sio", 0, "port", &v), ENOENT);
}

// Values from the environment: a new resource is an int when its text is a 32-bit number,
// text otherwise; an existing one keeps its type.
TEST_F(Hints, EnvironmentValues) {
    struct Case {
        const char* entry;
        int error;        // of the int lookup
        int value;
        const char* text;  // the string value when the int lookup says EFTYPE
    };
    const Case cases[] = {
        {"hint.n.0.dec=42", 0, 42, nullptr},
        {"hint.n.0.oct=017", 0, 15, nullptr},
        {"hint.n.0.hex=0XfF", 0, 255, nullptr},
        {"hint.n.0.neg=-12", 0, -12, nullptr},
        {"hint.n.0.negh=-0x10", 0, -16, nullptr},
        {"hint.n.0.zero=0", 0, 0, nullptr},
        {"hint.n.0.zeros=000", 0, 0, nullptr},
        {"hint.n.0.intmax=2147483647", 0, INT_MAX, nullptr},
        {"hint.n.0.intmin=-2147483648", 0, INT_MIN, nullptr},
        {"hint.n.0.hexmin=-0x80000000", 0, INT_MIN, nullptr},
        {"hint.n.0.ones=0xffffffff", 0, -1, nullptr},
        {"hint.n.0.uintmax=4294967295", 0, -1, nullptr},
        {"hint.n.0.octmax=037777777777", 0, -1, nullptr},
        {"hint.n.0.over=4294967296", EFTYPE, 0, "4294967296"},
        {"hint.n.0.overh=0x100000000", EFTYPE, 0, "0x100000000"},
        {"hint.n.0.overlong=0x1234567812345678", EFTYPE, 0, "0x1234567812345678"},
        {"hint.n.0.under=-2147483649", EFTYPE, 0, "-2147483649"},
        {"hint.n.0.undermax=-4294967295", EFTYPE, 0, "-4294967295"},
        {"hint.n.0.oct8=08", EFTYPE, 0, "08"},
        {"hint.n.0.space= 5", EFTYPE, 0, " 5"},
        {"hint.n.0.trail=5x", EFTYPE, 0, "5x"},
        {"hint.n.0.plus=+5", EFTYPE, 0, "+5"},
        {"hint.n.0.x=0x", EFTYPE, 0, "0x"},
        {"hint.n.0.minus=-", EFTYPE, 0, "-"},
        {"hint.n.0.empty=", EFTYPE, 0, ""},
        {"hint.n.0.eq=a=b", EFTYPE, 0, "a=b"},
        {"hint.n.0.dotted.res=3", 0, 3, nullptr},
        {"hint.npx.0.flags=0x4", 0, 4, nullptr},
        {"hint.sio.0.port=0x2f8", 0, 0x2f8, nullptr},
        {"hint.sio.0.at=5", EFTYPE, 0, "5"},
        {"hint.n.-1.negunit=1", 0, 1, nullptr},
        {"hint.n.2147483647.maxunit=1", 0, 1, nullptr},
        {"hint.n.-2147483648.minunit=1", 0, 1, nullptr},
    };
    std::vector<std::string> env = {"hw.physmem=128M", "hints.n.0.dec=1"};
    for (const Case& c : cases) env.push_back(c.entry);
    load(env);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        std::string key(c.entry, strchr(c.entry, '=') - c.entry);
        size_t d1 = key.find('.', 5), d2 = key.find('.', d1 + 1);
        std::string name = key.substr(5, d1 - 5), resname = key.substr(d2 + 1);
        int unit = std::stoi(key.substr(d1 + 1, d2 - d1 - 1));
        int v = 0;
        ASSERT_EQ(resource_int_value(name.c_str(), unit, resname.c_str(), &v), c.error);
        if (c.error == 0) EXPECT_EQ(v, c.value);
        const char* s = nullptr;
        if (c.text != nullptr) {
            ASSERT_EQ(resource_string_value(name.c_str(), unit, resname.c_str(), &s), 0);
            EXPECT_STREQ(s, c.text);
        }
    }
    int v = 0;
    EXPECT_EQ(int_of("n", 1, "negunit", &v), ENOENT);
    // Other names ("hints." too) are no hints: nothing printed, dec stays 42 (checked above).
}

// An existing int resource keeps its type: a text that is no 32-bit number is refused.
TEST_F(Hints, EnvironmentValueOfTheWrongTypeIsRefused) {
    load({"hint.sio.1.port=fast", "hint.sio.1.irq=0x100000000", "hint.sio.1.flags=0x10"});
    int v = 0;
    EXPECT_EQ(int_of("sio", 1, "port", &v), 0);
    EXPECT_EQ(v, 0x2f8);
    EXPECT_EQ(int_of("sio", 1, "irq", &v), 0);
    EXPECT_EQ(v, 3) << "no truncation to 0";
    EXPECT_EQ(int_of("sio", 1, "flags", &v), 0);
    EXPECT_EQ(v, 0x10);
    EXPECT_EQ(host::console_take(),
              "hint.sio.1.port: error 79, ignored\nhint.sio.1.irq: error 79, ignored\n");
}

TEST_F(Hints, MalformedNamesAreSkipped) {
    const std::string long_name = "hint." + std::string(150, 'a') + ".0.port=1";
    const std::vector<std::string> bad = {
        "hint.sio.0.port",  "hint.=1",           "hint.sio=1",          "hint.sio.0=1",
        "hint..0.x=1",      "hint.sio..x=1",     "hint.sio.0.=1",       "hint.sio.x.port=1",
        "hint.sio.0x1.p=1", "hint.sio.+1.p=1",   "hint.sio. 1.p=1",     "hint.sio.1a.p=1",
        "hint.sio.-.p=1",   "hint.sio.2147483648.p=1", "hint.sio.-2147483649.p=1",
        "hint.sio.99999999999999999999.p=1", long_name,
    };
    std::vector<std::string> env = bad;
    env.push_back("hint.ok.0.v=1");
    load(env);
    std::vector<Entry> expected = COPIED;
    expected.emplace_back("ok", 0);
    EXPECT_EQ(table(), expected) << "only the good hint made an entry";
    for (const std::string& b : bad) {
        std::string key = b.substr(0, b.find('='));
        if (key.size() > 127) key.resize(127);
        expected_console_ += key + ": malformed hint, ignored\n";
    }
}

// Of two entries with one name the first counts, as for getenv; new entries follow the
// copied ones in order of first appearance.
TEST_F(Hints, DuplicatesAndOrder) {
    load({"hint.b.0.x=1", "hint.a.0.x=2", "hint.b.0.x=3", "hint.b.1.x=4", "hint.a.0.y=five",
          "hint.sio.0.port=0x100", "hint.sio.0.port=0x200"});
    std::vector<Entry> expected = COPIED;
    expected.insert(expected.end(), {{"b", 0}, {"a", 0}, {"b", 1}});
    EXPECT_EQ(table(), expected);
    int v = 0;
    EXPECT_EQ(int_of("b", 0, "x", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(int_of("sio", 0, "port", &v), 0);
    EXPECT_EQ(v, 0x100);
    EXPECT_EQ(getenv("hint.b.0.x"), std::string("1"));
    EXPECT_EQ(resource_locate(-1, "a"), 21);
    EXPECT_EQ(resource_match_string(21, "y", "five"), 1);
}

// The one existing caller: the floating-point unit's flags and interrupt line.
TEST_F(Hints, NpxCallerSeesTheEnvironment) {
    int irq = 0, flags = 0;
    EXPECT_EQ(resource_int_value("npx", 0, "irq", &irq), 0);
    EXPECT_EQ(irq, 13);
    EXPECT_EQ(resource_int_value("npx", 0, "flags", &flags), ENOENT);
    load({"hint.npx.0.flags=0x4", "hint.npx.0.irq=9"});
    EXPECT_EQ(resource_int_value("npx", 0, "flags", &flags), 0);
    EXPECT_EQ(flags, 4);
    EXPECT_EQ(resource_int_value("npx", 0, "irq", &irq), 0);
    EXPECT_EQ(irq, 9);
}

}  // namespace
}  // namespace rk
