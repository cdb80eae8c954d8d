// SPDX-License-Identifier: BSD-2-Clause
// Reads and writes: window paging, programming, failures and retries, and
// reads beside an erase.
#include <gmock/gmock.h>

#include "driver_fixture.hpp"

using namespace driver_test;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

using ReadWrite = Bench;

// The window moves in pages of 8 KiB, and a span is cut into one piece per page. 0x1ffe+5 gives 2
// bytes up to 0x2000 and 3 after it: two window moves and one odd piece, so one 8-bit read and (5
// - 1) / 2 = 2 reads of 16 bits.
struct span_case {
	uint32_t offset;
	uint32_t length;
	uint64_t pages;
	uint64_t odd_pieces; // read as one 8-bit access each
};

void PrintTo(const span_case &c, std::ostream *os)
{
	*os << std::hex << "0x" << c.offset << "+0x" << c.length;
}

class RoundTrip : public Bench, public ::testing::WithParamInterface<std::tuple<span_case, bool>> {};

TEST_P(RoundTrip, WritesAndReadsBackAcrossPages)
{
	auto [c, in_user_memory] = GetParam();
	boot();
	bytes data = pattern(c.length, static_cast<uint8_t>(c.offset));
	ksim::request w = wr(c.offset, data);
	ksim::request r = rd(c.offset, c.length);
	if (in_user_memory) {
		w = user(w);
		r = user(r);
	}
	sim.stats();
	EXPECT_EQ(code(w), CS_SUCCESS);
	EXPECT_EQ(sim.stats().windows, c.pages);
	EXPECT_EQ(sim.dump(c.offset, c.length), data);
	EXPECT_EQ(sim.dump(c.offset - 1, 1), bytes{0xff}) << "nothing before it";
	EXPECT_EQ(sim.dump(c.offset + c.length, 1), bytes{0xff}) << "nothing after it";

	ksim::outcome got = go(r);
	ksim::bus_stats s = sim.stats();
	EXPECT_EQ(got.code, CS_SUCCESS);
	EXPECT_EQ(got.data, data);
	EXPECT_EQ(s.windows, c.pages);
	EXPECT_EQ(s.reads8, c.odd_pieces);
	EXPECT_EQ(s.reads16, (c.length - c.odd_pieces) / 2);
	EXPECT_EQ(s.writes8 + s.writes16, 0u);
	EXPECT_EQ(log(), lines{}) << "no attempt failed";
}

INSTANTIATE_TEST_SUITE_P(Spans, RoundTrip,
			 ::testing::Combine(::testing::Values(span_case{0x10, 16, 1, 0}, span_case{0x11, 15, 1, 1},
							      span_case{0x13, 1, 1, 1}, span_case{0x1ffe, 5, 2, 1},
							      span_case{0x1fff, 1, 1, 1}, span_case{0x1fff, 2, 2, 2},
							      span_case{0x3fff, 0x4001, 3, 1},
							      span_case{0x2000, 0x4000, 2, 0}),
					    ::testing::Bool()));

TEST_F(ReadWrite, BlockCheck)
{
	boot();
	// The results fit a check that compares the block of the first byte with that of offset +
	// length - 1. For length 0 at 0x20000 the latter is 0x1ffff, one block down, hence
	// CS_BAD_SIZE; at 0x20001 it is 0x20000, in the same block, so the empty request passes.
	struct {
		uint32_t offset, length;
		int result;
	} cases[] = {
		{0x1ffff, 2, CS_BAD_SIZE},   {0x1fff0, 0x11, CS_BAD_SIZE},
		{0x1fff0, 0x10, CS_SUCCESS}, {0x20000, 0x20000, CS_SUCCESS},
		{0, 0, CS_BAD_SIZE},         {0x20000, 0, CS_BAD_SIZE},
		{0x20001, 0, CS_SUCCESS},    {0x3ffff, 1, CS_SUCCESS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.offset);
		EXPECT_EQ(code(rd(c.offset, c.length)), c.result);
		EXPECT_EQ(code(wr(c.offset, filled(c.length, 0xa5))), c.result);
	}
}

TEST_F(ReadWrite, EmptyWriteStillHoldsVppAndRestoresReadMode)
{
	// With max_tries 0 a poll fails at once, so the success below shows that an empty write does
	// not poll. Its offset is 0x101 because the block check refuses an empty request at the start
	// of a block.
	sim.param("max_tries", 0);
	boot();
	sim.stats();
	EXPECT_EQ(code(wr(0x101, bytes{})), CS_SUCCESS);
	ksim::bus_stats s = sim.stats();
	EXPECT_EQ(s.windows, 0u);
	EXPECT_GT(s.writes16, 0u) << "restore_read_mode";
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{120, 120}));
	EXPECT_EQ(log(), lines{}) << "never reaches the program steps";
}

TEST_F(ReadWrite, WriteProtectionComesFirst)
{
	sim.protect(true);
	boot();
	EXPECT_EQ(code(wr(0x1ffff, bytes{1, 2})), CS_WRITE_PROTECTED) << "before the block check";
	EXPECT_EQ(code(wr(0, bytes{1, 2})), CS_WRITE_PROTECTED);
	EXPECT_EQ(code(er(0)), CS_WRITE_PROTECTED);
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0}));
	EXPECT_EQ(code(rd(0, 2)), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0, 2), filled(2, 0xff));
}

TEST_F(ReadWrite, StatusQueryFailureIsReported)
{
	boot();
	sim.fail("GetStatus");
	EXPECT_EQ(code(wr(0, bytes{1, 2})), CS_GENERAL_FAILURE);
	EXPECT_EQ(log(), lines{"cs: ReportError(20, 25)"});
}

TEST_F(ReadWrite, WindowFailureEndsTheTransferWithItsStatus)
{
	boot();
	sim.fail("MTDModifyWindow", 1, CS_NO_MORE_ITEMS);
	EXPECT_EQ(code(rd(0, 4)), CS_NO_MORE_ITEMS);
	sim.fail("MTDModifyWindow", 1, CS_NO_MORE_ITEMS);
	EXPECT_EQ(code(wr(0, bytes{1, 2})), CS_NO_MORE_ITEMS);
	EXPECT_EQ(log(), lines{});
	EXPECT_EQ(sim.dump(0, 2), filled(2, 0xff));
	EXPECT_EQ(code(wr(0, bytes{1, 2})), CS_SUCCESS) << "read mode was restored";
}

// Every attempt of the piece failing the same way.
struct failure_path {
	const char *name;
	std::function<void(ksim::Sim &)> arrange;
	// The length picks the step under test: 2 bytes at 0x10 go out as one word, while 3 bytes
	// begin with a single byte.
	bytes data;
	const char *line; // regular expression
	int result;
};

class WriteFailure : public Bench, public ::testing::WithParamInterface<failure_path> {};

TEST_P(WriteFailure, LogsEachAttemptThenGivesUp)
{
	const failure_path &c = GetParam();
	boot();
	c.arrange(sim);
	EXPECT_EQ(code(wr(0x10, c.data)), c.result);
	lines got = log();
	// Four attempts log one line each, and the closing line makes five. The expressions leave the
	// upper address digits open, because those depend on where the window is mapped.
	ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
	for (int i = 0; i < 4; ++i)
		EXPECT_THAT(got[i], MatchesRegex(c.line));
	EXPECT_EQ(got[4], "<5>korvex: write failed: too many retries!");
}

INSTANTIATE_TEST_SUITE_P(
	Paths, WriteFailure,
	::testing::Values(
		failure_path{"ProgramError", [](ksim::Sim &s) { s.fault(0, ksim::fault_kind::program, 4); },
			     bytes{1, 2}, "<5>korvex: write error: CSR = 0x9090", CS_WRITE_FAILURE},
		failure_path{"WordNeverReady", [](ksim::Sim &s) { s.fault(0, ksim::fault_kind::busy); },
			     bytes{1, 2}, "<5>korvex: word_write timed out at 0x[0-9a-f]{5}010, CSR = 0x0", CS_WRITE_FAILURE},
		failure_path{"ByteNeverReady", [](ksim::Sim &s) { s.fault(0, ksim::fault_kind::busy); },
			     bytes{1, 2, 3}, "<5>korvex: byte_write timed out at 0x[0-9a-f]{5}010, CSR = 0x0", CS_WRITE_FAILURE}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(ReadWrite, MaxTriesZeroFailsEveryPoll)
{
	sim.param("max_tries", 0);
	boot();
	for (const auto &[data, step] : {std::pair{bytes{1, 2}, "word"}, std::pair{bytes{1, 2, 3}, "byte"}}) {
		EXPECT_EQ(code(wr(0x10, data)), CS_WRITE_FAILURE);
		lines got = log();
		ASSERT_EQ(got.size(), 5u);
		for (int i = 0; i < 4; ++i)
			EXPECT_THAT(got[i], MatchesRegex(std::string("<5>korvex: ") + step +
							 "_write timed out at 0x[0-9a-f]{5}010, CSR = 0x0"));
		EXPECT_EQ(got[4], "<5>korvex: write failed: too many retries!");
	}
	EXPECT_EQ(sim.dump(0x10, 3), filled(3, 0xff));

	ASSERT_EQ(go(once(er(0))).code, CS_BUSY);
	// Reading another block of the same pair means suspending the erase first, and that step
	// polls. The erase itself goes on and ends normally below.
	EXPECT_EQ(code(rd(0x20000, 4)), CS_GENERAL_FAILURE) << "an erase cannot be suspended";
	EXPECT_EQ(log(), lines{"<5>korvex: suspend_erase timed out: CSR = 0x0"});
	EXPECT_EQ(code(again(er(0))), CS_SUCCESS) << "the erase's own check does not poll";
}

TEST_F(ReadWrite, StalledProgramTimesOutTheCheckAndIsRetried)
{
	boot();
	// A stalled program is noticed by whatever polls next. After a single word that is the final
	// check; with two words it is the wait for the second one, hence address 0x22 in the second
	// log line and not 0x20.
	sim.fault(0, ksim::fault_kind::stall);
	EXPECT_EQ(code(wr(0x10, bytes{1, 2})), CS_SUCCESS);
	sim.fault(0, ksim::fault_kind::stall);
	EXPECT_EQ(code(wr(0x20, bytes{3, 4, 5, 6})), CS_SUCCESS);
	lines got = log();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], "<5>korvex: check_write timed out!  CSR = 0x0");
	EXPECT_THAT(got[1], MatchesRegex("<5>korvex: word_write timed out at 0x[0-9a-f]{5}022, CSR = 0x0"));
	EXPECT_EQ(sim.dump(0x10, 2), (bytes{1, 2}));
	EXPECT_EQ(sim.dump(0x20, 4), (bytes{3, 4, 5, 6}));
}

TEST_F(ReadWrite, PieceRetriedAfterAResetSucceeds)
{
	boot();
	sim.fault(0, ksim::fault_kind::program, 1);
	bytes data = pattern(40);
	// The first piece runs from 0x1ff0 to the page end at 0x2000, 16 bytes, and the second holds
	// the other 24. The one error line shows that a single attempt failed.
	EXPECT_EQ(code(wr(0x1ff0, data)), CS_SUCCESS) << "two pieces, the first retried";
	EXPECT_EQ(log(), lines{"<5>korvex: write error: CSR = 0x9090"});
	EXPECT_EQ(sim.dump(0x1ff0, 40), data);
	EXPECT_EQ(sim.dump(0x4118, 2, true), (bytes{0, 0xff})) << "reset bit cleared again";
}

// A reset whose window moves fail must not send the retry's commands
// through a window left on the reset registers, nor pulse them through
// the data page.
TEST_F(ReadWrite, WindowFailureAroundAResetEndsTheWrite)
{
	boot({common(0, 16 * MB, 128 * KB)});
	// The write moves the window to its data page, then to the reset registers, then back.
	// Skipping 2 calls fails the move back, skipping 1 the move to the registers. Both offsets lie
	// at 0x118 within their 8 KiB page, just as 0x4118 does, so an access through the wrong page
	// would land exactly on a reset register or on the data.
	for (int skip : {2, 1}) {
		SCOPED_TRACE(skip);
		uint32_t at = skip == 2 ? 0x118 : 0x20118;
		sim.fault(0, ksim::fault_kind::program, 1);
		sim.fail("MTDModifyWindow", 1, CS_NO_MORE_ITEMS, skip);
		EXPECT_EQ(code(wr(at, bytes{1, 2})), CS_NO_MORE_ITEMS);
		EXPECT_EQ(log(), lines{"<5>korvex: write error: CSR = 0x9090"}) << "no attempt through a wrong window";
		EXPECT_EQ(sim.dump(0x4118, 8, true), (bytes{0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff})) << "no pair held in reset";
		EXPECT_EQ(code(wr(10 * MB + at, bytes{3, 4})), CS_SUCCESS);
		EXPECT_EQ(log(), lines{}) << "pair 5 answers at once";
	}
}

TEST_F(ReadWrite, RetryLimitZeroStillProgramsAndChecksOnce)
{
	sim.param("retry_limit", 0);
	// The limit does not stop the first attempt: a good program succeeds, and a failed one logs
	// its error and gives up without a second try.
	boot();
	EXPECT_EQ(code(wr(0, bytes{1, 2})), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0, 2), (bytes{1, 2}));
	sim.fault(0, ksim::fault_kind::program, 1);
	EXPECT_EQ(code(wr(2, bytes{3, 4})), CS_WRITE_FAILURE);
	EXPECT_EQ(log(), (lines{"<5>korvex: write error: CSR = 0x9090", "<5>korvex: write failed: too many retries!"}));
}

TEST_F(ReadWrite, MaxTriesIsCountedInSixteenBits)
{
	// Kept in 16 bits, 70000 becomes 70000 - 65536 = 4464 polls. The first attempt therefore times
	// out and logs one line, and the second, which a limit of 2 still allows, succeeds. A wider
	// count would reach the 65536th poll and log nothing.
	sim.param("max_tries", 70000);
	sim.param("retry_limit", 2);
	boot();
	// Ready on the 65536th poll: out of reach of a 16-bit count.
	sim.fault(0, ksim::fault_kind::busy, 65535);
	EXPECT_EQ(code(wr(0, bytes{1, 2})), CS_SUCCESS);
	lines got = log();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_THAT(got[0], MatchesRegex("<5>korvex: word_write timed out at 0x[0-9a-f]{8}, CSR = 0x[0-9a-f]+"));
	EXPECT_EQ(sim.dump(0, 2), (bytes{1, 2}));
}

TEST_F(ReadWrite, UserMemoryFaultEndsTheWriteWithoutRetry)
{
	boot();
	// The data is fetched a word at a time: bytes 0 and 1 arrive, but the word that holds byte 3
	// faults as a whole, so byte 2 is not programmed either.
	sim.fault_user(3);
	EXPECT_EQ(code(user(wr(0x20, pattern(8)))), CS_GENERAL_FAILURE);
	EXPECT_EQ(log(), lines{});
	bytes stored = pattern(2);
	stored.resize(8, 0xff);
	EXPECT_EQ(sim.dump(0x20, 8), stored) << "the word before the fault stays, nothing after";

	sim.fault_user(0);
	EXPECT_EQ(code(user(wr(0x31, pattern(3)))), CS_GENERAL_FAILURE);
	EXPECT_EQ(sim.dump(0x31, 3), filled(3, 0xff));
	EXPECT_EQ(code(wr(0x40, bytes{9, 8})), CS_SUCCESS) << "read mode restored";

}

// A read whose copy to the caller faults stops there and fails: the caller
// must not take the buffer for data.
TEST_F(ReadWrite, UserMemoryFaultEndsTheReadWith25)
{
	boot();
	ASSERT_EQ(code(wr(0x20, pattern(8))), CS_SUCCESS);
	// A fault from byte 3 hits the store of the second word, after two 16-bit reads; one from byte
	// 0 hits the first. With length 5 the odd byte is read last, so a fault from byte 4 lets both
	// words through and hits the single 8-bit read.
	struct {
		uint32_t length;
		size_t fault_from;
		uint64_t reads16, reads8; // up to and with the access whose store faulted
	} cases[] = {{8, 3, 2, 0}, {8, 0, 1, 0}, {5, 4, 2, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fault_from);
		sim.fault_user(c.fault_from);
		sim.stats();
		ksim::outcome got = go(user(rd(0x20, c.length)));
		ksim::bus_stats s = sim.stats();
		EXPECT_EQ(got.code, CS_GENERAL_FAILURE);
		EXPECT_EQ(s.reads16, c.reads16);
		EXPECT_EQ(s.reads8, c.reads8);
	}
	EXPECT_EQ(log(), lines{});
	EXPECT_EQ(go(user(rd(0x20, 8))).data, pattern(8)) << "the next read is whole";
}

// The write's 16-bit status accesses go to its own address, odd or not;
// only at a page's last byte, where one would reach past the window, to
// the even address below.  A part left busy by a stalled program shows in
// the lane that address gives it.
TEST_F(ReadWrite, StatusAccessesFollowTheWriteAddressWithinThePage)
{
	boot();
	// A ready part shows 0x80 and a busy one 0. In the word at 0x11 the low byte belongs to 0x11,
	// the busy part, and the high byte to 0x12, which gives 0x8000. In the word at 0x21 the busy
	// part is the high byte, which gives 0x80, and so it is in the word at 0x1ffe.
	struct {
		uint32_t offset;
		bytes data;
		const char *line; // regular expression
	} cases[] = {
		// the odd part programs alone and stays busy: low lane at 0x11
		{0x11, bytes{0x5a}, "<5>korvex: check_write timed out!  CSR = 0x8000"},
		// the even part stays busy: high lane of the word at 0x11
		{0x20, bytes{1, 2, 3}, "<5>korvex: word_write timed out at 0x[0-9a-f]{5}021, CSR = 0x80"},
		// at the page's last byte the check reads the word at 0x1ffe
		{0x1fff, bytes{0x5a}, "<5>korvex: check_write timed out!  CSR = 0x80"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.offset);
		sim.fault(0, ksim::fault_kind::stall);
		EXPECT_EQ(code(wr(c.offset, c.data)), CS_SUCCESS) << "the retry after the reset programs it";
		lines got = log();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_THAT(got[0], MatchesRegex(c.line));
		EXPECT_EQ(sim.dump(c.offset, static_cast<uint32_t>(c.data.size())), c.data);
	}
	EXPECT_EQ(sim.stray_accesses(), 0u);
}

// Without Vpp nothing can be programmed: a switch that fails ends the
// request at once, before any bus access, and holds nothing.
TEST_F(ReadWrite, VppThatCannotBeSwitchedOnFailsTheRequest)
{
	boot();
	for (auto r : {wr(0x10, bytes{1, 2}), er(0)}) {
		SCOPED_TRACE(static_cast<int>(r.what));
		sim.fail("MTDSetVpp");
		sim.stats();
		ksim::outcome got = go(r);
		ksim::bus_stats s = sim.stats();
		EXPECT_EQ(got.code, CS_GENERAL_FAILURE);
		EXPECT_EQ(got.deliveries, 1);
		EXPECT_EQ(s.reads8 + s.reads16 + s.writes8 + s.writes16 + s.windows, 0u);
		EXPECT_EQ(log(), lines{"<5>korvex: cannot switch Vpp to 120: status 25"});
		EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0}));
		EXPECT_EQ(code(r), CS_SUCCESS) << "nothing left held or queued: the next try goes through";
		EXPECT_EQ(log(), lines{});
		// Vpp has to be off again before the next round; otherwise the erase would find it raised
		// and never make the switch that is set to fail.
		settle();
	}
	EXPECT_EQ(sim.dump(0x10, 2), filled(2, 0xff)) << "written, then erased";

	// A switch-off that fails is logged; the next holder raises Vpp again.
	ASSERT_EQ(code(wr(0x10, bytes{1, 2})), CS_SUCCESS);
	sim.fail("MTDSetVpp");
	settle();
	EXPECT_EQ(log(), lines{"<5>korvex: cannot switch Vpp to 0: status 25"});
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{120, 120}));
	ASSERT_EQ(code(wr(0x12, bytes{3, 4})), CS_SUCCESS);
}

TEST_F(ReadWrite, OneBytePieceAtThePageEndChecksTheWholeWord)
{
	boot();
	for (uint32_t end : {0x1fffu, 0x3fffu}) {
		SCOPED_TRACE(end);
		EXPECT_EQ(code(wr(end, bytes{0x5a})), CS_SUCCESS);
		EXPECT_EQ(sim.dump(end - 1, 2), (bytes{0xff, 0x5a}));
	}
	EXPECT_EQ(code(wr(0x5fff, bytes{0x42, 0x24})), CS_SUCCESS);
	EXPECT_EQ(sim.dump(0x5fff, 2), (bytes{0x42, 0x24}));
	EXPECT_EQ(log(), lines{});
}

// The setup leaves block 0 of the first chip pair erasing, with known data in another block of
// that pair at 0x20000 and in the next pair at 0x200000. Both writes come before the erase,
// because writes to an erasing pair are turned away. The tests act while the erase is under way
// and then see it through with finish_erase.
class BesideAnErase : public Bench {
protected:
	void SetUp() override
	{
		sim.erase_time(30);
		boot();
		ASSERT_EQ(code(wr(0x20000, pattern(64))), CS_SUCCESS);
		ASSERT_EQ(code(wr(0x200000, pattern(4))), CS_SUCCESS);
		ksim::outcome e = go(once(er(0)));
		ASSERT_EQ(e.code, CS_BUSY);
		ASSERT_EQ(e.timeout, 100u);
	}

	// Delivers the erase until it ends; its result.
	ksim::outcome finish_erase() { return go(again(er(0))); }
};

TEST_F(BesideAnErase, ReadOfAnotherBlockSuspendsAndResumes)
{
	sim.tick(10);
	ksim::request r = user(rd(0x20010, 32));
	r.during = [&] { sim.tick(50); };
	ksim::outcome got = go(r);
	EXPECT_EQ(got.code, CS_SUCCESS);
	bytes written = pattern(64);
	EXPECT_EQ(got.data, bytes(written.begin() + 16, written.begin() + 48));
	unsigned long resumed = sim.clock();
	ksim::outcome e = finish_erase();
	EXPECT_EQ(e.code, CS_SUCCESS);
	// Ten of the 30 ticks had passed before the read, so 20 remain once the erase is resumed. Had
	// the 50 ticks of the sleeping copy counted, the erase would already have been over.
	EXPECT_GE(sim.clock(), resumed + 20) << "the suspended stretch did not count as erasing";
	EXPECT_EQ(sim.dump(0, 0x20000), filled(0x20000, 0xff));
	EXPECT_EQ(sim.dump(0x20000, 64), pattern(64));
	EXPECT_EQ(log(), lines{});
}

TEST_F(BesideAnErase, ErasingBlockAndPairAreTurnedAway)
{
	ksim::outcome r = go(rd(0x100, 4));
	EXPECT_EQ(r.code, CS_BUSY);
	EXPECT_EQ(r.status, 0u);
	// 0x100 lies in the erasing block, 0x20000 in the block after it, and 0x1ffffe is the last
	// word of the 2 MB pair. Writes are refused across the whole pair, whereas a read is refused
	// in the erasing block but suspends the erase for another one.
	for (uint32_t at : {0x100u, 0x20000u, 0x1ffffeu}) {
		ksim::outcome w = go(wr(at, bytes{1, 2}));
		EXPECT_EQ(w.code, CS_BUSY) << at;
		EXPECT_EQ(w.status, 0u);
	}
	EXPECT_EQ(code(wr(0x200004, bytes{5, 6})), CS_SUCCESS) << "another pair";
	EXPECT_EQ(go(rd(0x200000, 6)).data, (bytes{pattern(4)[0], pattern(4)[1], pattern(4)[2], pattern(4)[3], 5, 6}));
	EXPECT_EQ(finish_erase().code, CS_SUCCESS);
	// Delivered again, as Card Services does, the refused writes go through
	// on the hold they kept.
	for (uint32_t at : {0x100u, 0x20000u, 0x1ffffeu}) {
		bytes before = sim.dump(at, 2);
		EXPECT_EQ(code(again(wr(at, bytes{1, 2}))), CS_SUCCESS) << at;
		// Programming can only clear bits, so the result is the old byte ANDed with the new one.
		// The block at 0x20000 still holds the pattern from the setup, so plain 1 and 2 cannot be
		// expected there.
		EXPECT_EQ(sim.dump(at, 2), (bytes{static_cast<uint8_t>(before[0] & 1), static_cast<uint8_t>(before[1] & 2)}));
	}
}

TEST_F(BesideAnErase, ReadWhoseCopyFaultsStillResumesTheErase)
{
	sim.fault_user(0);
	// The fault ends the read while the erase is suspended. The resume has to happen on this way
	// out too, before the status is returned.
	EXPECT_EQ(code(user(rd(0x20000, 4))), CS_GENERAL_FAILURE);
	ksim::outcome e = finish_erase();
	EXPECT_EQ(e.code, CS_SUCCESS);
	EXPECT_EQ(sim.dump(0, 0x20000), filled(0x20000, 0xff));
	EXPECT_EQ(log(), lines{});
}

TEST_F(BesideAnErase, SuspendThatNeverTakesIsResumed)
{
	sim.fault(0, ksim::fault_kind::nosuspend);
	ksim::outcome r = go(rd(0x20000, 4));
	EXPECT_EQ(r.code, CS_GENERAL_FAILURE);
	lines got = log();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], "<5>korvex: suspend_erase timed out: CSR = 0x0");
	EXPECT_EQ(finish_erase().code, CS_SUCCESS);
	EXPECT_EQ(sim.dump(0, 0x20000), filled(0x20000, 0xff));
}

TEST_F(BesideAnErase, SuspendAnsweredTooLateIsResumed)
{
	// The parts suspend, but their status shows busy until the poll gave up.
	sim.fault(0, ksim::fault_kind::busy, 4096);
	ksim::outcome r = go(rd(0x20000, 4));
	EXPECT_EQ(r.code, CS_GENERAL_FAILURE);
	lines got = log();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_THAT(got[0], MatchesRegex("<5>korvex: suspend_erase timed out: CSR = 0x[0-9a-f]*40"));
	sim.tick(10);
	ksim::outcome e = finish_erase();
	EXPECT_EQ(e.code, CS_SUCCESS);
	// The timeout of 100 ms is 10 ticks, so the deliveries fall 10, 20 and 30 ticks after the
	// start. A late suspend left in force would have stopped the erase and called for more of
	// them.
	EXPECT_EQ(e.deliveries, 3) << "erasing all along: done 30 ticks after it began";
	EXPECT_EQ(sim.dump(0, 0x20000), filled(0x20000, 0xff));
}

TEST_F(BesideAnErase, EraseLeftSuspendedIsNotTakenForDone)
{
	// The read's resume cannot reach the block: the erase stays suspended.
	ksim::request r = user(rd(0x20000, 4));
	// Arming the failure inside the callback lets the read's own window move go through, since it
	// is already made, and hits the move that the resume needs.
	r.during = [&] { sim.fail("MTDModifyWindow", 1, CS_NO_MORE_ITEMS); };
	EXPECT_EQ(code(r), CS_NO_MORE_ITEMS);
	ksim::outcome e = finish_erase();
	EXPECT_EQ(e.code, CS_SUCCESS);
	// More than one delivery shows that the erase was found suspended, set going again and waited
	// for, instead of being reported complete at the first look.
	EXPECT_GT(e.deliveries, 1);
	EXPECT_EQ(sim.dump(0, 0x20000), filled(0x20000, 0xff));
}

} // namespace
