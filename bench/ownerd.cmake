# SPDX-License-Identifier: BSD-2-Clause
# ownerd: Ident queries per second, latency and CPU time per query beside a
# trivial server, oidentd (Debian's, installed by the run script) and one
# full read of /proc/net/tcp; run with bench/ownerd-run BUILD_DIR.
if(WITH_OWNERD AND NOT FUZZ)
  add_executable(ownerd_bench ${CMAKE_CURRENT_LIST_DIR}/ownerd_bench.cpp)
  target_link_libraries(ownerd_bench Threads::Threads)
  add_dependencies(ownerd_bench ownerd)
endif()
