// SPDX-License-Identifier: BSD-2-Clause
// The simulated platform and korvex-sim: kernel services, Card Services'
// delivery loop and the card model through a small client of the test's
// own, then korvex-sim scripts against their expected output.
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "kernel.hpp"
#include "script.hpp"
#include "script_fixture.hpp"
#include "sim.hpp"
#include "support.hpp"

namespace {

// ---- kernel --------------------------------------------------------------

int fired[3];
void count_fire(unsigned long which) { ++fired[which]; }

// Global because the callback gets only an unsigned long; rearm() has to reach the timer itself to
// put it back on the clock.
timer_list rearming;
void rearm(unsigned long) { mod_timer(&rearming, jiffies + 2); }

// One tick is 10000 microseconds, as the udelay checks show. The clock values checked are sums
// from 0: 4 + 1 + 10 ticks, one more from the two busy waits, then 6, then the long stretch.
TEST(Kernel, TimersFireAsTheClockPassesTheirExpiry) {
  ksim::Sim sim;
  std::fill(std::begin(fired), std::end(fired), 0);
  timer_list a, b;
  init_timer(&a);
  init_timer(&b);
  a.function = b.function = count_fire;
  a.data = 0;
  b.data = 1;
  a.expires = jiffies + 5;
  add_timer(&a);
  EXPECT_EQ(mod_timer(&b, jiffies + 3), 0);  // was not pending
  // Moving a pending timer returns 1 and replaces its expiry: b is now due at 7, not 3, so at tick
  // 5 it has not fired and del_timer still finds it pending.
  EXPECT_EQ(mod_timer(&b, jiffies + 7), 1);
  EXPECT_TRUE(sim.take_log().empty());
  sim.tick(4);
  EXPECT_EQ(fired[0], 0);
  sim.tick(1);
  EXPECT_EQ(fired[0], 1);
  EXPECT_FALSE(timer_pending(&a));
  // A timer that fired is no longer pending, so deleting it returns 0, while b, which is still
  // waiting, returns 1.
  EXPECT_EQ(del_timer(&a), 0);
  EXPECT_EQ(del_timer(&b), 1);
  sim.tick(10);
  EXPECT_EQ(fired[1], 0);

  // Busy waits move the same clock, and timers fire inside them.
  a.expires = jiffies + 1;
  add_timer(&a);
  udelay(9999);
  EXPECT_EQ(fired[0], 1);
  // The 9999 microseconds before are carried over, not rounded away: one more completes the tick,
  // the clock goes from 15 to 16 and a fires.
  udelay(1);
  EXPECT_EQ(fired[0], 2);
  EXPECT_EQ(sim.clock(), 16u);

  init_timer(&rearming);
  rearming.function = rearm;
  rearming.expires = jiffies + 2;
  add_timer(&rearming);
  // From clock 16 the timer fires at 18, 20 and 22, each time setting itself two ticks on. One
  // tick(6) therefore has to pick up timers armed by callbacks during it, and leaves the next
  // expiry at 24.
  sim.tick(6);
  EXPECT_TRUE(timer_pending(&rearming));
  EXPECT_EQ(rearming.expires, jiffies + 2);
  EXPECT_EQ(del_timer(&rearming), 1);

  // Long stretches pass in one step, still stopping where a timer is due.
  a.expires = jiffies + 3000000000ul;
  add_timer(&a);
  // Starts at clock 22, so it ends at 22 + 3999999999 = 4000000021, with a due on the way at
  // 3000000022.
  sim.tick(3999999999ul);
  EXPECT_EQ(fired[0], 3);
  EXPECT_EQ(sim.clock(), 4000000021ul);
}

// Text is held until a newline ends the line, so one line may take several calls and one call may
// end a line and begin the next. A level prefix stays in the text, and a line without one gets
// none.
TEST(Kernel, PrintkJoinsPiecesAndPrintsPointersAsTheKernelDoes) {
  ksim::Sim sim;
  printk(KERN_INFO "korvex: %s at 0x%x, ", "common", 0x20000u);
  printk("%u kb", 4u);
  printk(" blocks\n<5>next %d%%\n", -3);
  printk("at 0x%p, %-4s|%5u|%03x\n", reinterpret_cast<void*>(0xc8800ffful), "ab", 42u, 7u);
  printk("no end");
  // The last piece has no newline; without the flush it would still be held as an unfinished line.
  sim.flush_log();
  EXPECT_EQ(sim.take_log(), (std::vector<std::string>{"<6>korvex: common at 0x20000, 4 kb blocks", "<5>next -3%",
                                                       "at 0xc8800fff, ab  |   42|007", "no end"}));
}

TEST(Kernel, KmallocFailsOnRequestAndKeepsCount) {
  ksim::Sim sim;
  // The count is in calls: the next two return null and the third succeeds. Failed calls do not
  // count as allocations.
  sim.fail("kmalloc", 2);
  EXPECT_EQ(kmalloc(16, GFP_KERNEL), nullptr);
  EXPECT_EQ(kmalloc(16, GFP_KERNEL), nullptr);
  // Sized for a timer_list so that the timer lives inside the block that is freed below.
  void* block = kmalloc(sizeof(timer_list), GFP_KERNEL);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(sim.allocations(), 1u);

  auto* t = static_cast<timer_list*>(block);
  init_timer(t);
  t->function = count_fire;
  t->expires = jiffies + 1;
  add_timer(t);
  kfree(block);  // with its timer still pending: a driver bug the bench names
  EXPECT_EQ(sim.allocations(), 0u);
  // Freeing also takes the timer off the clock, so a later tick cannot call through freed memory.
  EXPECT_EQ(sim.pending_timers(), 0u);
  EXPECT_EQ(sim.take_log(), std::vector<std::string>{"BUG: kfree of a block holding a pending timer"});
}

// ---- a small client of the test's own ------------------------------------

struct Client {
  // Set by RegisterClient, and needed by configure(), which runs from the insertion event;
  // registration therefore has to come before insertion.
  client_handle_t handle = nullptr;
  window_handle_t window = nullptr;
  uint8_t* base = nullptr;
  uint32_t size = 0;
  // Consumed in order, one pair for each request delivered. A test that refills the list must also
  // put answered back to 0.
  std::vector<std::pair<int, uint32_t>> answers;  // code, Status; then 0
  size_t answered = 0;
  std::vector<u_int> functions;                  // Function of each delivery
  std::vector<unsigned long> at;                 // clock of each delivery
  u_int timeout = 0;

  // Insertion sets up the window; an MTD request is recorded, then answered from the list.
  // Function and clock are stored before the answer is chosen, so deliveries past the end of the
  // list are recorded too.
  static int event(event_t ev, int, event_callback_args_t* args) {
    auto* self = static_cast<Client*>(args->client_data);
    if (ev == CS_EVENT_CARD_INSERTION) return self->configure();
    if (ev != CS_EVENT_MTD_REQUEST) return 0;
    self->functions.push_back(args->mtdrequest->Function);
    self->at.push_back(static_cast<unsigned long>(jiffies));
    // With the answers used up the request succeeds, and its Status and Timeout are left as they
    // came.
    if (self->answered == self->answers.size()) return 0;
    auto [code, status] = self->answers[self->answered++];
    args->mtdrequest->Status = status;
    args->mtdrequest->Timeout = self->timeout;
    return code;
  }

  // Requests a window, maps it and registers for MTD requests, in that order, because each step
  // uses what the one before gave. A failed window request returns its code at once and leaves
  // base null, which SetUp checks.
  int configure() {
    // The window request takes the client handle through the same variable that show() later
    // passes as the window.
    window = reinterpret_cast<window_handle_t>(handle);
    // Base and size go in as 0 and are read back after the call, so the window has the size the
    // platform gives, 0x1000 in the Bench tests.
    win_req_t req{WIN_DATA_WIDTH_16, 0, 0, 0};
    if (int rc = MTDHelperEntry(MTDRequestWindow, &window, &req)) return rc;
    base = static_cast<uint8_t*>(__ioremap(req.Base, req.Size, 0));
    size = req.Size;
    mtd_reg_t reg{0, 0, reinterpret_cast<u_long>(this)};
    return CardServices(RegisterMTD, handle, &reg);
  }

  // Moves the start of the window to card_offset, in attribute memory if attr is set. The mapping
  // stays at base, so tests must call this again before they touch another part of the card.
  void show(uint32_t card_offset, bool attr = false) {
    mtd_mod_win_t mod{attr ? u_int{WIN_MEMORY_TYPE_AM} : 0u, 200, card_offset};
    ASSERT_EQ(MTDHelperEntry(MTDModifyWindow, window, &mod), 0);
  }
};

class Bench : public ::testing::Test {
protected:
  // The region and window size are set before insertion, and the client is registered before it,
  // because the insertion event is what makes the client map its window.
  void SetUp() override {
    sim.region({false, 0, 0x2000000, 0x20000, 200, 0xAA});
    sim.window(0x1000);
    client_reg_t reg{};
    reg.event_handler = &Client::event;
    reg.event_callback_args.client_data = &client;
    ASSERT_EQ(CardServices(RegisterClient, &client.handle, &reg), 0);
    ASSERT_EQ(sim.insert(), 0);
    ASSERT_NE(client.base, nullptr);
    sim.stats();
  }

  // Each byte of the word goes to its own part of the pair, so the setup command 0x40 is doubled
  // to 0x4040. Status is not polled: the simulated program is done by the next access. The pair is
  // left showing status, not memory.
  void program_word(uint8_t* at, uint16_t value) {
    writew(0x4040, at);
    writew(value, at);
  }

  ksim::Sim sim;
  Client client;
};

TEST_F(Bench, ProgrammingClearsBitsOnlyAndEraseSetsThemAgain) {
  client.show(0x20000);
  program_word(client.base + 2, 0xF00F);
  // Programming ANDs with what is there: 0xF00F & 0x3CC3 = 0x3003, which the dump shows low byte
  // first as 03 30.
  program_word(client.base + 2, 0x3CC3);
  // A byte access at an odd address reaches one part of the pair, so byte 5 becomes 0x81 and byte
  // 4 stays 0xFF.
  writeb(0x40, client.base + 5);
  writeb(0x81, client.base + 5);
  // Back to read-array mode; otherwise the read that follows would return status instead of
  // memory.
  writew(0xFFFF, client.base);
  EXPECT_EQ(readw(client.base + 2), 0x3003);
  EXPECT_EQ(sim.dump(0x20000, 6), (std::vector<uint8_t>{0xFF, 0xFF, 0x03, 0x30, 0xFF, 0x81}));

  // Any address inside the block selects it: the erase is given at 0x100 and clears the bytes at
  // the block's start as well.
  writew(0x2020, client.base + 0x100);
  writew(0xD0D0, client.base + 0x100);
  EXPECT_EQ(readw(client.base), 0x0000);  // erasing: status, not ready
  // The erase takes 80 ticks: after 79 neither part has its ready bit, 0x80, set, and one tick
  // later both do, which reads as 0x8080.
  sim.tick(79);
  EXPECT_EQ(readw(client.base) & 0x8080, 0);
  sim.tick(1);
  EXPECT_EQ(readw(client.base), 0x8080);
  // dump looks at the memory itself, so the pair need not leave status mode first.
  EXPECT_EQ(sim.dump(0x20000, 6), std::vector<uint8_t>(6, 0xFF));
  EXPECT_EQ(sim.stray_accesses(), 0u);
  auto w = sim.window_now();
  EXPECT_TRUE(w.held);
  EXPECT_EQ(w.request_attributes, u_int{WIN_DATA_WIDTH_16});
  EXPECT_EQ(w.card_offset, 0x20000u);
  EXPECT_EQ(w.size, 0x1000u);
}

TEST_F(Bench, BytesOutsideTheWindowNeverReachTheCard) {
  client.show(0);
  uint8_t* last = client.base + client.size - 1;
  // The window's last byte is card offset 0xFFF. Its low byte, 0x40 and then 0x00, programs that
  // byte; the 0x12 meant for 0x1000 is dropped, so the next byte on the card stays 0xFF.
  writew(0x4040, last);  // the high byte falls outside
  writew(0x1200, last);
  EXPECT_EQ(sim.dump(client.size - 1, 2), (std::vector<uint8_t>{0x00, 0xFF}));
  writew(0xFFFF, last);
  EXPECT_EQ(readw(last), 0xFF00);  // outside reads as an open bus
  EXPECT_EQ(sim.stats().reads16, 1u);
  // An access that is partly inside the window is not counted as stray; the two made after iounmap
  // are.
  EXPECT_EQ(sim.stray_accesses(), 0u);

  // Past an unmapped window, nothing reaches the card at all.
  iounmap(client.base);
  writew(0x4040, client.base);
  writew(0x0000, client.base);
  EXPECT_EQ(sim.dump(0, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(sim.stray_accesses(), 2u);
}

TEST_F(Bench, BusyFaultCountsAccessesNotBytes) {
  // Pair 1 is to look busy for two reads. The word read uses up one and the byte read the other;
  // if bytes were counted, the word alone would use both. Writing the status command uses none.
  sim.fault(1, ksim::fault_kind::busy, 2);
  client.show(ksim::pair_bytes);
  writew(0x7070, client.base);
  EXPECT_EQ(readw(client.base), 0x0000);
  EXPECT_EQ(readb(client.base + 1), 0x00);
  EXPECT_EQ(readw(client.base), 0x8080);
  client.show(0);  // another pair is not affected
  writew(0x7070, client.base);
  EXPECT_EQ(readw(client.base), 0x8080);
}

TEST_F(Bench, ResetAbortsAndThePairAnswersAfterTheResetTime) {
  sim.reset_time(30);
  client.show(ksim::pair_bytes * 9);
  writew(0x2020, client.base);
  writew(0xD0D0, client.base);
  // The reset registers are in attribute memory, so the one window has to leave the pair and come
  // back to it.
  client.show(0x4000, true);
  uint8_t* reg = client.base + 0x11a;  // pairs 8-15
  // Bit 1 of the register for pairs 8-15 is pair 9, the one erasing. Setting the bit holds the
  // pair in reset; clearing it starts the 30 microseconds before it answers.
  writeb(0x02, reg);
  EXPECT_EQ(readb(reg), 0x02);
  udelay(10);
  writeb(0x00, reg);
  client.show(ksim::pair_bytes * 9);
  udelay(29);
  writew(0x7070, client.base);  // not yet answering: dropped
  EXPECT_EQ(readw(client.base), 0xFFFF);
  // Same value as the read before, for another reason: the pair answers now, but had the status
  // command not been dropped this would read 0x8080.
  udelay(1);
  EXPECT_EQ(readw(client.base), 0xFFFF);  // read-array mode, erased memory
  writew(0x7070, client.base);
  // Ready some 40 microseconds after the reset began, when an erase left running would need 80
  // ticks.
  EXPECT_EQ(readw(client.base), 0x8080);  // the erase was aborted
}

// Parts that need a programming voltage refuse without it: low voltage
// plus the failure bit, memory unchanged.
TEST(Card, PartsThatNeedVppRefuseToProgramOrEraseWithoutIt) {
  uint64_t now = 0;
  ksim::Card card([&] { return now; });
  card.add_region({false, 0, 0x400000, 0x20000, 200, 0x01});
  // Each byte is announced as an access of its own, since the card counts accesses apart from the
  // bytes moved in them.
  auto write = [&](uint8_t value) {
    card.begin_access();
    card.write(false, 0, value);
  };
  auto status = [&] {
    card.begin_access();
    return card.read(false, 0);
  };
  // One below the lowest value this test sees accepted, 114.
  card.set_vpp(113, 113);
  write(0x40);
  write(0x12);
  // 0x98 is ready (0x80), program failed (0x10) and low voltage (0x08). The erase below gives
  // 0xA8, with erase failed (0x20) in place of 0x10.
  EXPECT_EQ(status(), 0x98);
  // Clears the status register. Failure bits stay until then, so without it the erase would read
  // 0xB8, both failures together.
  write(0x50);
  write(0x20);
  write(0xD0);
  EXPECT_EQ(status(), 0xA8);
  EXPECT_EQ(card.peek(false, 0), 0xFF);

  card.set_vpp(114, 114);
  write(0x50);
  write(0x40);
  write(0x12);
  EXPECT_EQ(status(), 0x80);
  EXPECT_EQ(card.peek(false, 0), 0x12);
}

// A waveform writes nothing of a pair it judged steady until the card's
// change count moves: every step that changes what a steady pair shows
// must move it, whether a command, a status read, a reset, a loss of power
// or a fault.
TEST(Card, WhatASteadyPairShowsChangesOnlyWithTheChangeCount) {
  uint64_t now = 0;
  ksim::Card card([&] { return now; });
  card.add_region({false, 0, 0x400000, 0x20000, 200, 0xAA});
  card.set_erase_time(2);
  auto write = [&](uint32_t address, uint8_t value, bool attr = false) {
    card.begin_access();
    card.write(attr, address, value);
  };
  auto read = [&](uint32_t address) {
    card.begin_access();
    (void)card.read(false, address);
  };
  // The steps run in order on one card and each starts from the state the last one left, so moving
  // or removing one changes what the later ones test.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"program setup", [&] { write(0, 0x40); }},
      {"program", [&] { write(0, 0x12); }},
      {"status read", [&] { read(0); }},
      {"read array", [&] { write(0, 0xFF); }},
      {"erase setup", [&] { write(0x20000, 0x20); }},
      {"erase confirm", [&] { write(0x20000, 0xD0); }},
      {"suspend", [&] { write(0x20000, 0xB0); }},
      {"clock while suspended", [&] { now += 100000; }},
      {"resume", [&] { write(0x20000, 0xD0); }},
      {"clock past the erase", [&] { now += 100000; }},
      {"status read after it", [&] { read(0x20000); }},
      {"other pair's setup", [&] { write(0x200001, 0x40); }},
      {"reset held", [&] { write(0x4118, 0x01, true); }},
      {"clock while held", [&] { now += 100; }},
      {"reset let go", [&] { write(0x4118, 0x00, true); }},
      {"clock past the reset", [&] { now += 100; }},
      {"status mode", [&] { write(0, 0x70); }},
      {"power cut", [&] {
         // The cut is counted in accesses, so opening two without moving a byte is enough to run
         // past it.
         card.cut_after(1);
         card.begin_access();
         card.begin_access();
       }},
      {"power back", [&] { card.restore_power(); }},
      {"status mode again", [&] { write(1, 0x70); }},
      {"removal", [&] { card.power_off(); }},
      {"busy fault", [&] { card.faults(0).busy = 1; }},
      {"busy fault counted down", [&] { read(0); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    std::array<std::array<ksim::Card::part_view, 2>, 2> before;
    std::array<bool, 2> steady{};
    // Both pairs are viewed before each step, with the card's own word on whether each is steady,
    // so a step on one pair that disturbs the other is caught too.
    for (size_t pair = 0; pair < 2; ++pair) before[pair] = card.view_pair(0, pair, now, &steady[pair]);
    uint64_t changes = card.changes();
    step();
    bool unused = false;
    for (size_t pair = 0; pair < 2; ++pair) {
      // A pair that was not steady, or a count that moved, makes a waveform look again, so nothing
      // is asked then. What is left is a steady pair with the count unmoved, which must look the
      // same even if the step moved the clock.
      if (steady[pair] && card.changes() == changes) {
        EXPECT_EQ(card.view_pair(0, pair, now, &unused), before[pair]) << pair;
      }
    }
  }
}

// ---- delivery ------------------------------------------------------------

TEST_F(Bench, DeliveryRepeatsWhileTheDriverAsksForATimedWait) {
  // Code 24 with a nonzero Status asks for a wait of timeout milliseconds and another delivery.
  // Any other answer ends the request with its code, and once ends it after the first delivery
  // whatever the answer.
  struct row {
    std::vector<std::pair<int, uint32_t>> answers;
    u_int timeout;
    bool once, again;
    int code, deliveries;
    unsigned long ticks_between;
  };
  const row rows[] = {
      {{{24, 1}, {24, 1}, {0, 0}}, 25, false, false, 0, 3, 3},  // 25 ms rounds up to 3 ticks
      {{{24, 1}, {18, 0}}, 100, false, false, 18, 2, 10},
      {{{24, 0}, {0, 0}}, 100, false, false, 24, 1, 0},  // Status 0: wait for another request
      {{{24, 1}, {0, 0}}, 100, true, false, 24, 1, 0},
      {{{24, 1}, {0, 0}}, 10, false, true, 0, 2, 1},
  };
  for (const auto& r : rows) {
    client.answers = r.answers;
    client.answered = 0;
    client.timeout = r.timeout;
    client.functions.clear();
    client.at.clear();
    ksim::request req;
    req.what = ksim::action::read;
    req.length = 2;
    req.once = r.once;
    req.again = r.again;
    auto done = sim.deliver(req);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->code, r.code);
    EXPECT_EQ(done->deliveries, r.deliveries);
    // Fatal on a mismatch, because the checks below index the deliveries.
    ASSERT_EQ(client.functions.size(), static_cast<size_t>(r.deliveries));
    // The first delivery carries the timeout flag only if the request is marked again; each repeat
    // after a wait carries it.
    EXPECT_EQ(client.functions[0], u_int{MTD_REQ_READ | MTD_REQ_KERNEL} | (r.again ? u_int{MTD_REQ_TIMEOUT} : 0u));
    for (size_t i = 1; i < client.functions.size(); ++i) {
      EXPECT_EQ(client.functions[i], u_int{MTD_REQ_READ | MTD_REQ_KERNEL | MTD_REQ_TIMEOUT});
      EXPECT_EQ(client.at[i] - client.at[i - 1], r.ticks_between);
    }
  }

  // Twice as many answers as the limit, so the list cannot run out and end the request with 0: it
  // is the limit of 100000 deliveries that stops a driver which keeps asking.
  client.answers.assign(200000, {24, 1});
  client.answered = 0;
  client.timeout = 0;
  auto done = sim.deliver(ksim::request{});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->deliveries, 100000);
}

// The calling process's memory faults from the chosen byte on, and the first
// copy runs what was to happen while the request slept.
TEST_F(Bench, UserMemoryFaultsAndSleepsInTheFirstCopy) {
  struct Copier {
    // Takes whatever event comes as an MTD request, so it may be put in place only after the
    // insertion has been handled.
    static int event(event_t, int, event_callback_args_t* args) {
      auto* self = static_cast<Copier*>(args->client_data);
      for (uint32_t i = 0; i < args->mtdrequest->TransferLength; ++i)
        self->results.push_back(__put_user_1(static_cast<uint8_t>(0xA0 + i), args->buffer + i));
      return 0;
    }
    std::vector<int> results;
  };
  Copier copier;
  // The test's own client is the one requests go to; swap its handler.
  auto* reg = const_cast<client_reg_t*>(sim.registration());
  // Handler and client_data change together: Copier::event casts the pointer to Copier and would
  // misread a Client.
  reg->event_handler = &Copier::event;
  reg->event_callback_args.client_data = &copier;

  sim.fault_user(2);
  int slept = 0;
  ksim::request req;
  req.user = true;
  req.length = 4;
  // Runs at the first byte copied and not again for the other three, so slept ends at 1.
  req.during = [&] { ++slept; };
  auto done = sim.deliver(req);
  ASSERT_TRUE(done);
  EXPECT_EQ(slept, 1);
  EXPECT_EQ(copier.results, (std::vector<int>{0, 0, -EFAULT, -EFAULT}));
  // Bytes 0 and 1 arrive; the two that faulted keep the buffer's 0x00.
  EXPECT_EQ(done->data, (std::vector<uint8_t>{0xA0, 0xA1, 0x00, 0x00}));

  copier.results.clear();
  done = sim.deliver(req);  // the fault was for one request only
  EXPECT_EQ(copier.results, (std::vector<int>{0, 0, 0, 0}));
}

// ---- korvex-sim scripts --------------------------------------------------

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using script_fixture::ran;
using script_fixture::run;

// Each scripts/NAME.ksim runs against NAME.out, and NAME.err when the
// script is to stop with a script error.
class Script : public ::testing::TestWithParam<std::string> {};

TEST_P(Script, PrintsWhatItsExpectedOutputSays) {
  std::filesystem::path base = std::filesystem::path(KSIM_SCRIPTS) / GetParam();
  auto got = run(slurp(base.string() + ".ksim"));
  // Whether NAME.err exists decides both the error text and the status, 2 with it and 0 without.
  bool errs = std::filesystem::exists(base.string() + ".err");
  EXPECT_EQ(got.out, slurp(base.string() + ".out"));
  EXPECT_EQ(got.err, errs ? slurp(base.string() + ".err") : "");
  EXPECT_EQ(got.status, errs ? 2 : 0);
}

std::vector<std::string> script_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(KSIM_SCRIPTS))
    if (entry.path().extension() == ".ksim") names.push_back(entry.path().stem().string());
  // Directory order is unspecified; sorting keeps the order of the tests the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Scripts, Script, ::testing::ValuesIn(script_names()),
                         [](const auto& info) {
                           std::string name = info.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names. Two scripts that differ just in '-' against '_' would get the
                           // same name, which it rejects.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The examples a newcomer runs stay runnable.
TEST(Examples, RunToTheirEnd) {
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KSIM_EXAMPLES)) {
    if (entry.path().extension() != ".ksim") continue;
    ++seen;
    auto got = run(slurp(entry.path()));
    EXPECT_EQ(got.status, 0) << entry.path() << ": " << got.err;
    // Looked for in the output as well, because a BUG line is a kernel log message and not a
    // script error.
    EXPECT_EQ(got.out.find("BUG"), std::string::npos) << entry.path();
  }
  // Without a lower bound, an empty directory or a changed extension would let the test pass with
  // nothing run.
  EXPECT_GE(seen, 3u);
}

TEST(ScriptErrors, StopTheScriptWithTheLineAndStatus2) {
  const struct {
    const char* script;
    const char* err;
  } rows[] = {
      {"clock\nfrobnicate\nclock\n", "korvex-sim: line 2: unknown command 'frobnicate'\n"},
      {"# comment\n\ntick 0x1g\n", "korvex-sim: line 3: bad number '0x1g'\n"},
      {"tick\n", "korvex-sim: line 1: tick: missing argument\n"},
      {"window 0x3000\n", "korvex-sim: line 1: window size must be a power of two\n"},
      {"param no_such 1\n", "korvex-sim: line 1: unknown parameter 'no_such'\n"},
      {"fail GetMagic\n", "korvex-sim: line 1: fail: unknown service 'GetMagic'\n"},
      {"fault 0 melt\n", "korvex-sim: line 1: fault: unknown kind 'melt'\n"},
      {"attach\n", "korvex-sim: line 1: attach: no driver registered\n"},
      {"load\nattach\nread 0 2\n", "korvex-sim: line 3: read: no configured card\n"},
      {"region common 0 4m 128k 200 0xaa\nload\nattach\ninsert\nwrite 0 abc\n",
       "korvex-sim: line 5: write: bad data 'abc'\n"},
      {"region common 0 4m 128k 200 0xaa\nload\nattach\ninsert\nread 0 2 during clock\n",
       "korvex-sim: line 5: during needs user\n"},
      {"region common 0 4m 128k 200 0xaa\nload\nattach\ninsert\nread 0 2 user during bogus\n",
       "korvex-sim: line 5: unknown command 'bogus'\n"},
      // Steps Card Services or the kernel would never take.
      {"region common 0 4m 128k 200 0xaa\nload\nattach\ninsert\nread 0 2 user during unload\n",
       "korvex-sim: line 5: unload: module in use by a request\n"},
      {"load\nattach\nevent 0x20000\n",
       "korvex-sim: line 3: event: MTD requests go through read, write, erase or copy\n"},
      {"region common 0 4m 0 200 0xaa\n", "korvex-sim: line 1: region: block size 0\n"},
  };
  for (const auto& r : rows) {
    auto got = run(r.script);
    EXPECT_EQ(got.status, 2) << r.script;
    EXPECT_EQ(got.err, r.err) << r.script;
  }
  EXPECT_EQ(run("clock\nfrobnicate\n").out, "clock 0\n");  // what ran before the error is printed
}

// expect lines: each that does not hold is told with its line, the script
// runs on, and the status is 1; a script error still stops it with 2.
TEST(Expect, TellsEachLineThatDoesNotHold) {
  const std::string card = "region common 0 4m 128k 200 0xaa\nload\nattach\ninsert\n";
  const struct {
    std::string script;
    int status;
    std::string err;
  } rows[] = {
      {card + "expect log <6>korvex: common at 0x0, 4 mb, 128 kb blocks, 200 ns\nexpect result 0\n"
              "write 0x11 ab\nread 0x10 2\nexpect result 0\nexpect data ffab\n"
              "erase 0 once\nexpect result 24\nread 0 2\nexpect result 24\n",
       0, ""},
      {card + "read 0x10 2\nexpect data 0000\nexpect result 10\nread 0x1ffff 2\nexpect data ffff\nclock\n", 1,
       "korvex-sim: line 6: expect data 0000: got ffff\n"
       "korvex-sim: line 7: expect result 10: got 0\n"
       "korvex-sim: line 9: expect data ffff: no data (the last command read none)\n"},
      // Only what the command just before printed counts.
      {card + "tick 1\nexpect log <6>korvex: common at 0x0, 4 mb, 128 kb blocks, 200 ns\n", 1,
       "korvex-sim: line 6: expect log <6>korvex: common at 0x0, 4 mb, 128 kb blocks, 200 ns: not printed\n"},
      {"expect result 0\n", 1, "korvex-sim: line 1: expect result 0: no result yet\n"},
      {"expect\n", 2, "korvex-sim: line 1: expect: result, data or log\n"},
      {"expect size 2\n", 2, "korvex-sim: line 1: expect: unknown kind 'size'\n"},
      {"expect data xyz\n", 2, "korvex-sim: line 1: expect data: bad data 'xyz'\n"},
      {"expect result 0x1g\nexpect result 1\n", 2, "korvex-sim: line 1: bad number '0x1g'\n"},
  };
  for (const auto& r : rows) {
    auto got = run(r.script);
    EXPECT_EQ(got.status, r.status) << r.script;
    EXPECT_EQ(got.err, r.err) << r.script;
  }
  // The clock command comes after three failed expectations, so its output shows that they did not
  // stop the script.
  EXPECT_NE(run(rows[1].script).out.find("clock "), std::string::npos) << "the script ran on";

  // The random workload tells the seed and its first step that differed:
  // here the first write, whose every attempt the parts fail.
  auto random = run(card + "fault 0 program 2000000000\nrandom 3 500\nclock\n");
  EXPECT_EQ(random.status, 1);
  // rfind with position 0 matches at the start or not at all, so this checks the prefix and leaves
  // the step number open.
  EXPECT_EQ(random.err.rfind("korvex-sim: line 6: random seed 3: step ", 0), 0u) << random.err;
  EXPECT_NE(random.err.find(": write 0x"), std::string::npos) << random.err;
  EXPECT_NE(random.err.find(" -> 18, expected 0\n"), std::string::npos) << random.err;
  EXPECT_NE(random.out.find("random 3 500 -> differs at step "), std::string::npos);
  // This script has neither region nor client, and the region is what is reported; the next one
  // adds a region and gets as far as the missing client.
  EXPECT_EQ(run("random 1 10\n").err, "korvex-sim: line 1: random: the card has no common region\n");
  EXPECT_EQ(run("region common 0 4m 128k 200 0xaa\nrandom 1 10\n").err,
            "korvex-sim: line 2: random: no registered client\n");
}

// The program's own options, as its users type them.
TEST(CommandLine, HelpVersionAndOptionsItDoesNotKnow) {
  std::string program = testing_support::build_path("korvex/korvex-sim");
  const struct {
    std::string args;
    int status;
    std::string out;  // stdout and stderr, or the first line of it
  } rows[] = {
      {"--help", 0, "usage: korvex-sim [--vcd FILE] [SCRIPT]\n"},
      {"--version", 0, "korvex-sim 1.1\n"},
      {"--vcd", 2, "korvex-sim: option needs an argument: --vcd\nusage: korvex-sim [--vcd FILE] [SCRIPT]\n"},
      {"--vdc x", 2, "korvex-sim: unknown option: --vdc\nusage: korvex-sim [--vcd FILE] [SCRIPT]\n"},
      {"-n 3", 2, "korvex-sim: unknown option: -n\nusage: korvex-sim [--vcd FILE] [SCRIPT]\n"},
      {"one two", 2, "usage: korvex-sim [--vcd FILE] [SCRIPT]\n"},
      {"< /dev/null", 0, ""},
  };
  for (const auto& r : rows) {
    // Both streams are joined so that one string covers the error and the usage text after it. The
    // last row redirects standard input: an empty script succeeds and prints nothing.
    auto got = testing_support::run_command(program + " " + r.args + " 2>&1");
    EXPECT_EQ(WEXITSTATUS(got.status), r.status) << r.args;
    // The help goes on after its usage line, so only that much is compared; the other rows must
    // match in full.
    if (r.args == "--help")
      EXPECT_EQ(got.out.substr(0, r.out.size()), r.out) << r.args;
    else
      EXPECT_EQ(got.out, r.out) << r.args;
  }
}

}  // namespace
