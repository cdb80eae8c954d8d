// SPDX-License-Identifier: BSD-2-Clause
#include "conf.hpp"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <iterator>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include "nat.hpp"
#include "pidfile.hpp"
#include "request.hpp"
#include "settings.hpp"
#include "wrappers.hpp"

namespace {

// Reads files of "key = value" lines into the global settings, and prints those settings back in
// the same form. Each key is looked up in one table, whose entry gives the kind of value, the
// field to fill and the message for a bad value; an include line reads another file on the spot
// through the same functions. Bad lines are reported and counted while parsing goes on, so a
// caller learns of them from conf_errors() and conf_missing_user(), not from what conf_parse
// returns.
constexpr const char* blanks = " \t\r\n";
constexpr const char* line_ends = "\r\n";
// Files open at once, the first included; deeper includes are refused.
constexpr int max_include_depth = 16;

// isspace is defined only for unsigned char values and EOF; a plain char above 127 may be
// negative, hence the cast.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Stops at the terminator, which is no space, so an empty text is fine.
const char* skip_space(const char* text) {
  while (is_space(*text)) ++text;
  return text;
}

// A decimal int with at least one digit, blanks around it allowed.  Values
// beyond int are refused instead of wrapping round.
bool scan_int(const char* text, int* out) {
  // Checks the form alone: 12x and +5 are refused, but "" and "-" pass, as no digit is demanded.
  // Those two fail below, where strtol converts nothing and leaves end at start.
  if (!is_int(text)) return false;
  const char* start = skip_space(text);
  errno = 0;
  char* end;
  long value = std::strtol(start, &end, 10);
  // Where long has 64 bits, 3000000000 converts and only the comparison with INT_MAX, 2147483647,
  // stops it. Where long has 32 bits, ERANGE does.
  if (end == start || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

// ---- errors ----

int errors_seen = 0;
const char* missing_user = nullptr;
// Looked at for each complaint as it is made, so conf_echo_errors(true) must come before
// conf_parse for the terminal to show them all.
bool errors_to_stderr = false;

// Every complaint about a file goes to the log, and to the administrator's
// terminal when asked: a typo must not be visible only in the journal.
[[gnu::format(printf, 1, 2)]] void conf_error(const char* format, ...) {
  // Logging may change errno, and a message such as the one for fopen prints it a second time
  // below.
  const int saved = errno;
  ++errors_seen;
  va_list args;
  va_start(args, format);
  vsyslog(LOG_ERR, format, args);
  va_end(args);
  if (!errors_to_stderr) return;
  errno = saved;  // for %m
  std::fprintf(stderr, "%s: ", settings.program_name);
  // vsyslog has used up the argument list, which cannot be read twice, so it is started again.
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// ---- the key table ----

enum class parser { port, number, user, account, group, text, reply_text, opsys, boolean, level, facility, nat_map };

// The kind settles what field points to: a const char* for text, reply_text and opsys, nothing for
// facility and nat_map, an int for the rest. The pointer is untyped, so a wrong pairing compiles.
// message is a printf format that must take a string, an int and a string, for the file, the line
// and the value; the compiler cannot check it where it is used.
struct conf_key {
  const char* name;
  parser kind;
  void* field;
  const char* message;
};

// conf_print writes the keys in this order, and server:user must stay ahead of server:group:
// reading a user line also sets the gid, so the group line has to come later to have the last
// word.
const conf_key keys[] = {
    {"syslog:facility", parser::facility, nullptr, "%s: %d: invalid syslog facility: %s"},
    {"server:port", parser::port, &settings.port, "%s: %d: invalid port: %s"},
    {"server:ipv6", parser::boolean, &settings.listen_ipv6, "%s: %d: invalid bool: %s"},
    {"server:backlog", parser::number, &settings.backlog, "%s: %d: invalid number: %s"},
    {"server:user", parser::user, &settings.uid, "%s: %d: invalid user: %s"},
    {"server:group", parser::group, &settings.gid, "%s: %d: invalid group: %s"},
    {"server:pid-file", parser::text, &settings.pid_file, "%s: %d: invalid string: %s"},
    {"server:max-requests", parser::number, &settings.max_requests, "%s: %d: invalid integer: %s"},
    {"protocol:extensions", parser::boolean, &settings.extensions, "%s: %d: invalid bool: %s"},
    {"protocol:multiquery", parser::boolean, &settings.multiquery, "%s: %d: invalid bool: %s"},
    {"protocol:timeout", parser::number, &settings.timeout, "%s: %d: invalid integer: %s"},
    {"result:noident", parser::boolean, &settings.noident, "%s: %d: invalid bool: %s"},
    {"result:uid-only", parser::boolean, &settings.uid_only, "%s: %d: invalid bool: %s"},
    {"result:charset", parser::reply_text, &settings.charset, "%s: %d: invalid string: %s"},
    {"result:opsys", parser::opsys, &settings.opsys, "%s: %d: invalid string: %s"},
    {"result:syslog-level", parser::level, &settings.reply_level, "%s: %d: invalid syslog level: %s"},
    {"kernel:threads", parser::number, &settings.kernel_threads, "%s: %d: invalid integer: %s"},
    {"kernel:attempts", parser::number, &settings.kernel_attempts, "%s: %d: invalid integer: %s"},
    {"kernel:buffers", parser::number, &settings.kernel_buffers, "%s: %d: invalid integer: %s"},
    {"kernel:netlink", parser::boolean, &settings.kernel_netlink, "%s: %d: invalid bool: %s"},
    {"forward:user", parser::account, &settings.forward_uid, "%s: %d: invalid user: %s"},
    {"forward:port", parser::port, &settings.forward_port, "%s: %d: invalid port: %s"},
    {"forward:timeout", parser::number, &settings.forward_timeout, "%s: %d: invalid integer: %s"},
    {"result:token-secret", parser::text, &settings.token_secret, "%s: %d: invalid string: %s"},
    {"users:grants", parser::text, &settings.user_grants, "%s: %d: invalid string: %s"},
    {"nat:conntrack", parser::boolean, &settings.nat_conntrack, "%s: %d: invalid bool: %s"},
    {"nat:forward", parser::boolean, &settings.nat_forward, "%s: %d: invalid bool: %s"},
    {"nat:timeout", parser::number, &settings.nat_timeout, "%s: %d: invalid integer: %s"},
    {"nat:map", parser::nat_map, nullptr, "%s: %d: invalid map line: %s"},
};

// A text that goes into every USERID reply: refused when the reply could
// not hold it, which would otherwise end the server at its first answer.
int str2reply_text(const char* value, const char** out) {
  // Parsed into a local first, so a text that is refused leaves the setting as it was.
  const char* text = nullptr;
  if (str2str(value, &text) < 0 || (text && std::strlen(text) > longest_reply_text)) return -1;
  *out = text;
  return 0;
}

int apply(const conf_key& key, const char* value) {
  // The cast is made before the kind is known; the result is used only in the cases whose field is
  // an int.
  auto* number = static_cast<int*>(key.field);
  switch (key.kind) {
    case parser::port: return str2port(value, number);
    case parser::number: return str2int(value, number);
    case parser::user:
      // This also sets settings.gid to the account's own group. In a file, a server:group line
      // therefore holds only if it comes after server:user.
      if (str2uid(value, number, &settings.gid) == 0) return 0;
      // Serving as another account than the one asked for is refused at
      // start-up, not only logged here.
      (void)str2str(value, &missing_user);
      return -1;
    case parser::account: {
      // The account's group is dropped here, so that this key does not change settings.gid.
      int unused_gid = 0;
      return str2uid(value, number, &unused_gid);
    }
    case parser::group: return str2gid(value, number);
    case parser::text: return str2str(value, static_cast<const char**>(key.field));
    case parser::reply_text: return str2reply_text(value, static_cast<const char**>(key.field));
    case parser::opsys: {
      // Replies always carry the field: a blank value means the default.
      const char* text = nullptr;
      if (str2reply_text(value, &text) < 0) return -1;
      settings.opsys = text ? text : server_settings{}.opsys;
      return 0;
    }
    case parser::boolean: return str2bool(value, number);
    case parser::level: {
      // -1 stands for no level at all. The comma expression stores it and then returns 0 for
      // success.
      if (strcasecmp(value, "none") == 0) return *number = -1, 0;
      int level = syslog_str2lev(value);
      if (level < 0) return -1;
      *number = level;
      return 0;
    }
    case parser::facility: {
      int facility = syslog_str2fac(value);
      if (facility < 0) return -1;
      // Takes effect at once: complaints about later lines already go to the new facility.
      syslog_reopen(facility);
      return 0;
    }
    case parser::nat_map: return nat_map_add(value);
  }
  return -1;
}

// ---- reading files ----

// The files being read, outermost first, so that an include of one of them
// is seen whatever name it goes by.
struct open_file {
  dev_t dev;
  ino_t ino;
};
// Entries 0 to depth - 1 are in use. include() refuses to go on at a depth of 16, which keeps the
// index in parse_file inside the array.
open_file reading[max_include_depth];
int depth = 0;

// Closes the stream on every way out.
struct stream_holder {
  FILE* f;
  ~stream_holder() {
    if (f) std::fclose(f);
  }
};

bool being_read(const struct stat& st) {
  // Both numbers must match, because an inode number is unique only within its device.
  for (int i = 0; i < depth; ++i)
    if (reading[i].dev == st.st_dev && reading[i].ino == st.st_ino) return true;
  return false;
}

// Declared ahead because parse_stream, include and parse_file call one another in a circle.
void include(const char* path, int line, const char* value, int quiet);

int parse_stream(const char* path, FILE* f, int quiet) {
  char buffer[1024];
  int line = 0;
  while (std::fgets(buffer, sizeof buffer, f)) {
    ++line;
    // A '#' ends the line even inside quotes, since this comes before the value is looked at.
    if (char* comment = std::strchr(buffer, '#')) *comment = '\0';
    char* cursor = nullptr;
    // The key and the '=' are split off at blanks, so both sides of the '=' need one:
    // "server:port=113" is a single word and is reported as missing its '='.
    char* key = s_strtok(buffer, blanks, &cursor);
    if (!key) continue;
    char* equals = s_strtok(nullptr, blanks, &cursor);
    if (!equals || std::strcmp(equals, "=") != 0) {
      conf_error("%s: %d: missing '='", path, line);
      continue;
    }
    // The value runs to the end of the line, so inner blanks stay: "k = a b" gives "a b". It
    // points into buffer, which the next line overwrites, so a parser that keeps a text has to
    // copy it.
    char* value = s_strtok(nullptr, line_ends, &cursor);
    if (!value) {
      conf_error("%s: %d: missing argument", path, line);
      continue;
    }
    if (settings.debug)
      std::fprintf(stderr, "conf_parse(\"%s\"), line #%d: %s = %s\n", path, line, key, value);
    if (strcasecmp(key, "include") == 0) {
      // The other file is read right here, so lines further down in this one override what it set.
      include(path, line, value, quiet);
      continue;
    }
    const conf_key* found = nullptr;
    for (const conf_key& k : keys)
      if (strcasecmp(key, k.name) == 0) found = &k;
    if (!found)
      conf_error("%s: %d: unknown option: %s", path, line, key);
    else if (apply(*found, value) < 0)
      conf_error(found->message, path, line, value);
  }
  return 0;
}

// Returns -1 only when the file cannot be opened. quiet silences that one complaint, in included
// files too; loops, deep nesting and bad values are still reported. from and from_line serve the
// loop message.
int parse_file(const char* path, int quiet, const char* from, int from_line) {
  stream_holder f{retry([&] { return std::fopen(path, "r"); })};
  if (!f.f) {
    if (!quiet) conf_error("fopen(\"%s\"): %m", path);
    return -1;
  }
  struct stat st {};
  if (fstat(fileno(f.f), &st) == 0) {
    if (being_read(st)) {
      conf_error("%s: %d: include loop: %s", from, from_line, path);
      return 0;
    }
    reading[depth] = {st.st_dev, st.st_ino};
  } else {
    // The slot is filled even without an identity, or the entry an earlier file left there would
    // be compared instead.
    reading[depth] = {0, 0};
  }
  ++depth;
  int r = parse_stream(path, f.f, quiet);
  --depth;
  return r;
}

void include(const char* path, int line, const char* value, int quiet) {
  if (depth >= max_include_depth) {
    conf_error("%s: %d: include nested too deeply: %s", path, line, value);
    return;
  }
  // The result is dropped: an include that cannot be opened does not end the file that names it.
  // The path is opened as written, so a relative one starts from the working directory and not
  // from the including file.
  parse_file(value, quiet, path, line);
}

}  // namespace

int conf_parse(const char* path, int quiet) { return parse_file(path, quiet, path, 0); }

// ---- value parsers ----

int is_int(const char* text) {
  text = skip_space(text);
  if (*text == '-') ++text;
  while (std::isdigit(static_cast<unsigned char>(*text))) ++text;
  text = skip_space(text);
  return *text == '\0';
}

int str2int(const char* text, int* out) { return scan_int(text, out) ? 0 : -1; }

// On success gives a fresh copy that the caller owns, or null for a blank text, which is no error.
// Unquoted text loses the blanks at its ends; quoted text keeps those inside the quotes.
int str2str(const char* text, const char** out) {
  text = skip_space(text);
  if (*text == '\0') {
    *out = nullptr;
    return 0;
  }
  const char* start = text;
  size_t len;
  if (*text == '"' || *text == '\'') {
    start = text + 1;
    // The mark that opened the text must close it, and the other one may stand inside. Whatever
    // follows is ignored: "a b" c gives a b.
    const char* close = std::strchr(start, *text);
    if (!close) return -1;
    len = static_cast<size_t>(close - start);
  } else {
    len = std::strlen(start);
    while (len > 0 && is_space(start[len - 1])) --len;
  }
  auto* copy = static_cast<char*>(s_malloc(len + 1));
  std::memcpy(copy, start, len);
  *out = copy;
  return 0;
}

int str2bool(const char* text, int* out) {
  static constexpr const char* yes[] = {"true", "on", "enable", "enabled", "yes"};
  static constexpr const char* no[] = {"false", "off", "disable", "disabled", "no"};
  text = skip_space(text);
  for (const char* word : yes)
    if (strcasecmp(text, word) == 0) return *out = 1, 0;
  for (const char* word : no)
    if (strcasecmp(text, word) == 0) return *out = 0, 0;
  return -1;
}

// A number needs a digit: a blank text is looked up as a name (and not
// found) rather than taken for 0, which would mean any port or root.

int str2port(const char* text, int* out) {
  if (scan_int(text, out)) return 0;
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // The lookup returns its error instead of setting errno, and a name that is not found can come
  // back as 0 with found null, so both are tested. s_port is in network byte order, hence ntohs
  // below.
  const int r = retry_code([&] { return getservbyname_r(text, "tcp", &entry, buffer, sizeof buffer, &found); });
  if (r != 0 || !found) return -1;
  *out = ntohs(static_cast<uint16_t>(found->s_port));
  return 0;
}

int str2gid(const char* text, int* out) {
  if (scan_int(text, out)) return 0;
  group entry{};
  group* found = nullptr;
  // Groups with many members need more room than a fixed buffer gives.
  for (size_t size = 1024; size <= (1u << 20); size *= 4) {
    auto* buffer = static_cast<char*>(s_malloc(size));
    const int r = retry_code([&] { return getgrnam_r(text, &entry, buffer, size, &found); });
    int gid = found ? static_cast<int>(found->gr_gid) : -1;
    s_free(buffer);
    // ERANGE means the entry did not fit, so the next size is tried: 1024, 4096 and so on up to
    // 1048576, six in all. Any other outcome is final.
    if (r == ERANGE) continue;
    if (r != 0 || !found) return -1;
    *out = gid;
    return 0;
  }
  return -1;
}

int str2uid(const char* text, int* out_uid, int* out_gid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  int uid;
  if (scan_int(text, &uid)) {
    *out_uid = uid;
    // A number is accepted even when no account has it; the caller's gid is then left as it was.
    s_getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found);
    if (found) *out_gid = static_cast<int>(found->pw_gid);
    return 0;
  }
  s_getpwnam_r(text, &entry, buffer, sizeof buffer, &found);
  if (!found) return -1;
  *out_uid = static_cast<int>(found->pw_uid);
  *out_gid = static_cast<int>(found->pw_gid);
  return 0;
}

// ---- syslog names ----

namespace {

struct syslog_code {
  const char* name;
  int code;
};

constexpr syslog_code facilities[] = {
    {"kern", LOG_KERN},     {"user", LOG_USER},     {"mail", LOG_MAIL},     {"daemon", LOG_DAEMON},
    {"auth", LOG_AUTH},     {"syslog", LOG_SYSLOG}, {"lpr", LOG_LPR},       {"news", LOG_NEWS},
    {"uucp", LOG_UUCP},     {"cron", LOG_CRON},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

constexpr syslog_code levels[] = {
    {"emerg", LOG_EMERG},   {"alert", LOG_ALERT},   {"crit", LOG_CRIT}, {"err", LOG_ERR},
    {"warning", LOG_WARNING}, {"notice", LOG_NOTICE}, {"info", LOG_INFO}, {"debug", LOG_DEBUG},
};

template <size_t N>
int lookup(const syslog_code (&table)[N], const char* name) {
  // Names must match in case. Failure is -1 because 0 is a real code, that of both LOG_KERN and
  // LOG_EMERG, so callers must test for a value below 0.
  if (!name) return -1;
  for (const syslog_code& entry : table)
    if (std::strcmp(entry.name, name) == 0) return entry.code;
  return -1;
}

// syslog cannot be asked which facility it uses, so syslog_reopen keeps it here for conf_print.
int log_facility = LOG_DAEMON;

const char* name_of(const syslog_code* table, size_t count, int code) {
  for (size_t i = 0; i < count; ++i)
    if (table[i].code == code) return table[i].name;
  return nullptr;
}

}  // namespace

int syslog_str2fac(const char* name) { return lookup(facilities, name); }
int syslog_str2lev(const char* name) { return lookup(levels, name); }

void syslog_reopen(int facility) {
  log_facility = facility;
  closelog();
  // openlog may keep the pointer instead of copying the name, so settings.program_name must stay
  // valid as long as anything is logged. LOG_ODELAY puts off the connection until the first
  // message.
  openlog(settings.program_name, LOG_PID | LOG_ODELAY, facility);
}

// ---- what start-up and -T ask of the files read ----

void conf_echo_errors(bool on) { errors_to_stderr = on; }
int conf_errors() { return errors_seen; }
const char* conf_missing_user() { return missing_user; }

namespace {

// A text as the parser reads it back: quoted, and "" for none.
void print_text(FILE* out, const char* text) {
  if (!text) {
    std::fputs("\"\"", out);
    return;
  }
  // The parser ends a quoted text at the first mark like the one that opened it, so a text with a
  // double quote in it goes between single ones.
  std::fprintf(out, std::strchr(text, '"') ? "'%s'" : "\"%s\"", text);
}

// Prints the name, or the bare number when the id has none; str2uid and str2gid take either back.
void print_account(FILE* out, const conf_key& key) {
  const int id = *static_cast<const int*>(key.field);
  // The strings of the entry found lie in this buffer, so it has to last until the name is
  // printed.
  char texts[4096];
  if (key.kind == parser::user || key.kind == parser::account) {
    passwd entry{};
    passwd* found = nullptr;
    s_getpwuid_r(static_cast<uid_t>(id), &entry, texts, sizeof texts, &found);
    if (found) std::fputs(found->pw_name, out);
    else std::fprintf(out, "%d", id);
    return;
  }
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(static_cast<gid_t>(id), &entry, texts, sizeof texts, &found) == 0 && found)
    std::fputs(found->gr_name, out);
  else
    std::fprintf(out, "%d", id);
}

}  // namespace

void conf_print(FILE* out) {
  for (const conf_key& key : keys) {
    // One line for each of the map's lines, none for an empty map.
    if (key.kind == parser::nat_map) {
      nat_map_print(out);
      continue;
    }
    std::fprintf(out, "%s = ", key.name);
    // As in apply, this is read only for the kinds whose field is an int.
    const int* number = static_cast<const int*>(key.field);
    switch (key.kind) {
      case parser::port:
      case parser::number: std::fprintf(out, "%d", *number); break;
      case parser::boolean: std::fputs(*number ? "yes" : "no", out); break;
      case parser::user:
      case parser::account:
      case parser::group: print_account(out, key); break;
      case parser::text: {
        // Only the pid file is a plain text; its "none" is a word, not a path.
        const char* text = *static_cast<const char* const*>(key.field);
        if (pidfile_wanted(text)) print_text(out, text);
        else std::fputs("none", out);
        break;
      }
      case parser::reply_text:
      case parser::opsys: print_text(out, *static_cast<const char* const*>(key.field)); break;
      case parser::level: {
        // With no level set the number is -1, which matches no entry, so "none" is printed, the
        // word that apply turns back into -1.
        const char* name = name_of(levels, std::size(levels), *number);
        std::fputs(name ? name : "none", out);
        break;
      }
      case parser::facility: {
        const char* name = name_of(facilities, std::size(facilities), log_facility);
        std::fputs(name ? name : "daemon", out);
        break;
      }
      // Not reached, since the loop has already moved on for this kind; it is listed so that the
      // switch names every parser.
      case parser::nat_map: break;
    }
    std::fputc('\n', out);
  }
}
