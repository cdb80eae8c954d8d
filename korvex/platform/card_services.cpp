// SPDX-License-Identifier: BSD-2-Clause
// The simulated Card Services and Driver Services, as card_services.hpp
// declares them.
#include <cstdio>
#include <string>

#include "platform.hpp"

namespace ksim {

namespace {

// current() follows this pointer without a test, so set_current() must have been given a platform
// before the driver calls any entry point below.
Platform* the_platform = nullptr;

constexpr int cs_bad_handle = 33;
constexpr unsigned long window_bus_base = 0xd0000;
constexpr u_int card_detect = 0x80;

// Compares the handle with the clients on record and does not follow it, so a stale or made-up
// handle gives null. Deregistered clients stay on record but are passed over.
client_t* live_client(Platform& p, void* handle) {
  for (auto& c : p.clients)
    if (c.get() == handle && c->registered) return c.get();
  return nullptr;
}

// The card's regions of one memory type, in script order.
std::vector<size_t> regions_of(Platform& p, bool attr) {
  // Holds indices into the card's regions, which also serve for region_handles.
  std::vector<size_t> found;
  const auto& specs = p.card.regions();
  for (size_t i = 0; i < specs.size(); ++i)
    if (specs[i].attr == attr) found.push_back(i);
  return found;
}

void describe_region(Platform& p, size_t index, region_info_t* info) {
  const card_layout& r = p.card.regions()[index];
  info->Attributes = r.attr ? REGION_TYPE_AM : REGION_TYPE_CM;
  info->CardOffset = r.offset;
  info->RegionSize = r.size;
  info->AccessSpeed = r.speed;
  // Passed on as described: a block size of 1 is reported as 1, although the card erases 128 KiB
  // for it.
  info->BlockSize = r.block;
  info->PartMultiple = 1;
  info->JedecMfr = 0x89;
  info->JedecInfo = r.jedec_dev;
  info->next = nullptr;
  // Links to the next region of the same type. With common, attribute, common, region 0 links to
  // region 2; the last of a type keeps the null that ends a walk by GetNextRegion.
  auto same = regions_of(p, r.attr);
  for (size_t k = 0; k + 1 < same.size(); ++k)
    if (same[k] == index) info->next = p.region_handles[same[k + 1]].get();
}

int get_region(Platform& p, void* handle, region_info_t* info, bool first) {
  if (!live_client(p, handle) || !info) return cs_bad_handle;
  if (!p.card_in) return CS_NO_CARD;
  // The walk's position lives in the caller's structure, so the one filled by the previous call
  // must be handed back. The index is read from it before describe_region() overwrites it.
  if (!first) {
    if (!info->next) return CS_NO_MORE_ITEMS;
    describe_region(p, info->next->index, info);
    return CS_SUCCESS;
  }
  // The caller chooses the type through Attributes: attribute memory if that bit is set, common
  // memory otherwise.
  auto same = regions_of(p, info->Attributes & REGION_TYPE_AM);
  if (same.empty()) return CS_NO_MORE_ITEMS;
  describe_region(p, same.front(), info);
  return CS_SUCCESS;
}

}  // namespace

Platform& current() { return *the_platform; }

void set_current(Platform* p) { the_platform = p; }

// The card's clock reads now_us through this, so the platform must stay at its address for as long
// as the card is used.
Platform::Platform() : card([this] { return now_us; }) {}

// Lets `skip` calls through, then fails `count` calls with the stored status. With skip 2 and
// count 1, the third call fails and the fourth goes through. 0 tells the caller to carry on.
int Platform::injected(std::map<int, failure>& table, int code) {
  auto it = table.find(code);
  if (it == table.end() || it->second.count == 0) return 0;
  if (it->second.skip > 0) {
    --it->second.skip;
    return 0;
  }
  --it->second.count;
  return it->second.status;
}

client_t* Platform::first_client() {
  for (auto& c : clients)
    if (c->registered && c->bound) return c.get();
  return nullptr;
}

// Finds clients by the instance they gave as client_data when registering. They stay registered,
// so their handles keep working, but first_client() no longer returns them.
void Platform::unbind(dev_link_t* instance) {
  for (auto& c : clients)
    if (c->reg.event_callback_args.client_data == instance) c->bound = false;
}

}  // namespace ksim

using ksim::current;

int CardServices(int func, void* a1, void* a2) {
  auto& p = current();
  // Comes before the arguments are looked at, so a call made to fail changes nothing but the
  // failure's own counters.
  if (int status = p.injected(p.cs_failures, func)) return status;
  switch (func) {
  case GetCardServicesInfo: {
    // Accepts the structure as either argument, the first taking precedence.
    auto* info = static_cast<servinfo_t*>(a1 ? a1 : a2);
    if (!info) return CS_GENERAL_FAILURE;
    info->Signature[0] = 'C';
    info->Signature[1] = 'S';
    // Clients that have deregistered are still in the list and are counted too.
    info->Count = static_cast<u_int>(p.clients.size());
    info->Revision = p.revision;
    info->CSLevel = 0x210;
    info->VendorString = nullptr;
    return CS_SUCCESS;
  }
  case RegisterClient: {
    auto* handle = static_cast<client_handle_t*>(a1);
    auto* reg = static_cast<client_reg_t*>(a2);
    if (!handle || !reg) return CS_GENERAL_FAILURE;
    auto c = std::make_unique<client_t>();
    c->reg = *reg;
    c->registered = true;
    *handle = c.get();
    p.clients.push_back(std::move(c));
    return CS_SUCCESS;
  }
  case DeregisterClient: {
    client_t* c = ksim::live_client(p, a1);
    if (!c) return ksim::cs_bad_handle;
    // The record is marked, not removed, so the driver's old handle still compares against a real
    // object and is refused.
    c->registered = false;
    // A window still held goes with its owner, along with the MTD registrations made for it.
    if (p.win.held && p.win.owner == c) {
      p.win.held = false;
      p.mtd.clear();
      if (p.wave) p.wave->window();
    }
    return CS_SUCCESS;
  }
  case GetFirstRegion:
    return ksim::get_region(p, a1, static_cast<region_info_t*>(a2), true);
  case GetNextRegion:
    return ksim::get_region(p, a1, static_cast<region_info_t*>(a2), false);
  case GetStatus: {
    auto* status = static_cast<cs_status_t*>(a2);
    if (!ksim::live_client(p, a1) || !status) return ksim::cs_bad_handle;
    status->CardState = (p.protect ? CS_EVENT_WRITE_PROTECT : 0u) | (p.card_in ? ksim::card_detect : 0u);
    status->SocketState = 0;
    return CS_SUCCESS;
  }
  case RegisterMTD: {
    auto* reg = static_cast<mtd_reg_t*>(a2);
    if (!ksim::live_client(p, a1) || !reg) return ksim::cs_bad_handle;
    bool attr = reg->Attributes & REGION_TYPE_AM;
    // A new registration for the same memory type and offset replaces the old one, so the list
    // holds at most one entry for such a place.
    std::erase_if(p.mtd, [&](const ksim::mtd_registration& m) { return m.attr == attr && m.offset == reg->Offset; });
    p.mtd.push_back({attr, reg->Offset, reg->MediaID});
    return CS_SUCCESS;
  }
  case ReportError: {
    auto* err = static_cast<error_info_t*>(a2);
    if (!err) return CS_GENERAL_FAILURE;
    p.emit("cs: ReportError(" + std::to_string(err->func) + ", " + std::to_string(err->retcode) + ")");
    return CS_SUCCESS;
  }
  default:
    return CS_UNSUPPORTED_FUNCTION;
  }
}

int MTDHelperEntry(int func, void* a1, void* a2) {
  auto& p = current();
  if (func == MTDReleaseWindow) p.mtd.clear();  // the regions go with the window, whatever it answers
  if (int status = p.injected(p.mtd_failures, func)) return status;
  switch (func) {
  case MTDRequestWindow: {
    auto* handle = static_cast<window_handle_t*>(a1);
    auto* req = static_cast<win_req_t*>(a2);
    if (!handle || !req) return CS_GENERAL_FAILURE;
    // The handle is used both ways: on entry it names the client, and on success it is overwritten
    // with the window.
    client_t* c = ksim::live_client(p, *handle);
    if (!c) return ksim::cs_bad_handle;
    if (!p.card_in) return CS_NO_CARD;
    // There is one window for the whole platform. A request starts it from its defaults, dropping
    // any earlier mapping.
    p.win = window_t{};
    p.win.held = true;
    p.win.owner = c;
    p.win.bus = ksim::window_bus_base;
    p.win.size = p.window_size;
    p.win.speed = req->AccessSpeed;
    p.win.width_attributes = req->Attributes;
    p.mtd.clear();
    req->Base = p.win.bus;
    // The caller gets the platform's window size whatever it asked for, and must work with the
    // value returned here.
    req->Size = p.win.size;
    *handle = &p.win;
    if (p.wave) p.wave->window();
    return CS_SUCCESS;
  }
  case MTDModifyWindow: {
    auto* mod = static_cast<mtd_mod_win_t*>(a2);
    // The handle has to be the address of the one window, and the window must be held; after a
    // release it is refused.
    if (a1 != &p.win || !p.win.held || !mod) return ksim::cs_bad_handle;
    p.win.attr = mod->Attributes & WIN_MEMORY_TYPE_AM;
    p.win.speed = mod->AccessSpeed;
    p.win.card_offset = mod->CardOffset;
    // Counts mappings that took effect, as injected failures and bad handles have returned by now.
    ++p.counts.windows;
    if (p.wave) p.wave->window();
    return CS_SUCCESS;
  }
  case MTDReleaseWindow:
    if (a1 != &p.win || !p.win.held) return ksim::cs_bad_handle;
    p.win.held = false;
    if (p.wave) p.wave->window();
    return CS_SUCCESS;
  case MTDSetVpp: {
    auto* vpp = static_cast<mtd_vpp_req_t*>(a2);
    if (!ksim::live_client(p, a1) || !vpp) return ksim::cs_bad_handle;
    // Vpp1 feeds the even part and Vpp2 the odd one. The card looks at them when a program or
    // erase begins, so they must be set before its confirming write.
    p.card.set_vpp(vpp->Vpp1, vpp->Vpp2);
    if (p.wave) p.wave->vpp();
    return CS_SUCCESS;
  }
  default:
    return CS_UNSUPPORTED_FUNCTION;
  }
}

int register_pccard_driver(dev_info_t*, dev_link_t* (*attach)(), void (*detach)(dev_link_t*)) {
  auto& p = current();
  p.driver_registered = true;
  p.attach = attach;
  p.detach = detach;
  return CS_SUCCESS;
}

int unregister_pccard_driver(dev_info_t*) {
  auto& p = current();
  p.driver_registered = false;
  p.attach = nullptr;
  p.detach = nullptr;
  // Unbinding comes before the list is emptied, since the list is what names the instances.
  for (dev_link_t* link : p.instances) p.unbind(link);
  p.instances.clear();  // the module detaches its own instances as it goes
  return CS_SUCCESS;
}
