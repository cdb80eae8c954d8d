// SPDX-License-Identifier: BSD-2-Clause
#include "random_workload.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace ksim {

namespace {

std::string hex_of(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string byte_hex(uint8_t b) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", b);
  return text;
}

// Runs random requests against the simulated card and repeats their effect on a byte model of each
// common region, then compares the two. model_[r] mirrors regions_[r], so both vectors must grow
// together. Every choice draws from the one seeded generator, so adding, dropping or reordering a
// draw changes all later steps for a given seed.
class Workload {
public:
  Workload(Sim& sim, uint64_t seed) : sim_(sim), rng_(seed) {
    // The model starts from what the card holds now, so the card need not be blank. Attribute
    // regions are left out.
    for (const auto& l : sim.layout())
      if (!l.attr) {
        regions_.push_back(l);
        model_.push_back(sim.dump(l.offset, l.size));
      }
  }

  // A request could not be made at all: the script's fault, not the driver's.
  bool no_card() const { return no_card_; }

  bool usable(std::string* why) const {
    if (regions_.empty()) *why = "random: the card has no common region";
    return !regions_.empty();
  }

  // One step; "" when it held, else what differed.
  std::string step() {
    size_t r = below(regions_.size());
    uint32_t pick = below(100);
    // The bounds are cumulative: of 100 picks, 35 read, 35 write, 15 erase, 7 cross a block end, 4
    // let time pass and 4 remove and reinsert the card.
    if (pick < 35) return transfer(r, action::read);
    if (pick < 70) return transfer(r, action::write);
    if (pick < 85) return erase(r);
    if (pick < 92) return crossing(r);
    if (pick < 96) {
      sim_.tick(below(200));
      return "";
    }
    return reinsert();
  }

private:
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap to the largest 64-bit value.
  uint32_t below(uint64_t n) { return static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_)); }

  std::string what(const request& q) const {
    const char* verb = q.what == action::read ? "read" : q.what == action::write ? "write" : "erase";
    uint64_t length = q.what == action::write ? q.data.size() : q.length;
    return std::string(verb) + ' ' + hex_of(q.offset) + ' ' + hex_of(length) + (q.user ? " user" : "");
  }

  // The card's bytes over [offset, offset + n) of region r beside the model.
  std::string compare(size_t r, uint32_t offset, uint32_t n, const std::vector<uint8_t>& got, const char* whose) {
    // got starts at offset while the model starts at the region's base: with base 0x100 and offset
    // 0x110, got[2] is held against m[0x12].
    const auto& m = model_[r];
    uint32_t base = regions_[r].offset;
    for (uint32_t i = 0; i < n; ++i)
      if (got[i] != m[offset - base + i])
        return std::string("at ") + hex_of(offset + i) + ' ' + whose + ' ' + byte_hex(got[i]) + ", the model " +
               byte_hex(m[offset - base + i]);
    return "";
  }

  std::string card_holds(size_t r, uint32_t offset, uint32_t n) {
    return compare(r, offset, n, sim_.dump(offset, n), "the card holds");
  }

  std::optional<outcome> deliver(const request& q, std::string* failed) {
    auto out = sim_.deliver(q);
    // No outcome means the request was never made, which no_card_ records; a request that ran and
    // failed comes back with a nonzero code for the caller to judge.
    if (!out) {
      *failed = "random: " + sim_.error();
      no_card_ = true;
    }
    return out;
  }

  std::string transfer(size_t r, action kind) {
    const card_layout& l = regions_[r];
    uint32_t block = l.effective_block();
    request q;
    q.what = kind;
    q.user = below(2) == 0;
    q.offset = l.offset + below(l.size);
    // Bytes left in the block, which caps the length so that the request must succeed. With
    // 0x20000-byte blocks, a start 0x1fff0 into one leaves 0x10.
    uint32_t room = block - (q.offset - l.offset) % block;
    // About one transfer in eight may reach 4096 bytes, the others 64; the length is at least 1.
    uint32_t length = 1 + below(std::min<uint32_t>(room, below(8) == 0 ? 4096 : 64));
    if (kind == action::read) {
      q.length = length;
    } else {
      q.data.resize(length);
      uint32_t style = below(4);  // some all clear or all set, as real data has
      for (auto& b : q.data) b = style == 0 ? 0x00 : style == 1 ? 0xff : static_cast<uint8_t>(below(256));
    }
    std::string failed;
    auto out = deliver(q, &failed);
    if (!out) return failed;
    if (out->code != 0) return what(q) + " -> " + std::to_string(out->code) + ", expected 0";
    if (kind == action::read) {
      if (auto d = compare(r, q.offset, length, out->data, "read"); !d.empty()) return what(q) + ": " + d;
      return "";
    }
    auto& m = model_[r];
    // Programming can only clear bits, so the model ANDs: 0xf0 written with 0x3c becomes 0x30.
    // Only an erase sets bits again.
    for (uint32_t i = 0; i < length; ++i) m[q.offset - l.offset + i] &= q.data[i];
    if (auto d = card_holds(r, q.offset, length); !d.empty()) return what(q) + ": " + d;
    return "";
  }

  std::string erase(size_t r) {
    const card_layout& l = regions_[r];
    uint32_t block = l.effective_block();
    request q;
    q.what = action::erase;
    // A whole block at its own boundary, which the model then sets to 0xff.
    q.offset = l.offset + below(l.size / block) * block;
    q.length = block;
    std::string failed;
    auto out = deliver(q, &failed);
    if (!out) return failed;
    if (out->code != 0) return what(q) + " -> " + std::to_string(out->code) + ", expected 0";
    std::fill_n(model_[r].begin() + (q.offset - l.offset), block, uint8_t{0xff});
    if (auto d = card_holds(r, q.offset, block); !d.empty()) return what(q) + ": " + d;
    return "";
  }

  // A transfer that runs over its block's end: refused, and nothing moves.
  std::string crossing(size_t r) {
    const card_layout& l = regions_[r];
    uint32_t block = l.effective_block();
    uint32_t blocks = l.size / block;
    if (blocks < 2) return "";
    // A boundary between two blocks, never the region's own start or end, so the bytes on both
    // sides belong to the region and its model.
    uint32_t end = l.offset + (1 + below(blocks - 1)) * block;
    request q;
    q.what = below(2) ? action::read : action::write;
    q.offset = end - 1 - below(16);
    // Starts 1 to 16 bytes before the boundary and ends 1 to 16 past it. An offset of end - 4 with
    // a last draw of 0 gives length 5, one byte over.
    uint32_t length = end - q.offset + 1 + below(16);
    if (q.what == action::read) q.length = length;
    else q.data.assign(length, 0x00);
    std::string failed;
    auto out = deliver(q, &failed);
    if (!out) return failed;
    if (out->code != 10) return what(q) + " -> " + std::to_string(out->code) + ", expected 10";
    // The model is left untouched, so a refused write that still changed bytes on either side of
    // the boundary shows up here.
    if (auto d = card_holds(r, q.offset, length); !d.empty()) return what(q) + ": " + d;
    return "";
  }

  std::string reinsert() {
    auto out = sim_.remove();
    if (!out) {
      no_card_ = true;
      return "random: " + sim_.error();
    }
    if (*out != 0) return "remove -> " + std::to_string(*out);
    out = sim_.insert();
    if (!out || *out != 0) return "insert -> " + (out ? std::to_string(*out) : sim_.error());
    // A sample: reading the whole card at every removal would be most of the run.
    size_t r = below(regions_.size());
    uint32_t n = std::min<uint32_t>(regions_[r].size, 4096);
    // The + 1 lets the sample end on the region's last byte and keeps the bound above 0 when the
    // sample is the whole region.
    uint32_t at = regions_[r].offset + below(regions_[r].size - n + 1);
    if (auto d = card_holds(r, at, n); !d.empty()) return "remove, insert: " + d;
    return "";
  }

  Sim& sim_;
  std::mt19937_64 rng_;
  std::vector<card_layout> regions_;
  std::vector<std::vector<uint8_t>> model_;
  bool no_card_ = false;
};

}  // namespace

// Stops at the first difference. The failing step is counted in steps, and script_error separates
// a request that could not be made from a real mismatch.
random_outcome random_workload(Sim& sim, uint64_t seed, uint64_t count) {
  random_outcome done;
  Workload w(sim, seed);
  if (!w.usable(&done.difference)) {
    done.script_error = true;
    return done;
  }
  while (done.steps < count) {
    ++done.steps;
    done.difference = w.step();
    if (!done.difference.empty()) {
      done.script_error = w.no_card();
      break;
    }
  }
  return done;
}

}  // namespace ksim
