// SPDX-License-Identifier: BSD-2-Clause
// Bus accesses per byte through the driver, from the bench's counts, beside
// the least the flash command set allows: a status read, a program command
// and a data write per 16-bit word written (1.5 a byte), one 16-bit read
// per word read (0.5 a byte).  Times are set beside Sim::dump of the same
// bytes, which reads the simulated card without the driver or the bus.
// And the bench itself: simulated bytes a second for 64 KiB reads, writes
// and erases beside memcpy of the same bytes, timed in the same loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>
#include <vector>

#include "sim.hpp"

namespace {

constexpr uint32_t CARD = 4 * 1024 * 1024;
constexpr uint32_t BLOCK = 128 * 1024;

std::unique_ptr<ksim::Sim> card_in_socket(uint32_t block = BLOCK)
{
	auto sim = std::make_unique<ksim::Sim>();
	ksim::card_layout r;
	r.size = CARD;
	r.block = block;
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

constexpr uint32_t SPAN = 64 * 1024;

// The thread's own CPU time: other work on a shared machine does not count.
std::chrono::nanoseconds thread_time()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// memcpy of 64 KiB, taken REPEAT times per measurement so that the
// thread clock's grain does not count, between two halves of one buffer
// whose distance is no multiple of 4 KiB: where the allocator happened to
// put two vectors made the copy run 10x slower or not (loads aliasing
// stores 4 KiB apart), which was the old baseline's swing.
constexpr int REPEAT = 64;
constexpr size_t SKEW = 2048;

struct copy_baseline {
	std::vector<uint8_t> buf = std::vector<uint8_t>(2 * SPAN + SKEW, 0x5a);

	std::chrono::nanoseconds once()
	{
		auto t0 = thread_time();
		for (int i = 0; i < REPEAT; ++i) {
			std::memcpy(buf.data() + SPAN + SKEW, buf.data(), SPAN);
			benchmark::ClobberMemory();
		}
		return (thread_time() - t0) / REPEAT;
	}
};

// A block erase clears what the parts hold: give every block some.
bool fill_blocks(ksim::Sim &sim)
{
	for (uint32_t at = 0; at < CARD; at += SPAN) {
		ksim::request w;
		w.what = ksim::action::write;
		w.offset = at;
		w.data.assign(2, 0);
		if (auto out = sim.deliver(w); !out || out->code != 0)
			return false;
	}
	return true;
}

// One 64 KiB request per iteration (an erase: a 64 KiB block, delivered
// until done), and beside it memcpy of 64 KiB; memcpy_ratio is how many
// times longer the bench took for the same bytes, access_memcpy_ratio the
// time of one simulated bus access over the time memcpy takes for one
// 16-bit word.
void simulated_speed(benchmark::State &state, ksim::request r)
{
	auto sim = card_in_socket(SPAN);
	if (!sim) {
		state.SkipWithError("card not configured");
		return;
	}
	if (r.what == ksim::action::erase && !fill_blocks(*sim)) {
		state.SkipWithError("write failed");
		return;
	}
	copy_baseline copy;
	std::chrono::nanoseconds in_sim{}, in_memcpy{};
	uint32_t offset = 0;
	sim->stats();
	for (auto _ : state) {
		r.offset = offset;
		auto t0 = thread_time();
		auto out = sim->deliver(r);
		auto t1 = thread_time();
		in_memcpy += copy.once();
		if (!out || out->code != 0) {
			state.SkipWithError("request failed");
			return;
		}
		in_sim += t1 - t0;
		offset = (offset + SPAN) % CARD;
	}
	double bytes = static_cast<double>(state.iterations()) * SPAN;
	double sim_s = std::chrono::duration<double>(in_sim).count();
	double copy_s = std::chrono::duration<double>(in_memcpy).count();
	auto simulated = static_cast<double>(accesses(sim->stats()));
	state.counters["sim_bytes_per_second"] = benchmark::Counter(bytes / sim_s);
	state.counters["memcpy_bytes_per_second"] = benchmark::Counter(bytes / copy_s);
	state.counters["memcpy_ratio"] = sim_s / copy_s;
	state.counters["ns_per_access"] = sim_s * 1e9 / simulated;
	state.counters["access_memcpy_ratio"] = (sim_s / simulated) / (copy_s / (bytes / 2));
}

// The waveform's cost: each iteration runs the same requests on a bench
// without a waveform and on one that writes it to a file, one after the
// other (one bench exists at a time); trace_ratio is traced time over
// untraced.
constexpr int ROUND = 8;

std::chrono::nanoseconds timed_round(ksim::request r, const char *vcd, bool *ok)
{
	ksim::Sim sim;
	sim.region(ksim::card_layout{false, 0, CARD, SPAN, 200, 0xAA});
	*ok = (!vcd || sim.trace(vcd)) && sim.load() == 0 && sim.attach() == true && sim.insert() == 0 &&
	      (r.what != ksim::action::erase || fill_blocks(sim));
	std::chrono::nanoseconds spent{};
	for (int i = 0; *ok && i < ROUND; ++i) {
		r.offset = static_cast<uint32_t>(i) * SPAN;
		auto t0 = thread_time();
		auto out = sim.deliver(r);
		spent += thread_time() - t0;
		*ok = out && out->code == 0;
	}
	*ok = sim.end() && *ok;
	return spent;
}

void trace_cost(benchmark::State &state, ksim::request r)
{
	char vcd[] = "/tmp/korvex-bench-XXXXXX";
	int fd = ::mkstemp(vcd);
	if (fd < 0) {
		state.SkipWithError("no temporary file for the waveform");
		return;
	}
	::close(fd);
	std::chrono::nanoseconds plain{}, traced{};
	for (auto _ : state) {
		bool ok_plain = false, ok_traced = false;
		plain += timed_round(r, nullptr, &ok_plain);
		traced += timed_round(r, vcd, &ok_traced);
		if (!ok_plain || !ok_traced) {
			state.SkipWithError("request failed");
			break;
		}
	}
	::unlink(vcd);
	state.counters["trace_ratio"] = std::chrono::duration<double>(traced).count() /
					std::chrono::duration<double>(plain).count();
}

void BM_TraceCostRead64K(benchmark::State &state)
{
	ksim::request r;
	r.what = ksim::action::read;
	r.length = SPAN;
	trace_cost(state, r);
}

void BM_TraceCostWrite64K(benchmark::State &state)
{
	ksim::request r;
	r.what = ksim::action::write;
	r.data.assign(SPAN, 0x5a);
	trace_cost(state, r);
}

void BM_SimulatedRead64K(benchmark::State &state)
{
	ksim::request r;
	r.what = ksim::action::read;
	r.length = SPAN;
	simulated_speed(state, r);
}

void BM_SimulatedWrite64K(benchmark::State &state)
{
	ksim::request r;
	r.what = ksim::action::write;
	r.data.assign(SPAN, 0x5a);
	simulated_speed(state, r);
}

void BM_SimulatedErase64K(benchmark::State &state)
{
	ksim::request r;
	r.what = ksim::action::erase;
	r.length = SPAN;
	simulated_speed(state, r);
}

BENCHMARK(BM_Write)->Arg(512)->Arg(64 * 1024);
BENCHMARK(BM_Read)->Arg(512)->Arg(64 * 1024);
BENCHMARK(BM_DumpBaseline)->Arg(512)->Arg(64 * 1024);
BENCHMARK(BM_SimulatedRead64K);
BENCHMARK(BM_SimulatedWrite64K);
BENCHMARK(BM_SimulatedErase64K);
BENCHMARK(BM_TraceCostRead64K);
BENCHMARK(BM_TraceCostWrite64K);

} // namespace
