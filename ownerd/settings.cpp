/*
 * Gives the shared settings record its single definition.
 */
#include "settings.hpp"

// Constant defaults, in place before any dynamic initialization.
server_settings settings;
