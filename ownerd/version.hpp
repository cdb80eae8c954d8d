// SPDX-License-Identifier: BSD-2-Clause
// The release and target texts, shared by the version banner and the
// X-VERSION reply.  Each unit that prints them adds its own build date and
// time (__DATE__, __TIME__).
#pragma once

constexpr char server_version[] = "3.0.10";
constexpr char server_target[] = "Linux 2.2.16";
