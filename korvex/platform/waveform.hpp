// SPDX-License-Identifier: BSD-2-Clause
// The bench's waveform: a Value Change Dump (IEEE 1364 VCD) of every bus
// access, the window, Vpp, each flash part's mode and ready bit, and the
// requests, for GTKWave or PulseView.  Time is the bench clock in ns; the
// accesses of one clock moment follow each other 2 ns apart (strobe high,
// then low), in program order, so a burst that outlasts the moment runs on
// ahead of the clock until the clock passes it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card.hpp"

namespace ksim {

struct Platform;

class Waveform {
public:
  // Opens path for writing, for the platform it will show; null with
  // *error set when it cannot be.
  static std::unique_ptr<Waveform> open(const std::string& path, const Platform& p, std::string* error);
  ~Waveform();
  Waveform(const Waveform&) = delete;
  Waveform& operator=(const Waveform&) = delete;

  // Before a change of the socket: the header, and the values before it,
  // must be written first.
  void prepare() {
    if (!header_done_) header();
  }

  // One bus access: 8 or 16 bits, the value written or read.
  void access(uintptr_t virt, int width, bool write, uint16_t value);
  void window();
  void vpp();
  void card_in();
  // A request from its first delivery to its last, and each delivery.
  void request_begin(int action, uint32_t offset, uint32_t length);
  void delivery_begin();
  void delivery_end(int code);
  void request_end();
  // The clock moved: parts that changed by themselves show it.
  void parts_now();

  // Stops and resumes recording ($dumpoff / $dumpon): while off nothing is
  // written, and on resuming every signal's present value is.
  void record(bool on);

  // Flushes and closes; "" or what went wrong.
  std::string close();

private:
  struct signal {
    std::string id;
    int width;
    enum : uint8_t { none, known, unknown } state = none;  // as last written
    uint64_t last = 0;
    // What follows the value on its line, " id\n" or "id\n", ready to copy
    // whole: a change is written for every access.
    std::array<char, 16> tail{};
    uint8_t tail_len = 0;
    // The bus's wide signals keep the last line written whole, for
    // text_value: the next value that differs from it in its low byte only
    // is that line with eight digits rewritten.
    uint8_t text_len = 0;  // 0: none kept
    uint64_t text_value = 0;
    std::array<char, 64> text{};
  };
  // A request's markers, put back when one run during it ends.
  struct shown_request {
    int action;
    uint32_t offset, length;
    std::optional<int> result;
    bool delivering;
  };
  struct part_signals {
    size_t region, pair;
    int lane;
    size_t mode, ready;
    // The mode's line for each of its values, made once: nearly every
    // access of a write moves a mode.  A line's length is its last byte.
    std::array<std::array<char, 16>, 8> mode_lines{};
    bool mode_lines_made = false;
  };

  Waveform(int fd, std::string path, const Platform& p);
  size_t declare(std::string& text, const std::string& name, int width);
  void header();
  void at(uint64_t slots);  // the time of the next event, slots wide
  void stamp();
  char* put_stamp(char* out);
  char* put_next_stamp(char* out);
  void set_clock(uint64_t t);
  void put(const char* text, size_t n);
  char* room(size_t n);  // at least n bytes to write in, then used_ += what was
  void ship();   // one piece of buffer_bytes to the file
  void drain();  // all of it
  void reserve(size_t n);
  void write_out(const char* from, size_t n);
  // The change's text at p if the value differs from what was last
  // written; where the text ends.
  char* change(char* p, signal& s, uint64_t value);
  char* change_unknown(char* p, signal& s);
  template <bool one_bit>
  char* stamped(char* p, signal& s, uint64_t value);  // recording, the moment's time written
  char* stamped_unknown(char* p, signal& s);
  char* stamped_wide(char* p, signal& s, uint64_t value);
  template <bool one_bit>
  char* put_known(char* p, const signal& s, uint64_t value);
  char* put_unknown(char* p, const signal& s);
  void set(size_t sig, uint64_t value);
  void set_unknown(size_t sig);
  void show_request(const shown_request& r);
  void write_value(const signal& s);
  void write_unknown(const signal& s);
  void show_part(const part_signals& ps);
  // The pair's parts at p.  The pair goes by reference: an optional passed
  // by value went through the stack in pieces and stalled every access.
  char* put_pair(char* p, const std::pair<size_t, size_t>& where);
  char* stamped_mode(char* p, const part_signals& ps, uint64_t value);
  void make_mode_lines(part_signals& ps);

  int fd_;
  int write_error_ = 0;  // the first write's errno, told at close
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  off_t written_ = 0;   // the file's length so far
  off_t reserved_ = 0;  // blocks set aside up to here
  bool reserving_ = true;
  // "#time\n" of the last time written: right-aligned in two words while
  // it takes no more than 16 bytes (clock_short_), else in clock_long_.
  uint64_t clock_lo_ = 0, clock_hi_ = 0;
  unsigned clock_shift_ = 0;  // its first byte's bit
  bool clock_short_ = false;  // false too before the first
  std::array<char, 24> clock_long_{};
  size_t clock_len_ = 0;
  uint64_t clock_at_ = 0;
  std::string path_;
  const Platform& p_;
  uint64_t start_ns_;
  uint64_t now_ = 0;        // the time last stamped
  uint64_t next_free_ = 0;  // the earliest the next event may have
  bool header_done_ = false;
  bool stamp_due_ = false;
  bool off_ = false;
  std::vector<shown_request> requests_;  // the outer one first
  // The pair last shown, while its parts' signals hold a view that nothing
  // but a change of the card can move: an access to it writes nothing of
  // them.  judged_region_ is npos when there is none.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t judged_region_ = npos, judged_pair_ = 0;
  uint64_t judged_changes_ = 0;

  std::vector<signal> signals_;
  std::vector<part_signals> parts_;
  std::vector<size_t> region_parts_;  // each region's first in parts_; a pair's two follow
  size_t addr_ = 0, card_addr_ = 0, data_ = 0, rd_ = 0, wr_ = 0, width_ = 0, attr_ = 0, win_offset_ = 0;
  size_t vpp1_ = 0, vpp2_ = 0, card_in_ = 0;
  size_t req_active_ = 0, req_delivery_ = 0, req_action_ = 0, req_offset_ = 0, req_length_ = 0, req_result_ = 0;
};

}  // namespace ksim
