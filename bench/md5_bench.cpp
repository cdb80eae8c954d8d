// SPDX-License-Identifier: BSD-2-Clause
// The server's MD5 beside OpenSSL's on the same bytes: 1 MiB (a message's
// id) and 64 bytes (an APOP challenge).  Compare the bytes_per_second of each
// pair; the ratio is what counts, not the absolute figure.
#include <openssl/evp.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "md5.hpp"

namespace {

const std::vector<unsigned char>& input() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(1 << 20);
    std::mt19937 rng(1321);
    for (auto& b : d) b = static_cast<unsigned char>(rng());
    return d;
  }();
  return data;
}

void own(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto& data = input();
  unsigned char digest[16];
  for (auto _ : state) {
    md5_init(&md5_shared_ctx);
    md5_update(&md5_shared_ctx, data.data(), length);
    benchmark::DoNotOptimize(md5_final(&md5_shared_ctx, digest));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void openssl(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto& data = input();
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md5 = EVP_md5();
  unsigned out = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md5, nullptr);
    EVP_DigestUpdate(ctx, data.data(), length);
    EVP_DigestFinal_ex(ctx, digest, &out);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

}  // namespace

BENCHMARK(own)->Name("md5/own")->Arg(1 << 20)->Arg(64);
BENCHMARK(openssl)->Name("md5/openssl")->Arg(1 << 20)->Arg(64);
