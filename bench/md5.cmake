# SPDX-License-Identifier: BSD-2-Clause
# MD5 throughput of the server's digest beside OpenSSL's, in the same run.
if(TARGET pop3_core)
  find_package(OpenSSL REQUIRED)
  add_executable(md5_bench ${CMAKE_CURRENT_LIST_DIR}/md5_bench.cpp)
  target_link_libraries(md5_bench pop3_core OpenSSL::Crypto benchmark::benchmark benchmark::benchmark_main)
endif()
