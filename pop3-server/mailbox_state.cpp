// SPDX-License-Identifier: BSD-2-Clause
#include "mailbox_state.hpp"

mailbox_state mbox;
