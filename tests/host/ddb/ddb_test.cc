// The kernel debugger's logic on the host: expressions and tokens, the line editor, the output
// layer, the command parser and loop, breakpoints, watchpoints and stepping decisions, and the
// remote stub's packets. Memory is the test's own; the console is the host's string console.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ddb/db_command.h"
#include "ddb/db_gdb.h"
#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "host.h"
#include "host_ddb.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {
namespace {

db_expr_t addr_of(const void* p) { return static_cast<db_expr_t>(reinterpret_cast<uintptr_t>(p)); }

class DdbTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        // Leave no breakpoint or watchpoint behind for the next test.
        for (db_addr_t a : set_breaks) run("delete " + hex(a));
        for (db_addr_t a : set_watches) run("dwatch " + hex(a));
        reset();
    }
    void reset() {
        db_radix = 16;
        db_tab_stop_width = 8;
        db_max_width = 79;
        db_dot = db_prev = db_next = db_last_addr = 0;
        ddb_regs = {};
        host::console_input.clear();
        host::gdb_input.clear();
        host::gdb_output.clear();
        gdbdev = nullptr;
        cons_unavail = 0;
        host::console_take();
    }
    static std::string hex(db_addr_t a) {
        char b[16];
        snprintf(b, sizeof b, "0x%x", a);
        return b;
    }
    // Runs one command line; what the console shows.
    std::string run(const std::string& text) {
        line = text + "\n";
        db_set_line(line.data(), line.data() + line.size());
        if (db_setjmp(&db_jmpbuf_cmd) == 0) db_command_line();
        return host::console_take();
    }
    // Evaluates one expression: true with value, or false with the message printed.
    bool eval(const std::string& text) {
        line = text + "\n";
        db_set_line(line.data(), line.data() + line.size());
        host::console_take();
        ok = false;
        if (db_setjmp(&db_jmpbuf_cmd) == 0) ok = db_expression(&value) == 1 && db_read_token() == tEOL;
        message = host::console_take();
        return ok;
    }
    std::string line, message;
    db_expr_t value = 0;
    bool ok = false;
    std::vector<db_addr_t> set_breaks, set_watches;
};

TEST_F(DdbTest, ExpressionsFollowRadixPrecedenceAndThirtyTwoBitArithmetic) {
    static uint32_t words[2] = {0x11223344, 0x55667788};
    db_dot = static_cast<db_addr_t>(addr_of(words));
    db_prev = 0x1234;
    db_next = 0x5678;
    struct {
        const char* text;
        db_expr_t want;
    } cases[] = {
        {"10", 16},          {"0t10", 10},         {"0o17", 15},          {"0x1f", 31},
        {"010", 16},         {"8+2*3", 14},        {"8*3#5", 0x19},       {"-1>>0t28", 15},
        {"1<<0t33", 2},      {"7/2", 3},           {"-7/2", -3},          {"-7%2", -1},
        {"(1+2)*3", 9},      {"--5", 5},           {"*(.+4)", 0x55667788}, {"..", 0x1234},
        {"+", 0x5678},       {"0xffffffff+1", 0},  {"0x7fffffff#0x10", static_cast<db_expr_t>(0x80000000u)},
        // The one quotient that does not fit 32 bits must not trap: it wraps like the rest.
        {"0x80000000/(-1)", INT32_MIN},
        {"0x80000000%(-1)", 0},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(eval(c.text)) << c.text << ": " << message;
        EXPECT_EQ(value, c.want) << c.text;
    }
}

TEST_F(DdbTest, MalformedExpressionsReportTheirError) {
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"19z", "Bad character in number\n"}, {"1<<-1", "Negative shift amount\n"}, {"5/0", "Divide by 0\n"},
        {"5%0", "Divide by 0\n"},             {"5#0", "Divide by 0\n"},              {"(1+2", "Syntax error\n"},
        {"1+", "Syntax error\n"},             {"2*-1", "Syntax error\n"},            {"no_such_symbol", "Symbol not found\n"},
        {"$nosuch", "Unknown variable\n"},    {"a\\", "Bad escape\n"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(eval(c.text)) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
    // An identifier of 119 characters is a name (not found); one of 120 is too long.
    EXPECT_FALSE(eval(std::string(119, 'a')));
    EXPECT_EQ(message, "Symbol not found\n");
    EXPECT_FALSE(eval(std::string(120, 'a')));
    EXPECT_EQ(message, "String too long\n");
}

TEST_F(DdbTest, VariablesReadWriteAndRadixSwitchesInputAndOutput) {
    EXPECT_TRUE(eval("$radix"));
    EXPECT_EQ(value, 16);
    EXPECT_EQ(run("set $radix = 0t10"), "");
    EXPECT_TRUE(eval("10"));
    EXPECT_EQ(value, 10);
    EXPECT_EQ(run("print/r 0t255"), "        255\n");
    EXPECT_EQ(run("set $radix 0x10"), "");
    EXPECT_EQ(run("set $eip = 0xc0101234"), "");
    EXPECT_EQ(ddb_regs.tf_eip, 0xc0101234u);
    EXPECT_EQ(run("set eip 1"), "Unknown variable\n");
    EXPECT_EQ(run("set $eip ="), "No value\n");
    EXPECT_EQ(run("set $eip = 1 2"), "?\n");
    EXPECT_EQ(ddb_regs.tf_eip, 0xc0101234u);
    // A radix the lexer cannot count in falls back to ten instead of looping.
    EXPECT_EQ(run("set $radix 1"), "");
    EXPECT_TRUE(eval("12"));
    EXPECT_EQ(value, 12);
}

TEST_F(DdbTest, OutputHoldsBackBlanksAndTabsUntilSomethingVisibleFollows) {
    db_printf("a   \n");
    EXPECT_EQ(host::console_take(), "a\n");
    db_printf("a\tb\n");
    EXPECT_EQ(host::console_take(), "a       b\n");
    db_printf("abcdefgh\tx\t\n");
    EXPECT_EQ(host::console_take(), "abcdefgh        x\n");
    db_tab_stop_width = 0;  // set through the variable: must not divide by zero
    db_printf("a\tb\n");
    EXPECT_EQ(host::console_take(), "a b\n");
}

TEST_F(DdbTest, LineEditorKeysAndHistory) {
    char buf[DB_LINE_SIZE];
    struct {
        std::string keys;
        std::string want;
    } cases[] = {
        {"abc\n", "abc\n"},
        {"abc\b\bX\n", "aX\n"},
        {"bc\001a\n", "abc\n"},            // Ctrl-A, insert at the start
        {"abc\002\002\004\n", "ac\n"},     // Ctrl-B twice, Ctrl-D
        {"abc\001\013xy\n", "xy\n"},       // Ctrl-K from the start
        {"ab\024\n", "ba\n"},              // Ctrl-T
        {"ab\033[Dc\n", "acb\n"},          // left arrow
        {"a\033xb\n", "ab\n"},             // ESC and an unknown key: both dropped
        {"x\r", "x\n"},  // the console reads a return as a newline
    };
    for (const auto& c : cases) {
        host::console_input = c.keys;
        int n = db_readline(buf, sizeof buf);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want) << c.keys;
    }
    // Ctrl-P brings the previous lines back, newest first; Ctrl-N after the newest is empty.
    host::console_input = "first\nsecond\n\020\020\n";
    db_readline(buf, sizeof buf);
    db_readline(buf, sizeof buf);
    db_readline(buf, sizeof buf);
    EXPECT_STREQ(buf, "first\n");
    host::console_input = "\020\016\016z\n";
    db_readline(buf, sizeof buf);
    EXPECT_STREQ(buf, "z\n");
    // A full line rings the bell and keeps its 118 characters.
    host::console_input = std::string(130, 'q') + "\n";
    host::console_take();
    EXPECT_EQ(db_readline(buf, sizeof buf), 119);
    EXPECT_NE(host::console_take().find('\007'), std::string::npos);
    // No console: the line ends at once, marked lost.
    host::console_input.clear();
    EXPECT_EQ(db_readline(buf, sizeof buf), 1);
    EXPECT_TRUE(db_input_lost());
}

TEST_F(DdbTest, HistoryKeepsTheNewestSeventeenLines) {
    char buf[DB_LINE_SIZE];
    for (int i = 0; i < 18; i++) {
        host::console_input = "line" + std::to_string(i) + "\n";
        db_readline(buf, sizeof buf);
    }
    host::console_input = std::string(17, '\020') + "\n";
    db_readline(buf, sizeof buf);
    EXPECT_STREQ(buf, "line1\n");  // line0 was dropped
    host::console_input = std::string(18, '\020') + "\n";
    db_readline(buf, sizeof buf);
    EXPECT_STREQ(buf, "line2\n");  // the previous answer moved the window on
}

TEST_F(DdbTest, CommandLookupByExactRowPrefixSetAndHelp) {
    EXPECT_EQ(run("nosuch"), "No such command\n");
    EXPECT_EQ(run("s"), "");  // "step": an exact row, though "search", "set" and "show" begin with s
    EXPECT_EQ(db_cmd_loop_done, 1);
    db_cmd_loop_done = 0;
    EXPECT_EQ(run("se"), "Ambiguous\n");
    EXPECT_EQ(run("="), "?\n");
    EXPECT_EQ(run("x/"), "Bad modifier\n");
    EXPECT_EQ(run("x 1,"), "Count missing\n");
    std::string help = run("helpme");
    EXPECT_EQ(help.rfind("    DDB Quick Help", 0), 0u) << help;
    EXPECT_NE(help.find("panic"), std::string::npos);
    std::string show = run("show");
    EXPECT_NE(show.find("registers"), std::string::npos);
    EXPECT_NE(show.find("watches"), std::string::npos);
    EXPECT_NE(show.find("msgbuf"), std::string::npos);
    EXPECT_EQ(run("show all"), "procs\n");
    EXPECT_EQ(run("show nosuch"), "No such command\n");
}

db_expr_t sum11(db_expr_t a, db_expr_t b, db_expr_t c, db_expr_t d, db_expr_t e, db_expr_t f, db_expr_t g,
                db_expr_t h, db_expr_t i, db_expr_t j) {
    return a + b + c + d + e + f + g + h + i + j;
}

TEST_F(DdbTest, CallPassesTenArgumentsAndRefusesATwelfth) {
    std::string fn = hex(static_cast<db_addr_t>(reinterpret_cast<uintptr_t>(&sum11)));
    EXPECT_EQ(run("call " + fn + "(1,2,3,4,5,6,7,8,9,0a,0b)"), "0x37\n");
    EXPECT_EQ(run("call " + fn + "(1,2,3,4,5,6,7,8,9,0a,0b,0c)"), "Too many arguments\n");
    EXPECT_EQ(run("call " + fn + "(1,)"), "Argument missing\n");
    EXPECT_EQ(run("call " + fn + "(1"), "?\n");
    EXPECT_EQ(run("call"), "Bad function\n");
    EXPECT_EQ(run("! " + fn + "(2)"), "0x2\n");
}

TEST_F(DdbTest, ExamineWriteAndSearchOnMemory) {
    static char mem[32] = "ab\001c";
    static uint32_t words[4] = {1, 2, 0xfffffffe, 4};
    std::string m = hex(static_cast<db_addr_t>(addr_of(mem))), w = hex(static_cast<db_addr_t>(addr_of(words)));
    // Small host addresses print as signed numbers, not symbols.
    std::string out = run("x/s " + m);
    EXPECT_NE(out.find("ab\\001c\n"), std::string::npos) << out;
    out = run("x/d " + w + ",3");
    EXPECT_NE(out.find("1"), std::string::npos);
    EXPECT_NE(out.find("-2"), std::string::npos) << out;
    // An empty line examines the next item with count 1.
    out = run("");
    EXPECT_NE(out.find("4"), std::string::npos) << out;
    out = run("w/b " + m + " 41 42");
    EXPECT_NE(out.find("0x61        =           0x41\n"), std::string::npos) << out;
    EXPECT_EQ(std::string(mem, 2), "AB");
    EXPECT_EQ(run("w " + w), "Nothing written.\n");
    EXPECT_EQ(run("w/q " + w + " 1"), "Unknown size\n");
    run("w/h " + w + " 0xbeef");
    EXPECT_EQ(words[0], 0xbeefu);
    // A byte search finds an odd address; dot moves to it.
    run("search/b " + m + " 63");
    EXPECT_EQ(db_dot, static_cast<db_addr_t>(addr_of(mem + 3)));
    EXPECT_EQ(run("search/q " + m + " 1"), "Bad modifier\n");
    EXPECT_EQ(run("search"), "Address missing\n");
    EXPECT_EQ(run("search " + m), "Value missing\n");
    EXPECT_EQ(run("search " + m + " 1 -1,"), "Count missing\n");
    // A masked search with a count that runs out stops after count items.
    run("search/l " + w + " 7 0ff,3");
    EXPECT_EQ(db_next, static_cast<db_addr_t>(addr_of(words + 3)));
}

TEST_F(DdbTest, PrintFormats) {
    struct {
        const char* cmd;
        const char* want;
    } cases[] = {
        {"p/x 0x1f", "      1f\n"}, {"p/d -5", "         -5\n"}, {"p/u -1", " 4294967295\n"},
        {"p/o 8", "              10\n"}, {"p/c 41", "A\n"}, {"p/c 7", "\\007\n"},
        {"p/a 10", "0x10\n"},   // a small number is not a symbol
        {"p 20", "0x20\n"},     // the remembered format
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.cmd), c.want) << c.cmd;
}

TEST_F(DdbTest, CommandLoopEndsWhenNobodyCanAnswer) {
    // No keys at all: the loop gives up at once instead of repeating an empty line for ever.
    db_command_loop();
    std::string out = host::console_take();
    EXPECT_EQ(out, "db> \nno console input: continuing\n");
    // Keys that run out mid-session end it the same way, after the commands typed.
    host::console_input = "p/x 1\np 2\n";
    db_command_loop();
    out = host::console_take();
    EXPECT_NE(out.find("       1\ndb> p 2\n       2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("no console input"), std::string::npos);
    // "continue" typed ends it too.
    host::console_input = "c\n";
    db_command_loop();
    EXPECT_EQ(host::console_take(), "db> c\n");
}

TEST_F(DdbTest, BreakpointTableFillsAndCountsArrivals) {
    static char code[101];
    for (int i = 0; i < 100; i++) {
        db_addr_t a = static_cast<db_addr_t>(addr_of(code + i));
        EXPECT_EQ(run("break " + hex(a)), "");
        set_breaks.push_back(a);
    }
    db_addr_t last = static_cast<db_addr_t>(addr_of(code + 100));
    EXPECT_EQ(run("break " + hex(last)), "All breakpoints used.\nToo many breakpoints.\n");
    EXPECT_EQ(run("break " + hex(set_breaks[0])), "Already set.\n");
    EXPECT_EQ(run("delete " + hex(set_breaks[5])), "");
    EXPECT_EQ(run("delete " + hex(set_breaks[5])), "Not set.\n");
    set_breaks.erase(set_breaks.begin() + 5);
    EXPECT_EQ(run("break " + hex(last) + ",3"), "");
    set_breaks.push_back(last);
    std::string list = run("show breaks");
    EXPECT_EQ(list.rfind(" Map      Count    Address\n", 0), 0u);
    EXPECT_NE(list.find("    3    "), std::string::npos) << list.substr(0, 200);
    // Count 3: the third and the sixth arrival stop; the others resume silently.
    int stops = 0;
    for (int arrival = 1; arrival <= 6; arrival++) {
        ddb_regs.tf_eip = last + 1;  // after the int3
        bool bkpt = true;
        run("c");
        db_restart_at_pc(false);
        if (db_stop_at_pc(&bkpt)) {
            stops++;
            EXPECT_TRUE(bkpt);
            EXPECT_TRUE(arrival == 3 || arrival == 6) << arrival;
        }
        EXPECT_EQ(ddb_regs.tf_eip, last);
    }
    EXPECT_EQ(stops, 2);
    db_clear_breakpoints();
}

TEST_F(DdbTest, PlantedBreakpointsNeverShowAndAreSteppedOver) {
    static unsigned char code[8] = {0x90, 0x90, 0x90, 0xc3};
    db_addr_t a = static_cast<db_addr_t>(addr_of(code + 1));
    run("break " + hex(a));
    set_breaks.push_back(a);
    // Continue from elsewhere: the breakpoint is planted.
    ddb_regs.tf_eip = a - 1;
    run("c");
    db_restart_at_pc(false);
    EXPECT_EQ(code[1], 0xcc);
    EXPECT_EQ(ddb_regs.tf_eflags & DB_PSL_T, 0u);
    // The trap there: the byte comes back and the stop reports the breakpoint's address.
    ddb_regs.tf_eip = a + 1;
    bool bkpt = true;
    EXPECT_TRUE(db_stop_at_pc(&bkpt));
    EXPECT_EQ(code[1], 0x90);
    EXPECT_EQ(ddb_regs.tf_eip, a);
    // Continue from the breakpoint: one hidden step with nothing planted, then planted again.
    run("c");
    db_restart_at_pc(false);
    EXPECT_EQ(code[1], 0x90);
    EXPECT_NE(ddb_regs.tf_eflags & DB_PSL_T, 0u);
    ddb_regs.tf_eip = a + 1;
    bkpt = false;
    EXPECT_FALSE(db_stop_at_pc(&bkpt));
    db_restart_at_pc(false);
    EXPECT_EQ(code[1], 0xcc);
    db_clear_breakpoints();
    EXPECT_EQ(code[1], 0x90);
}

TEST_F(DdbTest, SteppingModesStopWhereTheyShould) {
    // call rel32; nop; ret
    static unsigned char code[12] = {0xe8, 0, 0, 0, 0, 0x90, 0xc3, 0x90};
    db_addr_t base = static_cast<db_addr_t>(addr_of(code));
    auto trace_trap = [&](db_addr_t pc) {
        ddb_regs.tf_eip = pc;
        bool bkpt = false;
        bool stop = db_stop_at_pc(&bkpt);
        if (!stop) db_restart_at_pc(false);
        return stop;
    };
    run("step,5");
    db_restart_at_pc(false);
    EXPECT_NE(ddb_regs.tf_eflags & DB_PSL_T, 0u);
    int steps = 1;
    while (!trace_trap(base + 5)) steps++;
    EXPECT_EQ(steps, 5);
    // until: stops before the call, and before the return.
    run("until");
    db_restart_at_pc(false);
    EXPECT_FALSE(trace_trap(base + 5));
    EXPECT_TRUE(trace_trap(base + 6));
    EXPECT_TRUE(trace_trap(base));
    // next: a nested call and its return are stepped over; the next return stops.
    run("next");
    db_restart_at_pc(false);
    EXPECT_FALSE(trace_trap(base));      // a call: depth 2
    EXPECT_FALSE(trace_trap(base + 6));  // its return: depth 1
    EXPECT_TRUE(trace_trap(base + 6));   // the return that leaves
    // continue/c counts instructions up to the stop.
    run("c/c");
    db_restart_at_pc(false);
    EXPECT_FALSE(trace_trap(base + 5));
    EXPECT_EQ(db_inst_count, 2);
}

TEST_F(DdbTest, WatchpointsProtectOnlyWhileRunningAndDeleteLiftsThem) {
    static char data[64];
    db_addr_t a = static_cast<db_addr_t>(addr_of(data));
    EXPECT_EQ(run("watch " + hex(a) + " 8"), "");
    set_watches.push_back(a);
    EXPECT_EQ(run("watch " + hex(a) + " 8"), "Already set.\n");
    EXPECT_EQ(run("watch " + hex(a + 8) + " 0"), "Bad size.\n");
    EXPECT_EQ(run("show watches"), " Map        Address  Size\n*       0  " + hex(a).substr(2) + "  8\n");
    ddb_regs.tf_eip = 0;
    run("c");
    db_restart_at_pc(false);
    ASSERT_EQ(host::protected_ranges.size(), 1u);
    EXPECT_EQ(host::protected_ranges[0], std::make_pair(a, a + 8));
    // The stop for a hit lifts the protection; "continue" resumes through one unprotected
    // step (the faulting write completes), then protects again.
    bool bkpt = false;
    EXPECT_TRUE(db_stop_at_pc(&bkpt));
    EXPECT_TRUE(host::protected_ranges.empty());
    run("c");
    db_restart_at_pc(true);
    EXPECT_TRUE(host::protected_ranges.empty());
    EXPECT_NE(ddb_regs.tf_eflags & DB_PSL_T, 0u);
    EXPECT_FALSE(db_stop_at_pc(&bkpt));
    db_restart_at_pc(false);
    EXPECT_EQ(host::protected_ranges.size(), 1u);
    // Deleting it (by any address inside) leaves nothing protected at the next resumption.
    db_stop_at_pc(&bkpt);
    EXPECT_EQ(run("dwatch " + hex(a + 3)), "");
    set_watches.clear();
    run("c");
    db_restart_at_pc(false);
    EXPECT_TRUE(host::protected_ranges.empty());
    EXPECT_EQ(run("dwatch " + hex(a)), "Not set.\n");
    EXPECT_EQ(run("show watches"), "No watchpoints set\n");
    db_stop_at_pc(&bkpt);
}

TEST_F(DdbTest, PsPagesTwentyLinesAtATime) {
    constexpr int kProcs = 45;
    std::unique_ptr<proc[]> ps(new proc[kProcs]());
    proc_list saved = allproc;
    int saved_n = nprocs;
    allproc.init();
    for (int i = 0; i < kProcs; i++) {
        ps[i].p_pid = i;
        strlcpy(ps[i].p_comm, "worker", sizeof ps[i].p_comm);
        allproc.insert_head(&ps[i]);
    }
    nprocs = kProcs;
    auto lines = [](const std::string& out) {
        int n = 0;
        for (size_t p = 0; (p = out.find(" worker\n", p)) != std::string::npos; p++) n++;
        return n;
    };
    auto count = [](const std::string& out, const char* what) {
        int n = 0;
        for (size_t p = 0; (p = out.find(what, p)) != std::string::npos; p++) n++;
        return n;
    };
    // Blanks: a page more each time; two prompts for 45 processes.
    host::console_input = "  ";
    std::string out = run("ps");
    EXPECT_EQ(count(out, "--More--"), 2);
    EXPECT_EQ(lines(out), kProcs);
    // Another key ends the listing after the first page; so does a console with no key.
    host::console_input = "q";
    out = run("ps");
    EXPECT_EQ(count(out, "--More--"), 1);
    EXPECT_EQ(lines(out), 20);
    out = run("show all procs");
    EXPECT_EQ(lines(out), 20);
    // Newline: one line more, then the question again.
    host::console_input = "\nq";
    EXPECT_EQ(lines(run("ps")), 21);
    // Fewer processes on the lists than counted: the listing says so and ends.
    nprocs = kProcs + 3;
    host::console_input = "  ";
    out = run("ps");
    EXPECT_EQ(lines(out), kProcs);
    EXPECT_NE(out.find("oops, ran out of processes early!"), std::string::npos);
    for (int i = 0; i < kProcs; i++) proc_list::remove(&ps[i]);
    allproc = saved;
    nprocs = saved_n;
}

// A packet as gdb frames it.
std::string packet(const std::string& data) {
    unsigned sum = 0;
    for (char c : data) sum += static_cast<unsigned char>(c);
    char tail[4];
    snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
    return "$" + data + tail;
}

// The data of every packet the stub sent, in order.
std::vector<std::string> replies(const std::string& out) {
    std::vector<std::string> r;
    for (size_t p = 0; (p = out.find("||||$", p)) != std::string::npos;) {
        size_t e = out.find('#', p);
        r.push_back(out.substr(p + 5, e - p - 5));
        p = e;
    }
    return r;
}

TEST_F(DdbTest, RemoteStubAnswersRequests) {
    static char mem[300];
    for (size_t i = 0; i < sizeof mem; i++) mem[i] = static_cast<char>(i);
    static specinfo* port = reinterpret_cast<specinfo*>(&mem);
    gdbdev = port;
    db_regs_t regs = {};
    regs.tf_eip = 0x12345678;
    regs.tf_eax = 0xa1b2c3d4;
    char addr[16];
    snprintf(addr, sizeof addr, "%x", static_cast<unsigned>(addr_of(mem)));
    std::string in;
    in += "+" + packet("?") + "+";
    in += packet("g") + "+";
    in += packet("m" + std::string(addr) + ",4") + "+";
    in += packet("m" + std::string(addr) + ",12c") + "+";  // 300 bytes: more than one reply holds
    in += packet("mzz") + "+";
    in += packet("M" + std::string(addr) + ",2:ff") + "+";  // a byte's digits missing
    in += packet("M" + std::string(addr) + ",2:abcd") + "+";
    in += packet("P0e=01000000") + "+";  // register 14 does not exist
    in += packet("P08=efbeadde") + "+";
    in += "$bad#00";                      // a bad checksum is refused, then resent
    in += packet("01:qFoo") + "+";        // a sequence number is echoed and dropped
    std::string high = packet("vX");
    high[0] = static_cast<char>('$' | 0x80);  // the top bit is cleared
    in += high + "+";
    // A length whose double wraps to the data's: refused, nothing written.
    in += packet("M" + std::string(addr) + ",80000001:ffff") + "+";
    in += packet("c");
    host::gdb_input = in;
    gdb_handle_exception(&regs, 3, 0);
    auto r = replies(host::gdb_output);
    ASSERT_EQ(r.size(), 13u) << host::gdb_output;
    EXPECT_EQ(r[0], "T0508:78563412;05:00000000;04:00000000;");
    EXPECT_EQ(r[1], "S05");
    EXPECT_EQ(r[2].size(), 112u);
    EXPECT_EQ(r[2].substr(0, 8), "d4c3b2a1");
    EXPECT_EQ(r[2].substr(64, 8), "78563412");
    EXPECT_EQ(r[3], "00010203");
    EXPECT_EQ(r[4].size(), 398u);  // the first 199 bytes: the reply buffer is not overrun
    EXPECT_EQ(r[5], "E01");
    EXPECT_EQ(r[6], "E02");
    EXPECT_EQ(r[7], "OK");
    EXPECT_EQ(static_cast<unsigned char>(mem[0]), 0xab);
    EXPECT_EQ(static_cast<unsigned char>(mem[1]), 0xcd);
    EXPECT_EQ(r[8], "E01");  // a refused register write is an error gdb understands
    EXPECT_EQ(r[9], "OK");
    EXPECT_EQ(r[10], "");
    EXPECT_EQ(r[11], "");
    EXPECT_EQ(r[12], "E02");
    EXPECT_EQ(static_cast<unsigned char>(mem[0]), 0xab) << "the refused write changed nothing";
    EXPECT_NE(host::gdb_output.find("-"), std::string::npos);
    EXPECT_NE(host::gdb_output.find("+01"), std::string::npos);
    EXPECT_EQ(regs.tf_eip, 0xdeadbeefu);
    EXPECT_EQ(regs.tf_eflags & DB_PSL_T, 0u);
}

TEST_F(DdbTest, RemoteStubStepsDetachesAndNeverWaitsWithoutAPort) {
    static char portmem;
    gdbdev = reinterpret_cast<specinfo*>(&portmem);
    db_regs_t regs = {};
    host::gdb_input = "+" + packet("s1000") + "";
    gdb_handle_exception(&regs, 10, 0);
    EXPECT_EQ(regs.tf_eip, 0x1000u);
    EXPECT_NE(regs.tf_eflags & DB_PSL_T, 0u);
    boothowto |= BOOT_REMOTE_DEBUG;
    host::gdb_input = "+" + packet("D") + "+";
    host::gdb_output.clear();
    gdb_handle_exception(&regs, 10, 0);
    EXPECT_EQ(replies(host::gdb_output).back(), "OK");
    EXPECT_EQ(boothowto & BOOT_REMOTE_DEBUG, 0u);
    // No port: the stop ends at once and the remote mode is dropped.
    gdbdev = nullptr;
    boothowto |= BOOT_REMOTE_DEBUG;
    gdb_handle_exception(&regs, 3, 0);
    EXPECT_EQ(boothowto & BOOT_REMOTE_DEBUG, 0u);
    EXPECT_EQ(run("gdb"), "No gdb port enabled. Set flag 0x80 on desired port\nin your configuration file (currently sio only).\n");
    gdbdev = reinterpret_cast<specinfo*>(&portmem);
    EXPECT_EQ(run("gdb"), "Next trap will enter GDB remote protocol mode\n");
    EXPECT_EQ(run("gdb"), "Next trap will enter DDB debugger\n");
}

}  // namespace
}  // namespace rk
