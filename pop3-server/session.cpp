/*
 * Defines sess once, so every including file shares one record.
 */
#include "session.hpp"

session_record sess;
