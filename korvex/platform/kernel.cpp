// SPDX-License-Identifier: BSD-2-Clause
// The simulated kernel's services, as kernel.hpp declares them.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "module_params.hpp"
#include "platform.hpp"

// Carries out the kernel calls a driver module makes, working on the one Platform that current()
// returns. Time is simulated: advancing the clock, which a busy-wait does too, moves jiffies and
// now_us and runs the callbacks of due timers before it returns. A bus access looks up its address
// in the mappings, then in the window, and reaches the card one byte at a time. Log text collects
// until a newline sends the line to the sink, and several kinds of misuse by the module are logged
// there as BUG lines.
volatile unsigned long jiffies = 0;

namespace ksim {

namespace {

// With HZ at 100 a tick is 10000 us, so tick 3 begins at 30000 us.
constexpr uint64_t us_per_tick = 1000000 / HZ;
constexpr uint8_t poison = 0xA5;  // fresh kmalloc memory is not zeroed

// printf with the kernel's %p: eight zero-padded hex digits, no "0x".
std::string format_kernel(const char* format, va_list args) {
  std::string out;
  char piece[256];
  for (const char* f = format; *f;) {
    if (*f != '%') {
      out += *f++;
      continue;
    }
    const char* start = f++;
    while (*f && std::strchr("-+ #0", *f)) ++f;
    bool star_width = false, star_precision = false;
    if (*f == '*') { star_width = true; ++f; }
    while (*f >= '0' && *f <= '9') ++f;
    if (*f == '.') {
      ++f;
      if (*f == '*') { star_precision = true; ++f; }
      while (*f >= '0' && *f <= '9') ++f;
    }
    std::string length;
    while (*f && std::strchr("hlzjt", *f)) length += *f++;
    char conversion = *f ? *f++ : '\0';
    // Holds the text from the percent sign through the conversion letter, so snprintf can apply
    // flags, width and precision itself. For "%-4d," it is "%-4d".
    std::string directive(start, f);
    // Star arguments come before the value in the argument list, width first, so both are taken
    // before the switch fetches the value.
    int width = star_width ? va_arg(args, int) : 0;
    int precision = star_precision ? va_arg(args, int) : 0;
    auto put = [&](auto value) {
      if (star_width && star_precision)
        std::snprintf(piece, sizeof piece, directive.c_str(), width, precision, value);
      else if (star_width || star_precision)
        std::snprintf(piece, sizeof piece, directive.c_str(), star_width ? width : precision, value);
      else
        std::snprintf(piece, sizeof piece, directive.c_str(), value);
      // A piece holds at most 255 characters; snprintf cuts a longer conversion there.
      out += piece;
    };
    switch (conversion) {
    case 'd': case 'i':
      // With an h or hh length the last branch applies, since a short or char argument is promoted
      // to int when passed.
      if (length == "l") put(va_arg(args, long));
      else if (length == "ll") put(va_arg(args, long long));
      else if (length == "z") put(va_arg(args, ssize_t));
      else put(va_arg(args, int));
      break;
    case 'u': case 'x': case 'X': case 'o':
      if (length == "l") put(va_arg(args, unsigned long));
      else if (length == "ll") put(va_arg(args, unsigned long long));
      else if (length == "z") put(va_arg(args, size_t));
      else put(va_arg(args, unsigned));
      break;
    case 'c': put(va_arg(args, int)); break;
    case 's': {
      const char* text = va_arg(args, const char*);
      if (directive == "%s") out += text ? text : "<NULL>";  // any length
      else put(text ? text : "<NULL>");
      break;
    }
    case 'p': {
      std::snprintf(piece, sizeof piece, "%08lx",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
      out += piece;
      break;
    }
    case '%': out += '%'; break;
    // An unknown conversion, or a format that ends inside a directive, is printed as written and
    // takes no value argument.
    default: out += directive; break;
    }
  }
  return out;
}

}  // namespace

// The unfinished line stays in partial_line between calls, so "a" followed by "b\n" is emitted
// once as "ab". The newline itself is not passed on.
void Platform::log_text(const char* text) {
  for (const char* c = text; *c; ++c) {
    if (*c == '\n') {
      emit(partial_line);
      partial_line.clear();
    } else {
      partial_line += *c;
    }
  }
}

void Platform::flush_log() {
  if (partial_line.empty()) return;
  emit(partial_line);
  partial_line.clear();
}

void Platform::run_timers() {
  // A callback may arm, re-arm or cancel timers, its own included.
  for (;;) {
    // The signed difference keeps the comparison right when jiffies wraps. At jiffies 105 an
    // expiry of 103 gives 2 and is due, while 110 gives -5 and is not. Among several due timers
    // the one armed first runs first, whatever their expiries.
    auto due = std::find_if(timers.begin(), timers.end(),
                            [](timer_list* t) { return static_cast<long>(jiffies - t->expires) >= 0; });
    if (due == timers.end()) return;
    timer_list* t = *due;
    // The timer leaves the list and stops being pending before its callback runs, so the callback
    // can arm it again. The search then starts afresh because the callback may have changed the
    // vector, and t is not touched after the call since the callback may have freed it.
    timers.erase(due);
    t->next = t->prev = nullptr;
    if (t->function) t->function(t->data);
    else emit("BUG: timer fired with no function");
  }
}

// Moves the clock tick by tick up to `target`, running the timers at each
// tick where one is due; stretches with nothing due pass in one step.
void Platform::advance_to_tick(unsigned long target) {
  while (jiffies < target) {
    unsigned long next = target;
    for (timer_list* t : timers) {
      // An overdue timer counts as due at the next tick, so each pass moves forward by at least
      // one. From jiffies 10 with target 50, a timer at 20 makes the steps 20 and then 50; one at
      // 5 would make the first step 11.
      unsigned long due = std::max<unsigned long>(t->expires, jiffies + 1);
      next = std::min(next, due);
    }
    jiffies = next;
    set_now(uint64_t{next} * us_per_tick);
    run_timers();
  }
}

// Passes the tick boundaries first, then settles within the last tick. From 25000 us, adding 7000
// runs tick 3 at 30000 us and ends at 32000 us.
void Platform::advance_us(uint64_t us) {
  uint64_t target = now_us + us;
  advance_to_tick(static_cast<unsigned long>(target / us_per_tick));
  set_now(target);
}

void Platform::set_now(uint64_t us) {
  if (wave)
    while (auto t = card.next_change(now_us, us)) {
      // The clock stops at each change so that the waveform records it at its own time; without a
      // waveform it jumps straight to the end.
      now_us = *t;
      wave->parts_now();
    }
  now_us = us;
}

// Ends on a tick boundary: from 25000 us at jiffies 2, one tick leads to 30000 us.
void Platform::advance_ticks(uint64_t ticks) { advance_to_tick(jiffies + ticks); }

// The whole range must lie in one segment. With 16 bytes at base 0x1000, a two-byte copy at 0x100F
// finds none. The platform keeps ownership of the segment returned.
user_segment* Platform::user_at(uintptr_t address, size_t length) {
  for (auto& s : user)
    if (address >= s->base && address + length <= s->base + s->bytes.size()) return s.get();
  return nullptr;
}

int Platform::user_copy(uintptr_t address, size_t length, bool store, uint8_t* data) {
  user_segment* s = user_at(address, length);
  if (s && s->on_first_copy) {
    // The copy sleeps: whatever the process's absence lets happen, happens now.
    auto during = std::move(s->on_first_copy);
    s->on_first_copy = nullptr;
    during();
    s = user_at(address, length);
  }
  if (!s) return -EFAULT;
  size_t at = address - s->base;
  // Checked before any byte moves, so a copy is done whole or not at all. With fault_from at 5,
  // one byte at offset 4 succeeds and two bytes there fail.
  if (s->fault_from && at + length > *s->fault_from) return -EFAULT;
  if (store) std::memcpy(&s->bytes[at], data, length);
  else std::memcpy(data, &s->bytes[at], length);
  return 0;
}

std::optional<std::pair<bool, uint32_t>> Platform::card_address(uintptr_t virt, bool first_byte) {
  for (auto& m : mappings) {
    if (virt < m.virt || virt >= m.virt + m.size) continue;
    unsigned long bus = m.bus + (virt - m.virt);
    // A mapped address with no card, no held window or a bus address outside the window has
    // nothing behind it, but does not count as stray.
    if (!win.held || !card_in || bus < win.bus || bus >= win.bus + win.size) return std::nullopt;
    return std::pair{win.attr, static_cast<uint32_t>(win.card_offset + (bus - win.bus))};
  }
  // The second byte of an access at a mapping's last byte lands here too,
  // and is no stray: only an access that starts outside every mapping is.
  if (first_byte) ++stray_accesses;
  return std::nullopt;
}

uint8_t Platform::bus_read(uintptr_t virt, bool first_byte) {
  auto at = card_address(virt, first_byte);
  // Reads as all ones when no card byte answers; a write in the same situation is dropped.
  return at ? card.read(at->first, at->second) : 0xFF;
}

void Platform::bus_write(uintptr_t virt, uint8_t value, bool first_byte) {
  if (auto at = card_address(virt, first_byte)) card.write(at->first, at->second, value);
}

}  // namespace ksim

using ksim::current;

void init_timer(timer_list* timer) { timer->next = timer->prev = nullptr; }

void add_timer(timer_list* timer) {
  auto& timers = current().timers;
  // The kernel's list would be corrupted; here the timer is re-armed.
  if (timer_pending(timer)) {
    current().emit("BUG: add_timer of a pending timer");
    timers.erase(std::find(timers.begin(), timers.end(), timer));
  }
  timers.push_back(timer);
  timer->next = timer->prev = timer;  // marks it pending
}

// Cancelling first keeps the timer from being listed twice, and gives the return value.
int mod_timer(timer_list* timer, unsigned long expires) {
  int was_pending = del_timer(timer);
  timer->expires = expires;
  current().timers.push_back(timer);
  timer->next = timer->prev = timer;
  return was_pending;
}

// The list decides the result, not the timer's own pointers, which are cleared either way.
int del_timer(timer_list* timer) {
  auto& timers = current().timers;
  auto it = std::find(timers.begin(), timers.end(), timer);
  timer->next = timer->prev = nullptr;
  if (it == timers.end()) return 0;
  timers.erase(it);
  return 1;
}

void __const_udelay(unsigned long xloops) {
  // Undoes the scaling in udelay, rounding up: udelay(50) passes 214700, which gives 50 again, and
  // an xloops of 1 waits 1 us. Timers that fall due in the wait fire inside it.
  current().advance_us((uint64_t{xloops} + 0x10c5) / 0x10c6);
}

void* kmalloc(size_t size, int) {
  auto& p = current();
  // Each pending injected failure uses up one call, whatever its size.
  if (p.kmalloc_failures > 0) {
    --p.kmalloc_failures;
    return nullptr;
  }
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  std::memset(block, ksim::poison, size);
  // The recorded size lets kfree recognise the block and find timers lying inside it.
  p.blocks[reinterpret_cast<uintptr_t>(block)] = size;
  return block;
}

void kfree(const void* block) {
  if (!block) return;
  auto& p = current();
  auto at = reinterpret_cast<uintptr_t>(block);
  auto it = p.blocks.find(at);
  if (it == p.blocks.end()) {
    p.emit("BUG: kfree of a block kmalloc did not give");
    return;
  }
  // A timer left pending in freed memory would fire into it.
  for (timer_list* t : p.timers) {
    auto where = reinterpret_cast<uintptr_t>(t);
    if (where >= at && where < at + it->second) {
      p.emit("BUG: kfree of a block holding a pending timer");
      del_timer(t);
      // del_timer has just erased from the vector this loop walks, so the loop cannot go on.
      break;
    }
  }
  p.blocks.erase(it);
  std::free(const_cast<void*>(block));
}

int printk(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = ksim::format_kernel(format, args);
  va_end(args);
  current().log_text(text.c_str());
  return static_cast<int>(text.size());
}

int __get_user_1(uint8_t* value, const void* user_address) {
  return current().user_copy(reinterpret_cast<uintptr_t>(user_address), 1, false, value);
}

int __get_user_2(uint16_t* value, const void* user_address) {
  uint8_t bytes[2];
  int rc = current().user_copy(reinterpret_cast<uintptr_t>(user_address), 2, false, bytes);
  // The first byte is the low one: 0x34 then 0x12 gives 0x1234. On a fault *value is left alone.
  if (rc == 0) *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return rc;
}

int __put_user_1(uint8_t value, void* user_address) {
  return current().user_copy(reinterpret_cast<uintptr_t>(user_address), 1, true, &value);
}

int __put_user_2(uint16_t value, void* user_address) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return current().user_copy(reinterpret_cast<uintptr_t>(user_address), 2, true, bytes);
}

void* __ioremap(unsigned long bus_address, unsigned long size, unsigned long) {
  auto& p = current();
  if (p.ioremap_failures > 0) {
    --p.ioremap_failures;
    return nullptr;
  }
  if (size == 0) return nullptr;
  // Addresses in the kernel's style, never backed by host memory: the
  // mapping is reached through the accessors only.
  constexpr uintptr_t page = 0x1000;
  // Keeps the bus address's offset within its page.
  uintptr_t virt = p.next_virt + (bus_address & (page - 1));
  // Rounds up to whole pages and leaves one unused page, so an access just past a mapping does not
  // land in the next one. Size 0x2000 at page offset 0x10 touches three pages and advances by
  // 0x4000.
  p.next_virt += (size + (bus_address & (page - 1)) + 2 * page - 1) / page * page;
  p.mappings.push_back({virt, bus_address, size});
  return reinterpret_cast<void*>(virt);
}

void iounmap(void* address) {
  if (!address) return;
  auto& m = current().mappings;
  // Only the exact address __ioremap returned matches, not one further inside the mapping.
  auto it = std::find_if(m.begin(), m.end(),
                         [&](const ksim::mapping& x) { return x.virt == reinterpret_cast<uintptr_t>(address); });
  if (it == m.end()) {
    current().emit("BUG: iounmap of an address __ioremap did not give");
    return;
  }
  m.erase(it);
}

uint8_t readb(const volatile void* address) {
  auto& p = current();
  ++p.counts.reads8;
  p.counts.access_ns += p.win.speed;
  p.card.begin_access();
  uint8_t value = p.bus_read(reinterpret_cast<uintptr_t>(address));
  if (p.wave) p.wave->access(reinterpret_cast<uintptr_t>(address), 8, false, value);
  return value;
}

uint16_t readw(const volatile void* address) {
  auto& p = current();
  ++p.counts.reads16;
  p.counts.access_ns += p.win.speed;
  // Called once for both bytes, as a 16-bit access is a single bus access.
  p.card.begin_access();
  auto at = reinterpret_cast<uintptr_t>(address);
  uint8_t low = p.bus_read(at);
  uint8_t high = p.bus_read(at + 1, false);
  auto value = static_cast<uint16_t>(low | high << 8);
  if (p.wave) p.wave->access(at, 16, false, value);
  return value;
}

void writeb(uint8_t value, volatile void* address) {
  auto& p = current();
  ++p.counts.writes8;
  p.counts.access_ns += p.win.speed;
  p.card.begin_access();
  p.bus_write(reinterpret_cast<uintptr_t>(address), value);
  if (p.wave) p.wave->access(reinterpret_cast<uintptr_t>(address), 8, true, value);
}

void writew(uint16_t value, volatile void* address) {
  auto& p = current();
  ++p.counts.writes16;
  p.counts.access_ns += p.win.speed;
  p.card.begin_access();
  auto at = reinterpret_cast<uintptr_t>(address);
  p.bus_write(at, static_cast<uint8_t>(value));
  p.bus_write(at + 1, static_cast<uint8_t>(value >> 8), false);
  if (p.wave) p.wave->access(at, 16, true, value);
}

module_param_entry::module_param_entry(const char* name, int* value) {
  // Copies the variable's current value as the built-in one, so this has to run before anything
  // sets the parameter.
  ksim::module_params().push_back({name, value, *value});
}
