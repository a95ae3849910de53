// lioInsert of 100,000 random 16-byte text keys into an index that accepts
// duplicate keys (stored key 19 bytes, 355-byte pages).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "isam/lio.h"

namespace {

constexpr int kKeys = 100000;
constexpr int kKeyLen = 16;
constexpr int kStoredLen = kKeyLen + isam::kKeySuffixLen;  // with the sequence suffix
constexpr int kDistinct = 20000;  // so that about five keys share each value

std::vector<uint8_t> makeKeys() {
  std::mt19937 rng(1989);
  std::vector<std::string> pool(kDistinct);
  for (std::string& s : pool) {
    const int len = 4 + int(rng() % (kKeyLen - 4));
    for (int i = 0; i < len; ++i) s += char('A' + rng() % 26);
  }
  // Each key: 16 text bytes, zero-padded, and room for the 3-byte suffix.
  std::vector<uint8_t> keys(size_t(kKeys) * kStoredLen, 0);
  for (int k = 0; k < kKeys; ++k) {
    const std::string& s = pool[rng() % kDistinct];
    std::copy(s.begin(), s.end(), keys.begin() + k * kStoredLen);
  }
  return keys;
}

void BM_LioInsert(benchmark::State& state) {
  const std::vector<uint8_t> keys = makeKeys();
  char dir[] = "/tmp/bench_insert_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string name = std::string(dir) + "/BENCH.nx0";
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(name.c_str());
    if (isam::lioCreate(name.c_str(), kKeyLen, isam::kTypeCaseless | isam::kDupsBit, 1) != 0) {
      state.SkipWithError("lioCreate failed");
      break;
    }
    const int16_t slot = isam::lioOpen(name.c_str());
    state.ResumeTiming();
    for (int k = 0; k < kKeys; ++k) {
      if (isam::lioInsert(slot, &keys[size_t(k) * kStoredLen], k + 2) == -1) {
        state.SkipWithError("lioInsert failed");
        break;
      }
    }
    isam::lioClose(slot);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  std::remove(name.c_str());
  rmdir(dir);
}
BENCHMARK(BM_LioInsert)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
