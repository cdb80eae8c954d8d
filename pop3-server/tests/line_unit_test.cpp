// SPDX-License-Identifier: BSD-2-Clause
// The line reader and the command-line normaliser.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_io.hpp"
#include "session.hpp"

namespace {

// Every line get_line reads from `input` with the given size.
std::vector<std::string> read_lines(const std::string& input, int size) {
  // The text is opened read-only, so the cast away from const never leads to a write into the
  // caller's string.
  FILE* stream = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  EXPECT_NE(stream, nullptr);
  std::vector<std::string> lines;
  // Filled with X so that a line left without its terminator would show as trailing X's. The eight
  // bytes past size are room get_line is not told about.
  std::vector<char> buf(static_cast<std::size_t>(size) + 8, 'X');
  while (char* line = get_line(buf.data(), size, stream)) {
    EXPECT_EQ(line, buf.data());
    lines.emplace_back(line);
  }
  std::fclose(stream);
  return lines;
}

}  // namespace

TEST(GetLine, CutsOverLongLinesAndDropsTheirRest) {
  using lines = std::vector<std::string>;
  const std::string a126(126, 'a'), a127(127, 'a'), a5000(5000, 'a');
  struct Case { std::string input; int size; lines expected; };
  // With size 128 a line holds at most 126 characters, its newline and the terminator. So 127 a's
  // come back as 126 and a newline, and the 127th is dropped rather than returned as a line of its
  // own. A cut line gets a newline even where the input had none, while a short last line stays
  // without one.
  const std::vector<Case> cases = {
      {"", 128, {}},
      {"one\ntwo\n", 128, {"one\n", "two\n"}},
      {"no line feed", 128, {"no line feed"}},
      {"\n\n", 128, {"\n", "\n"}},
      {a126 + "\nnext\n", 128, {a126 + "\n", "next\n"}},
      {a127 + "\nnext\n", 128, {a126 + "\n", "next\n"}},
      {a5000 + "\nnext\n", 128, {a126 + "\n", "next\n"}},
      {a5000, 128, {a126 + "\n"}},
      {std::string(1022, 'b') + "\n" + std::string(1023, 'c') + "\n", 1024,
       {std::string(1022, 'b') + "\n", std::string(1022, 'c') + "\n"}},
      {std::string(3000, 'd') + "\r\n" + "end", 1024, {std::string(1022, 'd') + "\n", "end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lines(c.input, c.size), c.expected) << c.input.substr(0, 20);
}

TEST(CleanLine, LowersTheCommandWordAndTrimsTheLineEnd) {
  // Only the first word is lowered; arguments keep their case and inner spacing. A carriage return
  // ends the line wherever it stands, so DIGEST after "Bob\r" is lost.
  const std::pair<std::string, std::string> cases[] = {
      {"QUIT\r\n", "quit"},
      {"User Alice\r\n", "user Alice"},
      {"PASS  my Secret  \t\r\n", "pass  my Secret"},
      {"NoOp\n", "noop"},
      {"STAT", "stat"},
      {"  user x\r\n", "  user x"},
      {"\r\n", ""},
      {"", ""},
      {"TOP 1 2 \r\n", "top 1 2"},
      {"APOP Bob\r DIGEST\r\n", "apop Bob"},
      {"retr 1\n\r", "retr 1"},
      {"LIST\t\r \n", "list"},
  };
  for (const auto& [input, expected] : cases) {
    std::string line = input;
    // The line is shortened in place and the string's own size does not follow, hence the
    // comparison through c_str().
    clean_line(line.data());
    EXPECT_EQ(std::string(line.c_str()), expected) << input;
  }
}
