# SPDX-License-Identifier: BSD-2-Clause
# pop3-server: whole sessions on generated spools beside cp, a loopback TCP
# write and OpenSSL's MD5; run with bench/pop3-run BUILD_DIR.
if(TARGET pop3-server)
  find_package(OpenSSL REQUIRED)
  add_executable(pop3_bench ${CMAKE_CURRENT_LIST_DIR}/pop3_bench.cpp)
  target_link_libraries(pop3_bench OpenSSL::SSL OpenSSL::Crypto crypt)
  add_dependencies(pop3_bench pop3-server)
endif()
