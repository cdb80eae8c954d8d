// SPDX-License-Identifier: BSD-2-Clause
// The small processes the server forks at start-up, while it is still one
// thread and privileged, to do what its own user may not (read a closed
// home, ask the connection tracking): each holds nothing of the server's but
// its end of a socketpair, and dies with the server.
#pragma once

// Forks a helper that runs serve(3) on its end of a new socketpair, after
// narrow() (when given) has left it the privileges it needs; a helper whose
// narrowing fails ends at once.  The server's end, whose reads wait at most
// 5 s, or -1 (logged).
[[nodiscard]] int helper_process_start(void (*serve)(int fd), bool (*narrow)() = nullptr);
