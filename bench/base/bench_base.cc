/*
 * Times wrapping one sentinel error in two layers of context and then finding it again through
 * both layers.
 */
#include <benchmark/benchmark.h>

#include "base/error.h"

namespace {

const hubwarden::Error kSentinel = hubwarden::Error::Sentinel("not found");

void BM_WrapAndIs(benchmark::State& state) {
  for (auto _ : state) {
    auto e = hubwarden::Wrap(hubwarden::Wrap(kSentinel, "lookup"), "device get");
    benchmark::DoNotOptimize(hubwarden::Is(e, kSentinel));
  }
}
BENCHMARK(BM_WrapAndIs);

}  // namespace
