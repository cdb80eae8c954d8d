# SPDX-License-Identifier: BSD-2-Clause
# korvex: bus accesses per byte written and read beside the least the
# command set needs, and the time through the driver beside reading the
# same bytes straight off the simulated card; and the bench's own speed,
# simulated bytes a second for 64 KiB reads, writes and erases beside memcpy,
# per simulated bus access too; and what writing a waveform costs.
if(TARGET korvex_sim_core)
  add_executable(korvex_bench ${CMAKE_CURRENT_LIST_DIR}/korvex_bench.cpp)
  target_link_libraries(korvex_bench korvex_sim_core benchmark::benchmark benchmark::benchmark_main)
endif()
