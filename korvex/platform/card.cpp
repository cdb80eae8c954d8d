// SPDX-License-Identifier: BSD-2-Clause
#include "card.hpp"

#include <algorithm>

namespace ksim {

namespace {

// The two failure bits and the low-Vpp bit are kept in part::errors until command 0x50 or a reset
// clears them. The ready and suspended bits are worked out afresh for each status read and must
// not be stored there.
constexpr uint8_t st_ready = 0x80;
constexpr uint8_t st_suspended = 0x40;
constexpr uint8_t st_erase_failure = 0x20;
constexpr uint8_t st_program_failure = 0x10;
constexpr uint8_t st_low_vpp = 0x08;
// The limit is inclusive: 114 passes and 113 does not.
constexpr int min_vpp = 114;
// The chunk map in card.hpp spells this size out as 0x10000, so the two must change together. It
// has to stay even, or the two lanes would swap places from one chunk to the next.
constexpr uint32_t chunk_bytes = 0x10000;

}  // namespace

Card::Card(std::function<uint64_t()> now_us) : now_us_(std::move(now_us)) {}

// layouts_ and regions_ grow in step, so one index serves for both. Describe the whole layout
// before the card is used: growing regions_ may move its elements, and erases_ is keyed by their
// addresses.
void Card::add_region(const card_layout& layout) {
  ++changes_;
  layouts_.push_back(layout);
  region r;
  r.layout = layout;
  // Rounds up, so a region of 0x300000 bytes gets two pairs, the second half used. The sum is made
  // in 64 bits because a size near 4 GiB would wrap in 32.
  r.pairs.resize((uint64_t{layout.size} + pair_bytes - 1) / pair_bytes);
  regions_.push_back(std::move(r));
}

// Where regions overlap, the one added first wins. Null means that no region of this type holds
// the address; read() then answers 0xFF and write() drops the byte.
Card::region* Card::find(bool attr, uint32_t address) {
  for (auto& r : regions_)
    if (r.layout.attr == attr && address >= r.layout.offset && uint64_t{address} < uint64_t{r.layout.offset} + r.layout.size)
      return &r;
  return nullptr;
}

// Makes the chunk on first use, filled with 0xFF as erased flash. Chunks are indexed by card
// address, not by offset in the region: 0x12345 is byte 0x2345 of chunk 1. The reference may be
// used to run on to the end of the chunk, as load() does, but not beyond.
uint8_t& Card::cell(region& r, uint32_t address) {
  auto& chunk = r.chunks[address / chunk_bytes];
  if (!chunk) {
    chunk = std::make_unique<std::array<uint8_t, chunk_bytes>>();
    chunk->fill(0xFF);
  }
  return (*chunk)[address % chunk_bytes];
}

// Unlike cell(), makes no chunk, so reading erased memory costs no storage.
uint8_t Card::stored(region& r, uint32_t address) {
  auto it = r.chunks.find(address / chunk_bytes);
  return it == r.chunks.end() ? 0xFF : (*it->second)[address % chunk_bytes];
}

// Null means the pair has no entry in the table. An entry may still hold nothing but zeros, so
// callers must look at the counter they need as well.
pair_faults* Card::faults_of(const region& r, size_t pair_index) {
  if (r.layout.attr || r.layout.offset != 0) return nullptr;
  auto it = faults_.find(static_cast<int>(pair_index));
  return it == faults_.end() ? nullptr : &it->second;
}

const pair_faults* Card::faults_of(const region& r, size_t pair_index) const {
  if (r.layout.attr || r.layout.offset != 0) return nullptr;
  auto it = faults_.find(static_cast<int>(pair_index));
  return it == faults_.end() ? nullptr : &it->second;
}

// The running time still missing is added to the last start. With an erase time of 800000, a part
// that ran 300000 before its suspension and resumed at 1000000 ends at 1500000. If the erase time
// was since set below what has already run, the remainder is taken as 0, as the unsigned
// difference would wrap.
uint64_t Card::erase_end(const part& pt) const {
  return pt.erase_since_us + (pt.erase_run_us < erase_us_ ? erase_us_ - pt.erase_run_us : 0);
}

bool Card::erase_running(const part& pt) const { return pt.erasing && !pt.suspended && now_us_() < erase_end(pt); }

Card::part_view Card::view(size_t region_index, size_t pair_index, int lane) const {
  const region& r = regions_[region_index];
  return view_of(r.pairs[pair_index].parts[lane], r.pairs[pair_index], now_us_(), busy_fault(r, pair_index));
}

// Steady is refused even for an erase past its end, because the erasing flag stays set until
// settle() clears it. A pair held in reset is steady: it takes a register write to let it go, and
// that moves changes_.
std::array<Card::part_view, 2> Card::view_pair(size_t region_index, size_t pair_index, uint64_t now, bool* steady) const {
  const region& r = regions_[region_index];
  const pair& p = r.pairs[pair_index];
  bool busy = busy_fault(r, pair_index);
  // An erase that runs ends by itself, and a pair out of reset answers by
  // itself; a busy fault is counted down by status reads, but is left out
  // to keep this simple.
  *steady = faults_.empty() && (p.held_in_reset || now >= p.answers_at_us) &&
            !(p.parts[0].erasing && !p.parts[0].suspended) && !(p.parts[1].erasing && !p.parts[1].suspended);
  return {view_of(p.parts[0], p, now, busy), view_of(p.parts[1], p, now, busy)};
}

// A waveform asks for a view at every access: the clock is read once by the
// caller and the fault table only looked at when some fault is set.
bool Card::busy_fault(const region& r, size_t pair_index) const {
  if (faults_.empty()) return false;
  const pair_faults* f = faults_of(r, pair_index);
  return f && f->busy != 0;
}

Card::part_view Card::view_of(const part& pt, const pair& p, uint64_t now, bool busy) const {
  // The view is const and cannot settle the part, so an erase whose time is up is treated here as
  // ended although its flag is still set.
  bool erasing = pt.erasing && !pt.suspended && now < erase_end(pt);
  // A setup command already counts as the operation it sets up.
  part_mode shown = pt.m == mode::status ? part_mode::read_status : part_mode::read_array;
  // The order matters: a suspended part that has taken a program setup still shows as suspended,
  // not as programming.
  if (erasing || pt.m == mode::erase_setup) shown = part_mode::erasing;
  else if (pt.erasing && pt.suspended) shown = part_mode::suspended;
  else if (pt.programming || pt.m == mode::program_setup) shown = part_mode::programming;
  // Neither a setup command nor a suspension makes a part busy, so both can show with ready set.
  bool ready = !p.held_in_reset && now >= p.answers_at_us && !erasing && !pt.programming && !busy;
  return {shown, ready};
}

// The start of the span is left out so that a caller can pass the last answer back as `after` and
// get the following change. With a pair answering at 300 and an erase ending at 500, (200, 600]
// gives 300 and (300, 600] gives 500.
std::optional<uint64_t> Card::next_change(uint64_t after, uint64_t until) const {
  std::optional<uint64_t> first;
  auto consider = [&](uint64_t at) {
    if (at > after && at <= until && (!first || at < *first)) first = at;
  };
  for (const auto& r : regions_)
    for (const auto& p : r.pairs) {
      if (!p.held_in_reset) consider(p.answers_at_us);
      for (const auto& pt : p.parts)
        if (pt.erasing && !pt.suspended) consider(erase_end(pt));
    }
  return first;
}

// answers_at_us starts at 0, so a new card answers at once. A pair released at 100 with a reset
// time of 5 is silent through 104 and answers at 105.
bool Card::answering(const pair& p) const { return !p.held_in_reset && now_us_() >= p.answers_at_us; }

// The even part is fed from Vpp1, the odd part from Vpp2.
bool Card::vpp_ok(const region& r, int lane) const { return r.layout.jedec_dev == 0xAA || vpp_[lane] >= min_vpp; }

// Brings a part's erase up to the present: it ends once it has run for the
// erase time, suspended stretches not counted.
void Card::settle(region& r, part& pt, int lane) {
  // No timer ends an erase: the bytes change when somebody looks. Code that reads cells or acts on
  // a part's state must therefore settle it first.
  if (!pt.erasing || pt.suspended) return;
  if (pt.erase_run_us + (now_us_() - pt.erase_since_us) < erase_us_) return;
  // A block may reach past the end of a region whose size is no multiple of it, so the erase stops
  // at the region's end.
  uint64_t end = std::min<uint64_t>(uint64_t{pt.erase_start} + pt.erase_length, uint64_t{r.layout.offset} + r.layout.size);
  // Goes chunk by chunk and, within one, over every second byte, starting at the first address
  // whose lowest bit equals the lane. From 0x40000, lane 0 clears 0x40000, 0x40002 and so on, lane
  // 1 0x40001, 0x40003.
  for (uint64_t a = std::max(pt.erase_start, r.layout.offset); a < end;) {
    uint64_t chunk_end = std::min(end, (a / chunk_bytes + 1) * chunk_bytes);
    // A chunk never written is erased already.
    if (auto it = r.chunks.find(static_cast<uint32_t>(a / chunk_bytes)); it != r.chunks.end())
      for (uint64_t b = a + ((a & 1) != static_cast<uint64_t>(lane)); b < chunk_end; b += 2)
        (*it->second)[b % chunk_bytes] = 0xFF;
    a = chunk_end;
  }
  pt.erasing = false;
  ++changes_;
  // Counted when the erase completes, so one that was cut or reset adds nothing. Nothing is
  // counted while no limit is set.
  if (endurance_) ++erases_[{&r, pt.erase_start, lane}];
}

void Card::finish_program(region& r, part& pt) {
  if (!pt.programming) return;
  // Programming can clear bits but not set them: 0x3C written over 0xF0 leaves 0x30.
  cell(r, pt.program_address) &= pt.program_value;
  pt.programming = false;
  ++changes_;
}

// The counters belong to the pair and move on the first byte of an access, so a 16-bit read counts
// once. Access number 0 means none yet in the per-pair marks, so begin_access() must come before
// any status read.
uint8_t Card::status_of(region& r, size_t pair_index, pair& p, int lane) {
  part& pt = p.parts[lane];
  settle(r, pt, lane);
  bool first_of_access = p.counted_access != access_;
  p.counted_access = access_;
  // The read that brings the count to zero already sees the program done: with a count of 3, two
  // reads show busy and the third ready. A negative count is not touched, so such a program stays
  // busy until a reset.
  if (first_of_access && p.stall_reads > 0 && --p.stall_reads == 0)
    for (auto& each : p.parts) finish_program(r, each);
  uint8_t value = pt.errors;
  if (pt.suspended) value |= st_suspended;
  bool ready = !(pt.erasing && !pt.suspended) && !pt.programming;
  if (first_of_access) {
    // Both bytes of one access see the same answer.
    auto* f = faults_of(r, pair_index);
    // The answer is kept in busy_now because the count may reach zero here. With a count of 1, the
    // second byte of a 16-bit read would otherwise show ready beside a busy first byte. A negative
    // count stays as it is and keeps the pair busy.
    p.busy_now = f && f->busy != 0;
    if (p.busy_now && f->busy > 0) {
      --f->busy;
      ++changes_;
    }
  }
  if (p.busy_now) ready = false;
  if (ready) value |= st_ready;
  return value;
}

// A fault counter is spent once per bus access, so the two parts of a
// 16-bit operation fail together.
bool Card::fault_hits(pair& p, int& counter) {
  // This test has to come before the counter's: with a count of 1, the first part takes it to 0
  // and marks the access, and the second part still fails through the mark. A negative counter is
  // never used up.
  if (p.faulted_access == access_) return true;
  if (counter == 0) return false;
  if (counter > 0) --counter;
  p.faulted_access = access_;
  return true;
}

void Card::program(region& r, size_t pair_index, pair& p, part& pt, int lane, uint32_t address, uint8_t value) {
  // Set before the checks, so that a refused program also leaves the part showing its status.
  pt.m = mode::status;
  // Low Vpp is judged first and for this part alone; it spends no fault count.
  if (!vpp_ok(r, lane)) {
    pt.errors |= st_low_vpp | st_program_failure;
    return;
  }
  auto* f = faults_of(r, pair_index);
  if (f && fault_hits(p, f->program)) {
    for (auto& each : p.parts) each.errors |= st_program_failure;
    return;
  }
  // Address and value are kept in the part because a stalled program is applied later, by
  // status_of().
  pt.program_address = address;
  pt.program_value = value;
  pt.programming = true;
  // The first byte takes the armed stall and marks the access; the second byte of the same access
  // finds the mark and waits too. Disarming makes the stall serve for one access. A stall of 0
  // falls through and programs at once.
  if (f && (f->stall_armed || p.stall_access == access_)) {
    if (f->stall_armed) {
      f->stall_armed = false;
      p.stall_access = access_;
      p.stall_reads = f->stall;
    }
    if (p.stall_reads != 0) return;
  }
  finish_program(r, pt);
}

void Card::start_erase(region& r, size_t pair_index, pair& p, part& pt, int lane, uint32_t address) {
  pt.m = mode::status;
  if (!vpp_ok(r, lane)) {
    pt.errors |= st_low_vpp | st_erase_failure;
    return;
  }
  auto* f = faults_of(r, pair_index);
  if (f && fault_hits(p, f->erase)) {
    for (auto& each : p.parts) each.errors |= st_erase_failure;
    return;
  }
  // A part erases its bytes of the block, within its own pair.
  uint32_t block = r.layout.effective_block();
  // Blocks are counted from card address 0, not from the region's start: address 0x5A001 with
  // blocks of 0x20000 gives 0x40000 to 0x60000. A block size of 0 skips the division and yields an
  // empty erase.
  uint64_t start = block ? address - address % block : address;
  uint64_t end = start + block;
  // A block larger than a pair is cut down to the addressed one: with blocks of 0x400000 in a
  // region at 0, address 0x200010 erases 0x200000 to 0x400000, and the other pair needs its own
  // command.
  uint64_t pair_start = uint64_t{r.layout.offset} + uint64_t{pair_index} * pair_bytes;
  start = std::max(start, pair_start);
  end = std::min(end, pair_start + pair_bytes);
  // Asked after the clamping, since settle() files its counts under the clamped start.
  if (worn(r, pt, lane, static_cast<uint32_t>(start))) {
    pt.errors |= st_erase_failure;  // worn out: the cells no longer erase
    return;
  }
  // This just records the erase and starts its clock. The bytes keep their old values until
  // settle() or cut_power() changes them.
  pt.erase_start = static_cast<uint32_t>(start);
  pt.erase_length = static_cast<uint32_t>(end - start);
  pt.erase_run_us = 0;
  pt.erase_since_us = now_us_();
  pt.erasing = true;
  pt.suspended = false;
}

void Card::command(region& r, size_t pair_index, pair& p, part& pt, int lane, uint32_t address, uint8_t value) {
  settle(r, pt, lane);
  // A setup mode takes the next byte whatever it is, so this must come before the command codes
  // are looked at: 0xFF after 0x40 is data to program, not a return to array mode.
  switch (pt.m) {
  case mode::program_setup:
    program(r, pair_index, p, pt, lane, address, value);
    return;
  case mode::erase_setup:
    if (value == 0xD0) {
      start_erase(r, pair_index, p, pt, lane, address);
    } else {
      pt.errors |= st_erase_failure | st_program_failure;  // command sequence error
      pt.m = mode::status;
    }
    return;
  default:
    break;
  }
  if (pt.programming) {  // a busy part takes only a status request
    if (value == 0x70) pt.m = mode::status;
    return;
  }
  if (pt.erasing && !pt.suspended) {
    if (value == 0xB0 || value == 0x70) pt.m = mode::status;
    // With nosuspend set the part still goes to status mode, but its erase runs on.
    if (value == 0xB0 && !(faults_of(r, pair_index) && faults_of(r, pair_index)->nosuspend)) {
      // Banks the stretch just run before the clock stops counting; erase_end() and settle() add
      // it back after a resume.
      pt.erase_run_us += now_us_() - pt.erase_since_us;
      pt.suspended = true;
    }
    return;
  }
  switch (value) {
  case 0xFF: pt.m = mode::array; break;
  case 0x70: pt.m = mode::status; break;
  // Clears the error bits and leaves the mode alone, so a part showing status goes on showing it.
  case 0x50: pt.errors = 0; break;
  case 0x40:
  case 0x10: pt.m = mode::program_setup; break;
  case 0x20:
    // A part has room for one erase, so a second one during a suspension would overwrite the
    // first. Programming is still accepted then.
    if (!pt.suspended) pt.m = mode::erase_setup;
    break;
  case 0xD0:
    if (pt.suspended) {
      pt.suspended = false;
      // Starts a new stretch. Without it the time spent suspended would count as erasing.
      pt.erase_since_us = now_us_();
    }
    pt.m = mode::status;
    break;
  case 0xB0: pt.m = mode::status; break;
  default: break;
  }
}

// With a limit of 3, three erases complete and the fourth is refused. The two lanes are counted
// apart, so one part of a pair can wear out before the other.
bool Card::worn(const region& r, const part&, int lane, uint32_t block_start) const {
  if (!endurance_) return false;
  auto it = erases_.find({&r, block_start, lane});
  return it != erases_.end() && it->second >= endurance_;
}

// What the power failure leaves: each running erase has set the bytes it
// had reached in proportion to its running time (from the block's start),
// then everything stops as at a removal.
void Card::cut_power() {
  ++changes_;
  cutting_ = true;
  for (auto& r : regions_)
    for (auto& p : r.pairs)
      for (int lane = 0; lane < 2; ++lane) {
        part& pt = p.parts[lane];
        // An erase whose time is already up is completed and counted, not treated as cut short.
        settle(r, pt, lane);
        if (!pt.erasing) continue;
        uint64_t ran = pt.erase_run_us + (pt.suspended ? 0 : now_us_() - pt.erase_since_us);
        // An erase of 0x20000 bytes that ran 200000 of 800000 has reached 0x8000. A suspended
        // erase is cut as well, on the time it had banked.
        uint64_t reached = uint64_t{pt.erase_length} * std::min(ran, erase_us_) / erase_us_;
        for (uint64_t a = pt.erase_start + ((pt.erase_start & 1) != static_cast<uint32_t>(lane));
             a < uint64_t{pt.erase_start} + reached; a += 2)
          cell(r, static_cast<uint32_t>(a)) = 0xFF;
        pt.erasing = false;
      }
}

void Card::restore_power() {
  // Either flag means the power is gone: cutting_ during the failing access, powered_ from the
  // next one on. A card that has power is left untouched, as power_off() would reset its parts.
  if (powered_ && !cutting_) return;
  ++changes_;
  cutting_ = false;
  powered_ = true;
  power_off();  // the parts come back as after any loss of power
}

uint8_t Card::read(bool attr, uint32_t address) {
  if (cutting_ || !powered_) return 0xFF;
  // The registers lie at the even addresses 0x4118 to 0x411E and hide any attribute region there.
  // Odd addresses between them go on to the regions.
  if (attr && address >= reset_register_base && address < reset_register_base + 2 * reset_registers &&
      address % 2 == 0)
    return reset_regs_[(address - reset_register_base) / 2];
  region* r = find(attr, address);
  if (!r) return 0xFF;
  size_t index = (address - r->layout.offset) / pair_bytes;
  pair& p = r->pairs[index];
  if (!answering(p)) return 0xFF;
  int lane = static_cast<int>(address & 1);
  part& pt = p.parts[lane];
  settle(*r, pt, lane);
  // A suspended part put back in array mode shows its data, which is how a block can be read in
  // the middle of an erase.
  bool shows_status = pt.m != mode::array || (pt.erasing && !pt.suspended) || pt.programming;
  return shows_status ? status_of(*r, index, p, lane) : stored(*r, address);
}

void Card::write(bool attr, uint32_t address, uint8_t value) {
  ++changes_;
  if (!powered_) return;
  if (cutting_) {
    // The access during which the power fails: a word being programmed
    // takes only its low bits, then nothing more reaches the parts.
    if (region* r = find(attr, address)) {
      pair& p = r->pairs[(address - r->layout.offset) / pair_bytes];
      part& pt = p.parts[address & 1];
      // The setup command must have come in an earlier access. Over erased cells, 0x12 leaves
      // 0xF2: the low half is programmed and the high half is not.
      if (pt.m == mode::program_setup && vpp_ok(*r, static_cast<int>(address & 1)))
        cell(*r, address) &= static_cast<uint8_t>(value | 0xF0);
    }
    return;
  }
  // Handled before the answering() test, because a pair held in reset can be let go only through
  // these registers.
  if (attr && address >= reset_register_base && address < reset_register_base + 2 * reset_registers &&
      address % 2 == 0) {
    write_reset_register(static_cast<int>((address - reset_register_base) / 2), value);
    return;
  }
  region* r = find(attr, address);
  if (!r) return;
  size_t index = (address - r->layout.offset) / pair_bytes;
  pair& p = r->pairs[index];
  if (!answering(p)) return;
  int lane = static_cast<int>(address & 1);
  command(*r, index, p, p.parts[lane], lane, address, value);
}

// Takes no account of power, reset or the part's mode, and spends no fault counts, so the cells of
// a dead card can be seen too. An erase that is due is applied first.
uint8_t Card::peek(bool attr, uint32_t address) {
  if (attr && address >= reset_register_base && address < reset_register_base + 2 * reset_registers &&
      address % 2 == 0)
    return reset_regs_[(address - reset_register_base) / 2];
  region* r = find(attr, address);
  if (!r) return 0xFF;
  pair& p = r->pairs[(address - r->layout.offset) / pair_bytes];
  settle(*r, p.parts[address & 1], static_cast<int>(address & 1));
  return stored(*r, address);
}

uint64_t Card::extent(bool attr) const {
  uint64_t end = 0;
  for (const auto& l : layouts_)
    if (l.attr == attr) end = std::max(end, uint64_t{l.offset} + l.size);
  return end;
}

// Both walk each region of the type chunk by chunk over [address, address + n).
void Card::save(bool attr, uint64_t address, uint8_t* out, size_t n) {
  // Gaps between regions and chunks never made are covered by this fill, so the loop copies
  // existing chunks alone.
  std::fill(out, out + n, uint8_t{0xFF});
  for (auto& r : regions_) {
    if (r.layout.attr != attr) continue;
    for (auto& p : r.pairs)
      for (int lane = 0; lane < 2; ++lane) settle(r, p.parts[lane], lane);
    uint64_t from = std::max<uint64_t>(address, r.layout.offset);
    uint64_t to = std::min<uint64_t>(address + n, uint64_t{r.layout.offset} + r.layout.size);
    for (auto& [index, chunk] : r.chunks) {
      uint64_t start = std::max<uint64_t>(from, uint64_t{index} * chunk_bytes);
      uint64_t end = std::min<uint64_t>(to, (uint64_t{index} + 1) * chunk_bytes);
      // The end is taken from its last byte: an end of 0x20000 gives 0xFFFF + 1 = 0x10000, where a
      // plain remainder would give 0 and an end before the start.
      if (start < end) std::copy(chunk->begin() + start % chunk_bytes, chunk->begin() + (end - 1) % chunk_bytes + 1, out + (start - address));
    }
  }
}

// Replaces the bytes outright, so unlike a program it can turn 0 bits back to 1.
void Card::load(bool attr, uint64_t address, const uint8_t* in, size_t n) {
  ++changes_;
  for (auto& r : regions_) {
    if (r.layout.attr != attr) continue;
    uint64_t from = std::max<uint64_t>(address, r.layout.offset);
    uint64_t to = std::min<uint64_t>(address + n, uint64_t{r.layout.offset} + r.layout.size);
    for (uint64_t a = from; a < to;) {
      uint64_t end = std::min(to, (a / chunk_bytes + 1) * chunk_bytes);
      const uint8_t* slice = in + (a - address);
      // An erased stretch needs no chunk: one never written reads 0xFF.
      bool erased = std::all_of(slice, slice + (end - a), [](uint8_t b) { return b == 0xFF; });
      // An erased slice must still be copied where a chunk exists, or its old contents would show
      // through.
      if (!erased || r.chunks.count(static_cast<uint32_t>(a / chunk_bytes)))
        std::copy(slice, slice + (end - a), &cell(r, static_cast<uint32_t>(a)));
      a = end;
    }
  }
}

// Takes each region's pairs off the number until it falls inside one. With common regions of 2 and
// 3 pairs, bit 4 becomes 2, the third pair of the second region, and bit 5 is the first attribute
// pair. Past the last pair the result is null and *in is not set.
Card::pair* Card::reset_target(size_t bit, region** in) {
  for (bool attr : {false, true})
    for (auto& r : regions_) {
      if (r.layout.attr != attr) continue;
      if (bit < r.pairs.size()) {
        *in = &r;
        return &r.pairs[bit];
      }
      bit -= r.pairs.size();
    }
  return nullptr;
}

// Acts on bits that change, so writing the same value again neither resets a pair nor restarts its
// delay. Bit 2 of register 1 stands for pair 10.
void Card::write_reset_register(int index, uint8_t value) {
  uint8_t old = reset_regs_[index];
  reset_regs_[index] = value;
  for (int bit = 0; bit < 8; ++bit) {
    uint8_t mask = static_cast<uint8_t>(1u << bit);
    region* r = nullptr;
    pair* p = reset_target(static_cast<size_t>(index * 8 + bit), &r);
    if (!p) continue;
    if ((value & mask) && !(old & mask)) {
      reset(*r, *p);
      p->held_in_reset = true;
    } else if (!(value & mask) && (old & mask)) {
      p->held_in_reset = false;
      p->answers_at_us = now_us_() + reset_us_;
    }
  }
}

// The pairs answer at once afterwards, without the reset time, and the registers are cleared to
// match pairs that are no longer held.
void Card::power_off() {
  ++changes_;
  for (auto& r : regions_)
    for (auto& p : r.pairs) {
      reset(r, p);
      p.held_in_reset = false;
      p.answers_at_us = 0;
    }
  reset_regs_.fill(0);
}

// The parts abort whatever runs (a stalled program is lost) and come back in
// read-array mode with clear status.
void Card::reset(region& r, pair& p) {
  for (int lane = 0; lane < 2; ++lane) {
    // Has to precede the clearing: an erase already past its time keeps its result, while one
    // still running is dropped with its bytes unchanged.
    settle(r, p.parts[lane], lane);
    p.parts[lane] = part{};
  }
  // The count belongs to the pair, so clearing the two parts does not remove it.
  p.stall_reads = 0;
}

}  // namespace ksim
