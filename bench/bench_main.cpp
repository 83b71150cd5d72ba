// The benchmark runner: starts the benchmarks' host, runs the benchmarks chosen on the command
// line (Google Benchmark's flags), and stops the host on the same thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_env.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string error;
  if (!qx7bench::Environment::Start(&error)) {
    std::fprintf(stderr, "cannot start the host: %s\n", error.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qx7bench::Environment::Stop();
  return 0;
}
