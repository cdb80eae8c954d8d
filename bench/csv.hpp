// SPDX-License-Identifier: BSD-2-Clause
// The rows a benchmark prints, also as CSV for bench/plot: to the file named
// by BENCH_CSV, when it is set.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

class csv_file {
public:
  explicit csv_file(std::initializer_list<const char*> columns) {
    const char* path = std::getenv("BENCH_CSV");
    if (!path || !*path) return;
    out_ = std::fopen(path, "w");
    if (!out_) {
      std::perror(path);
      std::exit(1);
    }
    const char* sep = "";
    for (const char* c : columns) {
      std::fprintf(out_, "%s%s", sep, c);
      sep = ",";
    }
    std::fputc('\n', out_);
  }
  ~csv_file() {
    if (out_ && std::fclose(out_) != 0) std::perror("BENCH_CSV");
  }
  csv_file(const csv_file&) = delete;
  csv_file& operator=(const csv_file&) = delete;

  // One row, its fields already comma-free.
  [[gnu::format(printf, 2, 3)]] void row(const char* format, ...) {
    if (!out_) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

private:
  FILE* out_ = nullptr;
};
