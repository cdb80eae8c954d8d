// SPDX-License-Identifier: BSD-2-Clause
// Block erase over repeated deliveries: start, checks, retries, time limit.
#include "driver_fixture.hpp"

using namespace driver_test;

namespace {

using Erase = Bench;

// The part is given jedec 0xAA and so needs no 12 V: with nothing to settle, the first delivery
// starts the erase at once and asks to come back after 100 ms. The clock runs at 10 ms a tick, so
// 80 ticks are eight such steps.
TEST_F(Erase, WithoutVppTheFirstDeliveryStartsIt)
{
	boot({common(0, 4 * MB, 128 * KB, 0xAA)});
	// A fresh mark in the block, or the 0xff read back later would prove nothing.
	ASSERT_EQ(code(wr(0x10, pattern(32))), CS_SUCCESS);
	ksim::outcome first = go(once(er(0)));
	EXPECT_EQ(first.code, CS_BUSY);
	EXPECT_EQ(first.status, 1u);
	EXPECT_EQ(first.timeout, 100u);
	ksim::outcome rest = go(again(er(0)));
	EXPECT_EQ(rest.code, CS_SUCCESS);
	EXPECT_EQ(sim.clock(), 80u) << "the card's erase time, in erase_timeout steps";
	EXPECT_EQ(go(rd(0, 64)).data, filled(64, 0xff)) << "read-array mode";
	EXPECT_EQ(code(er(0)), CS_SUCCESS) << "the pair is idle again";
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0}));
	EXPECT_EQ(log(), lines{});
}

// On a 12 V part the first delivery only raises Vpp and asks for the settling time; the erase
// itself starts at the next one.
TEST_F(Erase, WithVppTheFirstDeliveryWaitsForSettlingOnce)
{
	sim.param("vpp_settle", 200);
	boot();
	ASSERT_EQ(code(wr(0x20000, pattern(4))), CS_SUCCESS); // another block, already settled
	// Vpp from the write has to drop first, so that the erase must raise it and wait for itself.
	settle();
	ksim::outcome first = go(once(er(0)));
	EXPECT_EQ(first.code, CS_BUSY);
	EXPECT_EQ(first.status, 1u);
	EXPECT_EQ(first.timeout, 200u) << "vpp_settle x 10";
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{120, 120}));
	// Status tells two kinds of CS_BUSY apart: 1 when this request's own erase is on record, 0
	// when it was turned away because the pair is taken.
	ksim::outcome second = go(once(er(0x20000)));
	EXPECT_EQ(second.code, CS_BUSY);
	EXPECT_EQ(second.status, 0u) << "the pair has an erase queued";

	// 20 ticks of 10 ms are the 200 ms asked for.
	sim.tick(20);
	ksim::outcome started = go(once(again(er(0))));
	EXPECT_EQ(started.code, CS_BUSY);
	EXPECT_EQ(started.timeout, 100u) << "erase_timeout: no second settling check";
	EXPECT_EQ(go(again(er(0))).code, CS_SUCCESS);
	EXPECT_EQ(sim.dump(0x20000, 4), pattern(4)) << "only the one block";
	// 99 ticks and then 1 pin the release delay from both sides: Vpp must neither drop early nor
	// stay on.
	sim.tick(99);
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{120, 120}));
	sim.tick(1);
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0})) << "the erase's hold was dropped";
}

// Bad lengths are refused before Vpp is touched. A length of 0 can't be tried here, since er()
// turns it into default_length.
TEST_F(Erase, LengthMustBeOneBlock)
{
	boot();
	EXPECT_EQ(code(er(0, 128 * KB - 1)), CS_BAD_SIZE);
	EXPECT_EQ(code(er(0, 256 * KB)), CS_BAD_SIZE);
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0}));
}

TEST_F(Erase, RegionWithoutABlockSizeIsRefused)
{
	boot({common(0, 4 * MB, 0)});
	EXPECT_EQ(code(er(0)), CS_BAD_SIZE);
	EXPECT_EQ(code(rd(0, 2)), CS_BAD_SIZE);
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0}));
}

// One row: faults is how many attempts in a row the card fails, failures_logged how many of them
// reach the log.
struct retry_case {
	int retry_limit;
	int faults;
	int result;
	size_t failures_logged;
};

// gtest finds this by argument-dependent lookup, so it must stay in retry_case's namespace;
// without it a failing case prints as raw bytes.
void PrintTo(const retry_case &c, std::ostream *os)
{
	*os << "limit" << c.retry_limit << "_faults" << c.faults;
}

class EraseRetry : public Bench, public ::testing::WithParamInterface<retry_case> {};

TEST_P(EraseRetry, ErrorsAreRetriedUpToTheLimit)
{
	const retry_case &c = GetParam();
	sim.param("retry_limit", c.retry_limit);
	// Shorter than the 10 ticks between checks, so a good attempt is finished by its first check.
	sim.erase_time(5);
	boot();
	ASSERT_EQ(code(wr(0, pattern(2))), CS_SUCCESS);
	sim.fault(0, ksim::fault_kind::erase, c.faults);
	EXPECT_EQ(code(er(0)), c.result);
	lines want(c.failures_logged, "<5>korvex: erase failed: CSR = 0xa0a0");
	if (c.result == CS_WRITE_FAILURE)
		want.push_back("<5>korvex: erase failed: too many retries!");
	EXPECT_EQ(log(), want);
	EXPECT_EQ(sim.dump(0, 2), c.result == CS_SUCCESS ? filled(2, 0xff) : pattern(2));
	EXPECT_EQ(sim.dump(0x4118, 1, true), bytes{0}) << "pair out of reset";
}

// The limit counts retries, not attempts: with 4, five faults use up the first try and all four
// retries, while after four faults the fifth attempt succeeds. With 0 the first failure is final.
INSTANTIATE_TEST_SUITE_P(Limits, EraseRetry,
			 ::testing::Values(retry_case{4, 5, CS_WRITE_FAILURE, 5},
					   retry_case{4, 4, CS_SUCCESS, 4}, retry_case{0, 1, CS_WRITE_FAILURE, 1},
					   retry_case{2, 1, CS_SUCCESS, 1}));

// The limit is 30 ticks and the retry starts at 10, so the check at 40 is not yet past it and the
// one at 50 is, 5 ticks before the 45-tick erase would end. Counted from the first attempt, it
// would have run out at 40.
TEST_F(Erase, TimeLimitCountsFromTheCurrentAttempt)
{
	sim.param("erase_limit", 300);
	sim.erase_time(45);
	boot({common(0, 4 * MB, 128 * KB, 0xAA)});
	sim.fault(0, ksim::fault_kind::erase, 1);
	ksim::outcome e = go(er(0));
	EXPECT_EQ(e.code, CS_GENERAL_FAILURE);
	EXPECT_EQ(sim.clock(), 50u) << "retry began at 10; past 10 + 30 at the check at 50";
	EXPECT_EQ(log(), (lines{"<5>korvex: erase failed: CSR = 0xa0a0", "<5>korvex: erase timed out!"}));
	EXPECT_EQ(code(rd(0, 4)), CS_SUCCESS) << "the pair is free again";
}

TEST_F(Erase, SuspendedTimeCountsTowardTheLimit)
{
	sim.param("erase_limit", 250);
	sim.erase_time(10);
	boot({common(0, 4 * MB, 128 * KB, 0xAA)});
	ASSERT_EQ(go(once(er(0))).code, CS_BUSY);
	ksim::request r = user(rd(0x20000, 2));
	// The read is in the erasing pair, so the erase stands suspended for these 30 ticks, which
	// alone exceed the limit of 25.
	r.during = [&] { sim.tick(30); };
	ASSERT_EQ(code(r), CS_SUCCESS);
	EXPECT_EQ(code(again(er(0))), CS_GENERAL_FAILURE) << "the card ran only a moment, but 30 ticks went by";
	EXPECT_EQ(log(), lines{"<5>korvex: erase timed out!"});
}

TEST_F(Erase, BusyForeverTimesOutAtTheDefaultLimit)
{
	boot();
	sim.fault(0, ksim::fault_kind::busy);
	ksim::outcome e = go(er(0));
	EXPECT_EQ(e.code, CS_GENERAL_FAILURE);
	// A range, because settling and the spacing of the checks come on top of the limit.
	EXPECT_GT(sim.clock(), 1000u);
	EXPECT_LE(sim.clock(), 1030u);
	EXPECT_EQ(log(), lines{"<5>korvex: erase timed out!"});
}

TEST_F(Erase, PairsEraseIndependently)
{
	sim.erase_time(30);
	boot();
	ASSERT_EQ(code(wr(0x10, pattern(4))), CS_SUCCESS);
	ASSERT_EQ(code(wr(0x200010, pattern(4))), CS_SUCCESS);
	ASSERT_EQ(go(once(er(0))).code, CS_BUSY);
	// The head start leaves the second pair's erase unfinished when the first one completes.
	sim.tick(20);
	ASSERT_EQ(go(once(er(0x200000))).code, CS_BUSY);
	ksim::outcome refused = go(once(er(0x20000)));
	EXPECT_EQ(refused.code, CS_BUSY);
	EXPECT_EQ(refused.status, 0u);
	EXPECT_EQ(code(again(er(0))), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0x200010, 4), pattern(4)) << "the other pair's erase is still running";
	EXPECT_EQ(code(again(er(0x200000))), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0x10, 4), filled(4, 0xff));
	EXPECT_EQ(sim.dump(0x200010, 4), filled(4, 0xff));
}

TEST_F(Erase, CheckFailuresEndTheErase)
{
	boot();
	ASSERT_EQ(go(once(er(0))).code, CS_BUSY);
	sim.fail("MTDModifyWindow", 1, CS_NO_MORE_ITEMS);
	EXPECT_EQ(code(again(er(0))), CS_NO_MORE_ITEMS);
	EXPECT_EQ(code(wr(0x10, bytes{1, 2})), CS_SUCCESS) << "the pair is free again";

	ASSERT_EQ(code(wr(0x40010, bytes{1, 2})), CS_SUCCESS);
	// The failed attempt sends the driver through its reset path, where the window call below then
	// fails; that error must come back instead of a success.
	sim.fault(0, ksim::fault_kind::erase, 1);
	sim.fail("MTDModifyWindow", 1, CS_NO_MORE_ITEMS, 3); // the move back after the reset
	EXPECT_EQ(code(er(0x40000)), CS_NO_MORE_ITEMS);
	EXPECT_EQ(sim.dump(0x40010, 2), (bytes{1, 2})) << "not erased, and not reported so";
	(void)log();

	sim.fail("GetStatus");
	EXPECT_EQ(code(er(0x20000)), CS_GENERAL_FAILURE);
	EXPECT_EQ(log(), lines{"cs: ReportError(20, 25)"});
	EXPECT_EQ(code(er(0x20000)), CS_SUCCESS);
	// Vpp stays up for the release delay even after the last hold is gone, so only now would a
	// leaked one show.
	settle();
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0})) << "every hold was dropped";
}

// A re-delivery that finds no record must start a new erase; taking the missing record for a
// finished one would report success with the old data still there.
TEST_F(Erase, ReDeliveryWithNothingOnRecordErasesForReal)
{
	boot();
	ASSERT_EQ(code(wr(0x10, pattern(4))), CS_SUCCESS);
	ASSERT_EQ(go(once(er(0))).code, CS_BUSY);
	ASSERT_EQ(sim.remove(), 0);
	sim.tick(5); // the release takes the pair records along
	ASSERT_EQ(sim.insert(), 0);
	EXPECT_EQ(code(again(er(0))), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0x10, 4), filled(4, 0xff));
	settle();
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0}));
	EXPECT_EQ(code(wr(0x10, bytes{1, 2})), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0x10, 2), (bytes{1, 2})) << "Vpp raised again";
}

TEST_F(Erase, ReDeliveryForAnotherBlockOfThePairWaitsItsTurn)
{
	sim.erase_time(30);
	boot({common(0, 4 * MB, 128 * KB, 0xAA)});
	ASSERT_EQ(code(wr(0x20010, pattern(4))), CS_SUCCESS);
	ASSERT_EQ(go(once(er(0))).code, CS_BUSY);
	ksim::outcome other = go(once(again(er(0x20000))));
	EXPECT_EQ(other.code, CS_BUSY);
	EXPECT_EQ(other.status, 0u) << "not taken for the running erase's check";
	// The 30-tick erase is over in the card by now, but its record stays until block 0's own
	// re-delivery collects the result.
	sim.tick(40);
	EXPECT_EQ(go(once(again(er(0x20000)))).status, 0u) << "still block 0's erase on record";
	EXPECT_EQ(code(again(er(0))), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0x20010, 4), pattern(4));
	EXPECT_EQ(code(er(0x20000)), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0x20010, 4), filled(4, 0xff));
}

} // namespace
