// SPDX-License-Identifier: BSD-2-Clause
#include "session.hpp"

session_record sess;
