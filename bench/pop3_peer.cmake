# SPDX-License-Identifier: BSD-2-Clause
# pop3-server beside Dovecot on tmpfs, ext4, XFS and btrfs; run with
# bench/pop3-peers-run BUILD_DIR.
if(TARGET pop3-server)
  add_executable(pop3_peer_bench ${CMAKE_CURRENT_LIST_DIR}/pop3_peer_bench.cpp)
  add_dependencies(pop3_peer_bench pop3-server)
endif()
