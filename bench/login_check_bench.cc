// The status endpoint's login checks, at the cost of a real hash (bcrypt,
// cost 10, as htpasswd -nBC 10 makes it): a wrong password for a known user
// is the floor; an unknown user must cost the same (the timing tells no
// name), a remembered pair next to nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "bench/ratio_reporter.h"
#include "common/clock.h"
#include "status/basic_auth.h"

namespace authsync {
namespace {

// bcrypt of "secret" at cost 10.
constexpr const char* kHash =
    "$2y$10$frzoW/Pbj7LNrxil.iu0L.NokJ2o8NrKs0lv0BFlJS7lQmciZv3IG";

// No bound in the way: the checks themselves are measured.
BasicAuth::Limits unbounded() {
  return {.client_burst = 1 << 30, .all_burst = 1 << 30};
}

void BM_WrongPasswordOfAKnownUser(benchmark::State& state) {
  const RealClock clock;
  BasicAuth auth({{"prometheus", kHash}}, clock, unbounded());
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth.check("prometheus", "wrong", "10.0.0.1"));
  }
}
BENCHMARK(BM_WrongPasswordOfAKnownUser)->Unit(benchmark::kMillisecond);

void BM_UnknownUser(benchmark::State& state) {
  const RealClock clock;
  BasicAuth auth({{"prometheus", kHash}}, clock, unbounded());
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth.check("nobody", "wrong", "10.0.0.1"));
  }
}
BENCHMARK(BM_UnknownUser)->Unit(benchmark::kMillisecond);

void BM_RememberedPair(benchmark::State& state) {
  const RealClock clock;
  BasicAuth auth({{"prometheus", kHash}}, clock, unbounded());
  (void)auth.check("prometheus", "secret", "10.0.0.1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth.check("prometheus", "secret", "10.0.0.1"));
  }
}
BENCHMARK(BM_RememberedPair)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace authsync

int main(int argc, char** argv) {
  using authsync::bench::RatioReporter;
  return authsync::bench::runWithRatios(
      argc, argv,
      {RatioReporter::Ratio{"BM_UnknownUser", "BM_WrongPasswordOfAKnownUser",
                            1.10},
       RatioReporter::Ratio{"BM_UnknownUser", "BM_WrongPasswordOfAKnownUser",
                            0.90, /*at_least=*/true},
       RatioReporter::Ratio{"BM_RememberedPair", "BM_WrongPasswordOfAKnownUser",
                            0.01}});
}
