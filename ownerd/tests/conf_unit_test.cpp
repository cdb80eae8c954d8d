// SPDX-License-Identifier: BSD-2-Clause
// The value parsers that need no system database, and the syslog names.
#include "conf.hpp"

#include <gtest/gtest.h>
#include <string>
#include <syslog.h>

#include "wrappers.hpp"

// Feeds tables of texts to the value parsers and the syslog name lookups and compares their
// results. Where a parser writes through a pointer, the output first gets a value that no accepted
// row expects, so a refused text can be seen to leave it untouched. The rules on blanks differ
// from parser to parser, and the tables pin them down.
TEST(ValueParsers, IsInt) {
  struct example {
    const char* text;
    int expected;
  };
  const example examples[] = {
      {"0", 1},     {"42", 1},   {"-7", 1},    {"  12  ", 1}, {"\t12\n", 1}, {"", 1},
      {"   ", 1},   {"-", 1},    {"- ", 1},    {"--1", 0},    {"+1", 0},     {"1 2", 0},
      {"12a", 0},   {"a12", 0},  {"1-", 0},    {"0x10", 0},   {"1.5", 0},    {"- 1", 0},
  };
  for (const example& e : examples) EXPECT_EQ(is_int(e.text), e.expected) << '"' << e.text << '"';
}

TEST(ValueParsers, Str2Int) {
  struct example {
    const char* text;
    bool accepted;
    int value;
  };
  // The empty, blank and "-" texts pass is_int, which judges only the form, but are refused here
  // because they hold no digits.
  const example examples[] = {
      {"30", true, 30},
      {" 30 ", true, 30},
      {"\t-5\r\n", true, -5},
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      // Rejected; the old value stays.
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {"30s", false, 0},
      {"3 0", false, 0},
      {"+30", false, 0},
      {"2147483648", false, 0},  // beyond int: refused rather than wrapped
      {"-99999999999", false, 0},
  };
  for (const example& e : examples) {
    int out = 1234;
    EXPECT_EQ(str2int(e.text, &out), e.accepted ? 0 : -1) << '"' << e.text << '"';
    EXPECT_EQ(out, e.accepted ? e.value : 1234) << '"' << e.text << '"';
  }
}

TEST(ValueParsers, Str2Bool) {
  struct example {
    const char* text;
    int result;  // -1 rejected, else the value
  };
  // Leading blanks are skipped but trailing ones are not, so "  On" is accepted and "yes "
  // refused. The whole word must match, in either case, and digits are not taken as bools.
  const example examples[] = {
      {"true", 1},     {"on", 1},       {"enable", 1},   {"enabled", 1}, {"yes", 1},
      {"YES", 1},      {"  On", 1},     {"\tEnabled", 1},
      {"false", 0},    {"off", 0},      {"disable", 0},  {"disabled", 0}, {"no", 0},
      {"No", 0},       {" FALSE", 0},
      {"yes ", -1},    {"y", -1},       {"1", -1},       {"0", -1},       {"", -1},
      {"  ", -1},      {"yess", -1},    {"enabledd", -1}, {"o", -1},
  };
  for (const example& e : examples) {
    int out = 7;
    EXPECT_EQ(str2bool(e.text, &out), e.result < 0 ? -1 : 0) << '"' << e.text << '"';
    EXPECT_EQ(out, e.result < 0 ? 7 : e.result) << '"' << e.text << '"';
  }
}

TEST(ValueParsers, Str2Str) {
  struct example {
    const char* text;
    int result;
    const char* value;  // null: none stored
  };
  // Unquoted text loses the blanks at both ends. A quoted one keeps its inner blanks, ends at the
  // same quote character that opened it, and drops what follows, so 'quoted' trailing gives
  // quoted. Empty quotes store an empty string, while an empty or blank text stores null.
  const example examples[] = {
      {"US-ASCII", 0, "US-ASCII"},
      {"  US-ASCII \t ", 0, "US-ASCII"},
      {"two words ", 0, "two words"},
      {"\"US-ASCII\"", 0, "US-ASCII"},
      {" 'quoted' trailing", 0, "quoted"},
      {"\" keep blanks \"", 0, " keep blanks "},
      {"\"it's\"", 0, "it's"},
      {"''", 0, ""},
      {"\"\"", 0, ""},
      {"", 0, nullptr},
      {" \t ", 0, nullptr},
      {"\"US-ASCII", -1, "unchanged"},
      {"'open", -1, "unchanged"},
      {"'mixed\"", -1, "unchanged"},
  };
  for (const example& e : examples) {
    const char* out = "unchanged";
    EXPECT_EQ(str2str(e.text, &out), e.result) << '"' << e.text << '"';
    if (e.value)
      EXPECT_STREQ(out, e.value) << '"' << e.text << '"';
    else
      EXPECT_EQ(out, nullptr) << '"' << e.text << '"';
    // After a refusal out still points to the literal "unchanged", which must not be freed, and a
    // blank text leaves nothing to free.
    if (e.result == 0 && out) s_free(const_cast<char*>(out));
  }
  // A new copy every time, never the caller's text.
  char text[] = "abc";
  const char* out = nullptr;
  ASSERT_EQ(str2str(text, &out), 0);
  text[0] = 'x';
  EXPECT_STREQ(out, "abc");
  s_free(const_cast<char*>(out));
}

TEST(SyslogNames, FacilitiesAndLevelsAreExactNames) {
  struct example {
    const char* name;
    int code;
  };
  // The codes are already shifted into place as syslog expects them: daemon is facility 3, so 3 *
  // 8 = 24, and local3 is 19 * 8 = 152. Since kern is 0, only a negative result means failure.
  const example facilities[] = {
      {"kern", 0},      {"user", 8},      {"mail", 16},     {"daemon", 24},   {"auth", 32},
      {"syslog", 40},   {"lpr", 48},      {"news", 56},     {"uucp", 64},     {"cron", 72},
      {"local0", 128},  {"local1", 136},  {"local2", 144},  {"local3", 152},  {"local4", 160},
      {"local5", 168},  {"local6", 176},  {"local7", 184},
      {"LOCAL3", -1},   {"Daemon", -1},   {"local8", -1},   {" daemon", -1},  {"daemon ", -1},
      {"authpriv", -1}, {"", -1},
  };
  for (const example& e : facilities) EXPECT_EQ(syslog_str2fac(e.name), e.code) << e.name;
  EXPECT_EQ(syslog_str2fac(nullptr), -1);

  // "none" is unknown here, yet the configuration accepts NONE as a reply level without a message,
  // so that word has to be handled apart from this lookup.
  const example levels[] = {
      {"emerg", LOG_EMERG}, {"alert", LOG_ALERT},   {"crit", LOG_CRIT}, {"err", LOG_ERR},
      {"warning", LOG_WARNING}, {"notice", LOG_NOTICE}, {"info", LOG_INFO}, {"debug", LOG_DEBUG},
      {"INFO", -1},         {"error", -1},          {"warn", -1},       {"none", -1},
      {"", -1},
  };
  for (const example& e : levels) EXPECT_EQ(syslog_str2lev(e.name), e.code) << e.name;
  EXPECT_EQ(syslog_str2lev(nullptr), -1);
}
