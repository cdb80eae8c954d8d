// SPDX-License-Identifier: BSD-2-Clause
// The monitor's parser of the pre-login process's requests, which runs as
// root on bytes an unprivileged and possibly subverted process wrote.
// Whatever it accepts must be exactly what make_request writes for the same
// fields, so that no two byte strings mean one request and no field carries
// more than its length says.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "monitor_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  monitor_request request;
  if (!parse_request(data, size, request)) return 0;
  if (std::strlen(request.name) != request.name_length || std::strlen(request.secret) != request.secret_length)
    std::abort();
  monitor_request again;
  if (!make_request(again, static_cast<request_kind>(request.kind), request.flags, request.name, request.secret))
    std::abort();
  if (std::memcmp(&again, data, sizeof again) != 0) std::abort();
  return 0;
}
