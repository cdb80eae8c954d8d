// SPDX-License-Identifier: BSD-2-Clause
// The simulated flash card: memory regions built from chip pairs of two
// byte-wide parts, each with its command set and status register, and the
// chip-pair reset registers in attribute memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace ksim {

inline constexpr uint32_t pair_bytes = 0x200000;
inline constexpr uint32_t reset_register_base = 0x4118;
inline constexpr int reset_registers = 4;
inline constexpr uint32_t effective_block_if_one = 0x20000;
inline constexpr int forever = -1;

// One region of the card's layout: where it lies, its blocks and speed, and
// whether its parts need a programming voltage.
struct card_layout {
  bool attr = false;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t block = 0;  // as reported; 1 is served as 128 KiB
  uint32_t speed = 0;
  uint8_t jedec_dev = 0xAA;

  uint32_t effective_block() const { return block == 1 ? effective_block_if_one : block; }
};

// Faults of one chip pair (of the common region at card offset 0).
struct pair_faults {
  int program = 0;         // program operations that end with 0x10
  int erase = 0;           // erase operations that end with 0x20
  int busy = 0;            // status reads that show not ready; forever = -1
  bool nosuspend = false;  // erase suspend ignored
  bool stall_armed = false;
  int stall = 0;           // status reads the next program stays busy
};

class Card {
public:
  // now_us: the platform clock, in microseconds.
  explicit Card(std::function<uint64_t()> now_us);

  void add_region(const card_layout& layout);
  const std::vector<card_layout>& regions() const { return layouts_; }
  void set_erase_time(uint64_t ticks) {
    ++changes_;
    erase_us_ = ticks * 10000;
  }
  void set_reset_time(uint64_t us) {
    ++changes_;
    reset_us_ = us;
  }
  void set_vpp(int vpp1, int vpp2) { vpp_ = {vpp1, vpp2}; }
  std::array<int, 2> vpp() const { return vpp_; }
  // The caller changes the faults through the reference: it counts as a
  // change of the card.
  pair_faults& faults(int pair) {
    ++changes_;
    return faults_[pair];
  }

  // One bus access (8 or 16 bits) is begun, then its byte accesses follow;
  // per-pair status-read counts are per access, not per byte.
  void begin_access() {
    ++access_;
    if (cutting_) {
      ++changes_;
      cutting_ = false;
      powered_ = false;
    }
    if (cut_in_ && --cut_in_ == 0) cut_power();
  }

  // Media faults.  A block whose parts have been erased `erases` times fails
  // every further erase (0: no limit).
  void set_endurance(uint64_t erases) { endurance_ = erases; }
  // The power fails at the `access`-th bus access from now: an erase under
  // way is left partly done, a word being programmed at that access partly
  // programmed, and the card is dead (reads 0xFF, writes lost) until
  // restore_power().
  void cut_after(uint64_t access) { cut_in_ = access; }
  [[nodiscard]] bool cut_armed() const { return cut_in_ != 0; }
  void disarm_cut() { cut_in_ = 0; }
  [[nodiscard]] bool powered() const { return powered_ && !cutting_; }
  void restore_power();
  uint8_t read(bool attr, uint32_t address);
  void write(bool attr, uint32_t address, uint8_t value);

  // The stored bytes, without touching the parts' state machines.
  uint8_t peek(bool attr, uint32_t address);

  // The contents of one memory type as plain bytes, for card images: its
  // extent runs from 0 to the end of its last region; bytes outside every
  // region read 0xFF and are ignored when loaded.
  uint64_t extent(bool attr) const;

  // What a waveform shows of each part, judged at the present moment
  // without moving the parts' state machines.
  enum class part_mode : uint8_t { read_array = 0, read_status = 1, programming = 2, erasing = 3, suspended = 4 };
  struct part_view {
    part_mode mode;
    bool ready;
    bool operator==(const part_view&) const = default;
  };
  size_t pair_count(size_t region) const { return regions_[region].pairs.size(); }
  part_view view(size_t region, size_t pair, int lane) const;
  // Both parts of a pair, lane 0 first, judged at now_us, the clock as the
  // caller read it (a waveform reads it once for the whole access).
  // *steady: the view stays as it is, whatever the clock does, until
  // changes() moves on.
  std::array<part_view, 2> view_pair(size_t region, size_t pair, uint64_t now_us, bool* steady) const;
  // Moves on with everything that may change what a part shows but the
  // clock: every command, status read, reset, loss of power, fault and
  // timing set.  A plain read of array data leaves it as it is.
  [[nodiscard]] uint64_t changes() const { return changes_; }
  // The region and pair that hold a card address.
  // Inline: a waveform asks at every access.
  std::optional<std::pair<size_t, size_t>> locate(bool attr, uint32_t address) const {
    for (size_t i = 0; i < regions_.size(); ++i) {
      const card_layout& l = regions_[i].layout;
      if (l.attr == attr && address >= l.offset && uint64_t{address} < uint64_t{l.offset} + l.size)
        return std::pair{i, static_cast<size_t>((address - l.offset) / pair_bytes)};
    }
    return std::nullopt;
  }
  // The first moment in (after, until] at which a part changes by itself:
  // an erase that ends, a pair that answers again after a reset.
  std::optional<uint64_t> next_change(uint64_t after, uint64_t until) const;
  static bool reset_register(bool attr, uint32_t address) {
    return attr && address >= reset_register_base && address < reset_register_base + 2 * reset_registers &&
           address % 2 == 0;
  }
  // The card leaves its socket: the parts lose power, so an erase in
  // progress is lost and they come back in read-array mode; the memory
  // keeps what was programmed or erased so far.
  void power_off();
  void save(bool attr, uint64_t address, uint8_t* out, size_t n);  // erases brought up to now
  void load(bool attr, uint64_t address, const uint8_t* in, size_t n);

private:
  enum class mode { array, status, program_setup, erase_setup };
  struct part {
    mode m = mode::array;
    uint8_t errors = 0;  // 0x38 bits
    bool erasing = false;
    bool suspended = false;
    uint32_t erase_start = 0;
    uint32_t erase_length = 0;
    uint64_t erase_run_us = 0;    // running time before the last resume
    uint64_t erase_since_us = 0;  // when it last started running
    bool programming = false;     // a stalled program, not yet applied
    uint32_t program_address = 0;
    uint8_t program_value = 0;
  };
  struct pair {
    std::array<part, 2> parts;
    bool held_in_reset = false;
    uint64_t answers_at_us = 0;
    uint64_t counted_access = 0;  // last access counted as a status read
    uint64_t faulted_access = 0;  // access whose operations a fault ended
    uint64_t stall_access = 0;
    int stall_reads = 0;
    bool busy_now = false;  // the busy fault's answer to the current access
  };
  struct region {
    card_layout layout;
    std::vector<pair> pairs;
    std::map<uint32_t, std::unique_ptr<std::array<uint8_t, 0x10000>>> chunks;
  };

  region* find(bool attr, uint32_t address);
  uint8_t& cell(region& r, uint32_t address);
  uint8_t stored(region& r, uint32_t address);
  pair_faults* faults_of(const region& r, size_t pair_index);
  const pair_faults* faults_of(const region& r, size_t pair_index) const;
  bool erase_running(const part& pt) const;  // not yet at its end
  uint64_t erase_end(const part& pt) const;
  bool answering(const pair& p) const;
  bool busy_fault(const region& r, size_t pair_index) const;
  part_view view_of(const part& pt, const pair& p, uint64_t now, bool busy) const;
  bool vpp_ok(const region& r, int lane) const;
  void settle(region& r, part& pt, int lane);
  void finish_program(region& r, part& pt);
  uint8_t status_of(region& r, size_t pair_index, pair& p, int lane);
  void command(region& r, size_t pair_index, pair& p, part& pt, int lane, uint32_t address, uint8_t value);
  void program(region& r, size_t pair_index, pair& p, part& pt, int lane, uint32_t address, uint8_t value);
  void start_erase(region& r, size_t pair_index, pair& p, part& pt, int lane, uint32_t address);
  bool fault_hits(pair& p, int& counter);
  void cut_power();
  [[nodiscard]] bool worn(const region& r, const part& pt, int lane, uint32_t block_start) const;
  void write_reset_register(int index, uint8_t value);
  // The pair a reset bit stands for: the card's pairs numbered across its
  // regions, common memory first, each type in the order described.
  [[nodiscard]] pair* reset_target(size_t bit, region** in);
  void reset(region& r, pair& p);

  std::function<uint64_t()> now_us_;
  std::vector<card_layout> layouts_;
  std::vector<region> regions_;
  std::map<int, pair_faults> faults_;
  std::array<uint8_t, reset_registers> reset_regs_{};
  std::array<int, 2> vpp_{0, 0};
  uint64_t erase_us_ = 80 * 10000;
  uint64_t reset_us_ = 5;
  uint64_t access_ = 0;
  uint64_t endurance_ = 0;
  std::map<std::tuple<const region*, uint32_t, int>, uint64_t> erases_;  // (region, block, lane)
  uint64_t cut_in_ = 0;
  bool powered_ = true;
  bool cutting_ = false;  // the access at which the power fails
  uint64_t changes_ = 0;
};

}  // namespace ksim
