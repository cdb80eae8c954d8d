// SPDX-License-Identifier: BSD-2-Clause
// Loading, instances, card events, configuration, release and the Vpp hold.
#include <cstring>

#include "driver_fixture.hpp"

using namespace driver_test;

namespace {

using Lifecycle = Bench;

TEST_F(Lifecycle, LoadRegistersTheDriver)
{
	ASSERT_EQ(sim.load(), 0);
	ASSERT_EQ(sim.attach(), true);
	const client_reg_t *reg = sim.registration();
	ASSERT_NE(reg, nullptr);
	EXPECT_STREQ(*reg->dev_info, "korvex");
	EXPECT_EQ(reg->Attributes, 0x14u);
	EXPECT_EQ(reg->EventMask, 0x660cu);
	EXPECT_EQ(reg->Version, 0x210u);
	EXPECT_EQ(reg->event_callback_args.client_data, sim.instance());
	EXPECT_EQ(log(), lines{});
}

TEST_F(Lifecycle, LoadRefusesAnotherCardServicesRelease)
{
	// The release is set before load because load itself makes the check. It returns -1 and
	// registers nothing, so the attach below yields std::nullopt; a registered driver that fails
	// to attach yields false instead.
	sim.revision(0x3100);
	EXPECT_EQ(sim.load(), -1);
	EXPECT_EQ(log(), lines{"<5>korvex: Card Services release does not match!"});
	EXPECT_EQ(sim.attach(), std::nullopt) << "nothing registered";
}

TEST_F(Lifecycle, UnloadDetachesEveryInstance)
{
	sim.region(common(0, 2 * MB, 64 * KB));
	ASSERT_EQ(sim.load(), 0);
	for (int i = 0; i < 3; ++i)
		ASSERT_EQ(sim.attach(), true);
	ASSERT_EQ(sim.insert(), 0); // the first registered client's card
	EXPECT_EQ(sim.allocations(), 4u) << "three instances and one region";
	ASSERT_EQ(sim.detach(), 0);
	EXPECT_EQ(sim.allocations(), 2u) << "the detached instance took its region along";
	ASSERT_EQ(sim.unload(), 0);
	EXPECT_EQ(sim.allocations(), 0u);
	EXPECT_EQ(sim.pending_timers(), 0u);
}

TEST_F(Lifecycle, RegionLinesInEverySizeForm)
{
	// The sizes are picked to reach each unit of the log line: 4 MB is a whole number of
	// megabytes, 1536 KiB only of kilobytes, and 0x2345 = 9029 bytes of neither. A size of zero
	// prints as 0 mb, since it divides evenly by a megabyte.
	sim.region(common(0, 4 * MB, 128 * KB));
	sim.region(common(4 * MB, 1536 * KB, 1, 0xAA, 150));
	sim.region(common(0x580000, 0x2345, 0x200, 0xAA, 100));
	ksim::card_layout attr = common(0, 0, 8 * KB, 0xAA, 250);
	attr.attr = true;
	sim.region(attr);
	ASSERT_EQ(sim.load(), 0);
	ASSERT_EQ(sim.attach(), true);
	ASSERT_EQ(sim.insert(), 0);
	EXPECT_EQ(log(), (lines{
				 "<6>korvex: common at 0x0, 4 mb, 128 kb blocks, 200 ns",
				 "<6>korvex: common at 0x400000, 1536 kb, 1 bytes blocks, 150 ns",
				 "<6>korvex: common at 0x580000, 9029 bytes, 512 bytes blocks, 100 ns",
				 "<6>korvex: attr at 0x0, 0 mb, 8 kb blocks, 250 ns",
			 }));
	// BlockSize 1 is served as 128 KiB blocks.
	EXPECT_EQ(code(wr(4 * MB + 0x1fffe, bytes{1, 2})), CS_SUCCESS);
	// 4 MB is a block boundary, so the two bytes at 0x1fffe end exactly at the block end 0x20000,
	// while here the second byte would fall in the next block.
	EXPECT_EQ(code(wr(4 * MB + 0x1ffff, bytes{1, 2})), CS_BAD_SIZE);
	EXPECT_EQ(code(er(4 * MB, 0x20000)), CS_SUCCESS);
}

TEST_F(Lifecycle, TooManyRegionsAreLoggedOnceAndIgnored)
{
	for (uint32_t i = 0; i < 10; ++i)
		sim.region(common(i * 64 * KB, 64 * KB, 64 * KB, 0xAA));
	ASSERT_EQ(sim.load(), 0);
	ASSERT_EQ(sim.attach(), true);
	ASSERT_EQ(sim.insert(), 0);
	lines got = log();
	ASSERT_EQ(got.size(), 9u);
	EXPECT_EQ(got[7], "<6>korvex: common at 0x70000, 64 kb, 64 kb blocks, 200 ns");
	EXPECT_EQ(got[8], "<5>korvex: too many regions, 2 ignored");
	EXPECT_EQ(code(rd(7 * 64 * KB, 4)), CS_SUCCESS);
	EXPECT_FALSE(sim.deliver(rd(8 * 64 * KB, 4)).has_value()) << "the ninth region is not registered";
	sim.remove();
	sim.tick(5);
	EXPECT_EQ(sim.allocations(), 1u) << "release freed all eight";
}

TEST_F(Lifecycle, RegionBeyondThirtyTwoPairsServedUpTo64MiB)
{
	sim.region(common(0, 96 * MB, 128 * KB, 0xAA));
	ASSERT_EQ(sim.load(), 0);
	ASSERT_EQ(sim.attach(), true);
	ASSERT_EQ(sim.insert(), 0);
	EXPECT_EQ(log(), (lines{
				 "<6>korvex: common at 0x0, 96 mb, 128 kb blocks, 200 ns",
				 "<5>korvex: region at 0x0 larger than 64 mb, 33554432 bytes ignored",
			 }));
	EXPECT_EQ(code(wr(64 * MB - 2, bytes{1, 2})), CS_SUCCESS);
	EXPECT_EQ(code(wr(64 * MB, bytes{1, 2})), CS_BAD_SIZE);
	EXPECT_EQ(code(rd(64 * MB, 2)), CS_BAD_SIZE);
	EXPECT_EQ(code(er(64 * MB)), CS_BAD_SIZE);
	EXPECT_EQ(code(er(64 * MB - 128 * KB)), CS_SUCCESS);
}

TEST_F(Lifecycle, RequestOutsideItsRegionIsRefusedBeforeAnyAccess)
{
	boot({common(0, 2 * MB, 64 * KB), common(2 * MB, 2 * MB, 64 * KB)});
	// stats() returns the bus counts since its last call and starts them over, so this call
	// discards what boot did and the sums below cover just the refused requests.
	sim.stats();
	for (auto r : {rd(3 * MB, 4), wr(3 * MB, bytes{1, 2}), er(3 * MB)}) {
		r.region_at = 0;
		EXPECT_EQ(code(r), CS_BAD_SIZE);
	}
	// A length that wraps the 32-bit card address space passes the block
	// check, but not the region's bounds.
	for (auto r : {rd(0x10, 16), wr(0x10, bytes(16, 0))}) {
		// 0x10 + 0xfffffff1 is 0x100000001, which 32 bits cut down to 1. The request then seems to
		// end inside the first block, and a bounds test built on that sum would let it pass.
		r.transfer_length = 0xfffffff1;
		EXPECT_EQ(code(r), CS_BAD_SIZE);
	}
	ksim::bus_stats s = sim.stats();
	EXPECT_EQ(s.reads8 + s.reads16 + s.writes8 + s.writes16 + s.windows, 0u);
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0}));
}

struct failure_case {
	const char *service;
	const char *report;
};

void PrintTo(const failure_case &c, std::ostream *os)
{
	*os << c.service;
}

// Each parameter names one service, and the body arms its failure just before the step that calls
// it: attach for RegisterClient, insertion for MTDRequestWindow, the release five ticks after
// removal for MTDReleaseWindow, and detach for DeregisterClient.
class FailureReport : public Bench, public ::testing::WithParamInterface<failure_case> {};

TEST_P(FailureReport, IsReportedAndTheDriverGoesOn)
{
	const failure_case &c = GetParam();
	sim.region(common(0, 2 * MB, 64 * KB));
	ASSERT_EQ(sim.load(), 0);
	bool register_fails = std::strcmp(c.service, "RegisterClient") == 0;
	if (register_fails)
		sim.fail(c.service);
	ASSERT_EQ(sim.attach(), !register_fails);
	if (!register_fails) {
		if (std::strcmp(c.service, "MTDRequestWindow") == 0)
			sim.fail(c.service);
		ASSERT_EQ(sim.insert(), 0);
		if (std::strcmp(c.service, "MTDReleaseWindow") == 0) {
			sim.fail(c.service);
			sim.remove();
			sim.tick(5);
		}
		if (std::strcmp(c.service, "DeregisterClient") == 0) {
			sim.fail(c.service);
			ASSERT_EQ(sim.detach(), 0);
		}
	}
	lines got = log();
	EXPECT_NE(std::find(got.begin(), got.end(), c.report), got.end()) << c.report;
	if (std::strcmp(c.service, "MTDRequestWindow") == 0) {
		EXPECT_FALSE(sim.deliver(rd(0, 2)).has_value()) << "no region registered";
	}
	// A failed registration gives the instance up again, and detach frees it even when
	// deregistration fails, which leaves 0. In the two window cases the instance stays attached
	// and is the 1 left; its region entry is gone even though returning the window failed.
	size_t left = std::strcmp(c.service, "RegisterClient") == 0 || std::strcmp(c.service, "DeregisterClient") == 0 ? 0 : 1;
	EXPECT_EQ(sim.allocations(), left);
}

INSTANTIATE_TEST_SUITE_P(Services, FailureReport,
			 ::testing::Values(failure_case{"RegisterClient", "cs: ReportError(32, 25)"},
					   failure_case{"MTDRequestWindow", "cs: ReportError(48, 25)"},
					   failure_case{"MTDReleaseWindow", "cs: ReportError(41, 25)"},
					   failure_case{"DeregisterClient", "cs: ReportError(6, 25)"}),
			 [](const auto &info) { return std::string(info.param.service); });

// A client whose deregistration failed outlives its instance: events and
// requests go to the instances still bound, never to the freed one.
TEST_F(Lifecycle, ClientLeftByAFailedDeregistrationGetsNothing)
{
	sim.region(common(0, 2 * MB, 64 * KB));
	ASSERT_EQ(sim.load(), 0);
	ASSERT_EQ(sim.attach(), true);
	ASSERT_EQ(sim.attach(), true);
	sim.fail("DeregisterClient");
	ASSERT_EQ(sim.detach(), 0);
	ASSERT_EQ(log(), lines{"cs: ReportError(6, 25)"});
	ASSERT_EQ(sim.registration()->event_callback_args.client_data, sim.instance());
	ASSERT_EQ(sim.insert(), 0);
	EXPECT_EQ(code(wr(0, bytes{1, 2})), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0, 2), (bytes{1, 2}));

	sim.fail("DeregisterClient");
	// Unload meets the same failure for the last instance, so a client without an instance
	// survives into the next load. The insertion and the read below must still reach the new
	// instance.
	ASSERT_EQ(sim.unload(), 0);
	ASSERT_EQ(sim.load(), 0);
	ASSERT_EQ(sim.attach(), true);
	ASSERT_EQ(sim.registration()->event_callback_args.client_data, sim.instance());
	ASSERT_EQ(sim.insert(), 0);
	EXPECT_EQ(code(rd(0, 2)), CS_SUCCESS);
}

TEST_F(Lifecycle, FailedMappingLeavesTheCardUnconfigured)
{
	sim.region(common(0, 2 * MB, 64 * KB));
	ASSERT_EQ(sim.load(), 0);
	ASSERT_EQ(sim.attach(), true);
	// The mapping fails after Card Services has granted the window, halfway through configuration.
	// The window has to go back and no region entry may stay, which leaves the instance as the one
	// allocation.
	sim.fail("ioremap");
	ASSERT_EQ(sim.insert(), 0);
	lines got = log();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].rfind("<5>korvex: cannot map window", 0), 0u) << got[0];
	EXPECT_FALSE(sim.deliver(rd(0, 2)).has_value()) << "no region registered";
	EXPECT_EQ(sim.stray_accesses(), 0u);
	EXPECT_EQ(sim.allocations(), 1u);

	// The window went back: a second insertion gets one and configures.
	ASSERT_EQ(sim.insert(), 0);
	EXPECT_EQ(code(rd(0, 2)), CS_SUCCESS);
}

TEST_F(Lifecycle, RemovalReleasesFiveTicksLater)
{
	boot();
	ASSERT_EQ(code(wr(0, bytes{1, 2})), CS_SUCCESS);
	ASSERT_EQ(sim.vpp(), (std::array<int, 2>{120, 120}));
	ASSERT_EQ(sim.remove(), 0);
	// Requests are refused from the moment of removal, though the region entry stays until the
	// release. Ticking 4 and then 1 pins that release to the fifth tick.
	EXPECT_EQ(code(rd(0, 2)), CS_NO_CARD);
	EXPECT_EQ(code(wr(0, bytes{1, 2})), CS_NO_CARD);
	EXPECT_EQ(code(er(0)), CS_NO_CARD);
	sim.tick(4);
	EXPECT_EQ(sim.allocations(), 2u);
	sim.tick(1);
	EXPECT_EQ(sim.allocations(), 1u) << "region entry freed";
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0})) << "release switches Vpp off at once";
	EXPECT_EQ(sim.pending_timers(), 0u);
	EXPECT_EQ(log(), lines{});

	ASSERT_EQ(sim.insert(), 0);
	EXPECT_EQ(log(), lines{"<6>korvex: common at 0x0, 4 mb, 128 kb blocks, 200 ns"});
	ksim::outcome r = go(rd(0, 2));
	EXPECT_EQ(r.code, CS_SUCCESS);
	EXPECT_EQ(r.data, (bytes{1, 2}));
}

TEST_F(Lifecycle, DetachCancelsAPendingRelease)
{
	boot();
	ASSERT_EQ(sim.remove(), 0);
	ASSERT_EQ(sim.detach(), 0);
	EXPECT_EQ(sim.pending_timers(), 0u);
	EXPECT_EQ(sim.allocations(), 0u);
	sim.tick(10);
}

TEST_F(Lifecycle, ReinsertionWithinTheReleaseDelayKeepsOneConfiguration)
{
	boot();
	ASSERT_EQ(code(wr(0, bytes{0x11, 0x22})), CS_SUCCESS);
	ASSERT_EQ(sim.remove(), 0);
	ASSERT_EQ(sim.insert(), 0);
	// These ticks pass the moment at which the release scheduled by the removal was due. Had it
	// survived the insertion, it would free the region and the count would drop to 1; a region
	// configured twice would raise it to 3.
	sim.tick(10);
	EXPECT_EQ(sim.allocations(), 2u) << "one instance, one region";
	EXPECT_EQ(go(rd(0, 2)).data, (bytes{0x11, 0x22}));
	EXPECT_EQ(code(wr(2, bytes{0x33, 0x44})), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0, 4), (bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(Lifecycle, SuspendAndResumeChangeNothing)
{
	sim.erase_time(30);
	boot();
	ASSERT_EQ(code(wr(0, bytes{1, 2})), CS_SUCCESS);
	ASSERT_EQ(go(once(er(2 * MB))).code, CS_BUSY);
	ASSERT_EQ(sim.event(0x2000), 0);
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{120, 120}));
	EXPECT_EQ(code(wr(2, bytes{3, 4})), CS_SUCCESS);
	EXPECT_EQ(go(rd(0, 4)).data, (bytes{1, 2, 3, 4}));
	ASSERT_EQ(sim.event(0x4000), 0);
	ksim::outcome e = go(again(er(2 * MB)));
	EXPECT_EQ(e.code, CS_SUCCESS) << "the erase went on";
	// 0x200 and 0x400 are bits of the mask 0x660c that the driver registers, and 0x1 is not; the
	// handler returns 0 for all three and logs nothing.
	for (uint32_t other : {0x200u, 0x400u, 0x1u})
		EXPECT_EQ(sim.event(other), 0);
	EXPECT_EQ(log(), lines{});
}

TEST_F(Lifecycle, CopyIsUnsupported)
{
	boot();
	ksim::request copy = rd(0, 4);
	copy.what = ksim::action::copy;
	EXPECT_EQ(code(copy), CS_UNSUPPORTED_FUNCTION);
}

TEST_F(Lifecycle, SecondRequestWhileOneSleepsInACopyIsTurnedAway)
{
	boot();
	ksim::outcome first{}, redelivered{};
	ksim::request r = user(wr(0, pattern(8)));
	// The callback runs while the write sleeps in its copy from user memory, when the driver is
	// still occupied. Both inner requests are delivered just once, because no retry could succeed
	// before the callback returns.
	r.during = [&] {
		first = go(once(rd(0x100, 4)));
		redelivered = go(once(again(er(2 * MB))));
	};
	EXPECT_EQ(code(r), CS_SUCCESS);
	EXPECT_EQ(first.code, CS_BUSY);
	// With CS_BUSY, a status of 0 asks for another delivery once some other request has ended, and
	// 1 asks for one after the timeout in milliseconds. The fresh read gets the first form, the
	// redelivered erase the second.
	EXPECT_EQ(first.status, 0u);
	EXPECT_EQ(redelivered.code, CS_BUSY);
	EXPECT_EQ(redelivered.status, 1u);
	EXPECT_EQ(redelivered.timeout, 100u) << "erase_timeout";
	EXPECT_EQ(sim.dump(0, 8), pattern(8));
}

TEST_F(Lifecycle, CardLeavingDuringARequestFailsIt)
{
	boot();
	ksim::request r = user(rd(0, 8));
	r.during = [&] { sim.remove(); };
	// The read passed the card check before it slept, so the loss shows only after the copy, as a
	// general failure. A read that starts afterwards meets the check first and gets CS_NO_CARD.
	EXPECT_EQ(code(r), CS_GENERAL_FAILURE);
	EXPECT_EQ(code(rd(0, 8)), CS_NO_CARD);
}

TEST_F(Lifecycle, ReleaseWaitsForASleepingRequest)
{
	boot();
	ksim::request r = user(wr(0, pattern(64)));
	size_t during_allocations = 0;
	r.during = [&] {
		sim.remove();
		// Twenty ticks go well past the five-tick delay, so the release comes due while the
		// request sleeps and has to be put off. It runs on the first tick after the request has
		// ended.
		sim.tick(20);
		during_allocations = sim.allocations();
	};
	EXPECT_EQ(code(r), CS_GENERAL_FAILURE);
	EXPECT_EQ(during_allocations, 2u) << "window and regions kept while the copy sleeps";
	EXPECT_EQ(sim.stray_accesses(), 0u) << "the write finished on a window still mapped";
	sim.tick(1);
	EXPECT_EQ(sim.allocations(), 1u);
}

TEST_F(Lifecycle, DetachDuringASleepingRequestWaitsForItToFinish)
{
	boot();
	ksim::request r = user(wr(0, pattern(16)));
	// Unlike a removal, detach leaves the card in place, so the sleeping write can complete and
	// succeed. The instance is freed as the request ends, with no tick in between.
	r.during = [&] { sim.detach(); };
	EXPECT_EQ(code(r), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0, 16), pattern(16));
	EXPECT_EQ(log(), lines{}) << "window and client kept until the request ended";
	EXPECT_EQ(sim.allocations(), 0u);
	EXPECT_EQ(sim.pending_timers(), 0u);
}

TEST_F(Lifecycle, VppSettlesOnceForBackToBackHolders)
{
	// A tick is 10 ms here, so 105 ms is cut down to 10 ticks and reported as a timeout of 100.
	sim.param("vpp_settle", 105);
	boot();
	ksim::outcome first = go(once(wr(0, bytes{1, 2})));
	EXPECT_EQ(first.code, CS_BUSY);
	EXPECT_EQ(first.status, 1u);
	EXPECT_EQ(first.timeout, 100u) << "10 ticks, in ms";
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{120, 120}));
	// After 9 ticks a redelivery still comes too early; after the tenth it programs. The wait runs
	// from the switch-on, so the early delivery does not start it over.
	sim.tick(9);
	EXPECT_EQ(go(once(again(wr(0, bytes{1, 2})))).code, CS_BUSY);
	sim.tick(1);
	EXPECT_EQ(go(once(again(wr(0, bytes{1, 2})))).code, CS_SUCCESS);

	ksim::outcome second = go(wr(2, bytes{3, 4}));
	EXPECT_EQ(second.code, CS_SUCCESS);
	EXPECT_EQ(second.deliveries, 1) << "Vpp still on and settled";

	sim.tick(99);
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{120, 120}));
	sim.tick(1);
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0})) << "vpp_timeout_period after the last holder";
	ksim::outcome third = go(wr(4, bytes{5, 6}));
	EXPECT_EQ(third.code, CS_SUCCESS);
	EXPECT_EQ(third.deliveries, 2) << "raised again, settled again";
	EXPECT_EQ(sim.dump(0, 6), (bytes{1, 2, 3, 4, 5, 6}));
}

TEST_F(Lifecycle, CardsThatNeedNoVppNeverSwitchIt)
{
	boot({common(0, 4 * MB, 128 * KB, 0xAA)});
	ksim::outcome w = go(wr(0, bytes{1, 2}));
	EXPECT_EQ(w.code, CS_SUCCESS);
	EXPECT_EQ(w.deliveries, 1);
	ksim::outcome e = go(once(er(0)));
	EXPECT_EQ(e.code, CS_BUSY);
	EXPECT_EQ(e.timeout, 100u) << "erase_timeout, not a settling wait";
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0}));
	settle();
	EXPECT_EQ(sim.pending_timers(), 0u);
}

TEST_F(Lifecycle, VppIsRaisedAgainAfterAReleaseDroppedAnErasesHold)
{
	boot();
	// The release switches Vpp off, so the hold of the queued erase has to go with it. A hold left
	// behind would make the next write take Vpp for raised and program without it, and would later
	// keep Vpp from being switched off.
	ASSERT_EQ(go(once(er(0))).code, CS_BUSY) << "erase queued, holding Vpp";
	ASSERT_EQ(sim.remove(), 0);
	sim.tick(5);
	ASSERT_EQ(sim.insert(), 0);
	EXPECT_EQ(code(wr(0, bytes{0x12, 0x34})), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0, 2), (bytes{0x12, 0x34}));
	settle();
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0}));
}

} // namespace
