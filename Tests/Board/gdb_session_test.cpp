// gdb-multiarch in batch mode against `vboard run IMAGE --gdb 0`: each case
// starts the board (it prints the port it bound), runs one or more gdb
// scripts against it in turn, and looks for what gdb printed, in order.
// Cases marked so also compare the board's output files with those of the
// same run without gdb: a debugging session that detaches leaves the run as
// it would have been.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/elf_image.h"
#include "Run/firmware_record.h"

// POSIX leaves the declaration of this variable to the program. spawn() hands it to posix_spawnp,
// which takes the child's environment as an argument; a null there would not pass on the PATH and
// other settings the tests were started with.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Gives the file's bytes unchanged. A file that cannot be opened gives an empty string and no
// error, so callers see it as text that lacks what they look for; listening_port relies on this
// while the board has yet to write.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id keeps test processes that run at the same time apart, for example
// kx_gdb_snapshot_4711. Ids are reused, so what an earlier process left under the same name is
// removed first. The tests delete the directory only when they pass.
fs::path scratch(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("kx_gdb_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A child process with its output in files.
struct Child {
    // The value -1 marks a child that did not start. It must not reach wait_for: waitpid reads -1
    // as any child, and kill reads it as every process the caller may signal.
    pid_t pid = -1;
    // Both paths are set on each spawn, but with merged output nothing opens the err file and the
    // text is in out alone.
    fs::path out, err;
};

// Starts args[0] without waiting for it; the caller collects it with wait_for. A name without a
// slash, such as gdb-multiarch, is looked up in PATH. The tag names the log files, so it must
// differ between children that share a directory, or the later one truncates the earlier one's
// output.
Child spawn(const std::vector<std::string>& args, const fs::path& dir, const std::string& tag,
            bool merge_output = false) {
    Child c;
    c.out = dir / (tag + ".out");
    c.err = dir / (tag + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With an empty standard input a child that asks a question reads end of file, where it would
    // otherwise take input from the terminal of whoever runs the tests.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The child carries out these actions in the order they were added, so descriptor 1 has to be
    // open on its file before the merged case duplicates it onto 2.
    posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (merge_output) {
        // One file, in the order it was written (gdb puts a monitor
        // command's output on stderr).
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // The array holds pointers into the strings of args, which live until the call returns. The
    // cast only satisfies the signature of posix_spawnp; the strings are not written to.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The argument array has no count, so a null pointer has to end it.
    argv.push_back(nullptr);
    // posix_spawnp returns an error number and leaves the pid unspecified on failure, so it is put
    // back to -1, the value callers test for.
    if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

// Exit status, or nullopt when it did not end within the time.
std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit) {
    // The steady clock does not jump when the system time is set, so the limit stays a true
    // duration.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG makes this return 0 at once while the child still runs, which is what lets the
        // loop keep its own time limit.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // A child ended by a signal is reported as a shell does it: SIGSEGV, number 11, gives 139.
        // A crash can thus not be taken for one of the small exit statuses the cases expect.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The time is checked after waitpid, so a child that has already ended gives its status
        // even when the limit has just passed.
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            // This wait may block, since SIGKILL cannot be caught or ignored. It collects the
            // child so that no zombie stays behind and its files are no longer being written when
            // the caller reads them for the failure message.
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> listening_port(const fs::path& err, std::chrono::seconds limit) {
    const std::regex line("gdb server listening on [^ ]*:([0-9]+)");
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::smatch m;
        // The match results point into the searched string, so the text needs a name that outlives
        // the use of m; a temporary would be gone by then.
        const std::string text = read_file(err);
        if (std::regex_search(text, m, line)) return std::stoi(m[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// The key is the bare file name without the directory, so the outputs of two runs in different
// directories can be matched by name.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_file(e.path());
    return files;
}

// Each pattern, in order, each after the one before.
void expect_in_order(const std::string& text, const std::vector<std::string>& patterns, const std::string& what) {
    // The offset just past the last match. Text before it is not searched again, so a pattern
    // listed twice needs two separate occurrences, which is how cases check that the same stop is
    // reached twice.
    size_t at = 0;
    for (const std::string& p : patterns) {
        std::smatch m;
        const std::string rest = text.substr(at);
        if (!std::regex_search(rest, m, std::regex(p))) {
            // A failure here does not end the test: the caller still waits for the board and
            // reports its status as well. The search itself stops, because later patterns have no
            // position left to start from.
            ADD_FAILURE() << what << ": no /" << p << "/ after offset " << at << " in:\n" << text;
            return;
        }
        // Positions count from the start of rest, not of text, so they are added: with at 10, a
        // match at 5 of length 3 moves it to 18.
        at += static_cast<size_t>(m.position(0) + m.length(0));
    }
}

std::string firmware() { return KX_FIRMWARE_ELF; }
std::string debug_image() { return std::string(KX_TEST_IMAGE_DIR) + "/debug.elf"; }

// Where a record field lies in the image: the record's symbol plus the
// field's offset in the layout both builds share.
std::string record_field(const std::string& field, size_t index = 0) {
    // The address is read from the firmware's symbol table at run time, so a rebuilt firmware that
    // places the record elsewhere needs no change in the scripts.
    const kx::board::ElfImage image = kx::board::ElfImage::load(firmware());
    const auto sym = image.find(kx::board::kRecordSymbol);
    // The cases are put together outside any test body, where there is no test to fail, so a
    // missing symbol yields a harmless piece of gdb text and no assertion.
    if (!sym) return "0";
    // Ten characters and the terminator are needed. A record at 0x20000100 with a field offset of
    // 0x24 gives 0x20000124, which goes into the gdb script as it is.
    char b[32];
    (void)std::snprintf(b, sizeof b, "0x%08x",
                        static_cast<unsigned>(sym->address + kx::board::record_offset(field, index)));
    return b;
}

// The cases fill this by position, so the order of the fields is part of their meaning: a new
// field belongs at the end with a default, or each case has to be changed. The last three fields
// may be left out.
struct GdbCase {
    // Serves as the test's name and as part of its scratch directory, so it must be unique and
    // hold only letters, digits and underscores, as googletest demands of parameter names.
    std::string name;
    std::string board_image;  // what vboard runs
    // Added after the fixed arguments. The reference run gets them too, except --gdb-wait, so
    // options that shape the run, such as --seconds, apply to both sides of the comparison.
    std::vector<std::string> board_args;
    // May differ from the board's image: load_then_run starts the board with the debug image and
    // lets gdb load the firmware over it.
    std::string gdb_image;    // what gdb reads symbols from
    // One script per gdb session, run one after the other; each with what
    // its output must show, in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> sessions;
    // Set only for cases whose last session ends with detach. A killed run stops early, and its
    // files could not match those of a full one.
    bool same_outputs = false;  // the files equal those of the run without gdb
    // The cases expect 1 where the firmware itself has stopped, as in an endless loop, and 5 where
    // gdb ended the run with kill. With same_outputs the run without gdb must end with this status
    // too.
    int exit_status = 0;
    std::vector<std::string> board_summary = {};  // what the board's summary must show, in order
};

// googletest finds this by its name and argument type. Without it a failure would print the
// parameter as raw bytes.
void PrintTo(const GdbCase& c, std::ostream* os) { *os << c.name; }

class GdbSession : public ::testing::TestWithParam<GdbCase> {};

// One board process serves the sessions of a case in turn. The patterns of a session are checked
// before the next one starts, the board's exit status and summary once it has ended by itself, and
// last, where asked for, its files against those of a second run without gdb.
TEST_P(GdbSession, Runs) {
    const GdbCase& c = GetParam();
    const fs::path dir = scratch(c.name);
    // The board writes to a subdirectory of its own. Scripts and logs stay one level up, so
    // files_in later sees the board's files alone.
    std::vector<std::string> args = {KX_VBOARD, "run", c.board_image, "--out", (dir / "out").string(), "--gdb", "0"};
    args.insert(args.end(), c.board_args.begin(), c.board_args.end());
    Child board = spawn(args, dir, "vboard");
    ASSERT_GT(board.pid, 0);
    const std::optional<int> port = listening_port(board.err, std::chrono::seconds(60));
    ASSERT_TRUE(port) << read_file(board.err);
    int n = 0;
    for (const auto& [script, expected] : c.sessions) {
        const fs::path file = dir / ("session" + std::to_string(++n) + ".gdb");
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before gdb starts. Paging and confirmation are switched off because
        // nobody is there to answer.
        std::ofstream(file) << "set pagination off\nset confirm off\ntarget extended-remote 127.0.0.1:" << *port
                            << "\n" << script;
        // The option -nx keeps a user's own gdb start-up files from changing the output. The
        // output is merged so that the replies to monitor commands stand in order among gdb's own
        // lines, as the patterns need.
        Child gdb = spawn({"gdb-multiarch", "-q", "-nx", "-batch", "-x", file.string(), c.gdb_image}, dir,
                          "gdb" + std::to_string(n), true);
        ASSERT_GT(gdb.pid, 0);
        const std::optional<int> status = wait_for(gdb.pid, std::chrono::seconds(240));
        const std::string output = read_file(gdb.out);
        // Only a hang is fatal here; gdb's exit status is not compared. Cases such as
        // seventh_hardware_breakpoint_refused provoke an error on purpose, and what counts is the
        // text gdb printed.
        ASSERT_TRUE(status) << "gdb hung:\n" << output;
        expect_in_order(output, expected, "gdb session " + std::to_string(n));
    }
    const std::optional<int> status = wait_for(board.pid, std::chrono::seconds(240));
    ASSERT_TRUE(status) << "the board did not end:\n" << read_file(board.err);
    EXPECT_EQ(*status, c.exit_status) << read_file(board.out) << read_file(board.err);
    // A case without summary patterns passes here, since an empty list has nothing to look for.
    expect_in_order(read_file(board.out), c.board_summary, "the board's summary");
    if (c.same_outputs) {
        std::vector<std::string> plain = {KX_VBOARD, "run", c.board_image, "--out", (dir / "plain").string()};
        for (const std::string& a : c.board_args) {
            // The option belongs to the debugger session; the reference run has no gdb to wait
            // for.
            if (a != "--gdb-wait") plain.push_back(a);
        }
        Child ref = spawn(plain, dir, "plain");
        // This compares an optional with a number: nullopt equals no number, so a run that hangs
        // fails here just like one with a wrong status.
        ASSERT_EQ(wait_for(ref.pid, std::chrono::seconds(240)), c.exit_status);
        // The plot script names its own directory; the rest is compared as written.
        auto normalised = [](std::map<std::string, std::string> files, const std::string& out) {
            for (auto& [name, bytes] : files) {
                // The search goes on from where the replacement was put. It cannot find its own
                // result again, because "OUT" does not contain the absolute path, so the loop
                // ends.
                for (size_t at = bytes.find(out); at != std::string::npos; at = bytes.find(out, at)) {
                    bytes.replace(at, out.size(), "OUT");
                }
            }
            return files;
        };
        const auto with_gdb = normalised(files_in(dir / "out"), (dir / "out").string());
        const auto without = normalised(files_in(dir / "plain"), (dir / "plain").string());
        // With equal counts, a file missing on one side means an extra one on the other. The
        // lookup by name below then throws, which googletest reports as a failure, so differing
        // sets of names do not pass.
        ASSERT_EQ(with_gdb.size(), without.size());
        for (const auto& [name, bytes] : without) {
            // Comparing inside EXPECT_TRUE keeps a failure to one line; EXPECT_EQ would print both
            // files in full.
            EXPECT_TRUE(with_gdb.at(name) == bytes) << name << " differs from the run without gdb";
        }
    }
    if (!HasFailure()) fs::remove_all(dir);
}

// gdb commands that keep the core's registers in convenience variables
// named after `tag`, and that print 1 when they hold them still.
const char* const kCompared[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r12", "sp", "lr", "pc", "xpsr",
                                 "msp", "psp", "primask", "basepri", "s0", "s1", "fpscr"};
// For the tag "a" the first line is "set var $a_r0 = $r0". Convenience variables live in gdb and
// not on the board, so they keep their values when the board goes back in its history.
std::string save_registers(const std::string& tag) {
    std::string s;
    for (const char* r : kCompared) s += "set var $" + tag + "_" + r + " = $" + r + "\n";
    return s;
}
// Builds a single expression, "p 1 && $r0 == $a_r0 && ...", so one printed value answers for the
// whole set; the leading 1 lets each term begin with &&. The reverse_stepi case saves "a" 3
// instructions past the breakpoint and "b" 40 further on, and so expects reverse-stepi 43 from "b"
// to land on the breakpoint again.
std::string same_registers(const std::string& tag) {
    std::string s = "p 1";
    for (const char* r : kCompared) s += std::string(" && $") + r + " == $" + tag + "_" + r;
    return s + "\n";
}

// A gdb command expected to fail: its error is printed and the script goes on.
std::string refused(const std::string& command) {
    // An uncaught error would end a batch script. A command that succeeds prints no "refused:"
    // line, so a pattern that asks for one fails. The command is placed inside a double-quoted
    // Python string and must therefore contain neither double quotes nor backslashes.
    return "python\ntry:\n    gdb.execute(\"" + command + "\")\nexcept gdb.error as e:\n    print(\"refused:\", e)\nend\n";
}

// Patterns with $N or a breakpoint number depend on the commands before them. In the first case
// p/x $pc takes $1, so $s0 is $2, $fpscr $3 and $r7 $4; another print in between shifts the rest.
// Deleting a breakpoint does not free its number: after "hbreak, delete" the next watch is number
// 2. The optional "0x... in" is there because gdb leaves out the address when a stop is at the
// start of a source line.
std::vector<GdbCase> cases() {
    // A bare address lets a case watch the field as *(float*)0x..., without relying on type
    // information; record_fields_by_name watches the same field through its name. The change from
    // 0 to 1 it waits for appears as 0x3f800000 in the memory dump, which is 1.0 as a float.
    const std::string fifo_z = record_field("VALID_FIFO_ACCEL_Z");
    // The cases stop at this function first and set the watchpoint only then, and they expect
    // frame 0 to be this same function when the value changes.
    const std::string partition = "KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP";
    const std::vector<std::string> waiting = {"--gdb-wait"};
    return {
        {"breakpoint_in_driver_registers_detach", firmware(), {"--seconds", "1.2", "--gdb-wait"}, firmware(),
         {{"p/x $pc\ninfo registers\np $s0\np $fpscr\nset var $r7 = 0x1234\np/x $r7\nset var $r7 = 0\n"
           "break KX_ICM20649_Get_Data\ncontinue\nbt\ninfo all-registers\nmonitor time\ndelete\ndetach\n",
           {R"(<Reset_Handler)", R"(msp\s+0x)", R"(psp\s+0x)", R"(primask\s+0x0)", R"(basepri\s+0x0)",
            R"(faultmask\s+0x0)", R"(control\s+0x0)", R"(\$2 = 0)", R"(\$3 = 0)", R"(\$4 = 0x1234)",
            R"(Breakpoint 1, (0x[0-9a-f]+ in )?KX_ICM20649_Get_Data)", R"(#1 +0x[0-9a-f]+ in main)",
            R"(d15 )", R"(s31 )", R"(virtual time 0\.[0-9]+ s)", R"(time stands still)", R"(detached)"}}},
         true},
        {"watch_record_field_written_by_a_batch", firmware(), {"--seconds", "0.8", "--gdb-wait"}, firmware(),
         {{"hbreak " + partition + "\ncontinue\ndelete\nwatch *(float*)" + fifo_z + "\ncontinue\nbt\np *(float*)" +
               fifo_z + "\nx/2wx " + fifo_z + "\ndelete\nrwatch *(int*)&hspi1\ncontinue\nbt 1\nmonitor sensor\n"
               "delete\ndetach\n",
           {"Breakpoint 1(\\.1)?, (0x[0-9a-f]+ in )?" + partition, R"(Hardware watchpoint 2: \*\(float\*\))", R"(Old value = 0)",
            R"(New value = 1)", "#0 .*" + partition, R"(\$1 = 1)", R"(0x3f800000)",
            R"(Hardware read watchpoint 3: \*\(int\*\)&hspi1)", R"(Value = )", R"(#0 +(0x[0-9a-f]+ in )?[A-Za-z_])",
            R"(ICM-20649 model at)", R"(FIFO [0-9]+ bytes)", R"(1 soft reset taken \(1 finished\))", R"(detached)"}}},
         true},
        {"record_fields_by_name", firmware(), {"--seconds", "0.8", "--gdb-wait"}, firmware(),
         {{"hbreak " + partition + "\ncontinue\ndelete\nwatch ICM20649_Module.VALID_FIFO_ACCEL_Z[0]\ncontinue\nbt 1\n"
           "p ICM20649_Module.VALID_FIFO_ACCEL_Z[0]\n"
           "p/x ICM20649_Module.WHO_AM_I\np ICM20649_Module.FIFO_MODE\ndelete\ndetach\n",
           {R"(Hardware watchpoint 2: ICM20649_Module.VALID_FIFO_ACCEL_Z\[0\])", R"(Old value = 0)", R"(New value = 1)",
            "#0 .*" + partition, R"(\$1 = 1)", R"(\$2 = 0xe1)", R"(\$3 = STOP_ON_FULL_FIFO_SNAPSHOT)", R"(detached)"}}},
         true},
        {"stepi_finish_without_line_information", firmware(), {"--seconds", "0.3", "--gdb-wait"}, firmware(),
         {{"break KX_ICM20649_Get_Data\ncontinue\ndelete\nx/i $pc\nstepi\nx/i $pc\nstepi\nx/i $pc\n"
           "finish\nx/i $pc\nbreak KX_ICM20649_Check_Data_Preparation\ncontinue\nfinish\ndetach\n",
           {R"(=> 0x[0-9a-f]+ <KX_ICM20649_Get_Data(\([^)]*\))?>:)", R"(=> 0x[0-9a-f]+ <KX_ICM20649_Get_Data(\([^)]*\))?\+2>:)",
            R"(=> 0x[0-9a-f]+ <KX_ICM20649_Get_Data(\([^)]*\))?\+4>:)", R"(main \(\))", R"(=> 0x[0-9a-f]+ <main(\(\))?\+[0-9]+>:)",
            R"(Breakpoint 2, (0x[0-9a-f]+ in )?KX_ICM20649_Check_Data_Preparation)",
            R"(in KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO \()"}}},
         true},
        {"step_next_until_finish_by_line", debug_image(), {"--seconds", "0.1", "--gdb-wait"}, debug_image(),
         {{"break work\ncontinue\nnext\nnext\np g_counter\nfinish\nnext\nstep\ninfo frame\nuntil\nuntil\n"
           "delete\nbreak finish\ncontinue\nbt\ndetach\n",
           {R"(Breakpoint 1, work \(x=x@entry=1\))", R"(18\s+return g_seen \+ x;)",
            R"(Breakpoint 1, work \(x=x@entry=2\))", R"(\$1 = 1)", R"(in main \(\) at .*debug\.cpp:33)",
            R"(Value returned is \$2 = 7)", R"(Breakpoint 1, work \(x=x@entry=3\))", R"(pc = 0x[0-9a-f]+ in work)",
            R"(Breakpoint 2, finish \(\))", R"(#1 .*main \(\))", R"(detached)"}}},
         true, 1},
        {"load_then_run", debug_image(), {"--seconds", "0.5", "--gdb-wait"}, firmware(),
         {{"load\nmonitor reset halt\nmaintenance flush register-cache\ninfo symbol $pc\nbreak KX_ICM20649_Get_Data\n"
           "continue\nbt\nkill\n",
           {R"(Loading section \.isr_vector)", R"(Loading section \.text)", R"(Start address 0x[0-9a-f]+)",
            R"(Transfer rate)", R"(reset: pc 0x[0-9a-f]+)", R"(Reset_Handler in section \.text)",
            R"(Breakpoint 1, (0x[0-9a-f]+ in )?KX_ICM20649_Get_Data)", R"(#1 +0x[0-9a-f]+ in main)"}}},
         false, 5,
         {R"(virtual time   0\.[0-9]+ s)", R"(firmware       running .*, pc 0x080[0-9a-f]+ in )",
          R"(exit status    5: ended by the debugger)"}},
        // gdb sends the bytes it loads, not its ELF: once flash holds another
        // image, the board's texts name no function of the one it started
        // with, and its names come back with its bytes.
        {"load_other_image_drops_names", firmware(), {"--seconds", "1", "--gdb-wait"}, firmware(),
         {{"monitor reset halt\nload " + debug_image() + "\nmonitor reset halt\nload\nmonitor reset halt\nload " +
               debug_image() + "\nmonitor reset halt\ncontinue\nkill\n",
           {R"(reset: pc 0x[0-9a-f]+ \(Reset_Handler)", R"(Loading section \.text)",
            R"(reset: pc 0x[0-9a-f]+ \(0x[0-9a-f]{8}\))", R"(Loading section \.text)",
            R"(reset: pc 0x[0-9a-f]+ \(Reset_Handler)", R"(Loading section \.text)",
            R"(reset: pc 0x[0-9a-f]+ \(0x[0-9a-f]{8}\))",
            R"(vboard: the firmware stopped in 0x[0-9a-f]{8} \(endless loop: endless loop at 0x[0-9a-f]{8} in 0x[0-9a-f]{8}\))"}}},
         false, 1,
         {R"(firmware       stopped in \? at pc 0x080[0-9a-f]{5} \(endless loop: endless loop at 0x080[0-9a-f]{5} in 0x080[0-9a-f]{5}\))"}},
        {"monitor_reset_halt", firmware(), {"--seconds", "0.5", "--gdb-wait", "--fault", "ignore-writes"}, firmware(),
         {{"monitor help\nset breakpoint always-inserted on\nbreak KX_ICM20649_Get_Data\ncontinue\nmonitor stats\n"
           "monitor faults\nmonitor breakpoints\nmonitor reset halt\nmaintenance flush register-cache\n"
           "info symbol $pc\np $sp == *(unsigned*)0\nmonitor registers\ndelete\nbreak main\ncontinue\nkill\n",
           {R"(reset \[halt\|run\])", R"(Breakpoint 1, (0x[0-9a-f]+ in )?KX_ICM20649_Get_Data)", R"(instructions [0-9]+)",
            R"(fault in force: ignore-writes)", R"(breakpoint unit comparator 0: 0x[0-9a-f]+ KX_ICM20649_Get_Data)",
            R"(reset: pc 0x[0-9a-f]+ \(Reset_Handler)", R"(Reset_Handler in section)", R"(\$1 = (1|true))", R"(SPI1 DR)",
            R"(Breakpoint 2, (0x[0-9a-f]+ in )?main)"}}},
         false, 5},
        {"seventh_hardware_breakpoint_refused", firmware(), {"--seconds", "0.3", "--gdb-wait"}, firmware(),
         {{"hbreak KX_ICM20649_Get_Data\nhbreak HAL_Delay\nhbreak HAL_GetTick\nhbreak HAL_SPI_TransmitReceive\n"
           "hbreak KX_ICM20649_Burst_Read\nhbreak KX_ICM20649_FIFO_Reset\nhbreak KX_ICM20649_Bank_Selection\n"
           "continue\n",
           {R"(Hardware assisted breakpoint 7)", R"(Cannot insert hardware breakpoint [0-9])",
            R"(too many hardware breakpoints)"}}}},
        {"fifth_watchpoint_refused", debug_image(), {"--seconds", "0.1", "--gdb-wait"}, debug_image(),
         {{"watch g_counter\nwatch g_seen\nwatch g_ticks\nwatch g_result[0]\nwatch g_result[1]\ncontinue\n",
           {R"(Hardware watchpoint 5: g_result\[1\])", R"(Could not insert hardware watchpoint)"}}},
         false, 1},  // gdb goes, the run goes on to the image's closing endless loop
        {"fault_stop_reply", debug_image(), {"--seconds", "0.1", "--gdb-wait"}, debug_image(),
         {{"break main\ncontinue\nset var g_mode = 2\ndelete\ncontinue\nbt\nkill\n",
           {R"(Breakpoint 1, main)", R"(HardFault entered \(HardFault_Handler)", R"(CFSR 0x[0-9a-f]+ \(IMPRECISERR)",
            R"(HFSR 0x40000000)", R"(bus fault: write of 4 bytes at 0x60000000)",
            R"(Program received signal SIGSEGV)", R"(#0 +HardFault_Handler)"}}},
         false, 1,  // killed in the fault handler: the firmware stopped
         {R"(firmware       stopped in HardFault_Handler: the core still runs its HardFault handler)"}},
        // Killed before the first instruction: the summary names where the
        // core stood, and the run did not get its time.
        {"kill_at_reset", firmware(), {"--seconds", "3", "--gdb-wait"}, firmware(), {{"kill\n", {}}}, false, 5,
         {R"(virtual time   0\.000000 s)", R"(firmware       running in its set-up, pc 0x080[0-9a-f]+ in Reset_Handler)",
          R"(exit status    5: ended by the debugger)"}},
        {"end_of_run_holds_then_detach_writes", firmware(), {"--seconds", "0.15", "--gdb-wait"}, firmware(),
         {{"continue\nmonitor time\ndetach\n",
           {R"(the run has reached its end \(0\.150000 s)", R"(Program received signal SIGXCPU)",
            R"(virtual time 0\.150)", R"(detached)"}}},
         true},
        {"detach_and_reconnect", firmware(), {"--seconds", "1.2", "--gdb-wait"}, firmware(),
         {{"break KX_ICM20649_Get_Data\ncontinue\ndelete\ndetach\n",
           {R"(Breakpoint 1, (0x[0-9a-f]+ in )?KX_ICM20649_Get_Data)", R"(detached)"}},
          {"monitor time\nbreak KX_ICM20649_Get_Data\ncontinue\ndelete\ndetach\n",
           {R"(virtual time 0\.[0-9]+ s)", R"(Breakpoint 1, (0x[0-9a-f]+ in )?KX_ICM20649_Get_Data)", R"(detached)"}}},
         true},
        // Going back: the board keeps the run's history.
        {"reverse_stepi_returns_to_the_same_registers", firmware(), {"--seconds", "0.4", "--gdb-wait"}, firmware(),
         {{"break KX_ICM20649_Get_Data\ncontinue\ndelete\nstepi 3\n" + save_registers("a") +
               "stepi 40\n" + save_registers("b") + "reverse-stepi 40\n" + same_registers("a") + "stepi 40\n" +
               same_registers("b") + "reverse-stepi\nstepi\n" + same_registers("b") +
               "reverse-stepi 43\nx/i $pc\nmonitor history\ndetach\n",
           {R"(Breakpoint 1, (0x[0-9a-f]+ in )?KX_ICM20649_Get_Data)", R"(\$[0-9]+ = (1|true))",
            R"(\$[0-9]+ = (1|true))", R"(\$[0-9]+ = (1|true))",
            R"(=> 0x[0-9a-f]+ <KX_ICM20649_Get_Data(\([^)]*\))?>:)", R"(history from 0\.000000 s)",
            R"(the core is in the past)", R"(detached)"}}},
         true},
        {"reverse_continue_to_the_write_of_a_record_field", firmware(), {"--seconds", "0.8", "--gdb-wait"}, firmware(),
         {{"tbreak " + partition + "\ncontinue\nhbreak KX_ICM20649_FIFO_Reset\ncontinue\ndelete\n"
           "p ICM20649_Module.VALID_FIFO_ACCEL_Z[0]\nwatch ICM20649_Module.VALID_FIFO_ACCEL_Z[0]\n"
           "reverse-continue\nbt 1\nx/i $pc\np ICM20649_Module.VALID_FIFO_ACCEL_Z[0]\ndelete\ncontinue\n",
           {R"(Breakpoint 2, (0x[0-9a-f]+ in )?KX_ICM20649_FIFO_Reset)", R"(\$1 = 1)",
            R"(Hardware watchpoint 3: ICM20649_Module.VALID_FIFO_ACCEL_Z\[0\])", R"(Old value = 1)",
            R"(New value = 0)", "#0 .*" + partition, R"(=> 0x[0-9a-f]+ <KX_ICM20649_FIFO_Data_Partition[^>]*>:\s+v?str)",
            R"(\$2 = 0)", R"(the run has reached its end)"}}},
         false},
        {"reverse_continue_to_the_previous_batch_and_forward_again", firmware(), {"--seconds", "1.3", "--gdb-wait"},
         firmware(),
         {{"hbreak KX_ICM20649_FIFO_Reset\ncontinue\ncontinue\ncontinue\ncontinue\nmonitor time\nreverse-continue\n"
           "monitor time\nmonitor sensor\ncontinue\nmonitor time\ndelete\ndetach\n",
           {R"(Breakpoint 1, (0x[0-9a-f]+ in )?KX_ICM20649_FIFO_Reset)", R"(virtual time 1\.[0-9]+ s)",
            R"(Breakpoint 1, )", R"(virtual time 0\.6[0-9]+ s)", R"(ICM-20649 model at 0\.6)", R"(Breakpoint 1, )",
            R"(virtual time 1\.[0-9]+ s)", R"(detached)"}}},
         true},
        {"reverse_finish_step_next_by_line", debug_image(), {"--seconds", "0.1", "--gdb-wait"}, debug_image(),
         {{"break work\ncontinue\ncontinue\ndelete\nnext\np g_counter\nreverse-finish\nbt 1\np g_counter\n"
           "reverse-step\nbt 1\np g_counter\nreverse-next\nnext\nnext\np g_counter\ndetach\n",
           {R"(Breakpoint 1, work \(x=x@entry=2\))", R"(18\s+return g_seen \+ x;)", R"(\$1 = 3)",
            R"(#0 +0x[0-9a-f]+ in main \(\))", R"(\$2 = 1)", R"(#0 +0x[0-9a-f]+ in work \(x=x@entry=1\))",
            R"(\$3 = 1)", R"(18\s+return g_seen \+ x;)", R"(34\s+g_result\[0\] = acc;)", R"(\$4 = 500500)",
            R"(detached)"}}},
         true, 1},
        // The comparator matches any access that overlaps it: the start-up's
        // word stores over a watched byte too, forward and back.
        {"access_watchpoint_on_a_byte_forward_and_back", firmware(), {"--seconds", "0.3", "--gdb-wait"}, firmware(),
         {{"awatch ICM20649_Module.FIFO_OVERFLOW\ncontinue\nbt 1\ncontinue\nbt 1\nreverse-continue\n"
           "reverse-continue\nbt 1\ndelete\ndetach\n",
           {R"(Hardware access \(read/write\) watchpoint 1: ICM20649_Module.FIFO_OVERFLOW)", R"(#0 +memset )",
            R"(#0 +0x[0-9a-f]+ in KX_ICM20649_Get_ACCEL_GYRO_TEMP_From_FIFO)", R"(#0 +(0x[0-9a-f]+ in )?memset )", R"(detached)"}}},
         true},
        {"history_begins_at_reset", firmware(), {"--seconds", "0.3", "--gdb-wait"}, firmware(),
         {{"break KX_ICM20649_Get_Data\ncontinue\ndelete\nreverse-continue\ninfo symbol $pc\nmonitor time\n"
           "reverse-stepi\n" + refused("set var ICM20649_Module.WHO_AM_I = 5") + refused("monitor reset") +
               "continue\ndetach\n",
           {R"(Breakpoint 1, )", R"(No more reverse-execution history)", R"(Reset_Handler in section \.text)",
            R"(virtual time 0\.000000000 s)", R"(No more reverse-execution history)",
            R"(refused: Cannot access memory at address)",
            R"(vboard: the core is in the past, where memory and registers are read-only)", R"(refused: )",
            R"(the run has reached its end)", R"(detached)"}}},
         true},
    };
}

// The name function puts the case's name in place of an index, giving
// gdb/GdbSession.Runs/kill_at_reset, so one case can be chosen with a test filter.
INSTANTIATE_TEST_SUITE_P(gdb, GdbSession, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<GdbCase>& i) { return i.param.name; });

}  // namespace

namespace {

// Rows of a CSV file after its header, as lines.
std::vector<std::string> csv_rows(const fs::path& file) {
    std::istringstream in(read_file(file));
    std::vector<std::string> rows;
    std::string line;
    // Drops the header. An empty or missing file has no line to read here, and the result is an
    // empty list.
    std::getline(in, line);
    while (std::getline(in, line)) rows.push_back(line);
    return rows;
}

// The first field of a row, as a number.
uint64_t first_field(const std::string& row) { return std::stoull(row.substr(0, row.find(','))); }

// gdb saves the board's state between two batches; a run resumed from the
// file writes what the uninterrupted run writes from that moment: the same
// frames, the same batch rows (numbered on), the same record and plot data.
// A file cut short, of another image or of a run with other options is
// refused with exit status 3 and the reason.
TEST(GdbSnapshot, ResumedRunWritesWhatTheRunWritesFromThere) {
    // The uninterrupted run goes first, under gdb, which has it save its state on the way and then
    // detaches. A second run resumes from that file, and its output is held against the part of
    // the first run's output that lies after the snapshot. The saved file then serves for the
    // refusals.
    const fs::path dir = scratch("snapshot");
    // Shared by both runs, because a state is accepted only with the options it was saved under;
    // the third refusal below checks just that.
    const std::vector<std::string> run_options = {"--seconds", "1.3", "--scenario", "rotate-z", "--noise-seed", "7"};
    std::vector<std::string> args = {KX_VBOARD, "run", firmware(), "--out", (dir / "whole").string(), "--gdb", "0",
                                     "--gdb-wait"};
    args.insert(args.end(), run_options.begin(), run_options.end());
    Child board = spawn(args, dir, "vboard");
    ASSERT_GT(board.pid, 0);
    const std::optional<int> port = listening_port(board.err, std::chrono::seconds(60));
    ASSERT_TRUE(port) << read_file(board.err);
    const fs::path script = dir / "session.gdb";
    // Three snapshots are asked for: "early" at a FIFO reset, which is refused for its moment,
    // "../out", refused for its name, and "moment", which must succeed. The first two go through
    // refused() so that the script reaches the third.
    std::ofstream(script) << "set pagination off\nset confirm off\ntarget extended-remote 127.0.0.1:" << *port
                          << "\nhbreak KX_ICM20649_FIFO_Reset\ncontinue\ncontinue\ncontinue\ndelete\n" +
                                 refused("monitor snapshot early") +
                                 "hbreak KX_ICM20649_Get_Data\ncontinue\ndelete\n" + refused("monitor snapshot ../out") +
                                 "monitor snapshot moment\ndetach\n";
    Child gdb = spawn({"gdb-multiarch", "-q", "-nx", "-batch", "-x", script.string(), firmware()}, dir, "gdb", true);
    ASSERT_TRUE(wait_for(gdb.pid, std::chrono::seconds(240)));
    const std::string said = read_file(gdb.out);
    ASSERT_EQ(wait_for(board.pid, std::chrono::seconds(240)), 0) << read_file(board.err);
    // At the FIFO reset a batch's read-out is under way: no snapshot there.
    expect_in_order(said, {R"(a batch's read-out is under way)", R"(wants a plain file name)",
                           R"(board state at ([0-9.]+) s \(instruction [0-9]+\) written to)"},
                    "gdb");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(board state at ([0-9.]+) s)"))) << said;
    // The time is printed in seconds, while the frames carry whole nanoseconds. The product can
    // come out slightly below the whole number, and plain truncation would then put the cut one
    // nanosecond early, so it is rounded.
    const auto at_ns = static_cast<uint64_t>(std::llround(std::stod(m[1]) * 1e9));
    // The board places a snapshot in its own output directory, under the name given to the monitor
    // command.
    const fs::path file = dir / "whole" / "moment";
    ASSERT_TRUE(fs::exists(file));
    // A refused snapshot must leave nothing behind. Seen from the output directory "whole", the
    // name ../out would have been dir / "out", hence the second check.
    EXPECT_FALSE(fs::exists(dir / "whole" / "early"));
    EXPECT_FALSE(fs::exists(dir / "out"));

    std::vector<std::string> resume = {KX_VBOARD, "run", firmware(), "--out", (dir / "resumed").string(), "--resume",
                                       file.string()};
    resume.insert(resume.end(), run_options.begin(), run_options.end());
    Child resumed = spawn(resume, dir, "resumed");
    ASSERT_EQ(wait_for(resumed.pid, std::chrono::seconds(240)), 0) << read_file(resumed.err);
    std::vector<std::string> frames_after;
    for (const std::string& row : csv_rows(dir / "whole" / "spi_frames.csv")) {
        // The first column of this file is the time in nanoseconds. A frame that starts exactly at
        // the snapshot belongs to the resumed run, so the comparison includes equality.
        if (first_field(row) >= at_ns) frames_after.push_back(row);
    }
    const std::vector<std::string> resumed_frames = csv_rows(dir / "resumed" / "spi_frames.csv");
    // Two empty lists would compare equal; the lower bound makes sure that there are frames to
    // compare.
    EXPECT_GT(resumed_frames.size(), 1000u);
    EXPECT_TRUE(resumed_frames == frames_after) << resumed_frames.size() << " frames against " << frames_after.size();
    std::vector<std::string> batches_after;
    for (const std::string& row : csv_rows(dir / "whole" / "batches.csv")) {
        // Here the first column is the batch number, not a time. The snapshot lies after the first
        // batch, so the resumed run has to write batch 2 and keep that number, not start again at
        // 1.
        if (first_field(row) >= 2) batches_after.push_back(row);
    }
    // Guards against an empty comparison, as for the frames. The summaries report 584 samples
    // delivered in 2 batches, an average of 292, so the bound lies just below one batch.
    EXPECT_GT(batches_after.size(), 290u);
    EXPECT_TRUE(csv_rows(dir / "resumed" / "batches.csv") == batches_after);
    // The summary counts the run's batches from its start, as the uninterrupted run's does.
    expect_in_order(read_file(resumed.out), {R"(batches +2\n)", R"(samples +[0-9]+ produced by the sensor, 584 delivered)"},
                    "the resumed run's summary");
    expect_in_order(read_file(board.out), {R"(batches +2\n)", R"(584 delivered)"}, "the run's summary");
    // These files are compared whole, with nothing cut off at the snapshot: the resumed run has to
    // end with the same contents, byte for byte.
    for (const char* name : {"record.json", "last_batch.dat"}) {
        EXPECT_TRUE(read_file(dir / "resumed" / name) == read_file(dir / "whole" / name)) << name;
    }

    // Refused: each with exit status 3 and its reason.
    const std::string bytes = read_file(file);
    // Half of a valid file keeps its beginning intact, so the refusal has to come from the missing
    // length and not from an unknown format.
    std::ofstream(dir / "short", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    struct Refusal {
        std::string image, file;
        std::vector<std::string> options;
        std::string reason;
    };
    // Each entry departs from the resume that worked in one respect only, be it the file, the
    // image or the options, so the reason printed can be traced to that one change.
    const std::vector<Refusal> refusals = {
        {firmware(), (dir / "short").string(), run_options, "is truncated"},
        {debug_image(), file.string(), run_options, "was written for another image"},
        {firmware(), file.string(), {"--seconds", "1.3", "--scenario", "still"}, "was saved from a run with other options"},
        {firmware(), (dir / "whole" / "record.json").string(), run_options, "is not a board state file"},
    };
    int n = 0;
    for (const Refusal& r : refusals) {
        std::vector<std::string> a = {KX_VBOARD, "run", r.image, "--out", (dir / "refused").string(), "--resume", r.file};
        a.insert(a.end(), r.options.begin(), r.options.end());
        Child c = spawn(a, dir, "refused" + std::to_string(++n));
        // A run that wrongly accepts its file would end with another status, and one that hangs
        // gives nullopt; both fail here. The limit is shorter than elsewhere because a refusal
        // simulates nothing.
        EXPECT_EQ(wait_for(c.pid, std::chrono::seconds(60)), 3) << r.reason;
        EXPECT_NE(read_file(c.err).find(r.reason), std::string::npos) << read_file(c.err);
    }
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
