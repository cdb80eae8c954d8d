// SPDX-License-Identifier: BSD-2-Clause
// The simulated platform's state: the kernel (clock, timers, allocations,
// log, the calling process's memory, I/O mappings), Card Services (clients,
// window, regions, injected failures) and the card.  One exists at a time;
// the kernel and Card Services entry points reach it through current().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card.hpp"
#include "card_services.hpp"
#include "kernel.hpp"
#include "waveform.hpp"

// The handles Card Services gives out.
struct client_t {
  client_reg_t reg{};
  bool registered = false;
  // Cleared when Driver Services detaches the client's instance: a client
  // whose deregistration failed must not be handed a freed instance.
  bool bound = true;
};

struct window_t {
  bool held = false;
  client_t* owner = nullptr;
  unsigned long bus = 0;
  uint32_t size = 0;
  bool attr = false;
  uint32_t card_offset = 0;
  uint32_t speed = 0;
  uint32_t width_attributes = 0;
};

struct region_t {
  size_t index = 0;  // into the card's regions
};

namespace ksim {

struct failure {
  int count = 0;
  int status = 25;
  int skip = 0;  // calls that still succeed before the failing ones
};

struct mapping {
  uintptr_t virt = 0;
  unsigned long bus = 0;
  unsigned long size = 0;
};

struct user_segment {
  uintptr_t base = 0;
  std::vector<uint8_t> bytes;
  std::optional<size_t> fault_from;     // unreachable from this byte on
  std::function<void()> on_first_copy;  // runs while the first copy sleeps
};

struct mtd_registration {
  bool attr = false;
  uint32_t offset = 0;
  u_long media_id = 0;
};

struct bus_counts {
  uint64_t reads8 = 0, reads16 = 0, writes8 = 0, writes16 = 0, windows = 0;
  uint64_t access_ns = 0;  // each access at the window's access speed
};

struct Platform {
  Platform();

  // ---- kernel
  uint64_t now_us = 0;
  std::vector<timer_list*> timers;  // pending, in arming order
  std::map<uintptr_t, size_t> blocks;
  int kmalloc_failures = 0;
  int ioremap_failures = 0;
  std::string partial_line;
  std::function<void(const std::string&)> sink;  // every log line, in order
  std::vector<mapping> mappings;
  uintptr_t next_virt = 0xc8800000;
  std::vector<std::unique_ptr<user_segment>> user;
  uint64_t stray_accesses = 0;  // through no mapping at all
  bus_counts counts;

  void emit(const std::string& line) const { if (sink) sink(line); }
  void log_text(const char* text);
  void flush_log();
  void set_now(uint64_t us);     // the clock within a tick; a waveform sees parts change on the way
  void advance_us(uint64_t us);  // fires timers as ticks pass
  void advance_to_tick(unsigned long target);
  void advance_ticks(uint64_t ticks);
  void run_timers();
  user_segment* user_at(uintptr_t address, size_t length);
  int user_copy(uintptr_t address, size_t length, bool store, uint8_t* data);
  std::optional<std::pair<bool, uint32_t>> card_address(uintptr_t virt, bool first_byte);
  uint8_t bus_read(uintptr_t virt, bool first_byte = true);
  void bus_write(uintptr_t virt, uint8_t value, bool first_byte = true);

  // ---- module
  bool loaded = false;

  // ---- Driver Services
  bool driver_registered = false;
  dev_link_t* (*attach)() = nullptr;
  void (*detach)(dev_link_t*) = nullptr;
  std::vector<dev_link_t*> instances;

  // ---- Card Services
  uint32_t revision = 0x3110;
  bool protect = false;
  bool card_in = false;
  std::vector<std::unique_ptr<client_t>> clients;  // in registration order
  std::vector<mtd_registration> mtd;  // of the client holding the window
  window_t win;
  uint32_t window_size = 0x2000;
  std::map<int, failure> cs_failures;   // by CardServices code
  std::map<int, failure> mtd_failures;  // by MTDHelperEntry code
  std::vector<std::unique_ptr<region_t>> region_handles;  // one per card region

  int injected(std::map<int, failure>& table, int code);
  client_t* first_client();  // registered, with its instance still bound
  void unbind(dev_link_t* instance);

  Card card;
  // Last: it shows the card and the window to the end.
  std::unique_ptr<Waveform> wave;
};

Platform& current();

}  // namespace ksim
