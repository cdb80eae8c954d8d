// SPDX-License-Identifier: BSD-2-Clause
#include "waveform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform.hpp"

namespace ksim {

namespace {

constexpr uint64_t ns_per_us = 1000;
// The text goes to the file buffer_bytes at a time, at offsets that are
// multiples of it (writes of 64 KiB cost a tenth more a byte, and a write
// that starts inside a page a little more again); what runs past the piece,
// less than spare, waits for the next.
constexpr size_t buffer_bytes = 1 << 20;
constexpr size_t spare = 64 * 1024;
// Blocks set aside ahead of the text, a step at a time: writes that find
// their blocks already mapped cost the kernel a third less a byte.
constexpr off_t reserve_step = 16 << 20;
// Lines are written with fixed-size copies that may run past their end:
// room() keeps this much beyond what it promises.
constexpr size_t slack = 64;
// The most one line takes, a time before it included, and one bus access
// but a reset register's (the bound is loose: it costs nothing).
constexpr size_t line_room = 128;
constexpr size_t access_room = 1024;

// VCD identifiers: printable characters from '!' on, as short as they come.
std::string identifier(size_t index) {
  std::string id;
  do {
    // Base 94, lowest digit first: index 93 gives "~", index 94 gives "!" followed by a double
    // quote. Distinct indexes never share an identifier.
    id += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index);
  return id;
}

// Each byte's eight binary digits as one word, first digit lowest, so a
// value is written a byte at a time with whole-word stores.
struct bit_table {
  uint64_t digits[256];
  constexpr bit_table() : digits{} {
    for (int v = 0; v < 256; ++v)
      for (int bit = 0; bit < 8; ++bit)
        digits[v] |= uint64_t{static_cast<uint8_t>('0' + ((v >> (7 - bit)) & 1))} << (8 * bit);
  }
};
constexpr bit_table byte_bits;

// A time's text in 16 bytes, right-aligned: its last digit, and the one
// before, at these bits of the upper half.
__extension__ typedef unsigned __int128 wide;
constexpr unsigned ones_shift = 48, tens_shift = 40;

constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The binary digits of value without leading zeros ("0" for 0) at p, eight
// bytes beyond them overwritten; where they end.
[[nodiscard]] char* put_bits(char* p, uint64_t value) {
  int top = value ? 63 - __builtin_clzll(value) : 0;
  int byte = top / 8;
  int lead = top % 8 + 1;  // the top byte's digits from its highest one
  uint64_t word = byte_bits.digits[(value >> (byte * 8)) & 0xff] >> (8 * (8 - lead));
  std::memcpy(p, &word, 8);
  p += lead;
  while (byte-- > 0) {
    std::memcpy(p, &byte_bits.digits[(value >> (byte * 8)) & 0xff], 8);
    p += 8;
  }
  return p;
}

}  // namespace

std::unique_ptr<Waveform> Waveform::open(const std::string& path, const Platform& p, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<Waveform>(new Waveform(fd, path, p));
}

Waveform::Waveform(int fd, std::string path, const Platform& p)
    : fd_(fd), path_(std::move(path)), p_(p), start_ns_(p.now_us * ns_per_us) {
  buffer_ = std::make_unique<char[]>(buffer_bytes + spare + slack);
  // The first change comes after the initial values.
  now_ = start_ns_;
  next_free_ = start_ns_ + 1;
}

Waveform::~Waveform() { (void)close(); }

// Changes gather in the object's own buffer, a few bytes at a time (n is
// never more than spare), and go to the file in large pieces.
[[gnu::always_inline]] inline char* Waveform::room(size_t n) {
  if (used_ + n > buffer_bytes + spare) ship();
  return buffer_.get() + used_;
}

void Waveform::ship() {
  write_out(buffer_.get(), buffer_bytes);
  used_ -= buffer_bytes;
  std::memmove(buffer_.get(), buffer_.get() + buffer_bytes, used_);
}

void Waveform::put(const char* text, size_t n) {
  if (n > spare) {
    drain();
    write_out(text, n);
    return;
  }
  std::memcpy(room(n), text, n);
  used_ += n;
}

void Waveform::drain() {
  write_out(buffer_.get(), used_);
  used_ = 0;
}

// After the first failure nothing more is written; close() tells it.
void Waveform::write_out(const char* from, size_t left) {
  reserve(left);
  while (left && !write_error_) {
    ssize_t n = ::write(fd_, from, left);
    if (n < 0) {
      if (errno != EINTR) write_error_ = errno;
      continue;
    }
    from += n;
    left -= static_cast<size_t>(n);
    written_ += n;
  }
}

// Where the file cannot have blocks set aside (a pipe, a file system
// without it, a full disk) the text is written as it comes.
void Waveform::reserve(size_t n) {
  if (!reserving_ || written_ + static_cast<off_t>(n) <= reserved_) return;
  reserved_ = std::max(reserved_, written_);
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_, reserve_step) == 0) reserved_ += reserve_step;
  else reserving_ = false;
}

std::string Waveform::close() {
  if (fd_ < 0) return "";
  if (!header_done_) header();
  drain();
  int err = write_error_;
  // Gives back the blocks set aside past the end.  The text is whole either
  // way: a failure leaves only unused blocks behind, and is no write error.
  if (reserved_ > written_ && ::ftruncate(fd_, written_) != 0) {
  }
  if (::close(fd_) != 0 && !err) err = errno;
  fd_ = -1;
  return err ? path_ + ": cannot write: " + std::strerror(err) : "";
}

size_t Waveform::declare(std::string& text, const std::string& name, int width) {
  size_t index = signals_.size();
  signals_.push_back({identifier(index), width});
  signal& s = signals_.back();
  std::string tail = (width > 1 ? " " : "") + s.id + "\n";
  std::memcpy(s.tail.data(), tail.data(), std::min(tail.size(), s.tail.size()));
  s.tail_len = static_cast<uint8_t>(tail.size());
  text += "$var wire " + std::to_string(width) + ' ' + signals_.back().id + ' ' + name;
  if (width > 1) text += " [" + std::to_string(width - 1) + ":0]";
  text += " $end\n";
  return index;
}

// Written at the first change, once the card's regions are known; the
// initial values stand at the moment the waveform was begun.
void Waveform::header() {
  header_done_ = true;
  std::string text =
      "$version korvex-sim $end\n"
      "$comment bus accesses, window, Vpp, flash parts and requests $end\n"
      "$timescale 1ns $end\n"
      "$scope module korvex_sim $end\n"
      "$scope module bus $end\n";
  addr_ = declare(text, "addr", 32);
  card_addr_ = declare(text, "card_addr", 32);
  data_ = declare(text, "data", 16);
  rd_ = declare(text, "rd", 1);
  wr_ = declare(text, "wr", 1);
  width_ = declare(text, "width", 5);
  attr_ = declare(text, "attr", 1);
  win_offset_ = declare(text, "win_offset", 32);
  text += "$upscope $end\n$scope module socket $end\n";
  card_in_ = declare(text, "card_in", 1);
  vpp1_ = declare(text, "vpp1", 8);
  vpp2_ = declare(text, "vpp2", 8);
  text += "$upscope $end\n$scope module request $end\n";
  req_active_ = declare(text, "active", 1);
  req_delivery_ = declare(text, "delivery", 1);
  req_action_ = declare(text, "action", 2);
  req_offset_ = declare(text, "offset", 32);
  req_length_ = declare(text, "length", 32);
  req_result_ = declare(text, "result", 32);
  text += "$upscope $end\n$scope module card $end\n";
  const auto& layouts = p_.card.regions();
  int common = 0, attr = 0;
  for (size_t r = 0; r < layouts.size(); ++r) {
    std::string name = layouts[r].attr ? "attr" + std::to_string(attr++) : "common" + std::to_string(common++);
    text += "$scope module " + name + " $end\n";
    region_parts_.push_back(parts_.size());
    for (size_t pair = 0; pair < p_.card.pair_count(r); ++pair) {
      text += "$scope module pair" + std::to_string(pair) + " $end\n";
      for (int lane = 0; lane < 2; ++lane) {
        text += std::string("$scope module ") + (lane ? "odd" : "even") + " $end\n";
        size_t mode = declare(text, "mode", 3);
        size_t ready = declare(text, "ready", 1);
        parts_.push_back({r, pair, lane, mode, ready});
        make_mode_lines(parts_.back());
        text += "$upscope $end\n";
      }
      text += "$upscope $end\n";
    }
    text += "$upscope $end\n";
  }
  text += "$upscope $end\n$upscope $end\n$enddefinitions $end\n";
  put(text.data(), text.size());
  std::string start = std::to_string(start_ns_);
  put("#", 1);
  put(start.data(), start.size());
  put("\n$dumpvars\n", 11);
  for (size_t s : {addr_, card_addr_, data_, width_, req_action_, req_offset_, req_length_, req_result_})
    set_unknown(s);
  set(rd_, 0);
  set(wr_, 0);
  set(req_active_, 0);
  set(req_delivery_, 0);
  const window_t& w = p_.win;
  set(attr_, w.held && w.attr);
  set(win_offset_, w.held ? w.card_offset : 0);
  set(card_in_, p_.card_in);
  set(vpp1_, static_cast<uint64_t>(p_.card.vpp()[0]));
  set(vpp2_, static_cast<uint64_t>(p_.card.vpp()[1]));
  for (const auto& ps : parts_) show_part(ps);
  put("$end\n", 5);
}

void Waveform::at(uint64_t slots) {
  if (!header_done_) header();
  // Events crowding one clock moment queue up: at clock 5000 with the next free slot at 5007, a
  // two-slot access takes 5007 and 5008. Once the clock reads 6000, the next event is at 6000.
  uint64_t t = std::max(p_.now_us * ns_per_us, next_free_);
  next_free_ = t + slots;
  // A stamp left unwritten by an event without changes stays due, and stamp() then prints the
  // newest time only.
  stamp_due_ = stamp_due_ || t != now_;
  now_ = t;
}

// A moment is written only once something changes in it.  It is mostly a
// few ns after the last: its text is the last one's with the last digit
// moved on (and the one before it, on a carry).  The text is kept
// right-aligned in 16 bytes, so those digits have fixed places, and goes
// out shifted to its first byte, 16 bytes at once.
[[gnu::noinline]] char* Waveform::put_stamp(char* out) {
  stamp_due_ = false;
  uint64_t step = now_ - clock_at_;
  uint64_t hi = clock_hi_;
  uint64_t ones = hi >> ones_shift & 0xff, tens = hi >> tens_shift & 0xff;
  if (clock_short_ && now_ >= clock_at_ && step < 10 && ones + step <= '9') {
    hi += step << ones_shift;
  } else if (clock_short_ && now_ >= clock_at_ && step < 10 && tens - '0' < 9) {
    hi += ((step - 10) << ones_shift) + (uint64_t{1} << tens_shift);  // ones >= 10 - step: no borrow
  } else {
    set_clock(now_);  // a longer carry, a digit more, or further on
    if (!clock_short_) {
      std::memcpy(out, clock_long_.data(), clock_long_.size());
      return out + clock_len_;
    }
    hi = clock_hi_;
  }
  clock_hi_ = hi;
  clock_at_ = now_;
  wide text = (wide{hi} << 64 | clock_lo_) >> clock_shift_;
  std::memcpy(out, &text, sizeof text);
  return out + clock_len_;
}

// An access's times are mostly 1 ns after the last one written, with no
// carry: that much is done here, the rest by put_stamp.
[[gnu::always_inline]] inline char* Waveform::put_next_stamp(char* out) {
  uint64_t hi = clock_hi_;
  if (!clock_short_ || clock_at_ + 1 != now_ || (hi >> ones_shift & 0xff) >= '9') return put_stamp(out);
  stamp_due_ = false;
  hi += uint64_t{1} << ones_shift;
  clock_hi_ = hi;
  clock_at_ = now_;
  wide text = (wide{hi} << 64 | clock_lo_) >> clock_shift_;
  std::memcpy(out, &text, sizeof text);
  return out + clock_len_;
}

void Waveform::stamp() {
  if (stamp_due_) used_ = static_cast<size_t>(put_stamp(room(24)) - buffer_.get());
}

// The digits come out last first, right-aligned before the newline.
void Waveform::set_clock(uint64_t t) {
  clock_at_ = t;
  char text[24] = {};
  char* end = text + sizeof text;
  char* p = end - 1;
  *p = '\n';
  for (; t >= 100; t /= 100) {
    p -= 2;
    std::memcpy(p, two_digits + 2 * (t % 100), 2);
  }
  if (t >= 10) {
    p -= 2;
    std::memcpy(p, two_digits + 2 * t, 2);
  } else {
    *--p = static_cast<char>('0' + t);
  }
  *--p = '#';
  clock_len_ = static_cast<size_t>(end - p);
  clock_short_ = clock_len_ <= 16;
  if (!clock_short_) {
    std::memcpy(clock_long_.data(), p, clock_len_);
    return;
  }
  std::memcpy(&clock_lo_, end - 16, 8);
  std::memcpy(&clock_hi_, end - 8, 8);
  clock_shift_ = static_cast<unsigned>(8 * (16 - clock_len_));
}

// A change's line, if the value differs from the one last written.
// Several are written for every bus access: these are inline, writing at a
// pointer the caller holds, so that an access reserves its room once and
// counts what it used once.  The caller has written the moment's time
// already and knows the signal's width (one_bit: the value is 0 or 1).
template <bool one_bit>
[[gnu::always_inline]] inline char* Waveform::stamped(char* p, signal& s, uint64_t value) {
  if (s.state == signal::known && s.last == value) return p;
  s.state = signal::known;
  s.last = value;
  return put_known<one_bit>(p, s, value);
}

// Addresses mostly move on by a word, within their low byte: the
// line kept is copied, and only its last eight digits written.
[[gnu::always_inline]] inline char* Waveform::stamped_wide(char* p, signal& s, uint64_t value) {
  if (s.state == signal::known && s.last == value) return p;
  s.state = signal::known;
  s.last = value;
  if (s.text_len && ((s.text_value ^ value) >> 8) == 0 && value >> 8) {
    size_t digits = s.text_len - s.tail_len - 8u;
    uint64_t low = byte_bits.digits[value & 0xff];
    std::memcpy(p, s.text.data(), sizeof s.text);
    std::memcpy(p + digits, &low, 8);
    std::memcpy(s.text.data() + digits, &low, 8);
    s.text_value = value;
    return p + s.text_len;
  }
  char* end = put_known<false>(p, s, value);
  std::memcpy(s.text.data(), p, sizeof s.text);  // room() leaves slack past end
  s.text_len = static_cast<uint8_t>(end - p);
  s.text_value = value;
  return end;
}

[[gnu::always_inline]] inline char* Waveform::stamped_unknown(char* p, signal& s) {
  if (s.state == signal::unknown) return p;
  s.state = signal::unknown;
  return put_unknown(p, s);
}

// Any change: while recording is off only remembered, and the time is
// written before the moment's first line.
char* Waveform::change(char* p, signal& s, uint64_t value) {
  if (s.width == 1) value = value != 0;
  if (off_) {
    s.state = signal::known;  // written when recording resumes
    s.last = value;
    return p;
  }
  if (s.state == signal::known && s.last == value) return p;
  if (stamp_due_) p = put_stamp(p);
  return s.width == 1 ? stamped<true>(p, s, value) : stamped<false>(p, s, value);
}

char* Waveform::change_unknown(char* p, signal& s) {
  if (off_) {
    s.state = signal::unknown;
    return p;
  }
  if (s.state == signal::unknown) return p;
  if (stamp_due_) p = put_stamp(p);
  return stamped_unknown(p, s);
}

void Waveform::set(size_t sig, uint64_t value) {
  used_ = static_cast<size_t>(change(room(line_room), signals_[sig], value) - buffer_.get());
}

void Waveform::set_unknown(size_t sig) {
  used_ = static_cast<size_t>(change_unknown(room(line_room), signals_[sig]) - buffer_.get());
}

void Waveform::write_value(const signal& s) {
  char* p = room(line_room);
  if (s.state != signal::known) p = put_unknown(p, s);
  else p = s.width == 1 ? put_known<true>(p, s, s.last) : put_known<false>(p, s, s.last);
  used_ = static_cast<size_t>(p - buffer_.get());
}

void Waveform::write_unknown(const signal& s) {
  used_ = static_cast<size_t>(put_unknown(room(line_room), s) - buffer_.get());
}

[[gnu::always_inline]] inline char* Waveform::put_unknown(char* p, const signal& s) {
  if (s.width > 1) *p++ = 'b';
  *p++ = 'x';
  std::memcpy(p, s.tail.data(), sizeof s.tail);
  return p + s.tail_len;
}

// The value comes apart from the signal: read back from it after the text
// began, it would wait on the stores before it.
template <bool one_bit>
[[gnu::always_inline]] inline char* Waveform::put_known(char* p, const signal& s, uint64_t value) {
  std::array<char, sizeof s.tail> tail = s.tail;
  size_t tail_len = s.tail_len;
  if (one_bit) {
    *p++ = static_cast<char>('0' + value);
  } else {
    *p++ = 'b';
    p = put_bits(p, value);
  }
  std::memcpy(p, tail.data(), sizeof tail);
  return p + tail_len;
}

void Waveform::record(bool on) {
  if (on != off_) return;  // already so
  judged_region_ = npos;
  if (!header_done_) header();
  at(1);
  stamp_due_ = true;
  stamp();
  if (!on) {
    // The viewer shows every signal unknown until recording resumes.
    put("$dumpoff\n", 9);
    for (const auto& s : signals_) write_unknown(s);
    put("$end\n", 5);
    off_ = true;
    return;
  }
  off_ = false;
  for (size_t sig : {addr_, card_addr_, data_, width_}) signals_[sig].state = signal::unknown;
  // The parts may have changed by themselves meanwhile; the rest is known.
  for (const auto& ps : parts_) {
    Card::part_view v = p_.card.view(ps.region, ps.pair, ps.lane);
    signals_[ps.mode].state = signal::known;
    signals_[ps.mode].last = static_cast<uint64_t>(v.mode);
    signals_[ps.ready].state = signal::known;
    signals_[ps.ready].last = v.ready;
  }
  put("$dumpon\n", 8);
  for (const auto& s : signals_) write_value(s);
  put("$end\n", 5);
}

void Waveform::show_part(const part_signals& ps) {
  judged_region_ = npos;
  Card::part_view v = p_.card.view(ps.region, ps.pair, ps.lane);
  set(ps.mode, static_cast<uint64_t>(v.mode));
  set(ps.ready, v.ready);
}

void Waveform::make_mode_lines(part_signals& ps) {
  const signal& s = signals_[ps.mode];
  for (uint64_t v = 0; v < ps.mode_lines.size(); ++v) {
    char text[16 + slack];
    auto n = static_cast<size_t>(put_known<false>(text, s, v) - text);
    if (n >= ps.mode_lines[v].size()) return;  // a long identifier: written as any other value
    std::memcpy(ps.mode_lines[v].data(), text, n);
    ps.mode_lines[v].back() = static_cast<char>(n);
  }
  ps.mode_lines_made = true;
}

[[gnu::always_inline]] inline char* Waveform::stamped_mode(char* p, const part_signals& ps, uint64_t value) {
  signal& s = signals_[ps.mode];
  if (s.state == signal::known && s.last == value) return p;
  s.state = signal::known;
  s.last = value;
  if (!ps.mode_lines_made) return put_known<false>(p, s, value);
  const std::array<char, 16>& line = ps.mode_lines[value & 7];
  std::memcpy(p, line.data(), line.size());
  return p + static_cast<uint8_t>(line.back());
}

[[gnu::always_inline]] inline char* Waveform::put_pair(char* p, const std::pair<size_t, size_t>& where) {
  uint64_t changes = p_.card.changes();
  if (where.first == judged_region_ && where.second == judged_pair_ && changes == judged_changes_) return p;
  size_t first = region_parts_[where.first] + 2 * where.second;
  bool steady = false;
  std::array<Card::part_view, 2> v = p_.card.view_pair(where.first, where.second, p_.now_us, &steady);
  judged_region_ = steady ? where.first : npos;
  judged_pair_ = where.second;
  judged_changes_ = changes;
  signal* sig = signals_.data();
  const part_signals& even = parts_[first];  // lane 0, the odd part after it
  const part_signals& odd = parts_[first + 1];
  p = stamped_mode(p, even, static_cast<uint64_t>(v[0].mode));
  p = stamped<true>(p, sig[even.ready], v[0].ready);
  p = stamped_mode(p, odd, static_cast<uint64_t>(v[1].mode));
  return stamped<true>(p, sig[odd.ready], v[1].ready);
}

// Every access changes its strobe, up and down again: each of its two
// moments has a line, so their times are written first, unasked.
void Waveform::access(uintptr_t virt, int width, bool write, uint16_t value) {
  if (off_) return;  // the bus shows unknown once recording resumes
  at(2);
  std::optional<unsigned long> bus;
  for (const auto& m : p_.mappings)
    if (virt >= m.virt && virt < m.virt + m.size) bus = m.bus + (virt - m.virt);
  const window_t& w = p_.win;
  bool reaches = bus && w.held && p_.card_in && *bus >= w.bus && *bus < w.bus + w.size;
  uint32_t card_address = reaches ? static_cast<uint32_t>(w.card_offset + (*bus - w.bus)) : 0;
  signal* sig = signals_.data();
  signal& strobe = sig[write ? wr_ : rd_];
  char* p = room(access_room);
  if (stamp_due_) p = put_next_stamp(p);
  p = bus ? stamped_wide(p, sig[addr_], *bus) : stamped_unknown(p, sig[addr_]);
  p = reaches ? stamped_wide(p, sig[card_addr_], card_address) : stamped_unknown(p, sig[card_addr_]);
  p = stamped<false>(p, sig[data_], width == 8 ? value & 0xff : value);
  p = stamped<false>(p, sig[width_], static_cast<uint64_t>(width));
  p = stamped<true>(p, strobe, 1);
  if (reaches) {
    if (Card::reset_register(w.attr, card_address)) {
      used_ = static_cast<size_t>(p - buffer_.get());
      for (const auto& ps : parts_) show_part(ps);
      p = room(access_room);
    } else {
      auto first = p_.card.locate(w.attr, card_address);
      if (first) p = put_pair(p, *first);
      if (width == 16)
        if (auto second = p_.card.locate(w.attr, card_address + 1); second && second != first)
          p = put_pair(p, *second);
    }
  }
  ++now_;  // the strobe's fall, in the access's second slot
  p = put_next_stamp(p);
  p = stamped<true>(p, strobe, 0);
  used_ = static_cast<size_t>(p - buffer_.get());
}

void Waveform::window() {
  at(1);
  set(attr_, p_.win.held && p_.win.attr);
  set(win_offset_, p_.win.held ? p_.win.card_offset : 0);
}

void Waveform::vpp() {
  at(1);
  set(vpp1_, static_cast<uint64_t>(p_.card.vpp()[0]));
  set(vpp2_, static_cast<uint64_t>(p_.card.vpp()[1]));
}

void Waveform::card_in() {
  at(1);
  set(card_in_, p_.card_in);
}

void Waveform::show_request(const shown_request& r) {
  set(req_action_, static_cast<uint64_t>(r.action));
  set(req_offset_, r.offset);
  set(req_length_, r.length);
  if (r.result) set(req_result_, static_cast<uint32_t>(*r.result));
  else set_unknown(req_result_);
  set(req_delivery_, r.delivering);
}

void Waveform::request_begin(int action, uint32_t offset, uint32_t length) {
  at(1);
  requests_.push_back({action, offset, length, std::nullopt, false});
  set(req_active_, 1);
  show_request(requests_.back());
}

void Waveform::delivery_begin() {
  at(1);
  if (!requests_.empty()) requests_.back().delivering = true;
  set(req_delivery_, 1);
}

void Waveform::delivery_end(int code) {
  at(1);
  set(req_delivery_, 0);
  if (!requests_.empty()) {
    requests_.back().delivering = false;
    requests_.back().result = code;
  }
  set(req_result_, static_cast<uint32_t>(code));
}

// A request run while another slept in a copy ends first; the marker stays
// up, and shows the outer one again, until the outer one ends.
void Waveform::request_end() {
  at(1);
  if (!requests_.empty()) requests_.pop_back();
  if (requests_.empty()) set(req_active_, 0);
  else show_request(requests_.back());
}

void Waveform::parts_now() {
  if (!header_done_ || off_) return;  // nothing on the card has begun yet, or nobody records
  bool changed = false;
  for (const auto& ps : parts_) {
    Card::part_view v = p_.card.view(ps.region, ps.pair, ps.lane);
    const signal &mode = signals_[ps.mode], &ready = signals_[ps.ready];
    if (mode.state != signal::known || mode.last != static_cast<uint64_t>(v.mode) || ready.state != signal::known ||
        ready.last != static_cast<uint64_t>(v.ready)) {
      changed = true;
      break;
    }
  }
  if (!changed) return;
  at(1);
  for (const auto& ps : parts_) show_part(ps);
}

}  // namespace ksim
