// SPDX-License-Identifier: BSD-2-Clause
// The waveform of a known script, read back through gtkwave's own
// converters (vcd2fst, then fst2vcd): its signals and values, and a text
// output that is the same with and without it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "flash.hpp"
#include "script.hpp"
#include "sim.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

struct change {
  uint64_t t;
  std::optional<uint64_t> v;  // none: unknown
};
using waves = std::map<std::string, std::vector<change>>;

std::optional<uint64_t> bits(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c != '0' && c != '1') return std::nullopt;
    v = v << 1 | static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Signals by their scope path ("bus.addr"), each with its changes in order.
waves read_vcd(const fs::path& path) {
  std::ifstream in(path);
  waves w;
  std::map<std::string, std::string> names;
  std::vector<std::string> scopes;
  uint64_t t = 0;
  bool defined = false;  // values come after the definitions
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (first == "$enddefinitions") {
      defined = true;
    } else if (first == "$scope") {
      std::string kind, name;
      words >> kind >> name;
      scopes.push_back(name);
    } else if (first == "$upscope") {
      scopes.pop_back();
    } else if (first == "$var") {
      std::string kind, width, id, name;
      words >> kind >> width >> id >> name;
      std::string full;
      for (size_t i = 1; i < scopes.size(); ++i) full += scopes[i] + '.';  // below korvex_sim
      names[id] = full + name;
    } else if (!defined) {
      continue;
    } else if (first[0] == '#') {
      t = std::stoull(first.substr(1));
    } else if (first[0] == 'b') {
      std::string id;
      words >> id;
      w[names.at(id)].push_back({t, bits(first.substr(1))});
    } else if (first[0] == '0' || first[0] == '1' || first[0] == 'x') {
      w[names.at(first.substr(1))].push_back({t, bits(first.substr(0, 1))});
    }
  }
  return w;
}

// The value a signal holds at time t.
std::optional<uint64_t> value_at(const waves& w, const std::string& name, uint64_t t) {
  std::optional<uint64_t> v;
  for (const auto& c : w.at(name))
    if (c.t <= t) v = c.v;
  return v;
}

// Moments at which a 1-bit signal rises.
std::vector<uint64_t> rises(const waves& w, const std::string& name) {
  std::vector<uint64_t> at;
  for (const auto& c : w.at(name))
    if (c.v == 1u) at.push_back(c.t);
  return at;
}

std::vector<std::pair<uint64_t, uint64_t>> changes(const waves& w, const std::string& name) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& c : w.at(name))
    if (c.v) out.emplace_back(c.t, *c.v);
  return out;
}

struct access {
  char dir;
  int width;
  uint64_t card_addr, data;
  bool operator==(const access&) const = default;
};

void PrintTo(const access& a, std::ostream* os) {
  *os << a.dir << a.width << "@0x" << std::hex << a.card_addr << "=0x" << a.data;
}

std::vector<access> accesses(const waves& w, uint64_t* first_at = nullptr) {
  std::vector<std::pair<uint64_t, char>> strobes;
  for (uint64_t t : rises(w, "bus.rd")) strobes.emplace_back(t, 'R');
  for (uint64_t t : rises(w, "bus.wr")) strobes.emplace_back(t, 'W');
  std::sort(strobes.begin(), strobes.end());
  std::vector<access> out;
  for (auto [t, dir] : strobes)
    out.push_back({dir, static_cast<int>(value_at(w, "bus.width", t).value_or(0)),
                   value_at(w, "bus.card_addr", t).value_or(~0ull), value_at(w, "bus.data", t).value_or(~0ull)});
  if (first_at && !strobes.empty()) *first_at = strobes.front().first;
  return out;
}

struct ran {
  int status;
  std::string out, err;
};

ran run(const std::string& script, ksim::run_options options = {}) {
  std::istringstream in(script);
  std::ostringstream out, err;
  int status = ksim::run_script(in, out, err, options);
  return {status, out.str(), err.str()};
}

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Waveform : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string made = testing_support::scratch_dir("korvex-vcd");
    ASSERT_FALSE(made.empty());
    dir = made;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Through gtkwave's converters and back: what a VCD reader makes of it.
  waves read_back(const fs::path& vcd) {
    fs::path fst = dir / "w.fst", back = dir / "back.vcd";
    EXPECT_EQ(shell("vcd2fst " + vcd.string() + " " + fst.string() + " >/dev/null 2>&1"), 0)
        << "vcd2fst (gtkwave, installed by scripts/setup)";
    EXPECT_EQ(shell("fst2vcd " + fst.string() + " > " + back.string() + " 2>/dev/null"), 0);
    return read_vcd(back);
  }

  fs::path dir;
};

// 12 V parts: the first write waits for Vpp to settle (10 ticks); the
// erase runs 80 ticks from tick 10; Vpp goes off 100 ticks after it ends.
const char* steps =
    "load\nattach\ninsert\n"
    "write 0x10 cafe\nread 0x10 2\nwrite 0x21 ab\nerase 0\ntick 200\n";
const char* card = "region common 0 4m 128k 200 0x89\n";

constexpr uint64_t TICK = 10'000'000;  // ns

TEST_F(Waveform, ShowsEveryBusAccessPartAndRequestOfAKnownScript) {
  fs::path vcd = dir / "run.vcd";
  ran traced = run(std::string(card) + "trace " + vcd.string() + "\n" + steps);
  ran plain = run(std::string(card) + steps);
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.out, plain.out) << "the text output is the same byte for byte";
  waves w = read_back(vcd);
  ASSERT_FALSE(w.empty());

  // The bus, access by access in program order: the first write's settled
  // delivery, the read, then the odd byte's write with its status accesses
  // at its own odd address.
  uint64_t first_at = 0;
  std::vector<access> got = accesses(w, &first_at);
  const std::vector<access> restore = {
      {'W', 16, 0x0, 0x5050}, {'W', 16, 0x0, 0x7070}, {'R', 16, 0x0, 0x8080}, {'W', 16, 0x0, 0xffff}};
  std::vector<access> want = {
      {'W', 16, 0x10, 0x7070}, {'R', 16, 0x10, 0x8080}, {'W', 16, 0x10, 0x4040}, {'W', 16, 0x10, 0xfeca},
      {'W', 16, 0x10, 0x7070}, {'R', 16, 0x10, 0x8080}};
  want.insert(want.end(), restore.begin(), restore.end());
  want.push_back({'R', 16, 0x10, 0xfeca});
  for (access a : std::vector<access>{{'W', 16, 0x21, 0x7070}, {'R', 8, 0x21, 0x80}, {'W', 8, 0x21, 0x40},
                                      {'W', 8, 0x21, 0xab}, {'W', 16, 0x21, 0x7070}, {'R', 16, 0x21, 0x8080}})
    want.push_back(a);
  want.insert(want.end(), restore.begin(), restore.end());
  want.push_back({'W', 16, 0x0, 0x2020});  // the erase begins
  want.push_back({'W', 16, 0x0, 0xd0d0});
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<access>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(first_at, 10 * TICK + 2) << "after the settling wait, 2 ns past the window move";
  EXPECT_EQ(value_at(w, "bus.addr", first_at), 0xd0010u) << "the bus address of card offset 0x10";
  EXPECT_EQ(value_at(w, "bus.win_offset", first_at), 0u);
  EXPECT_EQ(value_at(w, "bus.attr", first_at), 0u);
  EXPECT_EQ(value_at(w, "bus.wr", first_at + 1), 0u) << "a strobe is 1 ns high";

  // Vpp: raised by the first write's first delivery, off 100 ticks after
  // the erase, the last holder, ended at tick 90.
  auto vpp = changes(w, "socket.vpp1");
  ASSERT_EQ(vpp.size(), 3u);
  EXPECT_EQ(vpp[1].second, 120u);
  EXPECT_LT(vpp[1].first, 10 * TICK);
  EXPECT_EQ(vpp[2], (std::pair<uint64_t, uint64_t>{190 * TICK, 0}));
  EXPECT_EQ(changes(w, "socket.vpp2"), vpp);
  EXPECT_EQ(changes(w, "socket.card_in").back().second, 1u);

  // The even part of pair 0: programming, then status, for the first
  // write; erasing and not ready from the erase's start until its end at
  // tick 90 by the bench clock.
  auto mode = changes(w, "card.common0.pair0.even.mode");
  auto ready = changes(w, "card.common0.pair0.even.ready");
  std::vector<uint64_t> modes;
  for (auto [t, v] : mode) modes.push_back(v);
  EXPECT_EQ(std::vector<uint64_t>(modes.begin(), modes.begin() + 4), (std::vector<uint64_t>{0, 1, 2, 1}));
  ASSERT_GE(ready.size(), 3u);
  EXPECT_EQ(ready[ready.size() - 2].second, 0u);
  EXPECT_GT(ready[ready.size() - 2].first, 10 * TICK);
  EXPECT_EQ(ready.back(), (std::pair<uint64_t, uint64_t>{90 * TICK, 1}));
  EXPECT_EQ(value_at(w, "card.common0.pair0.even.mode", 90 * TICK), 1u) << "status mode when the erase ends";
  EXPECT_EQ(mode.back().second, 0u) << "read array once the driver is done";
  EXPECT_EQ(changes(w, "card.common0.pair1.even.mode").size(), 1u) << "pair 1 was never touched";

  // Requests: four, each marked from start to end; the first write's
  // deliveries answer 24 then 0, the erase's last 0.
  EXPECT_EQ(rises(w, "request.active").size(), 4u);
  EXPECT_EQ(rises(w, "request.delivery").size(), 2u + 1 + 1 + 9);
  auto results = changes(w, "request.result");
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[0].second, 24u);
  EXPECT_EQ(results[1].second, 0u);
  EXPECT_EQ(value_at(w, "request.result", 190 * TICK), 0u);
  EXPECT_EQ(value_at(w, "request.action", 190 * TICK), 0u) << "erase";
  EXPECT_EQ(value_at(w, "request.active", 190 * TICK), 0u);
}

// A read of another block of the erasing pair: both parts show the erase
// suspended, and ready, while the read runs, then erasing again.
TEST_F(Waveform, ShowsAnEraseSuspendedForARead) {
  fs::path vpp0 = dir / "suspend.vcd";
  ran got = run("region common 0 4m 128k 200 0xaa\ntrace " + vpp0.string() +
                "\nload\nattach\ninsert\nerase 0 once\ntick 10\nread 0x20000 2\nerase 0 again\n");
  ASSERT_EQ(got.status, 0) << got.err;
  waves w = read_back(vpp0);
  for (const char* lane : {"even", "odd"}) {
    SCOPED_TRACE(lane);
    std::string part = std::string("card.common0.pair0.") + lane;
    std::vector<uint64_t> modes;
    for (auto [t, v] : changes(w, part + ".mode")) modes.push_back(v);
    EXPECT_EQ(modes, (std::vector<uint64_t>{0, 3, 4, 3, 1, 0}))
        << "read array, erasing, suspended, erasing, status at its end, read array";
    auto suspended = std::find_if(w.at(part + ".mode").begin(), w.at(part + ".mode").end(),
                                  [](const change& c) { return c.v == 4u; });
    ASSERT_NE(suspended, w.at(part + ".mode").end());
    EXPECT_EQ(value_at(w, part + ".ready", suspended->t), 1u);
    EXPECT_GE(suspended->t, 10 * TICK);
  }
}

// A request run while another sleeps in its first copy: once it ends the
// markers show the outer request again, whose result ends it.  A status
// above 255 shows whole.
TEST_F(Waveform, MarksTheOuterRequestAfterANestedOneAndResultsWhole) {
  fs::path vcd = dir / "nested.vcd";
  ran got = run("region common 0 4m 128k 200 0xaa\ntrace " + vcd.string() +
                "\nload\nattach\ninsert\nwrite 0x20010 1234 user during read 0x40020 4\n"
                "fail MTDModifyWindow 1 300\nread 0x60000 2\n");
  ASSERT_EQ(got.status, 0) << got.err;
  waves w = read_back(vcd);
  EXPECT_EQ(rises(w, "request.active").size(), 2u) << "the nested read within the write's marker";
  // Results in order: the nested read's refusal, the write's success after
  // its delivery came back up, the failing read's status.
  auto results = changes(w, "request.result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].second, 24u);
  uint64_t write_end = results[1].first;
  EXPECT_EQ(results[1].second, 0u);
  EXPECT_EQ(value_at(w, "request.offset", write_end), 0x20010u);
  EXPECT_EQ(value_at(w, "request.length", write_end), 2u);
  EXPECT_EQ(value_at(w, "request.action", write_end), 2u) << "write";
  EXPECT_EQ(rises(w, "request.delivery").size(), 4u) << "the write's, the read's, the write's again, the last read's";
  EXPECT_EQ(changes(w, "request.result").back().second, 300u);
}

// trace off leaves out what happens until trace on, which shows every
// signal as it then stands: here an erase begun while nothing recorded.
TEST_F(Waveform, RecordsOnlyBetweenTraceOnAndOff) {
  fs::path vcd = dir / "paused.vcd";
  const std::string steps =
      "load\nattach\ninsert\nwrite 0x10 1234\ntrace off\nread 0x10 2\nerase 0 once\ntick 5\ntrace on\n"
      "trace on\nread 0x20000 2\nerase 0 again\n";
  const std::string card = "region common 0 4m 128k 200 0xaa\n";
  ran paused = run(card + "trace " + vcd.string() + "\n" + steps);
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out, run(card + steps).out);
  waves w = read_back(vcd);
  auto got = accesses(w);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::count(got.begin(), got.end(), access{'R', 16, 0x10, 0x3412}), 0) << "the read while off";
  EXPECT_EQ(std::count(got.begin(), got.end(), access{'W', 16, 0x0, 0x2020}), 0) << "the erase's start while off";
  EXPECT_EQ(std::count(got.begin(), got.end(), access{'R', 16, 0x20000, 0xffff}), 1) << "the read after on";
  std::vector<uint64_t> modes;
  for (auto [t, v] : changes(w, "card.common0.pair0.even.mode")) modes.push_back(v);
  EXPECT_EQ(modes, (std::vector<uint64_t>{0, 1, 2, 1, 0, 3, 4, 3, 1, 0}))
      << "the write's modes, then erasing as recording resumed, suspended for the read, and the end";
}

// The translate filters shipped with the examples name what the waveform
// carries: every mode a part shows, every action, every command the driver
// writes (in both cases of hex digits, as viewers differ).
TEST(TranslateFilters, NameEveryValueTheWaveformCarries) {
  auto entries = [](const char* file) {
    std::map<std::string, std::string> named;
    std::ifstream in(fs::path(KSIM_EXAMPLES) / file);
    for (std::string value, name; in >> value >> name;) named[value] = name;
    return named;
  };
  using mode = ksim::Card::part_mode;
  auto modes = entries("mode.filter");
  for (auto m : {mode::read_array, mode::read_status, mode::programming, mode::erasing, mode::suspended})
    EXPECT_EQ(modes.count(std::to_string(static_cast<int>(m))), 1u) << static_cast<int>(m);
  EXPECT_EQ(modes.size(), 5u);
  auto actions = entries("action.filter");
  for (auto a : {ksim::action::erase, ksim::action::read, ksim::action::write, ksim::action::copy})
    EXPECT_EQ(actions.count(std::to_string(static_cast<int>(a))), 1u) << static_cast<int>(a);
  auto commands = entries("command.filter");
  for (uint16_t c : {CMD_READ_ARRAY, CMD_READ_STATUS, CMD_CLEAR_STATUS, CMD_PROGRAM, CMD_ERASE_SETUP,
                     CMD_ERASE_CONFIRM, CMD_ERASE_SUSPEND, uint16_t{CMD_PROGRAM_BYTE}}) {
    char upper[8], lower[8];
    std::snprintf(upper, sizeof upper, "%04X", c);
    std::snprintf(lower, sizeof lower, "%04x", c);
    EXPECT_EQ(commands.count(upper), 1u) << upper;
    EXPECT_EQ(commands.count(lower), 1u) << lower;
  }
}

TEST_F(Waveform, ChosenPerRunOrPerScript) {
  fs::path per_run = dir / "run.vcd", per_script = dir / "script.vcd";
  std::string script = std::string(card) + "trace " + per_script.string() + "\n" + steps;
  ran both = run(script, {per_run.string()});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, run(std::string(card) + steps).out);
  EXPECT_TRUE(fs::exists(per_run));
  EXPECT_FALSE(fs::exists(per_script)) << "the run's choice holds over the script's";
  EXPECT_FALSE(accesses(read_back(per_run)).empty());

  // The program itself, as its users run it.
  fs::path script_file = dir / "run.ksim", from_program = dir / "program.vcd";
  std::ofstream(script_file) << card << steps;
  auto program = testing_support::run_command(testing_support::build_path("korvex/korvex-sim") + " --vcd " +
                                              from_program.string() + " " + script_file.string());
  EXPECT_EQ(WEXITSTATUS(program.status), 0);
  EXPECT_EQ(program.out, both.out);
  EXPECT_EQ(accesses(read_back(from_program)), accesses(read_back(per_run)));

  const struct {
    std::string script, err;
  } rows[] = {
      {"load\ntrace " + per_script.string() + "\n", "korvex-sim: line 2: trace: must come before load\n"},
      {"trace " + per_script.string() + "\ntrace " + per_script.string() + "\n",
       "korvex-sim: line 2: trace: the run has a waveform already\n"},
      {"trace " + (dir / "no/such.vcd").string() + "\n",
       "korvex-sim: line 1: trace: " + (dir / "no/such.vcd").string() + ": No such file or directory\n"},
  };
  for (const auto& r : rows) {
    auto got = run(r.script);
    EXPECT_EQ(got.status, 2) << r.script;
    EXPECT_EQ(got.err, r.err) << r.script;
  }
  auto got = run("clock\n", {(dir / "no/such.vcd").string()});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "korvex-sim: --vcd " + (dir / "no/such.vcd").string() + ": No such file or directory\n");
}

// Every script of the suites and every example prints the same, byte for
// byte, and ends the same, with a waveform as without.
TEST_F(Waveform, LeavesEveryScriptsOutputAsItWas) {
  size_t seen = 0;
  for (const char* folder : {KSIM_SCRIPTS, KSIM_EXAMPLES})
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".ksim") continue;
      ++seen;
      std::ifstream in(entry.path());
      std::string script((std::istreambuf_iterator<char>(in)), {});
      ran plain = run(script);
      ran traced = run(script, {(dir / "any.vcd").string()});
      EXPECT_EQ(traced.out, plain.out) << entry.path();
      EXPECT_EQ(traced.err, plain.err) << entry.path();
      EXPECT_EQ(traced.status, plain.status) << entry.path();
    }
  EXPECT_GE(seen, 10u);
}

// A waveform longer than the pieces it goes to its file in, written into
// blocks set aside ahead of it: every access is in it, in order, across the
// pieces, and no block stays set aside past its end.
TEST_F(Waveform, ALongOneIsWholeAndHoldsNoBlocksPastItsEnd) {
  fs::path vcd = dir / "long.vcd";
  ran got = run(std::string(card) + "trace " + vcd.string() + "\nload\nattach\ninsert\nread 0 0x10000\n");
  ASSERT_EQ(got.status, 0) << got.err;
  struct stat st {};
  ASSERT_EQ(::stat(vcd.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1 << 20);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size) + (1 << 20));
  std::vector<access> seen = accesses(read_vcd(vcd));
  ASSERT_EQ(seen.size(), 0x8000u);
  for (size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], (access{'R', 16, 2 * i, 0xffff})) << "access " << i;
}

// The text itself, byte for byte, against a waveform written by an earlier
// way of formatting it: times that gain a digit, values of every width,
// unknowns after a pause.
TEST_F(Waveform, WritesTheSameTextAsEver) {
  std::string base = std::string(KSIM_SCRIPTS) + "/waveform-text";
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  fs::path vcd = dir / "text.vcd";
  ran got = run(slurp(base + ".ksim"), {vcd.string()});
  ASSERT_EQ(got.status, 0) << got.err;
  std::string want = slurp(base + ".vcd");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(slurp(vcd.string()), want);
}

}  // namespace
