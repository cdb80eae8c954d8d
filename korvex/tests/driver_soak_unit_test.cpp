// SPDX-License-Identifier: BSD-2-Clause
// A bounded random mix of reads, writes and erases over a whole card, the
// card checked against a model of what must be on it after every request.
#include <map>
#include <optional>
#include <random>

#include "driver_fixture.hpp"
#include "script_fixture.hpp"

using namespace driver_test;

namespace {

constexpr uint32_t CARD = 8 * MB; // four chip pairs
constexpr uint32_t BLOCK = 64 * KB;
constexpr uint32_t PAIR = 2 * MB;
constexpr int STEPS = 1500;

class Soak : public Bench, public ::testing::WithParamInterface<unsigned> {
protected:
	std::mt19937 rng{GetParam()};
	bytes model = bytes(CARD, 0xff);
	std::map<uint32_t, uint32_t> erasing; // pair -> block offset
	// Writes turned away for an erasing pair; each keeps its Vpp hold until
	// it is delivered again.
	std::vector<ksim::request> refused;
	size_t delivered_again = 0;

	uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
	bool chance(uint32_t percent) { return below(100) < percent; }

	bool pair_erasing(uint32_t offset) const { return erasing.count(offset / PAIR) != 0; }
	bool block_erasing(uint32_t offset) const
	{
		auto it = erasing.find(offset / PAIR);
		return it != erasing.end() && it->second / BLOCK == offset / BLOCK;
	}

	// A block whose erase is under way holds whatever the card got to.
	void check_block(uint32_t offset)
	{
		uint32_t start = offset / BLOCK * BLOCK;
		if (block_erasing(start))
			return;
		ASSERT_EQ(sim.dump(start, BLOCK), bytes(model.begin() + start, model.begin() + start + BLOCK))
			<< "block at " << start;
	}

	// Delivers a write (again, for a refused one) and checks what it did.
	void deliver_write(const ksim::request &r)
	{
		uint32_t offset = r.offset;
		auto length = static_cast<uint32_t>(r.data.size());
		ksim::outcome out = go(r);
		if (length == 0 && offset % BLOCK == 0) {
			ASSERT_EQ(out.code, CS_BAD_SIZE);
		} else if (pair_erasing(offset)) {
			ASSERT_EQ(out.code, CS_BUSY);
			ASSERT_EQ(out.status, 0u);
			refused.push_back(again(r));
		} else {
			ASSERT_EQ(out.code, CS_SUCCESS) << "write " << offset << "+" << length;
			for (uint32_t i = 0; i < length; ++i)
				model[offset + i] &= r.data[i];
		}
		check_block(offset);
	}

	// Card Services delivers a refused request again once another ended.
	void deliver_refused()
	{
		std::vector<ksim::request> waiting;
		waiting.swap(refused);
		for (const auto &r : waiting) {
			++delivered_again;
			deliver_write(r);
			if (HasFatalFailure())
				return;
		}
	}

	void write_some()
	{
		uint32_t offset = below(CARD);
		uint32_t room = BLOCK - offset % BLOCK;
		uint32_t length = std::min(room, below(4) == 0 ? below(3 * 4096) : below(600));
		bytes data(length);
		for (auto &b : data)
			b = static_cast<uint8_t>(chance(30) ? 0xff : below(256));
		ksim::request r = wr(offset, data);
		r.user = chance(50);
		deliver_write(r);
	}

	void read_some()
	{
		uint32_t offset = below(CARD);
		uint32_t length = std::min(BLOCK - offset % BLOCK, below(2000));
		ksim::request r = rd(offset, length);
		r.user = chance(50);
		ksim::outcome out = go(r);
		if (length == 0 && offset % BLOCK == 0) {
			ASSERT_EQ(out.code, CS_BAD_SIZE);
		} else if (block_erasing(offset)) {
			ASSERT_EQ(out.code, CS_BUSY);
			ASSERT_EQ(out.status, 0u);
		} else {
			ASSERT_EQ(out.code, CS_SUCCESS) << "read " << offset << "+" << length;
			ASSERT_EQ(out.data, bytes(model.begin() + offset, model.begin() + offset + length))
				<< "read " << offset << "+" << length;
		}
	}

	void start_erase()
	{
		uint32_t block = below(CARD / BLOCK) * BLOCK;
		ksim::outcome out = go(once(er(block)));
		ASSERT_EQ(out.code, CS_BUSY);
		if (pair_erasing(block)) {
			ASSERT_EQ(out.status, 0u);
		} else {
			ASSERT_EQ(out.status, 1u);
			erasing[block / PAIR] = block;
		}
	}

	void continue_erase()
	{
		if (erasing.empty())
			return;
		auto it = std::next(erasing.begin(), below(static_cast<uint32_t>(erasing.size())));
		uint32_t block = it->second;
		ksim::outcome out = go(once(again(er(block))));
		if (out.code == CS_BUSY) {
			ASSERT_EQ(out.status, 1u);
			return;
		}
		ASSERT_EQ(out.code, CS_SUCCESS) << "erase " << block;
		erasing.erase(it);
		std::fill(model.begin() + block, model.begin() + block + BLOCK, 0xff);
		check_block(block);
		deliver_refused();
	}
};

TEST_P(Soak, CardMatchesTheModelThroughout)
{
	sim.window(0x1000);
	sim.erase_time(3);
	boot({common(0, CARD, BLOCK)});
	for (int step = 0; step < STEPS && !HasFatalFailure(); ++step) {
		SCOPED_TRACE(step);
		uint32_t pick = below(100);
		if (pick < 35)
			write_some();
		else if (pick < 65)
			read_some();
		else if (pick < 78)
			start_erase();
		else if (pick < 90)
			continue_erase();
		else if (pick < 97)
			sim.tick(below(16));
		else if (chance(50))
			sim.fault(0, ksim::fault_kind::program, 1); // a retry mends it
		else
			sim.fault(0, ksim::fault_kind::erase, 1);
	}
	// Bounded, so that an erase the driver never ends fails the test.
	for (int round = 0; round < 10000 && !erasing.empty() && !HasFatalFailure(); ++round) {
		sim.tick(5);
		continue_erase();
	}
	ASSERT_TRUE(erasing.empty()) << erasing.size() << " erases never ended";
	ASSERT_TRUE(refused.empty()) << "every refused write delivered again";
	EXPECT_GT(delivered_again, 0u) << "the mix turned no write away";
	ASSERT_EQ(sim.dump(0, CARD), model);
	sim.tick(static_cast<uint64_t>(vpp_timeout_period));
	EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0})) << "every hold given back";
	for (const auto &line : log())
		EXPECT_TRUE(line.rfind("<5>korvex: write error: CSR = ", 0) == 0 ||
			    line.rfind("<5>korvex: erase failed: CSR = ", 0) == 0)
			<< line;
	ASSERT_EQ(sim.unload(), 0);
	EXPECT_EQ(sim.allocations(), 0u);
	EXPECT_EQ(sim.pending_timers(), 0u);
	EXPECT_EQ(sim.stray_accesses(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Soak, ::testing::Values(1u, 7u, 2026u));

// korvex-sim's random workload on cards of several shapes, many seeds
// each; a seed that ever fails becomes a fixed script under tests/scripts.
struct card_shape {
	const char *name;
	const char *script;
};

void PrintTo(const card_shape &shape, std::ostream *os) { *os << shape.name; }

class RandomWorkload : public ::testing::TestWithParam<card_shape> {};

TEST_P(RandomWorkload, HoldsForEverySeed)
{
	std::string script = std::string(GetParam().script) + "load\nattach\ninsert\n";
	for (int seed = 1; seed <= 16; ++seed)
		script += "random " + std::to_string(seed) + " 300\n";
	auto got = script_fixture::run(script);
	EXPECT_EQ(got.status, 0);
	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.out.find("BUG"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
	Shapes, RandomWorkload,
	::testing::Values(card_shape{"one_pair_window", "region common 0 4m 128k 200 0xaa\n"},
			  card_shape{"window_of_two_pairs", "window 4m\nregion common 0 4m 128k 200 0xaa\n"},
			  card_shape{"two_regions_12v", "region common 0 2m 64k 200 0xaa\nregion common 2m 4m 128k 200 0x89\n"},
			  card_shape{"small_window_block_1", "window 0x800\nregion common 0x20000 1m 1 200 0xaa\n"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
