// Whole commands of the qx7sec tool, timed from outside as a user meets them: one access check
// through a fresh process (start-up, module binding, opening the directory, the token, the check
// and the output included), and 10,000 checks through one `run` script, per check.
//
// Both check the same object, protected by a stored ACL (the default ACD's), as the same
// principal, with access security on; their output goes to /dev/null.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/tool_runner.h"

namespace {

using qx7bench::RunTool;

// A directory file with security initialized by "admin" and access security on, made once.
class ToolDirectory {
 public:
  static const ToolDirectory& Get() {
    static const ToolDirectory directory;
    return directory;
  }
  const std::string& path() const { return path_; }
  bool ready() const { return ready_; }

 private:
  ToolDirectory() {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/qx7cli-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    path_ = folder_ + "/qx7sec.db";
    ready_ = RunTool({"--dir", path_, "--as", "admin", "init"}) == 0 &&
             RunTool({"--dir", path_, "--as", "admin", "state", "set", "--access", "on"}) == 0;
  }
  ~ToolDirectory() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::string folder_;
  std::string path_;
  bool ready_ = false;
};

const std::vector<std::string> kCheck = {"+", "S_QRX_ACD", "(Default)", "Rd"};

void BM_CliCheckProcess(benchmark::State& state) {
  const ToolDirectory& directory = ToolDirectory::Get();
  if (!directory.ready()) return state.SkipWithError("cannot prepare the directory");
  std::vector<std::string> args = {"--dir", directory.path(), "--as", "admin", "check"};
  args.insert(args.end(), kCheck.begin(), kCheck.end());
  for (auto _ : state) {
    if (RunTool(args) != 0) return state.SkipWithError("the check was not granted");
  }
  // Seconds per check, printed with an SI prefix ("5.1ms").
  state.counters["per_check"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CliCheckProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CliRunChecks(benchmark::State& state) {
  const ToolDirectory& directory = ToolDirectory::Get();
  if (!directory.ready()) return state.SkipWithError("cannot prepare the directory");
  const int64_t checks = state.range(0);
  const std::string script = directory.path() + ".checks";
  {
    std::ofstream out(script);
    std::string line = "check";
    for (const std::string& word : kCheck) line += " " + word;
    for (int64_t i = 0; i < checks; ++i) out << line << '\n';
  }
  const std::vector<std::string> args = {"--dir", directory.path(), "--as", "admin", "run", script};
  for (auto _ : state) {
    if (RunTool(args) != 0) return state.SkipWithError("a check in the script failed");
  }
  state.counters["per_check"] = benchmark::Counter(static_cast<double>(state.iterations() * checks),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::filesystem::remove(script);
}
BENCHMARK(BM_CliRunChecks)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
