// Bus accesses per byte through the driver, from the bench's counts, beside
// the least the flash command set allows: a status read, a program command
// and a data write per 16-bit word written (1.5 a byte), one 16-bit read
// per word read (0.5 a byte).  Times are set beside Sim::dump of the same
// bytes, which reads the simulated card without the driver or the bus.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim.hpp"

namespace {

constexpr uint32_t CARD = 4 * 1024 * 1024;
constexpr uint32_t BLOCK = 128 * 1024;

std::unique_ptr<ksim::Sim> card_in_socket()
{
	auto sim = std::make_unique<ksim::Sim>();
	ksim::card_layout r;
	r.size = CARD;
	r.block = BLOCK;
	r.speed = 200;
	r.jedec_dev = 0xAA; // no Vpp settling between requests
	sim->region(r);
	if (sim->load() != 0 || sim->attach() != true || sim->insert() != 0)
		return nullptr;
	(void)sim->take_log();
	return sim;
}

uint64_t accesses(const ksim::bus_stats &s) { return s.reads8 + s.reads16 + s.writes8 + s.writes16; }

void report(benchmark::State &state, const ksim::bus_stats &s, uint64_t bytes, double least_per_byte)
{
	auto length = static_cast<uint64_t>(state.range(0));
	uint64_t pages = state.iterations() * ((length + 0x1fff) / 0x2000); // requests start page-aligned
	double per_byte = static_cast<double>(accesses(s)) / static_cast<double>(bytes);
	state.counters["accesses_per_byte"] = per_byte;
	state.counters["least_per_byte"] = least_per_byte;
	state.counters["ratio"] = per_byte / least_per_byte;
	state.counters["window_moves_per_page"] = static_cast<double>(s.windows) / static_cast<double>(pages);
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Delivers the request block after block over the card and reports the bus
// accesses it took beside the least the command set allows.
void run_requests(benchmark::State &state, ksim::request r, double least_per_byte)
{
	auto sim = card_in_socket();
	if (!sim) {
		state.SkipWithError("card not configured");
		return;
	}
	auto length = static_cast<uint32_t>(state.range(0));
	uint32_t offset = 0;
	uint64_t bytes = 0;
	sim->stats();
	for (auto _ : state) {
		r.offset = offset;
		auto out = sim->deliver(r);
		if (!out || out->code != 0) {
			state.SkipWithError("request failed");
			return;
		}
		benchmark::DoNotOptimize(out->data.data());
		bytes += length;
		offset = (offset + BLOCK) % CARD;
	}
	report(state, sim->stats(), bytes, least_per_byte);
}

void BM_Write(benchmark::State &state)
{
	ksim::request r;
	r.what = ksim::action::write;
	r.data.assign(static_cast<size_t>(state.range(0)), 0x5a);
	run_requests(state, r, 1.5);
}

void BM_Read(benchmark::State &state)
{
	ksim::request r;
	r.what = ksim::action::read;
	r.length = static_cast<uint32_t>(state.range(0));
	run_requests(state, r, 0.5);
}

// Baseline: the same bytes straight off the simulated card.
void BM_DumpBaseline(benchmark::State &state)
{
	auto sim = card_in_socket();
	if (!sim) {
		state.SkipWithError("card not configured");
		return;
	}
	auto length = static_cast<uint32_t>(state.range(0));
	uint32_t offset = 0;
	for (auto _ : state) {
		auto bytes = sim->dump(offset, length);
		benchmark::DoNotOptimize(bytes.data());
		offset = (offset + BLOCK) % CARD;
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

BENCHMARK(BM_Write)->Arg(512)->Arg(64 * 1024);
BENCHMARK(BM_Read)->Arg(512)->Arg(64 * 1024);
BENCHMARK(BM_DumpBaseline)->Arg(512)->Arg(64 * 1024);

} // namespace
