// SPDX-License-Identifier: BSD-2-Clause
#include "script.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "random_workload.hpp"
#include "sim.hpp"

namespace ksim {

namespace {

using words = std::vector<std::string>;

// Interprets a korvex-sim script: each line is cut at '#', split into words and dispatched by its
// first word to calls on one Sim that lasts the whole run. Commands leave behind their result
// code, the data read and the log lines printed, and later expect lines compare against that
// record. Two kinds of failure are kept apart: a script error sets error_ and returns false, which
// stops the run, while an expectation that does not hold sets missed_ and returns true, so the
// script goes on. run_script turns both into messages and an exit status.
constexpr uint64_t random_steps_max = 10'000'000;

// Carriage returns count as blanks, so scripts with CRLF line ends work. Runs of blanks give no
// empty words, and there is no quoting: a word cannot hold a blank.
words split(std::string_view text) {
  words out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Decimal or 0x hexadecimal, optionally ending in k or m.
std::optional<uint64_t> number(std::string_view text) {
  uint64_t scale = 1;
  // The suffix is taken off first, so it goes with either base: 0x10k loses its k, parses as 16
  // and gives 16384.
  if (!text.empty() && (text.back() == 'k' || text.back() == 'm')) {
    scale = text.back() == 'k' ? 1024 : 1048576;
    text.remove_suffix(1);
  }
  int base = 10;
  // A bare 0x is too short for this test, stays decimal and is refused below, where the parse
  // stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character it cannot use, so without the end test 12x
  // would pass as 12. A sign is refused too, the type being unsigned.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Refuses what the multiplication would wrap: with k the largest value is 18014398509481983, and
  // one more would be exactly 2^64.
  if (value > UINT64_MAX / scale) return std::nullopt;
  return value * scale;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0xa5 takes digits[10] and digits[5] and gives a5, the form parse_data reads
    // back.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

const char* verb_of(action what) {
  // There is no default case, so a compiler that checks enum switches can point at a new action
  // that has no name here.
  switch (what) {
  case action::read: return "read";
  case action::write: return "write";
  case action::erase: return "erase";
  case action::copy: return "copy";
  }
  return "?";
}

std::string hex_number(uint64_t value) {
  // Room for 0x, 16 digits and the terminator is 19 characters. The cast is there because uint64_t
  // need not be the type that %llx expects.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The calls come in order: trace_run() if wanted, then line() for each script line with missed()
// read after it, then end(). The object must stay where it was built, because the log sink holds
// its address.
class Interpreter {
public:
  explicit Interpreter(std::ostream& out) : out_(out) {
    sim_.sink([this](const std::string& line) {
      out_ << line << '\n';
      printed_.push_back(line);
    });
  }

  // One script line; false on a script error (error() says which).  An
  // expectation that does not hold is no script error: missed() says it.
  bool line(const std::string& text) {
    std::string_view body = text;
    // A '#' starts a comment wherever it stands, inside a word or in the text of an expect log as
    // well.
    if (size_t hash = body.find('#'); hash != std::string_view::npos) body = body.substr(0, hash);
    words w = split(body);
    if (w.empty()) return true;
    if (w.size() >= 2 && w[0] == "expect" && w[1] == "log") return expect_log(body);  // its spaces count
    // Expect lines leave the list alone, so several of them can check the same command. Blank and
    // comment lines have returned above and keep it too.
    if (w[0] != "expect") printed_.clear();
    bool ok = command(w);
    sim_.flush_log();
    return ok;
  }

  const std::string& error() const { return error_; }
  // The expectation of the last line that did not hold, once.
  std::string missed() { return std::exchange(missed_, {}); }

  // The run's waveform, chosen before the script.
  bool trace_run(const std::string& path) {
    // From here on a trace FILE line in the script is accepted but opens nothing.
    per_run_trace_ = true;
    if (sim_.trace(path)) return true;
    end_error_ = "--vcd " + sim_.error();
    return false;
  }

  // The bench's end; false when the card's image could not be written.
  bool end() {
    if (sim_.end()) return true;
    end_error_ = sim_.error();
    return false;
  }
  const std::string& end_error() const { return end_error_; }

private:
  bool fail(std::string message) {
    // The first error wins: when a command inside a during list fails, its message is the one
    // reported, whatever the request around it says.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool arity(const words& w, size_t least, size_t most) {
    // The verb does not count as an argument, and w must hold at least the verb or size() - 1
    // would wrap. For tick 5 6 with most 1, w[most + 1] is the first surplus word, 6.
    if (w.size() - 1 < least) return fail(w[0] + ": missing argument");
    if (w.size() - 1 > most) return fail(w[0] + ": unexpected argument '" + w[most + 1] + "'");
    return true;
  }

  // Leaves value alone on failure. The default limit keeps numbers within 32 bits; a caller with a
  // narrower T must pass a limit that T can hold, since the cast does not check.
  template <typename T = uint64_t>
  bool num(const std::string& text, T& value, uint64_t limit = UINT32_MAX) {
    auto n = number(text);
    if (!n) return fail("bad number '" + text + "'");
    if (*n > limit) return fail("number out of range '" + text + "'");
    value = static_cast<T>(*n);
    return true;
  }

  // A count that may be negative (module parameters).
  bool signed_num(const std::string& text, int& value) {
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude;
    // The range has one more value below zero than above: -2147483648 passes and 2147483648 is
    // refused. The negation is done in int64_t, where 0x80000000 fits. A second minus fails, as
    // number() takes no sign.
    if (!num(negative ? text.substr(1) : text, magnitude, negative ? 0x80000000ull : 0x7fffffffull)) return false;
    value = negative ? static_cast<int>(-static_cast<int64_t>(magnitude)) : static_cast<int>(magnitude);
    return true;
  }

  // The code must hold a value here; lifecycle() checks that first.
  void result(const std::string& verb, std::optional<int> code) {
    out_ << verb << " -> " << *code << '\n';
    answered(*code);
  }

  // An empty code is a script error. A code that is there, even one that reports a failure, is an
  // answer the script can test with expect result.
  bool lifecycle(const std::string& verb, std::optional<int> code) {
    if (!code) return fail(verb + ": " + sim_.error());
    result(verb, code);
    return true;
  }

  // What the last command answered, for expect lines.
  void answered(int code, std::optional<std::vector<uint8_t>> data = std::nullopt) {
    last_code_ = code;
    // An answer without data drops the older bytes, so expect data cannot match a read from before
    // it. Commands that never come here, such as tick or clock, leave both the code and the data
    // in place.
    last_data_ = std::move(data);
  }

  bool miss(std::string what) {
    // A miss counts as a line that ran, hence true. There is room for one message, and a later
    // miss replaces it if missed() has not been read in between.
    missed_ = std::move(what);
    return true;
  }

  // Knows only result and data. expect log is caught by line(), which still has the unsplit text;
  // in a during list, which comes straight to command(), it is an unknown kind.
  bool expect(const words& w) {
    if (w.size() < 2) return fail("expect: result, data or log");
    if (w[1] == "result") {
      int code;
      if (!arity(w, 2, 2) || !signed_num(w[2], code)) return false;
      if (!last_code_) return miss("expect result " + w[2] + ": no result yet");
      if (*last_code_ != code) return miss("expect result " + w[2] + ": got " + std::to_string(*last_code_));
      return true;
    }
    if (w[1] == "data") {
      if (!arity(w, 2, 2)) return false;
      std::vector<uint8_t> want;
      if (!parse_data(w[2], want)) return fail("expect data: bad data '" + w[2] + "'");
      if (!last_data_) return miss("expect data " + w[2] + ": no data (the last command read none)");
      if (*last_data_ != want) return miss("expect data " + w[2] + ": got " + hex(*last_data_));
      return true;
    }
    return fail("expect: unknown kind '" + w[1] + "'");
  }

  // expect log TEXT: the command before printed a line that is TEXT exactly:
  // the rest of the script line after one space, its spaces as they stand.
  bool expect_log(std::string_view body) {
    // The first "log" is the keyword itself, because line() has checked the first two words and
    // "expect" does not contain it.
    size_t at = body.find("log") + 3;
    if (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    std::string want(body.substr(at));
    while (!want.empty() && (want.back() == '\r' || want.back() == ' ' || want.back() == '\t')) want.pop_back();
    if (want.empty()) return fail("expect log: missing line");
    if (std::find(printed_.begin(), printed_.end(), want) == printed_.end())
      return miss("expect log " + want + ": not printed");
    return true;
  }

  // random SEED COUNT: a bounded random workload checked against a model.
  bool random(const words& w) {
    uint64_t seed, count;
    // The seed may use all 64 bits, the count is capped at 10,000,000. Suffixes count in 1024s, so
    // 9m is 9437184 and passes, while 10m is 10485760 and is out of range.
    if (!arity(w, 2, 2) || !num(w[1], seed, UINT64_MAX) || !num(w[2], count, random_steps_max)) return false;
    random_outcome done = random_workload(sim_, seed, count);
    // A card that is not there stops the script. A difference, further down, is only a miss, and
    // the lines after it still run.
    if (done.script_error) return fail(done.difference);
    out_ << "random " << w[1] << ' ' << w[2] << " -> ";
    if (done.difference.empty()) {
      out_ << "ok\n";
      return true;
    }
    out_ << "differs at step " << done.steps << '\n';
    return miss("random seed " + std::to_string(seed) + ": step " + std::to_string(done.steps) + ": " +
                done.difference);
  }

  // cut ACCESS, or cut random SEED [MAX]: the access drawn from 1..MAX (32).
  bool cut(const words& w) {
    // The bounds fit the random form; the plain form narrows them to one argument below.
    if (!arity(w, 1, 3)) return false;
    uint64_t access;
    if (w[1] == "random") {
      uint64_t seed, most = 32;
      if (w.size() < 3) return fail("cut random: missing seed");
      if (!num(w[2], seed, UINT64_MAX) || (w.size() == 4 && !num(w[3], most, UINT32_MAX))) return false;
      if (most == 0) return fail("cut random: MAX must be at least 1");
      // The generator is built afresh from the seed, so the same SEED and MAX draw the same access
      // again with the same standard library. The access is printed, and can be given to a plain
      // cut to repeat the run without the draw.
      std::mt19937_64 rng(seed);
      access = std::uniform_int_distribution<uint64_t>(1, most)(rng);
      out_ << "cut at bus access " << access << '\n';
    } else {
      if (!arity(w, 1, 1) || !num(w[1], access, UINT64_MAX)) return false;
      if (access == 0) return fail("cut: the first access is 1");
    }
    sim_.cut(access);
    return true;
  }

  // Dispatches one command, for line() and also for a during list while a request is under way. A
  // false return must always come with error_ set by fail(), because transfer() finds a failed
  // during command only by looking there.
  bool command(const words& w) {
    const std::string& verb = w[0];
    if (verb == "expect") return expect(w);
    if (verb == "random") return random(w);
    if (verb == "region") return region(w);
    if (verb == "window") {
      uint32_t size;
      if (!arity(w, 1, 1) || !num(w[1], size)) return false;
      // A power of two has a single bit set, which size - 1 clears: 4096 & 4095 is 0, while 6 & 5
      // is 4 and is refused. Zero would pass the mask test, so it is tested by itself.
      if (size == 0 || (size & (size - 1))) return fail("window size must be a power of two");
      sim_.window(size);
      return true;
    }
    if (verb == "protect") {
      if (!arity(w, 1, 1)) return false;
      if (w[1] != "on" && w[1] != "off") return fail("protect: on or off");
      sim_.protect(w[1] == "on");
      return true;
    }
    if (verb == "revision") {
      uint32_t value;
      if (!arity(w, 1, 1) || !num(w[1], value)) return false;
      sim_.revision(value);
      return true;
    }
    if (verb == "param") {
      int value;
      if (!arity(w, 2, 2) || !signed_num(w[2], value)) return false;
      if (!sim_.param(w[1], value)) return fail("unknown parameter '" + w[1] + "'");
      return true;
    }
    if (verb == "erase-time" || verb == "reset-time") {
      uint64_t value;
      if (!arity(w, 1, 1) || !num(w[1], value)) return false;
      verb == "erase-time" ? sim_.erase_time(value) : sim_.reset_time(value);
      return true;
    }
    if (verb == "trace") {
      if (!arity(w, 1, 1)) return false;
      if (w[1] == "on" || w[1] == "off") {  // anywhere; nothing when the run has no waveform
        sim_.record(w[1] == "on");
        return true;
      }
      // loaded_once_ stays set after an unload, so a waveform can be chosen only before the first
      // load of the run.
      if (loaded_once_) return fail("trace: must come before load");
      if (traced_) return fail("trace: the run has a waveform already");
      traced_ = true;
      if (per_run_trace_) return true;  // the run's --vcd holds
      if (!sim_.trace(w[1])) return fail("trace: " + sim_.error());
      return true;
    }
    if (verb == "image") {
      if (!arity(w, 1, 1)) return false;
      if (!sim_.image(w[1])) return fail("image: " + sim_.error());
      return true;
    }
    if (verb == "fail") return failure(w);
    if (verb == "endurance") {
      uint64_t erases;
      if (!arity(w, 1, 1) || !num(w[1], erases, UINT64_MAX)) return false;
      sim_.endurance(erases);
      return true;
    }
    if (verb == "cut") return cut(w);
    if (verb == "fault") return fault(w);
    if (verb == "load") {
      if (!arity(w, 0, 0)) return false;
      // Set before the outcome is known: a load that fails also ends the time for trace FILE.
      loaded_once_ = true;
      return lifecycle(verb, sim_.load());
    }
    if (verb == "unload") return arity(w, 0, 0) && lifecycle(verb, sim_.unload());
    if (verb == "attach") {
      if (!arity(w, 0, 0)) return false;
      auto made = sim_.attach();
      if (!made) return fail("attach: " + sim_.error());
      // Either outcome is printed but not recorded, so an expect result after attach still sees
      // the answer from before it.
      out_ << "attach -> " << (*made ? "ok" : "null") << '\n';
      return true;
    }
    if (verb == "detach") return arity(w, 0, 0) && lifecycle(verb, sim_.detach());
    if (verb == "insert") return arity(w, 0, 0) && lifecycle(verb, sim_.insert());
    if (verb == "remove") return arity(w, 0, 0) && lifecycle(verb, sim_.remove());
    if (verb == "suspend") return arity(w, 0, 0) && lifecycle(verb, sim_.event(CS_EVENT_PM_SUSPEND));
    if (verb == "resume") return arity(w, 0, 0) && lifecycle(verb, sim_.event(CS_EVENT_PM_RESUME));
    if (verb == "reset") return arity(w, 0, 0) && lifecycle(verb, sim_.event(CS_EVENT_CARD_RESET));
    if (verb == "event") {
      uint32_t code;
      return arity(w, 1, 1) && num(w[1], code) && lifecycle(verb, sim_.event(code));
    }
    if (verb == "tick") {
      uint64_t ticks;
      if (!arity(w, 1, 1) || !num(w[1], ticks)) return false;
      sim_.tick(ticks);
      return true;
    }
    if (verb == "clock") {
      if (!arity(w, 0, 0)) return false;
      out_ << "clock " << sim_.clock() << '\n';
      return true;
    }
    if (verb == "read" || verb == "write" || verb == "erase" || verb == "copy") return transfer(w);
    if (verb == "dump") {
      uint32_t offset, length;
      // The length is capped at 0x1000000 bytes, each of which becomes two digits in a string
      // built in memory.
      if (!arity(w, 2, 3) || !num(w[1], offset) || !num(w[2], length, 0x1000000)) return false;
      if (w.size() == 4 && w[3] != "attr") return fail("dump: unknown flag '" + w[3] + "'");
      out_ << "dump " << hex_number(offset) << ' ' << hex_number(length) << ": "
           << hex(sim_.dump(offset, length, w.size() == 4)) << '\n';
      return true;
    }
    if (verb == "vpp") {
      if (!arity(w, 0, 0)) return false;
      auto v = sim_.vpp();
      out_ << "vpp " << v[0] << ' ' << v[1] << '\n';
      return true;
    }
    if (verb == "stats") {
      if (!arity(w, 0, 1)) return false;
      if (w.size() == 2 && w[1] != "time") return fail("stats: unknown flag '" + w[1] + "'");
      std::vector<request_time> times = sim_.request_times();  // before stats() clears them
      bus_stats s = sim_.stats();
      out_ << "stats reads8 " << s.reads8 << " reads16 " << s.reads16 << " writes8 " << s.writes8 << " writes16 "
           << s.writes16 << " windows " << s.windows << '\n';
      if (w.size() == 2)
        for (const auto& t : times)
          out_ << "time " << verb_of(t.what) << ' ' << hex_number(t.offset) << ' ' << hex_number(t.length) << " -> "
               << t.ns << " ns\n";
      return true;
    }
    return fail("unknown command '" + verb + "'");
  }

  // Takes the kind, offset, size, block, speed and jedec_dev in that order, all of them required.
  // The last must fit one byte.
  bool region(const words& w) {
    if (!arity(w, 6, 6)) return false;
    card_layout layout;
    if (w[1] != "common" && w[1] != "attr") return fail("region: common or attr");
    layout.attr = w[1] == "attr";
    if (!num(w[2], layout.offset) || !num(w[3], layout.size) || !num(w[4], layout.block) || !num(w[5], layout.speed) ||
        !num(w[6], layout.jedec_dev, 0xFF))
      return false;
    if (layout.block == 0) return fail("region: block size 0");
    if (!sim_.region(layout)) return fail("region: " + sim_.error());
    return true;
  }

  bool failure(const words& w) {
    if (!arity(w, 1, 3)) return false;
    // These hold when the count and the status are left out. kmalloc and ioremap take a count but
    // no status.
    int count = 1, status = 25;
    if (w.size() > 2 && !num(w[2], count, 0x7fffffff)) return false;
    if (w.size() > 3) {
      if (w[1] == "kmalloc" || w[1] == "ioremap") return fail("fail " + w[1] + ": no status");
      if (!num(w[3], status, 0x7fffffff)) return false;
    }
    if (!sim_.fail(w[1], count, status)) return fail("fail: unknown service '" + w[1] + "'");
    return true;
  }

  bool fault(const words& w) {
    if (!arity(w, 2, 3)) return false;
    if (w[1] == "user") {
      // This form has a byte number where the others have a pair and a kind, so it is handled
      // before the pair is parsed.
      size_t byte;
      if (w.size() != 3 || !num(w[2], byte)) return fail("fault user: BYTE");
      sim_.fault_user(byte);
      return true;
    }
    int pair;
    if (!num(w[1], pair, 31)) return false;
    struct kind_name {
      const char* name;
      fault_kind kind;
      int default_count;
    };
    // The last column is the count used when the line gives none: one for program and erase,
    // forever for busy and stall. nosuspend refuses a count altogether.
    static constexpr kind_name kinds[] = {{"program", fault_kind::program, 1}, {"erase", fault_kind::erase, 1},
                                          {"busy", fault_kind::busy, forever}, {"stall", fault_kind::stall, forever},
                                          {"nosuspend", fault_kind::nosuspend, 0}};
    for (const auto& k : kinds) {
      if (w[2] != k.name) continue;
      int count = k.default_count;
      if (w.size() == 4) {
        if (k.kind == fault_kind::nosuspend) return fail("fault nosuspend: no count");
        if (!num(w[3], count, 0x7fffffff)) return false;
      }
      sim_.fault(pair, k.kind, count);
      return true;
    }
    return fail("fault: unknown kind '" + w[2] + "'");
  }

  // Takes fill:BYTE:COUNT or an even run of hex digits: fill:0xff:4k gives 4096 bytes of 0xff,
  // a0ff gives two bytes. The hex form appends, so data must come in empty, and after a failure it
  // may hold the bytes parsed so far.
  static bool parse_data(const std::string& text, std::vector<uint8_t>& data) {
    if (text.rfind("fill:", 0) == 0) {
      size_t colon = text.find(':', 5);
      if (colon == std::string::npos) return false;
      auto byte = number(std::string_view(text).substr(5, colon - 5));
      auto count = number(std::string_view(text).substr(colon + 1));
      if (!byte || !count || *byte > 0xFF || *count > 0x1000000) return false;
      data.assign(*count, static_cast<uint8_t>(*byte));
      return true;
    }
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
      uint8_t b;
      auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
      // Both digits must be used up: for 1g the parse stops after the 1, and the pair is refused.
      if (ec != std::errc() || end != text.data() + i + 2) return false;
      data.push_back(b);
    }
    return true;
  }

  // Builds a request from the offset, then the data or length, then flags in any order, with
  // during last. Nothing reaches the simulator until the whole line has parsed.
  bool transfer(const words& w) {
    const std::string& verb = w[0];
    request r;
    r.what = verb == "read" ? action::read : verb == "write" ? action::write : verb == "erase" ? action::erase
                                                                                               : action::copy;
    if (w.size() < 2) return fail(verb + ": missing argument");
    if (!num(w[1], r.offset)) return false;
    size_t next = 2;
    if (r.what == action::write) {
      if (w.size() < 3) return fail("write: missing argument");
      if (!parse_data(w[2], r.data)) return fail("write: bad data '" + w[2] + "'");
      next = 3;
    } else if (r.what == action::erase) {
      r.default_length = true;
      // The length is optional for an erase: in erase 0 user the third word is no number and is
      // left to the flag loop. number() only decides which it is; num() then reports a length that
      // is out of range.
      if (w.size() > 2 && number(w[2])) {
        if (!num(w[2], r.length)) return false;
        r.default_length = false;
        next = 3;
      }
    } else {
      if (w.size() < 3) return fail(verb + ": missing argument");
      if (!num(w[2], r.length, 0x1000000)) return false;
      next = 3;
    }
    std::vector<words> during;
    for (size_t i = next; i < w.size(); ++i) {
      const std::string& flag = w[i];
      if (flag == "user") r.user = true;
      else if (flag == "attr") r.attr = true;
      else if (flag == "once") r.once = true;
      else if (flag == "again") r.again = true;
      else if (flag.rfind("region:", 0) == 0) {
        uint32_t at;
        if (!num(flag.substr(7), at)) return false;
        r.region_at = at;
      } else if (flag == "during") {
        // The rest of the line; ";" separates several commands.
        words one;
        // Everything to the end of the line belongs to during, so other flags must stand before
        // it. The ";" must be a word of its own: tick 5 ; remove gives two commands, and a doubled
        // or trailing ";" adds none.
        for (size_t k = i + 1; k < w.size(); ++k) {
          if (w[k] == ";") {
            if (!one.empty()) during.push_back(one);
            one.clear();
          } else {
            one.push_back(w[k]);
          }
        }
        if (!one.empty()) during.push_back(one);
        if (during.empty()) return fail("during: missing command");
        break;
      } else {
        return fail(verb + ": unknown flag '" + flag + "'");
      }
    }
    if (!during.empty()) {
      if (!r.user) return fail("during needs user");
      // Stops at the first command that fails. The callback returns nothing, so the failure
      // travels in error_ and is picked up after deliver().
      r.during = [this, during] {
        for (const auto& cmd : during)
          if (!command(cmd)) return;
      };
    }
    auto done = sim_.deliver(r);
    if (!error_.empty()) return false;  // a command run during the request failed
    if (!done) return fail(verb + ": " + sim_.error());
    out_ << verb << ' ' << hex_number(done->offset) << ' ' << hex_number(done->length) << " -> " << done->code;
    if (done->code == CS_BUSY) out_ << " status " << done->status << " timeout " << done->timeout;
    out_ << " deliveries " << done->deliveries << '\n';
    if (r.what == action::read && done->code == CS_SUCCESS) {
      out_ << "data " << hex(done->data) << '\n';
      // Recorded once the request is over, so its answer replaces those of commands that ran
      // during it.
      answered(done->code, done->data);
    } else {
      answered(done->code);
    }
    return true;
  }

  std::ostream& out_;
  // Before the simulator, which still logs as it is taken down (a driver
  // left loaded is unloaded then).
  std::vector<std::string> printed_;  // log lines of the last command but expect lines
  // The sink may use only out_ and members declared above this one; those below are already
  // destroyed when the simulator goes.
  Sim sim_;
  std::optional<int> last_code_;
  std::optional<std::vector<uint8_t>> last_data_;
  std::string missed_;
  std::string error_;
  std::string end_error_;
  bool loaded_once_ = false;
  bool traced_ = false;
  bool per_run_trace_ = false;
};

}  // namespace

int run_script(std::istream& in, std::ostream& out, std::ostream& err, const run_options& options) {
  Interpreter interpreter(out);
  // Without its waveform the run does not start: no line is read and end() is not called.
  if (!options.vcd.empty() && !interpreter.trace_run(options.vcd)) {
    err << "korvex-sim: " << interpreter.end_error() << '\n';
    return 2;
  }
  std::string text;
  int status = 0;
  for (int line_no = 1; std::getline(in, text); ++line_no) {
    if (!interpreter.line(text)) {
      out.flush();
      err << "korvex-sim: line " << line_no << ": " << interpreter.error() << '\n';
      status = 2;
      break;
    }
    // The script goes on: what follows may tell more about the fault.
    if (std::string missed = interpreter.missed(); !missed.empty()) {
      out.flush();
      err << "korvex-sim: line " << line_no << ": " << missed << '\n';
      // A later script error, or a failure in end(), raises this to 2. Otherwise one miss is
      // enough for the run to return 1, however many lines hold after it.
      status = 1;
    }
  }
  // A script that stopped early still leaves the card as far as it got.
  if (!interpreter.end()) {
    out.flush();
    err << "korvex-sim: " << interpreter.end_error() << '\n';
    status = 2;
  }
  return status;
}

}  // namespace ksim
