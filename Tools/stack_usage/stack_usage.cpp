// Worst-case stack depth of the firmware image.
//
// Inputs: the linked ELF, its disassembly (arm-none-eabi-objdump -d), and the
// compiler's per-unit call graphs (-fcallgraph-info=su, one .ci file per
// object, each node labelled with the -fstack-usage figure of its function).
//
// - Every function of the image is a node, keyed by address. Its frame comes
//   from the compiler's figure when exactly one compiled function carries its
//   name; otherwise (C library, libgcc, weak defaults replaced at link time)
//   it is the sum of every stack-pointer decrement in its code, which bounds
//   its frame from above as long as no decrement sits in a loop.
// - Calls are the union of the compiler's edges and what the image does: bl
//   and blx, branches into another function (tail calls and the shared code
//   of libgcc's float routines), and falling off the end into the next
//   function. Each counts as a call on top of the caller's whole frame.
// - Indirect calls are problems unless a --indirect option names their
//   targets, or names .init_array, whose entries are then read from the image.
// - Recursion, a frame that depends on run-time values, or an sp written
//   from a register is a problem: the depth is then not bounded.
//
// The worst case stacks, on the main stack: the deepest path from the reset
// entry, an exception frame, the deepest SysTick path (the only interrupt the
// firmware enables), another exception frame, and the deepest fault handler
// (faults preempt SysTick). An exception frame with the FP context is 26
// words, plus one word of alignment.
//
// Exit status: 0 when the depth is bounded and fits the stack reservation
// (the size of the image's Stack_Mem), 1 otherwise, 2 on bad input.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An exception frame of 108 bytes is added twice in main's sum, 216 bytes in total, whatever the
// depth of the handlers themselves.
constexpr uint32_t kExceptionFrameBytes = 26 * 4 + 4;

struct Options {
    std::string elf;
    std::string objdump = "arm-none-eabi-objdump";
    std::string callgraph_dir;
    std::string json_out;
    // Keyed by the function that contains the call, not by call site: one entry covers each bl or
    // blx through a register in that function, and the compiler's indirect edge for it.
    std::map<std::string, std::vector<std::string>> indirect;  // function -> targets or "@init_array"
};

// Exits by itself instead of throwing, because parse_options runs before main's try block. The
// status matches the one main returns for bad input.
[[noreturn]] void usage_error(const std::string& what) {
    std::cerr << "stack_usage: " << what << "\n"
              << "usage: stack_usage --elf IMAGE --callgraph-dir DIR [--objdump PROGRAM]\n"
              << "                   [--indirect FUNCTION=TARGET[,TARGET...]|@init_array]...\n"
              << "                   [--json FILE]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves the loop's own index past it, so that a value is not
        // read as an option on the next turn.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--elf") {
            o.elf = value();
        } else if (arg == "--objdump") {
            o.objdump = value();
        } else if (arg == "--callgraph-dir") {
            o.callgraph_dir = value();
        } else if (arg == "--json") {
            o.json_out = value();
        } else if (arg == "--indirect") {
            const std::string option = value();
            const auto eq = option.find('=');
            // An empty function name is refused, but an empty target list is not: "f=" stores no
            // targets, and the calls in f then count as resolved with nothing to call.
            if (eq == std::string::npos || eq == 0) usage_error("--indirect wants FUNCTION=TARGETS");
            std::vector<std::string> targets;
            std::stringstream list(option.substr(eq + 1));
            for (std::string t; std::getline(list, t, ',');) {
                if (!t.empty()) targets.push_back(t);
            }
            // Assignment replaces: a second --indirect for the same function discards the first
            // list, so several targets must be given in one option, separated by commas.
            o.indirect[option.substr(0, eq)] = targets;
        } else {
            usage_error("unknown argument " + arg);
        }
    }
    if (o.elf.empty() || o.callgraph_dir.empty()) usage_error("--elf and --callgraph-dir are required");
    return o;
}

// ---------------------------------------------------------------------------
// The image: function symbols, the vector table, .init_array.
// ---------------------------------------------------------------------------
struct Symbol {
    std::string name;
    uint32_t address = 0;
    uint32_t size = 0;
    // Decides whether the symbol becomes a node of the graph; other symbols serve to find the
    // vector table, the constructor range and the stack's size.
    bool function = false;
    bool global = false;
};

struct Image {
    std::vector<Symbol> symbols;
    std::vector<uint32_t> vectors;     // the table's words, Thumb bit cleared
    std::vector<uint32_t> init_array;  // constructor addresses, Thumb bit cleared
    // Empty when the image has no Stack_Mem. read_image accepts that, and main turns it into an
    // error.
    std::optional<uint32_t> stack_bytes;
};

// Reads by load address, not by file offset. The first SHT_PROGBITS section that holds the whole
// range supplies the bytes; a range that spans two sections is not pieced together but ends in the
// exception below.
std::vector<uint8_t> bytes_at(Elf* elf, uint32_t address, uint32_t length) {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_PROGBITS) continue;
        if (address < sh.sh_addr || address + length > sh.sh_addr + sh.sh_size) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        // The section matched but has no contents to read, so the search stops and falls into the
        // same exception as an address that no section holds.
        if (data == nullptr || data->d_buf == nullptr) break;
        const auto* p = static_cast<const uint8_t*>(data->d_buf) + (address - sh.sh_addr);
        return {p, p + length};
    }
    throw std::runtime_error("no section holds " + std::to_string(length) + " bytes at address " +
                             std::to_string(address));
}

// Assembles little-endian words byte by byte, so the result does not depend on the host's byte
// order: 01 02 00 20 becomes 0x20000201. One to three trailing bytes are dropped.
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        out.push_back(static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                      static_cast<uint32_t>(bytes[i + 2]) << 16 |
                      static_cast<uint32_t>(bytes[i + 3]) << 24);
    }
    return out;
}

Image read_image(const std::string& path) {
    // libelf requires the version handshake before elf_begin is called.
    if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf unusable");
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        close(fd);
        throw std::runtime_error(path + " is not an ELF file");
    }
    Image image;
    std::map<std::string, Symbol> by_name;
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        // A zero entry size gives a count of zero rather than a division by zero.
        const size_t count = sh.sh_entsize == 0 ? 0 : sh.sh_size / sh.sh_entsize;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            // Names starting with '$' are ARM mapping symbols such as $t and $d, which mark
            // stretches of code and data. Taken as symbols they would only clutter the list; the
            // null symbol and other unnamed entries go the same way.
            if (name == nullptr || *name == '\0' || *name == '$') continue;
            Symbol s;
            s.name = name;
            s.function = GELF_ST_TYPE(sym.st_info) == STT_FUNC;
            // Bit 0 of a Thumb function's symbol value marks the instruction set and is not part
            // of the address: 0x080001c1 becomes 0x080001c0, the address the disassembly shows.
            // Data symbols keep bit 0, since an odd data address is real.
            s.address = static_cast<uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
            s.size = static_cast<uint32_t>(sym.st_size);
            // Weak symbols count as global here, since the test is only for "not local".
            s.global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
            image.symbols.push_back(s);
            // emplace keeps the first symbol of a name and ignores later ones. That matters for
            // the lookups by name below; image.symbols still receives each duplicate, which build
            // relies on to detect ambiguous names.
            by_name.emplace(s.name, s);
        }
    }
    auto find = [&](const std::string& name) -> const Symbol& {
        const auto it = by_name.find(name);
        if (it == by_name.end()) throw std::runtime_error("the image has no symbol " + name);
        return it->second;
    };
    // The length of the table comes from the symbol's size, so __Vectors must carry one; the 16
    // pointers of the test images give 64 bytes. Word 0 is the initial stack pointer, not a
    // handler, and main does not ask for it.
    const Symbol& vectors = find("__Vectors");
    for (uint32_t w : words(bytes_at(elf, vectors.address, vectors.size))) image.vectors.push_back(w & ~1u);
    // Both range symbols must exist even in an image without constructors, because find throws on
    // a missing name. Equal addresses mean an empty array, and then nothing is read.
    const uint32_t init_start = find("__init_array_start").address;
    const uint32_t init_end = find("__init_array_end").address;
    if (init_end > init_start) {
        for (uint32_t w : words(bytes_at(elf, init_start, init_end - init_start))) {
            image.init_array.push_back(w & ~1u);
        }
    }
    if (const auto it = by_name.find("Stack_Mem"); it != by_name.end()) image.stack_bytes = it->second.size;
    elf_end(elf);
    close(fd);
    return image;
}

// ---------------------------------------------------------------------------
// The disassembly, reduced to what matters for the stack.
// ---------------------------------------------------------------------------
struct Instruction {
    // Compared with symbol addresses to decide which function owns the instruction, so both must
    // be free of the Thumb bit.
    uint32_t address = 0;
    std::string mnemonic;  // without .w/.n
    std::string operands;  // comment stripped
};

// The disassembler runs without a shell, its output read through a pipe.
std::vector<Instruction> disassemble(const std::string& objdump, const std::string& elf) {
    // This text only serves the error messages; the arguments really passed are those in argv
    // below.
    std::string what = objdump;
    what += " -d ";
    what += elf;
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("no pipe for " + what);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // posix_spawnp wants pointers to mutable characters, hence the local strings, which must live
    // until the call. Without --no-show-raw-insn the encoding would stand where line_re expects
    // the mnemonic.
    std::string a0 = objdump, a1 = "-d", a2 = "--no-show-raw-insn", a3 = elf;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, objdump.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to close its copy of the write end. While it stays open the pipe has a
    // writer, and the read loop below would wait forever for the end of the output.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot run " + what);
    }
    FILE* output = fdopen(fds[0], "r");
    if (output == nullptr) throw std::runtime_error("cannot read from " + what);
    // Wants an address, a colon, a tab and a mnemonic. "80001c0:", "bl" and "80002a4 <leaf>"
    // separated by tabs give the three groups. Function labels, section headings and blank lines
    // do not have this shape and are skipped.
    static const std::regex line_re(R"(^\s*([0-9a-f]+):\t(\S+)(?:\t(.*))?$)");
    std::vector<Instruction> out;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, output) != nullptr) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) continue;
        Instruction ins;
        ins.address = static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
        ins.mnemonic = m[2].str();
        // The width suffix does not change the effect on the stack, and later code compares
        // mnemonics exactly: "push.w" becomes "push" and "beq.n" becomes "beq".
        for (const char* suffix : {".w", ".n"}) {
            if (ins.mnemonic.size() > 2 && ins.mnemonic.ends_with(suffix)) {
                ins.mnemonic.resize(ins.mnemonic.size() - 2);
            }
        }
        ins.operands = m[3].str();
        // The disassembler's remarks start with '@' or ';'. They and the blanks before them must
        // go, because imm_re and target_re are anchored at the end of the operands: "sp, #136 @
        // 0x88" has to become "sp, #136" to be counted.
        if (const auto at = ins.operands.find('@'); at != std::string::npos) ins.operands.resize(at);
        if (const auto semi = ins.operands.find(';'); semi != std::string::npos) ins.operands.resize(semi);
        while (!ins.operands.empty() && std::isspace(static_cast<unsigned char>(ins.operands.back()))) {
            ins.operands.pop_back();
        }
        out.push_back(std::move(ins));
    }
    (void)fclose(output);
    // Waiting comes after the output has been read to its end; the other way round, a child
    // blocked on a full pipe would never exit. A clean exit without a single parsed instruction
    // also counts as failure, as an empty listing would make each frame look like zero.
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
        throw std::runtime_error(what + " failed");
    }
    return out;
}

// Both spellings of the carry conditions are listed, cs/hs and cc/lo, because either may appear in
// a disassembly.
constexpr std::array<std::string_view, 17> kConditions = {"eq", "ne", "cs", "hs", "cc", "lo",
                                                         "mi", "pl", "vs", "vc", "hi", "ls",
                                                         "ge", "lt", "gt", "le", "al"};

// The mnemonic without a condition suffix, when `base` plus a condition is what it is.
bool is(const std::string& mnemonic, const std::string& base) {
    // Base and condition must account for the whole mnemonic. "popne" is pop; "bls" is b plus ls,
    // not bl, because bl plus a condition needs four letters; "blx" is not b, because lx is no
    // condition. A flag-setting "subs" is not sub either, so callers ask for it separately.
    if (mnemonic == base) return true;
    return mnemonic.size() == base.size() + 2 && mnemonic.starts_with(base) &&
           std::find(kConditions.begin(), kConditions.end(), mnemonic.substr(base.size())) !=
               kConditions.end();
}

int register_number(std::string r) {
    static const std::map<std::string, int> named = {{"sb", 9}, {"sl", 10}, {"fp", 11}, {"ip", 12},
                                                     {"sp", 13}, {"lr", 14}, {"pc", 15}};
    // The names must be tried before the numbers: sp, sl and sb also begin with 's' and would
    // reach std::stoi with no digits, which throws.
    if (const auto it = named.find(r); it != named.end()) return it->second;
    if (r.size() >= 2 && (r[0] == 'r' || r[0] == 's' || r[0] == 'd')) return std::stoi(r.substr(1));
    throw std::runtime_error("unknown register " + r);
}

// Bytes a register list {r4, r5, lr} or {d8-d9} or {s16-s17} occupies.
uint32_t list_bytes(const std::string& operands) {
    // Worked sizes: {r4, r5, lr} is 3 * 4 = 12 bytes, {d8-d9} is 2 * 8 = 16 and {s16-s17} is 2 * 4
    // = 8.
    const auto open = operands.find('{');
    const auto close = operands.find('}');
    if (open == std::string::npos || close == std::string::npos) {
        throw std::runtime_error("no register list in '" + operands + "'");
    }
    uint32_t bytes = 0;
    std::stringstream list(operands.substr(open + 1, close - open - 1));
    for (std::string item; std::getline(list, item, ',');) {
        // Items after a comma start with a blank, which would otherwise be taken for the
        // register's first letter in the next line.
        item.erase(std::remove_if(item.begin(), item.end(), ::isspace), item.end());
        const uint32_t each = item[0] == 'd' ? 8 : 4;
        const auto dash = item.find('-');
        // A range includes both ends, hence the + 1: d8-d15 gives 15 - 8 + 1 = 8 registers.
        const int count = dash == std::string::npos
                              ? 1
                              : register_number(item.substr(dash + 1)) - register_number(item.substr(0, dash)) + 1;
        bytes += each * static_cast<uint32_t>(count);
    }
    return bytes;
}

// Searches from the brace onwards, so that only the loaded registers are looked at and not the
// base register. Loading pc is what makes a pop or ldm leave the function.
bool list_has_pc(const std::string& operands) {
    const auto open = operands.find('{');
    return open != std::string::npos && operands.find("pc", open) != std::string::npos;
}

// Accepts a bare target, "80002a4 <leaf>", and one after a register as in cbz, "r3, 80002a4
// <leaf+0x8>". A register operand such as the r3 of "blx r3" gives nullopt, which analyse_code
// takes as the sign of an indirect call.
std::optional<uint32_t> branch_target(const std::string& operands) {
    static const std::regex target_re(R"((?:^|,\s*)([0-9a-f]+) <[^>]+>$)");
    std::smatch m;
    if (!std::regex_search(operands, m, target_re)) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
}

// ---------------------------------------------------------------------------
// The compiler's call graphs.
// ---------------------------------------------------------------------------
struct CompiledFunction {
    std::string name;      // assembler name
    std::string location;  // file:line:col
    std::string unit;      // .ci file
    // The function's own frame, without its callees; Solver adds those.
    uint32_t bytes = 0;
    // Only the exact value "dynamic" is reported as a problem by build; with "dynamic,bounded" the
    // compiler's figure is itself a limit.
    std::string qualifier;  // static, dynamic, dynamic,bounded
};

struct CallGraphs {
    // A multimap, because local functions in different units may share a name. build uses the
    // figure only if the name occurs once; otherwise it cannot tell which function is meant.
    std::multimap<std::string, CompiledFunction> functions;  // by assembler name
    std::multimap<std::string, std::string> edges;           // caller name -> callee name
    size_t units = 0;
    // Counted for the report; no decision depends on it.
    size_t su_entries = 0;
};

// Nodes, edge sources and edge targets must all pass through here, so that their names match each
// other and the symbol names of the image. The last colon is the one that counts, so colons in the
// file part do no harm.
std::string assembler_name(const std::string& title) {
    // Local functions are titled "file:name"; assembler names have no colon.
    // A name given with an asm label is marked with a leading '*'.
    const auto colon = title.rfind(':');
    std::string name = colon == std::string::npos ? title : title.substr(colon + 1);
    if (name.starts_with("*")) name.erase(0, 1);
    return name;
}

CallGraphs read_call_graphs(const std::string& dir) {
    CallGraphs g;
    static const std::regex node_re(R"re(node: \{ title: "([^"]+)" label: "([^"]*)")re");
    static const std::regex edge_re(R"re(edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)")re");
    // The line breaks in a label are written as a backslash and an n, two characters, which is
    // what the doubled backslashes match. A label "main\nsrc/a.c:5:1\n24 bytes (static)" gives
    // location src/a.c:5:1, size 24 and qualifier static.
    static const std::regex size_re(R"re(\\n([^\\]+)\\n([0-9]+) bytes \(([a-z,]+)\))re");
    // Gathered over the whole walk and compared only afterwards, because a .su file may be visited
    // before or after the .ci file it belongs to.
    std::set<std::string> su_locations;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext == ".su") {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                if (line.empty()) continue;
                ++g.su_entries;
                // file:line:col:signature <tab> bytes <tab> qualifier
                const auto tab = line.find('\t');
                const std::string head = line.substr(0, tab);
                // Finds the third colon, where the signature begins. In "a.c:10:5:int f(int)" it
                // is at index 8, which leaves "a.c:10:5". Stopping there keeps the colons of a C++
                // signature out of the count.
                size_t colons = 0, cut = 0;
                for (size_t i = 0; i < head.size() && colons < 3; ++i) {
                    if (head[i] == ':') cut = i, ++colons;
                }
                // Location, bytes and qualifier joined by tabs, the same form as ci_locations
                // below, so that a plain string comparison covers all three. Entries that agree in
                // all of them collapse into one.
                su_locations.insert(head.substr(0, cut) + "\t" + line.substr(tab + 1));
            }
            continue;
        }
        if (ext != ".ci") continue;
        ++g.units;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, node_re)) {
                std::smatch s;
                const std::string label = m[2].str();
                if (!std::regex_search(label, s, size_re)) continue;  // declared, not defined here
                CompiledFunction f;
                f.name = assembler_name(m[1].str());
                f.location = s[1].str();
                f.bytes = static_cast<uint32_t>(std::stoul(s[2].str()));
                f.qualifier = s[3].str();
                f.unit = entry.path().string();
                g.functions.emplace(f.name, f);
            } else if (std::regex_search(line, m, edge_re)) {
                // Edges are kept by name only. build reads them for a caller whose name is unique
                // among the compiled functions, so the edges of two local functions with one name
                // are not mixed up.
                g.edges.emplace(assembler_name(m[1].str()), assembler_name(m[2].str()));
            }
        }
    }
    // The call graphs carry the stack-usage figures: each one must be there.
    std::set<std::string> ci_locations;
    for (const auto& [name, f] : g.functions) {
        ci_locations.insert(f.location + "\t" + std::to_string(f.bytes) + "\t" + f.qualifier);
    }
    // A different size or qualifier at the same location fails too, not just a missing node, which
    // catches .su and .ci files that stem from different builds. The check runs one way: a node
    // without a .su entry is accepted.
    for (const std::string& su : su_locations) {
        if (!ci_locations.contains(su)) {
            throw std::runtime_error("stack-usage entry without a call-graph node: " + su +
                                     " (is -fcallgraph-info=su on?)");
        }
    }
    if (g.units == 0) throw std::runtime_error("no .ci files under " + dir + " (is -fcallgraph-info=su on?)");
    return g;
}

// ---------------------------------------------------------------------------
// The combined graph.
// ---------------------------------------------------------------------------
struct Function {
    uint32_t address = 0;
    std::vector<std::string> names;  // aliases, the preferred one first
    // Everything from this function's address up to the next function symbol, including literal
    // pools and padding, in the order of the disassembly.
    std::vector<Instruction> code;
    // The figure Solver adds up: the compiler's when build finds a unique match, otherwise
    // image_frame.
    uint32_t frame = 0;
    std::string frame_source;  // "callgraph" or "image"
    // Kept beside the compiler's figure as a cross-check: a smaller sum means that some decrement
    // was not recognised.
    uint32_t image_frame = 0;  // sum of decrements, for every function
    std::set<uint32_t> callees;
    std::optional<uint32_t> runs_on_into;  // the code does not end in a return or branch
    // These make the run fail, but only if Solver reaches the function; code no handler leads to
    // may keep its problems.
    std::vector<std::string> problems;
    // Information for the JSON report; unlike problems they do not affect the verdict.
    std::vector<std::string> notes;
    // Set by Solver::visit, so it means something only after the handlers have been walked.
    bool reachable = false;
};

struct Analysis {
    std::map<uint32_t, Function> functions;  // by address
    // Holds only names borne by exactly one function symbol. A name shared by two local functions
    // is left out, so that a call is not attributed to the wrong one.
    std::map<std::string, uint32_t> address_of;
    // Filled while all code is analysed, so it also lists calls in functions that no handler
    // reaches.
    std::vector<json> indirect_calls;
};

// Takes the last function that starts at or before the address. With functions at 0x100 and 0x140,
// 0x13c belongs to the first, 0x140 to the second, and 0xfc to none. Symbol sizes are not
// consulted, which matches how build hands out the instructions.
const Function* containing(const Analysis& a, uint32_t address) {
    auto it = a.functions.upper_bound(address);
    if (it == a.functions.begin()) return nullptr;
    return &std::prev(it)->second;
}

std::string message(std::string_view a, std::string_view b, std::string_view c = "") {
    std::string out(a);
    out += b;
    out += c;
    return out;
}

// The destination comes first in these instructions, so this finds writes to sp and passes over
// reads such as "mov r7, sp". The "sp!" of a store or load multiple does not match and is tested
// separately.
bool sp_operand_first(const std::string& operands) { return operands.starts_with("sp,") || operands == "sp"; }

// Frame bound and call sites of one function, from its code.
void analyse_code(Analysis& a, Function& f, const Options& opts, const Image& image) {
    // Added up in code order, regardless of branches, and never reduced by a pop or an add: push
    // {r4, lr} followed by sub sp, #40 gives 8 + 40 = 48, and decrements on alternative paths are
    // added together.
    uint32_t decrements = 0;
    static const std::regex pre_index_re(R"(\[sp, #-([0-9]+)\]!)");
    // The disassembler may write the source register or leave it out, so both "sp, #40" and "sp,
    // sp, #40" must match.
    static const std::regex imm_re(R"(^sp, (?:sp, )?#([0-9]+)$)");
    bool falls_through = true;
    for (const Instruction& ins : f.code) {
        const std::string& m = ins.mnemonic;
        const std::string& ops = ins.operands;
        const std::string text = message(m, " ", ops);
        if (m == ".word" || m == ".short" || m == ".byte" || m == "nop") {
            // Skipping before falls_through is touched matters: a literal pool after the final "bx
            // lr" must not make the function look as if it ran on into the next.
            continue;  // literal pool, padding
        }
        // Each real instruction starts as one that falls through, and the cases below revoke that.
        // After the loop the flag therefore describes the last real instruction.
        falls_through = true;
        std::smatch s;
        // Stack-pointer decrements.
        if (is(m, "push") || is(m, "vpush") ||
            ((is(m, "stmdb") || is(m, "stmfd") || is(m, "vstmdb")) && ops.starts_with("sp!"))) {
            decrements += list_bytes(ops);
        } else if ((is(m, "sub") || is(m, "subw") || is(m, "subs")) && sp_operand_first(ops)) {
            if (std::regex_match(ops, s, imm_re)) {
                decrements += static_cast<uint32_t>(std::stoul(s[1].str()));
            } else {
                // The amount is not known from the code, as with an array sized at run time, so
                // the sum is no longer a bound.
                f.problems.push_back(message("stack pointer lowered by a register (", text, ")"));
            }
        } else if (std::regex_search(ops, s, pre_index_re) && m.starts_with("str")) {
            // The prefix test takes in strd as well: "str lr, [sp, #-4]!" adds 4 and "strd r4, r5,
            // [sp, #-16]!" adds 16.
            decrements += static_cast<uint32_t>(std::stoul(s[1].str()));
        } else if ((is(m, "mov") || is(m, "ldr") || is(m, "msr") || is(m, "add")) &&
                   (sp_operand_first(ops) || ops.starts_with("msp") || ops.starts_with("MSP"))) {
            // Adding a constant gives stack back at the end of a function and is neither counted
            // nor reported. Other writes matched here, such as "mov sp, r7", could move sp
            // anywhere.
            const bool restore_by_imm = is(m, "add") && std::regex_match(ops, imm_re);
            if (!restore_by_imm) {
                f.problems.push_back(message("stack pointer written from a register (", text, ")"));
            }
        }

        // Control flow.
        const bool call = is(m, "bl") || is(m, "blx");
        // Conditional forms such as "bne" count as branches through is(). cbz and cbnz take no
        // condition suffix, so an exact comparison is enough.
        const bool branch = is(m, "b") || m == "cbz" || m == "cbnz";
        if (call || branch) {
            const auto target = branch_target(ops);
            if (!target) {
                // blx rN: an indirect call.
                const auto it = std::find_if(f.names.begin(), f.names.end(),
                                             [&](const std::string& n) { return opts.indirect.contains(n); });
                // Recorded whether or not the targets are known, so that the report shows how each
                // call site was treated.
                json record = {{"function", f.names.front()}, {"site", ins.address}, {"instruction", text}};
                if (it == f.names.end()) {
                    f.problems.push_back(message("indirect call ", text, " with unknown targets"));
                    record["resolved"] = false;
                } else {
                    std::vector<std::string> targets;
                    for (const std::string& t : opts.indirect.at(*it)) {
                        if (t == "@init_array") {
                            // The addresses come straight from the image's table. Each must be the
                            // start of a function, because Solver looks callees up with at(),
                            // which throws on an unknown address and ends the run as bad input.
                            for (uint32_t ctor : image.init_array) {
                                f.callees.insert(ctor);
                                targets.push_back(std::to_string(ctor));
                            }
                        } else if (const auto found = a.address_of.find(t); found != a.address_of.end()) {
                            f.callees.insert(found->second);
                            targets.push_back(t);
                        } else {
                            f.problems.push_back("indirect target " + t + " is not in the image");
                        }
                    }
                    record["resolved"] = true;
                    record["resolved_by"] = opts.indirect.at(*it);
                    record["targets"] = targets;
                }
                a.indirect_calls.push_back(record);
            } else if (const Function* callee = containing(a, *target); callee == nullptr) {
                // Reached only for a target below the first function, since containing finds an
                // owner for any later address.
                f.problems.push_back("branch to " + std::to_string(*target) + " outside every function");
            } else if (callee->address != f.address) {
                // A call, a tail call, or shared code elsewhere. A call inside
                // the function's own code (libgcc's local subroutines) adds no
                // frame: its pushes are among the function's own.
                f.callees.insert(callee->address);
            }
            // A bl leaves the flag set, because the callee normally returns here. If it is the
            // last instruction, runs_on_into gets a value, which build then ignores for functions
            // with a compiler figure.
            falls_through = m != "b";  // only an unconditional branch ends the code
            continue;
        }
        if (is(m, "bx")) {
            if (ops != "lr") {
                // --indirect does not cover this form: a bx through a register other than lr is
                // reported even if the function has an entry there.
                f.problems.push_back("indirect branch bx " + ops + " with unknown targets");
            }
            falls_through = false;
        } else if ((is(m, "pop") || is(m, "ldmia") || is(m, "ldm") || is(m, "ldmfd")) && list_has_pc(ops)) {
            // "pop {r4, pc}" and "ldmia sp!, {r4, pc}" take the return address from the stack and
            // are returns. With any other base the new pc comes from elsewhere in memory.
            if (!is(m, "pop") && !ops.starts_with("sp!")) {
                f.problems.push_back(message("indirect jump ", text));
            }
            falls_through = false;
        } else if ((is(m, "ldr") || is(m, "mov")) && ops.starts_with("pc,")) {
            // "ldr pc, [sp], #4" and "mov pc, lr" are returns; "ldr pc, [r3]" is a jump to an
            // unknown place.
            if (ops.find("[sp]") == std::string::npos && ops != "pc, lr") {
                f.problems.push_back(message("indirect jump ", text));
            }
            falls_through = false;
        } else if (is(m, "udf") || is(m, "bkpt")) {
            // Nothing is expected to execute past a trap, so what follows in memory does not count
            // as a continuation.
            falls_through = false;
        }
    }
    f.image_frame = decrements;
    // A symbol that received no instructions would still have the initial true, hence the second
    // test. The last function has no successor, and its runs_on_into stays empty.
    if (falls_through && !f.code.empty()) {
        auto next = a.functions.upper_bound(f.address);
        if (next != a.functions.end()) f.runs_on_into = next->first;
    }
}

// The order of the passes matters. Functions, address_of and each function's code must be complete
// before analyse_code runs, because it looks up branch targets and following functions anywhere in
// the image. Frames come last, as they compare its sums with the compiler's figures.
Analysis build(const Image& image, const std::vector<Instruction>& code, const CallGraphs& graphs,
               const Options& opts) {
    Analysis a;
    for (const Symbol& s : image.symbols) {
        if (!s.function) continue;
        // Symbols at one address share one entry: aliases become further names of a single node,
        // not nodes of their own.
        Function& f = a.functions[s.address];
        f.address = s.address;
        // Prefer a global name, then one the compiler knows.
        const bool preferred = f.names.empty() || (s.global && graphs.functions.contains(s.name));
        if (preferred) {
            // Each preferred name goes to the front, so the function is reported under the last
            // global, compiled name seen, or under its first symbol if there is none.
            f.names.insert(f.names.begin(), s.name);
        } else {
            f.names.push_back(s.name);
        }
    }
    std::map<std::string, int> name_uses;
    // Counts symbols, not addresses, so two functions with the same name give 2 and neither is
    // entered in address_of.
    for (const Symbol& s : image.symbols) {
        if (s.function) ++name_uses[s.name];
    }
    for (const auto& [address, f] : a.functions) {
        for (const std::string& n : f.names) {
            if (name_uses[n] == 1) a.address_of[n] = address;
        }
    }
    for (const Instruction& ins : code) {
        auto it = a.functions.upper_bound(ins.address);
        if (it == a.functions.begin()) continue;  // before the first function: not code
        std::prev(it)->second.code.push_back(ins);
    }
    for (auto& [address, f] : a.functions) analyse_code(a, f, opts, image);

    // Frames: the compiler's figure where one compiled function has the name.
    for (auto& [address, f] : a.functions) {
        f.frame = f.image_frame;
        f.frame_source = "image";
        for (const std::string& n : f.names) {
            // The name must be unique on both sides. Two compiled functions, or two symbols in the
            // image, would leave it open whether the figure belongs to this code.
            if (graphs.functions.count(n) != 1 || name_uses[n] != 1) continue;
            const CompiledFunction& cf = graphs.functions.find(n)->second;
            f.frame = cf.bytes;
            f.frame_source = "callgraph";
            if (cf.qualifier == "dynamic") {
                f.problems.push_back("frame depends on run-time values (" + cf.location + ")");
            }
            // The sum may exceed the compiler's figure, since it adds up alternative paths, but
            // should not fall below it. For a reported 48, a sum of 48 or 56 passes, while 40
            // means an instruction that lowers sp was not recognised.
            if (f.image_frame < cf.bytes) {
                f.problems.push_back("the code lowers sp by " + std::to_string(f.image_frame) +
                                     " bytes but the compiler reports " + std::to_string(cf.bytes) +
                                     ": the disassembly reading misses something");
            }
            // The compiler's calls, in addition to those seen in the code.
            const auto [from, to] = graphs.edges.equal_range(n);
            for (auto e = from; e != to; ++e) {
                // The compiler's graph uses this one name as the target of calls through pointers.
                // An --indirect entry under any alias settles it; the targets themselves were
                // added in analyse_code.
                if (e->second == "__indirect_call") {
                    const bool resolved = std::any_of(f.names.begin(), f.names.end(),
                                                      [&](const std::string& alias) { return opts.indirect.contains(alias); });
                    if (!resolved) f.problems.push_back("indirect call with unknown targets (" + cf.location + ")");
                } else if (const auto callee = a.address_of.find(e->second); callee != a.address_of.end()) {
                    f.callees.insert(callee->second);
                } else {
                    // Kept as a note and not as a problem: a call that survives in the code is
                    // found in the disassembly as well.
                    f.notes.push_back("compiler call to " + e->second + " is not in the image (expanded inline)");
                }
            }
            // One matching name is enough, as the other names are aliases of the same code.
            break;
        }
        // Compiled code never runs off its end into the next function: when
        // its last instruction is a call, that callee does not return.
        // Hand-written code may (libgcc's __aeabi_dsub runs on into __adddf3).
        if (f.runs_on_into && f.frame_source != "callgraph") {
            f.callees.insert(*f.runs_on_into);
            f.notes.push_back("runs on into " + a.functions.at(*f.runs_on_into).names.front());
        }
    }
    return a;
}

// Bytes include the frame of the first function on the path. An empty path stands for "nothing
// called", or for a walk cut short at a cycle.
struct Depth {
    uint32_t bytes = 0;
    std::vector<uint32_t> path;
};

// Finds the deepest path from any number of roots over one shared Analysis, which must outlive it
// and whose reachable flags it sets. Results and problems accumulate over the calls of deepest, so
// problems() is complete only after the last root.
class Solver {
public:
    explicit Solver(Analysis& a) : a_(a) {}

    Depth deepest(uint32_t root) {
        std::vector<uint32_t> stack;
        return visit(root, stack);
    }
    const std::vector<std::string>& problems() const { return problems_; }

private:
    // Depth first through the call graph: the depth is the graph's, and a
    // cycle, which is what makes the stack unbounded, is caught on the way.
    Depth visit(uint32_t address, std::vector<uint32_t>& stack) {  // NOLINT(misc-no-recursion)
        // A function enters the memo only when its visit is finished, so one still on the current
        // path gets past this line and is caught by the cycle check. The memo also makes each
        // function report its problems once, however many callers it has.
        if (const auto done = memo_.find(address); done != memo_.end()) return done->second;
        Function& f = a_.functions.at(address);
        // Finding the address on the current path means it calls itself, directly or through
        // others; fib in the unbounded test image gives "recursion: fib -> fib". The empty result
        // ends the walk, and the depths above it are no bound, which is why the problem is
        // recorded.
        if (std::find(stack.begin(), stack.end(), address) != stack.end()) {
            std::string cycle;
            for (auto it = std::find(stack.begin(), stack.end(), address); it != stack.end(); ++it) {
                cycle += a_.functions.at(*it).names.front() + " -> ";
            }
            problems_.push_back("recursion: " + cycle + f.names.front());
            return {};
        }
        f.reachable = true;
        for (const std::string& p : f.problems) problems_.push_back(f.names.front() + ": " + p);
        stack.push_back(address);
        Depth best;
        for (uint32_t callee : f.callees) {
            Depth d = visit(callee, stack);
            // The second condition lets a callee of zero bytes onto the path, so that it still
            // shows in the report. On a tie the first one stays, which is the lowest address, as
            // the set is ordered.
            if (d.bytes > best.bytes || best.path.empty()) best = d;
        }
        stack.pop_back();
        // Calls from one function run one after another, so only the deepest counts. With frames
        // of 8, 96 and 48 for reset, middle and leaf, leaf gives 48, middle 96 + 48 = 144 and
        // reset 152, even though middle calls leaf twice.
        Depth mine{f.frame + best.bytes, {address}};
        mine.path.insert(mine.path.end(), best.path.begin(), best.path.end());
        memo_[address] = mine;
        return mine;
    }

    Analysis& a_;
    std::map<uint32_t, Depth> memo_;
    std::vector<std::string> problems_;
};

// Lists the path from the root down; the frames add up to d.bytes.
json path_json(const Analysis& a, const Depth& d) {
    json out = json::array();
    for (uint32_t address : d.path) {
        const Function& f = a.functions.at(address);
        out.push_back({{"function", f.names.front()}, {"frame", f.frame}, {"from", f.frame_source}});
    }
    return out;
}

void print_path(const Analysis& a, const std::string& title, const Depth& d) {
    std::cout << title << ": " << d.bytes << " bytes\n";
    for (uint32_t address : d.path) {
        const Function& f = a.functions.at(address);
        std::cout << "    " << f.frame << "\t" << f.names.front() << " (" << f.frame_source << ")\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options opts = parse_options(argc, argv);
    try {
        const Image image = read_image(opts.elf);
        const std::vector<Instruction> code = disassemble(opts.objdump, opts.elf);
        const CallGraphs graphs = read_call_graphs(opts.callgraph_dir);
        Analysis a = build(image, code, graphs, opts);
        // Guards the fixed word numbers used below, of which 15 is the highest.
        if (image.vectors.size() < 16) throw std::runtime_error("vector table too short");
        if (!image.stack_bytes) throw std::runtime_error("the image has no Stack_Mem");

        // A zero word is an unused slot and gives nullopt. Any other must be exactly the start of
        // a function; an address inside one is an error, because the walk would start at the wrong
        // node.
        auto handler = [&](size_t word) -> std::optional<uint32_t> {
            const uint32_t address = image.vectors.at(word);
            if (address == 0) return std::nullopt;
            if (!a.functions.contains(address)) {
                throw std::runtime_error("vector word " + std::to_string(word) + " is not a function");
            }
            return address;
        };
        // One solver serves all the handlers, so that shared callees are walked once and the
        // problems end up in one list.
        Solver solver(a);
        // On Cortex-M, word 1 of the vector table is the reset entry and word 15 the SysTick
        // handler.
        const auto reset = handler(1);
        const auto systick = handler(15);
        if (!reset || !systick) throw std::runtime_error("no reset or SysTick handler in the vector table");
        const Depth main_path = solver.deepest(*reset);
        const Depth tick_path = solver.deepest(*systick);
        Depth fault_path;
        for (size_t word = 2; word <= 6; ++word) {  // NMI, HardFault, MemManage, BusFault, UsageFault
            if (const auto h = handler(word)) {
                const Depth d = solver.deepest(*h);
                // With >= a handler without a frame still replaces the empty start value and
                // appears in the report. On a tie the later word wins; only one fault handler
                // enters the sum.
                if (d.bytes >= fault_path.bytes) fault_path = d;
            }
        }
        // The handlers the firmware never triggers or enables, bounded all the same.
        json others = json::object();
        for (size_t word = 7; word < image.vectors.size(); ++word) {
            if (word == 15) continue;
            if (const auto h = handler(word)) {
                // These depths stay out of the worst case, but problems found on the way are
                // collected by the solver and fail the run. Slots that share a handler share one
                // key here.
                others[a.functions.at(*h).names.front()] = solver.deepest(*h).bytes;
            }
        }

        // With paths of 152, 56 and 0 bytes this is 152 + 108 + 56 + 108 + 0 = 424, or 41.4 % of a
        // 1024-byte stack.
        const uint32_t worst = main_path.bytes + kExceptionFrameBytes + tick_path.bytes +
                               kExceptionFrameBytes + fault_path.bytes;
        const uint32_t stack = *image.stack_bytes;
        // Must follow the last call of deepest. Sorting comes first because std::unique removes
        // only neighbouring duplicates, such as two "blx r3" in one function, whose messages carry
        // no address.
        std::vector<std::string> problems = solver.problems();
        std::sort(problems.begin(), problems.end());
        problems.erase(std::unique(problems.begin(), problems.end()), problems.end());

        size_t from_callgraph = 0, reachable = 0;
        json all_notes = json::array();
        json listing = json::array();
        for (const auto& entry : a.functions) {
            const Function& f = entry.second;
            // Functions reached from no handler are left out of the counts, the notes and the
            // listing.
            if (!f.reachable) continue;
            ++reachable;
            if (f.frame_source == "callgraph") ++from_callgraph;
            for (const std::string& n : f.notes) all_notes.push_back(f.names.front() + ": " + n);
            json callees = json::array();
            for (uint32_t c : f.callees) callees.push_back(a.functions.at(c).names.front());
            listing.push_back({{"function", f.names.front()},
                               {"frame", f.frame},
                               {"from", f.frame_source},
                               {"code_lowers_sp_by", f.image_frame},
                               {"calls", callees}});
        }

        print_path(a, "deepest path from the reset entry", main_path);
        print_path(a, "deepest SysTick path", tick_path);
        print_path(a, "deepest fault handler", fault_path);
        const double percent = 100.0 * worst / stack;
        // print_path writes through std::cout and this through stdio; the lines stay in order
        // because the two streams are synchronised by default.
        std::printf("worst case: %u + %u + %u + %u + %u = %u of %u bytes (%.1f %%)\n", main_path.bytes,
                    kExceptionFrameBytes, tick_path.bytes, kExceptionFrameBytes, fault_path.bytes, worst,
                    stack, percent);
        std::printf("functions reached: %zu (%zu with the compiler's figure, %zu read from the image)\n",
                    reachable, from_callgraph, reachable - from_callgraph);
        for (const json& ic : a.indirect_calls) std::cout << "indirect call: " << ic.dump() << "\n";
        for (const std::string& p : problems) std::cout << "PROBLEM: " << p << "\n";

        // Both parts are needed: with a problem present, worst may be small and still bound
        // nothing. For the same reason "fits" in the JSON means little unless "bounded" is true. A
        // depth equal to the reservation passes.
        const bool ok = problems.empty() && worst <= stack;
        // Written for a failed verdict as well, so the report can show why. Errors that end in the
        // catch block before this point leave no file.
        if (!opts.json_out.empty()) {
            json out = {
                {"stack_bytes", stack},
                {"stack_worst_case_bytes", worst},
                {"stack_worst_case_percent", percent},
                {"bounded", problems.empty()},
                {"fits", worst <= stack},
                {"main_path_bytes", main_path.bytes},
                {"systick_path_bytes", tick_path.bytes},
                {"fault_path_bytes", fault_path.bytes},
                {"exception_frame_bytes", kExceptionFrameBytes},
                {"main_path", path_json(a, main_path)},
                {"systick_path", path_json(a, tick_path)},
                {"fault_path", path_json(a, fault_path)},
                {"handlers_not_enabled", others},
                {"functions_reached", reachable},
                {"functions_from_callgraph", from_callgraph},
                {"call_graph_units", graphs.units},
                {"stack_usage_entries", graphs.su_entries},
                {"indirect_calls", a.indirect_calls},
                {"problems", problems},
                {"notes", all_notes},
                {"functions", listing},
            };
            const fs::path path(opts.json_out);
            // A bare file name has no parent, and there is then no directory to create.
            if (path.has_parent_path()) fs::create_directories(path.parent_path());
            std::ofstream(path) << out.dump(2) << "\n";
        }
        std::cout << (ok ? "stack: bounded and within the reservation\n"
                         : "stack: NOT shown to fit the reservation\n");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        // Also receives what the libraries throw, such as number conversion, directory walking and
        // JSON errors, since these derive from std::exception.
        std::cerr << "stack_usage: " << e.what() << "\n";
        return 2;
    }
}
