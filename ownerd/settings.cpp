// SPDX-License-Identifier: BSD-2-Clause
#include "settings.hpp"

// Constant defaults, in place before any dynamic initialization.
server_settings settings;
