#include <cstdio>
#include <cstring>

#include "mailbox.hpp"
#include "session.hpp"

int uids_ready = 0;

namespace {
void no_messages() { std::snprintf(svr_buf.data(), SVR_BUF_LIMIT, "-ERR no messages in mailbox\r\n"); }
}  // namespace

void cmd_stat() { no_messages(); }
void cmd_list(int) { no_messages(); }
void cmd_uidl(int) { no_messages(); }
void cmd_retr(int, int) { no_messages(); }
void cmd_dele(int) { no_messages(); }
void cmd_rset() { no_messages(); }
void send_message(int, int) {}
void message_uid(FILE*, long, long, char* out) { out[0] = '\0'; }
