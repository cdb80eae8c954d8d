// SPDX-License-Identifier: BSD-2-Clause
// A bench with a card in the socket, and short forms for the requests the
// driver suites send through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim.hpp"

// The driver's release delay, in ticks once the module is loaded.
extern int vpp_timeout_period;

// The suites name results; the bench's scripts and the drivers that call
// Card Services see the numbers, so these must not drift.
static_assert(CS_SUCCESS == 0 && CS_BAD_SIZE == 10 && CS_WRITE_FAILURE == 18 && CS_NO_CARD == 20 &&
	      CS_UNSUPPORTED_FUNCTION == 21 && CS_BUSY == 24 && CS_GENERAL_FAILURE == 25 &&
	      CS_WRITE_PROTECTED == 26 && CS_NO_MORE_ITEMS == 31);

namespace driver_test {

using bytes = std::vector<uint8_t>;
using lines = std::vector<std::string>;

inline constexpr uint32_t KB = 1024, MB = 1024 * 1024;

// 12 V parts unless jedec says 0xAA.
inline ksim::card_layout common(uint32_t offset, uint32_t size, uint32_t block, uint8_t jedec = 0x89,
				uint32_t speed = 200)
{
	ksim::card_layout r;
	r.offset = offset;
	r.size = size;
	r.block = block;
	r.speed = speed;
	r.jedec_dev = jedec;
	return r;
}

inline ksim::request rd(uint32_t offset, uint32_t length)
{
	ksim::request r;
	r.what = ksim::action::read;
	r.offset = offset;
	r.length = length;
	return r;
}

inline ksim::request wr(uint32_t offset, bytes data)
{
	ksim::request r;
	r.what = ksim::action::write;
	r.offset = offset;
	r.data = std::move(data);
	return r;
}

inline ksim::request er(uint32_t offset, uint32_t length = 0)
{
	ksim::request r;
	r.what = ksim::action::erase;
	r.offset = offset;
	r.length = length;
	r.default_length = length == 0;
	return r;
}

inline ksim::request user(ksim::request r)
{
	r.user = true;
	return r;
}

inline ksim::request once(ksim::request r)
{
	r.once = true;
	return r;
}

inline ksim::request again(ksim::request r)
{
	r.again = true;
	return r;
}

// Deterministic, position-dependent test data.
inline bytes pattern(size_t n, uint8_t seed = 0)
{
	bytes b(n);
	for (size_t i = 0; i < n; ++i)
		b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
	return b;
}

inline bytes filled(size_t n, uint8_t value) { return bytes(n, value); }

class Bench : public ::testing::Test {
protected:
	ksim::Sim sim;

	// Parameters, then load, attach and insert the card described so far.
	void boot(std::vector<ksim::card_layout> regions = {common(0, 4 * MB, 128 * KB)})
	{
		for (const auto &r : regions)
			sim.region(r);
		ASSERT_EQ(sim.load(), 0);
		ASSERT_EQ(sim.attach(), true);
		ASSERT_EQ(sim.insert(), 0);
		(void)log();
	}

	ksim::outcome go(const ksim::request &r)
	{
		auto out = sim.deliver(r);
		EXPECT_TRUE(out.has_value()) << sim.error();
		return out.value_or(ksim::outcome{});
	}

	int code(const ksim::request &r) { return go(r).code; }

	lines log()
	{
		sim.flush_log();
		return sim.take_log();
	}

	// Lets a pending Vpp switch-off and any release fall due.
	void settle() { sim.tick(1000); }

	// Every request test ends with Vpp off once the release delay has
	// passed: a hold that no request gives back keeps 12 V on the card.
	void TearDown() override
	{
		if (sim.loaded())
			sim.tick(static_cast<uint64_t>(vpp_timeout_period));
		EXPECT_EQ(sim.vpp(), (std::array<int, 2>{0, 0})) << "Vpp still on after the release delay";
	}
};

} // namespace driver_test
