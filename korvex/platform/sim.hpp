// SPDX-License-Identifier: BSD-2-Clause
// The bench: drives the driver through the simulated platform.  One Sim
// exists at a time; it is the kernel, Card Services and the card for as
// long as it lives.  korvex-sim is a thin interpreter over it, and tests
// may drive it directly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card.hpp"
#include "card_services.hpp"

namespace ksim {

struct Platform;

enum class action { erase = 0, read = 1, write = 2, copy = 3 };
enum class fault_kind { program, erase, busy, nosuspend, stall };

struct request {
  action what = action::read;
  uint32_t offset = 0;
  uint32_t length = 0;        // read, copy, erase (std::nullopt-like 0 is a length too)
  bool default_length = false;  // erase: the region's block size
  std::vector<uint8_t> data;  // write
  bool user = false;          // buffer in the calling process's memory
  bool attr = false;          // attribute memory
  bool once = false;          // one delivery only
  bool again = false;         // first delivery already carries 0x20
  std::optional<uint32_t> region_at;  // take the MediaID of the region holding this offset
  std::optional<uint32_t> transfer_length;  // TransferLength as passed, whatever the buffer holds
  std::function<void()> during;       // runs while the first user copy sleeps
};

struct outcome {
  int code = 0;
  uint32_t status = 0;
  uint32_t timeout = 0;
  int deliveries = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::vector<uint8_t> data;  // the buffer after a read
};

// The window as the driver last asked for it.
struct window_state {
  bool held = false;
  uint32_t request_attributes = 0;  // of MTDRequestWindow (data path width)
  uint32_t speed = 0;               // ns, of the last request or move
  bool attr = false;                // showing attribute memory
  uint32_t card_offset = 0;
  uint32_t size = 0;
};

struct bus_stats {
  uint64_t reads8 = 0, reads16 = 0, writes8 = 0, writes16 = 0, windows = 0;
};

// A request's estimated time on real hardware: its bus accesses at the
// window's access speed, plus the time the bench clock ran while it was
// delivered (busy waits, and the waits between deliveries in which the
// parts erased).
struct request_time {
  action what;
  uint32_t offset, length;
  uint64_t ns;
};

class Sim {
public:
  Sim();
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // The card that will be inserted, and the platform around it.  false
  // once the card has an image (error() says so).
  bool region(const card_layout& layout);
  void window(uint32_t size);
  void protect(bool on);
  void revision(uint32_t value);
  bool param(const std::string& name, int value);  // false: no such parameter
  void erase_time(uint64_t ticks);
  void reset_time(uint64_t us);

  // The card's contents kept in an image file (image.hpp): loaded now, for
  // the regions described so far, and written back whenever the card is
  // removed and at end().  false when refused (error() says why).
  bool image(const std::string& path);

  // A waveform of the run from now on (waveform.hpp), written to path.
  // false when it cannot be (error() says why).
  bool trace(const std::string& path);
  // Pauses and resumes the waveform; nothing without one.
  void record(bool on);

  // The bench's end: the image written back, the waveform closed.  false
  // when either failed.
  // The destructor ends a bench not ended yet, silently.
  bool end();

  // Faults.  `service` is a Card Services or helper name, "kmalloc" or
  // "ioremap"; false when unknown.  A service's failures may come after
  // `skip` calls that succeed.
  bool fail(const std::string& service, int count = 1, int status = 25, int skip = 0);
  void fault(int pair, fault_kind kind, int count = forever);
  void fault_user(size_t byte);
  // Media faults: erase endurance of every block, and a power cut at the
  // `access`-th bus access of the next write or erase request.  Power comes
  // back when that request ends, and the card's image is written then.
  void endurance(uint64_t erases);
  void cut(uint64_t access);

  // Lifecycle.  std::nullopt when the step cannot be taken (error() says why).
  std::optional<int> load();
  std::optional<int> unload();
  std::optional<bool> attach();  // false: attach returned null
  std::optional<int> detach();   // the first attached instance
  std::optional<int> insert();
  std::optional<int> remove();
  std::optional<int> event(uint32_t code);
  bool loaded() const;

  // Time.
  void tick(uint64_t ticks);
  unsigned long clock() const;

  // A request to the first attached instance, delivered and re-delivered as
  // Card Services does.
  std::optional<outcome> deliver(const request& r);

  // Inspection, the driver not involved.
  std::vector<uint8_t> dump(uint32_t offset, uint32_t length, bool attr = false);
  std::array<int, 2> vpp() const;
  bus_stats stats();  // since the last call
  [[nodiscard]] std::vector<request_time> request_times();  // since the last call of either
  window_state window_now() const;
  uint64_t stray_accesses() const;  // accesses through no mapping
  size_t allocations() const;       // kmalloc blocks not freed
  size_t pending_timers() const;
  const client_reg_t* registration() const;  // of the first live client
  dev_link_t* instance() const;              // the first attached instance

  // Log lines (kernel log, ReportError), in order.  With a sink each line
  // goes there as it is written; without, they wait for take_log().
  void sink(std::function<void(const std::string&)> to);
  std::vector<std::string> take_log();
  void flush_log();  // a partial line becomes a line

  const std::string& error() const { return error_; }
  // The card's regions as described.
  const std::vector<card_layout>& layout() const;

private:
  std::optional<int> deliver_event(uint32_t code);
  bool save_image();
  std::unique_ptr<Platform> p_;
  std::string image_path_;
  bool inserted_once_ = false;
  bool ended_ = false;
  std::map<std::string, int> params_;
  std::vector<std::string> log_;
  std::string error_;
  std::optional<size_t> user_fault_;
  uint64_t cut_at_ = 0;
  int requests_running_ = 0;
  bus_stats last_{};
  std::vector<request_time> times_;
};

}  // namespace ksim
