// SPDX-License-Identifier: BSD-2-Clause
#include "sim.hpp"

#include <algorithm>
#include <utility>

#include "image.hpp"
#include "module_params.hpp"
#include "platform.hpp"

namespace ksim {

// Runs a driver module against a simulated kernel, Card Services and card, whose shared state sits
// in the one Platform that p_ owns. A caller describes regions, may name an image, then loads,
// attaches and inserts, since each step needs what the one before it registered. After that
// deliver() plays requests through the first client's event handler, moving the bench clock on
// whenever the driver asks to wait. Lifecycle steps that cannot be taken return std::nullopt and
// leave the reason in error_. end() writes the image back and closes the waveform, so it has to
// run while the Platform is alive.
void set_current(Platform* p);

namespace {

// Bounds the loop in deliver(): a driver that asks to wait forever ends with its last code, still
// CS_BUSY, instead of hanging the bench.
constexpr int max_deliveries = 100000;
constexpr uintptr_t user_base = 0x08050000;
// Must stay a power of two, because deliver() uses user_gap - 1 as a rounding mask.
constexpr uintptr_t user_gap = 0x10000;
// HZ may not exceed 1000: the division would give 0, and deliver() divides by this.
constexpr uint64_t ms_per_tick = 1000 / HZ;

struct service_name {
  const char* name;
  bool helper;  // MTDHelperEntry, else CardServices
  int code;
};

// fail() finds a service by exact name here, so one without an entry cannot be made to fail.
constexpr service_name services[] = {
    {"DeregisterClient", false, DeregisterClient}, {"GetCardServicesInfo", false, GetCardServicesInfo},
    {"GetFirstRegion", false, GetFirstRegion},     {"GetNextRegion", false, GetNextRegion},
    {"GetStatus", false, GetStatus},               {"RegisterClient", false, RegisterClient},
    {"RegisterMTD", false, RegisterMTD},           {"ReportError", false, ReportError},
    {"MTDRequestWindow", true, MTDRequestWindow},  {"MTDModifyWindow", true, MTDModifyWindow},
    {"MTDReleaseWindow", true, MTDReleaseWindow},  {"MTDSetVpp", true, MTDSetVpp},
};

}  // namespace

Sim::Sim() : p_(std::make_unique<Platform>()) {
  set_current(p_.get());
  jiffies = 0;
  // Capturing this is sound because a Sim can be neither copied nor assigned.
  p_->sink = [this](const std::string& line) { log_.push_back(line); };
}

// The order matters: end() needs the card and waveform intact, and cleanup_module() still needs
// the current platform. Only then are leftover timers dropped and the global pointer cleared,
// before p_ frees what it pointed to.
Sim::~Sim() {
  end();
  if (p_->loaded) cleanup_module();
  p_->timers.clear();
  set_current(nullptr);
}

bool Sim::region(const card_layout& layout) {
  if (!image_path_.empty()) {
    error_ = "the card has its image already: describe its regions before it";
    return false;
  }
  // The handle takes the count of regions before this one is added, so the first gets 0 and the
  // second 1. Adding the region first would shift every handle by one.
  p_->region_handles.push_back(std::make_unique<region_t>(region_t{p_->card.regions().size()}));
  p_->card.add_region(layout);
  return true;
}

bool Sim::image(const std::string& path) {
  if (!image_path_.empty()) {
    error_ = "the card has an image already";
    return false;
  }
  if (p_->card.regions().empty()) {
    error_ = "no region described: the image holds the card's regions";
    return false;
  }
  if (inserted_once_) {
    error_ = "the card was inserted already: name its image before";
    return false;
  }
  if (path.empty()) {
    error_ = "no file named";
    return false;
  }
  std::string target;
  // Later saves go to the path load_image() hands back in target, not to the one passed in. It is
  // kept only on success, so after a refusal save_image() still has nothing to write.
  if (std::string refused = load_image(p_->card, path, &target); !refused.empty()) {
    error_ = refused;
    return false;
  }
  image_path_ = target;
  return true;
}

bool Sim::save_image() {
  if (image_path_.empty()) return true;
  // The ksim:: is needed, since the member of the same name hides the free function.
  if (std::string failed = ksim::save_image(p_->card, image_path_); !failed.empty()) {
    error_ = "image: " + failed;
    return false;
  }
  return true;
}

bool Sim::trace(const std::string& path) {
  if (p_->wave) {
    error_ = "the run has a waveform already";
    return false;
  }
  p_->wave = Waveform::open(path, *p_, &error_);
  return p_->wave != nullptr;
}

void Sim::record(bool on) {
  if (p_->wave) p_->wave->record(on);
}

// Only the first call does the work; later ones return true whatever the first returned. The
// waveform is closed even when the image could not be saved, and error_ then keeps the image's
// message.
bool Sim::end() {
  if (ended_) return true;
  ended_ = true;
  bool saved = save_image();
  if (p_->wave) {
    if (std::string failed = p_->wave->close(); !failed.empty() && saved) {
      error_ = "trace: " + failed;
      saved = false;
    }
    p_->wave.reset();
  }
  return saved;
}

void Sim::window(uint32_t size) { p_->window_size = size; }
void Sim::protect(bool on) { p_->protect = on; }
void Sim::revision(uint32_t value) { p_->revision = value; }
void Sim::erase_time(uint64_t ticks) { p_->card.set_erase_time(ticks); }
void Sim::reset_time(uint64_t us) { p_->card.set_reset_time(us); }

// Only remembers the value: load() copies it into the module's variable, so a module already
// loaded does not see it.
bool Sim::param(const std::string& name, int value) {
  auto& known = module_params();
  if (std::none_of(known.begin(), known.end(), [&](const module_param& m) { return m.name == name; })) return false;
  params_[name] = value;
  return true;
}

// For kmalloc and ioremap only count is used. Other services also take status and skip, and a new
// call replaces the earlier setting for that service. Helper and Card Services codes go to
// separate maps, so equal numbers do not collide.
bool Sim::fail(const std::string& service, int count, int status, int skip) {
  if (service == "kmalloc") {
    p_->kmalloc_failures = count;
    return true;
  }
  if (service == "ioremap") {
    p_->ioremap_failures = count;
    return true;
  }
  for (const auto& s : services) {
    if (service != s.name) continue;
    (s.helper ? p_->mtd_failures : p_->cs_failures)[s.code] = {count, status, skip};
    return true;
  }
  return false;
}

void Sim::fault(int pair, fault_kind kind, int count) {
  pair_faults& f = p_->card.faults(pair);
  switch (kind) {
  case fault_kind::program: f.program = count; break;
  case fault_kind::erase: f.erase = count; break;
  case fault_kind::busy: f.busy = count; break;
  case fault_kind::nosuspend: f.nosuspend = true; break;
  // Arming is a flag apart from the count, so a count of 0 arms the stall too.
  case fault_kind::stall:
    f.stall_armed = true;
    f.stall = count;
    break;
  }
}

void Sim::fault_user(size_t byte) { user_fault_ = byte; }
void Sim::endurance(uint64_t erases) { p_->card.set_endurance(erases); }
void Sim::cut(uint64_t access) { cut_at_ = access; }

std::optional<int> Sim::load() {
  if (p_->loaded) {
    error_ = "module already loaded";
    return std::nullopt;
  }
  // Each load starts from the module's own values, as a fresh image would.
  for (auto& m : module_params()) {
    auto it = params_.find(m.name);
    *m.value = it == params_.end() ? m.built_with : it->second;
  }
  int rc = init_module();
  // A failed init_module() leaves the module unloaded: load() may be tried again, and the
  // destructor will not call cleanup_module().
  p_->loaded = rc == 0;
  return rc;
}

std::optional<int> Sim::unload() {
  if (!p_->loaded) {
    error_ = "module not loaded";
    return std::nullopt;
  }
  if (requests_running_) {  // the kernel keeps a module in use loaded
    error_ = "module in use by a request";
    return std::nullopt;
  }
  cleanup_module();
  p_->loaded = false;
  return 0;
}

bool Sim::loaded() const { return p_->loaded; }

std::optional<bool> Sim::attach() {
  if (!p_->driver_registered || !p_->attach) {
    error_ = "no driver registered";
    return std::nullopt;
  }
  dev_link_t* link = p_->attach();
  // A null link is not stored, so detach() and instance() can rely on the list holding real links.
  if (link) p_->instances.push_back(link);
  return link != nullptr;
}

std::optional<int> Sim::detach() {
  if (p_->instances.empty() || !p_->detach) {
    error_ = "no attached instance";
    return std::nullopt;
  }

  dev_link_t* link = p_->instances.front();
  // The link leaves the list before the driver tears it down, so instance() no longer returns it
  // meanwhile, and it is not used after the driver's detach.
  p_->instances.erase(p_->instances.begin());
  p_->unbind(link);
  p_->detach(link);
  return 0;
}

std::optional<int> Sim::deliver_event(uint32_t code) {
  client_t* c = p_->first_client();
  if (!c) {
    error_ = "no registered client";
    return std::nullopt;
  }
  // Works on a copy, so the registered arguments stay as the client gave them for the next event.
  event_callback_args_t args = c->reg.event_callback_args;
  args.client_handle = c;
  args.mtdrequest = nullptr;
  args.buffer = nullptr;
  return c->reg.event_handler(code, 0, &args);
}

std::optional<int> Sim::insert() {
  if (!p_->first_client()) {
    error_ = "no registered client";
    return std::nullopt;
  }
  if (p_->wave) p_->wave->prepare();
  // The state changes before the waveform samples it and before the event goes out, so the handler
  // already finds the card present.
  p_->card_in = true;
  inserted_once_ = true;
  if (p_->wave) p_->wave->card_in();
  return deliver_event(CS_EVENT_CARD_INSERTION);
}

std::optional<int> Sim::remove() {
  if (!p_->first_client()) {
    error_ = "no registered client";
    return std::nullopt;
  }
  if (p_->wave) p_->wave->prepare();
  p_->card_in = false;
  // The card is out and without power before the driver hears of it, so its handler runs against
  // an empty socket. The image is written after the handler returns; if that fails, the handler's
  // code is dropped for std::nullopt, though the card stays out.
  p_->card.power_off();
  if (p_->wave) p_->wave->card_in();
  auto code = deliver_event(CS_EVENT_CARD_REMOVAL);
  if (code && !save_image()) return std::nullopt;
  return code;
}

std::optional<int> Sim::event(uint32_t code) {
  if (code & CS_EVENT_MTD_REQUEST) {  // a request needs its record: deliver()
    error_ = "MTD requests go through read, write, erase or copy";
    return std::nullopt;
  }
  return deliver_event(code);
}

void Sim::tick(uint64_t ticks) { p_->advance_ticks(ticks); }

unsigned long Sim::clock() const { return jiffies; }

// Client, region and registration are looked up before anything is consumed, so a refused request
// leaves a pending cut or user fault for the next one.
std::optional<outcome> Sim::deliver(const request& r) {
  client_t* c = p_->first_client();
  if (!c) {
    error_ = "no registered client";
    return std::nullopt;
  }
  uint32_t at = r.region_at.value_or(r.offset);
  const card_layout* layout = nullptr;
  // The end is summed in 64 bits because a region may reach the top of the address space:
  // 0xFFFF0000 + 0x10000 would wrap to 0 in 32 bits and match nothing.
  for (const auto& s : p_->card.regions())
    if (s.attr == r.attr && at >= s.offset && uint64_t{at} < uint64_t{s.offset} + s.size) layout = &s;
  const mtd_registration* reg = nullptr;
  if (layout)
    for (const auto& m : p_->mtd)
      if (m.attr == r.attr && m.offset == layout->offset) reg = &m;
  if (!reg) {
    error_ = "no configured card";
    return std::nullopt;
  }

  outcome out;
  out.offset = r.offset;
  out.length = r.what == action::write ? static_cast<uint32_t>(r.data.size())
               : r.default_length       ? layout->effective_block()
                                        : r.length;

  mtd_request_t req{};
  (r.what == action::read || r.what == action::copy ? req.SrcCardOffset : req.DestCardOffset) = r.offset;
  req.TransferLength = r.transfer_length.value_or(out.length);
  // The enumerators' numbers go straight into Function, so action cannot be renumbered freely.
  req.Function = static_cast<u_int>(r.what);
  if (!r.user) req.Function |= MTD_REQ_KERNEL;
  if (r.again) req.Function |= MTD_REQ_TIMEOUT;
  req.MediaID = reg->media_id;

  // Requests that move no data still get a buffer of their own.
  size_t buffer_bytes = std::max<size_t>(r.what == action::erase ? 0 : out.length, 1);
  std::vector<uint8_t> kernel_buffer;
  user_segment* segment = nullptr;
  char* buffer;
  if (r.user) {
    auto s = std::make_unique<user_segment>();
    s->base = user_base;
    // Places the segment on the next gap boundary past every live one. With 0x200 bytes at
    // 0x08050000, the sum 0x08060200 is rounded down to 0x08060000, so an overrun of the first
    // does not land directly in the second.
    for (auto& other : p_->user)  // one in a request run while another sleeps
      s->base = std::max(s->base, (other->base + other->bytes.size() + user_gap) & ~(user_gap - 1));
    s->bytes.assign(buffer_bytes, 0);
    s->fault_from = user_fault_;
    user_fault_.reset();
    s->on_first_copy = r.during;
    // The raw pointer stays good while nested requests grow the list, since only the owning
    // pointers move.
    segment = s.get();
    p_->user.push_back(std::move(s));
    // The driver gets the segment's simulated address, which is not where its bytes really are.
    buffer = reinterpret_cast<char*>(segment->base);
  } else {
    kernel_buffer.assign(buffer_bytes, 0);
    buffer = reinterpret_cast<char*>(kernel_buffer.data());
  }
  auto& bytes = r.user ? segment->bytes : kernel_buffer;
  if (r.what == action::write) std::copy(r.data.begin(), r.data.end(), bytes.begin());

  uint64_t began_us = p_->now_us, began_access_ns = p_->counts.access_ns;
  uint64_t cut_at = 0;
  if (cut_at_ && (r.what == action::write || r.what == action::erase)) {
    // Taken by one write or erase only; reads and copies leave it pending. Zero means no cut.
    cut_at = std::exchange(cut_at_, 0);
    p_->card.cut_after(cut_at);
  }
  // A count, not a flag, because r.during may deliver another request inside this one.
  ++requests_running_;
  if (p_->wave) p_->wave->request_begin(static_cast<int>(r.what), r.offset, req.TransferLength);
  for (;;) {
    ++out.deliveries;
    if (p_->wave) p_->wave->delivery_begin();
    event_callback_args_t args = c->reg.event_callback_args;
    args.client_handle = c;
    args.mtdrequest = &req;
    args.buffer = buffer;
    out.code = c->reg.event_handler(CS_EVENT_MTD_REQUEST, 0, &args);
    if (p_->wave) p_->wave->delivery_end(out.code);
    out.status = req.Status;
    out.timeout = req.Timeout;
    // Goes round again only while the driver returns CS_BUSY and asks for a timer wait. The same
    // req is passed each time, so what the driver wrote into it carries over.
    if (out.code != CS_BUSY || req.Status != MTD_WAITTIMER || r.once || out.deliveries >= max_deliveries) break;
    if (!c->registered) break;  // the client went away meanwhile
    // Rounds up so the wait is never shorter than asked: if a tick were 10 ms, a Timeout of 25
    // would give (25 + 9) / 10 = 3 ticks.
    p_->advance_ticks((uint64_t{req.Timeout} + ms_per_tick - 1) / ms_per_tick);
    req.Function |= MTD_REQ_TIMEOUT;
  }
  --requests_running_;
  // Clock time is in microseconds and access time in nanoseconds: 3 us and 450 ns give 3450. Both
  // counters are shared, so a request nested in this one is counted in its time too.
  times_.push_back({r.what, out.offset, out.length,
                    (p_->now_us - began_us) * 1000 + (p_->counts.access_ns - began_access_ns)});
  if (cut_at) {
    // Still armed means the request made too few accesses to reach the cut. It is disarmed so that
    // it cannot strike a later request.
    if (p_->card.cut_armed()) {
      p_->card.disarm_cut();
      p_->emit("cut: the request ended before bus access " + std::to_string(cut_at));
    } else {
      p_->card.restore_power();
      p_->emit("cut: power lost at bus access " + std::to_string(cut_at) + ", back after the request");
      if (!save_image()) p_->emit(error_);
    }
  }
  if (p_->wave) p_->wave->request_end();

  // Has to come before the segment is erased, as bytes may refer into it. Copying out.length bytes
  // leaves out the spare byte of an empty read.
  if (r.what == action::read) out.data.assign(bytes.begin(), bytes.begin() + out.length);
  if (segment)
    std::erase_if(p_->user, [&](const std::unique_ptr<user_segment>& s) { return s.get() == segment; });
  return out;
}

std::vector<uint8_t> Sim::dump(uint32_t offset, uint32_t length, bool attr) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = p_->card.peek(attr, offset + i);
  return bytes;
}

std::array<int, 2> Sim::vpp() const { return p_->card.vpp(); }

// The platform's counters keep running; this subtracts the snapshot from the last call, so 120
// reads then and 150 now give 30. It also empties times_, so call request_times() first if both
// are wanted.
bus_stats Sim::stats() {
  const bus_counts& now = p_->counts;
  bus_stats since{now.reads8 - last_.reads8, now.reads16 - last_.reads16, now.writes8 - last_.writes8,
                  now.writes16 - last_.writes16, now.windows - last_.windows};
  last_ = {now.reads8, now.reads16, now.writes8, now.writes16, now.windows};
  times_.clear();
  return since;
}

std::vector<request_time> Sim::request_times() { return std::exchange(times_, {}); }

window_state Sim::window_now() const {
  const window_t& w = p_->win;
  return {w.held, w.width_attributes, w.speed, w.attr, w.card_offset, w.size};
}

uint64_t Sim::stray_accesses() const { return p_->stray_accesses; }
size_t Sim::allocations() const { return p_->blocks.size(); }
size_t Sim::pending_timers() const { return p_->timers.size(); }

const client_reg_t* Sim::registration() const {
  client_t* c = p_->first_client();
  return c ? &c->reg : nullptr;
}

dev_link_t* Sim::instance() const { return p_->instances.empty() ? nullptr : p_->instances.front(); }

// Waiting lines are handed over before the new sink is installed, which keeps the log in order.
void Sim::sink(std::function<void(const std::string&)> to) {
  for (auto& line : log_) to(line);
  log_.clear();
  if (to) p_->sink = std::move(to);
  else p_->sink = [this](const std::string& line) { log_.push_back(line); };
}

std::vector<std::string> Sim::take_log() {
  std::vector<std::string> lines;
  lines.swap(log_);
  return lines;
}

void Sim::flush_log() { p_->flush_log(); }

const std::vector<card_layout>& Sim::layout() const { return p_->card.regions(); }

}  // namespace ksim
