// Whole commands of the qx7sec tool, timed from outside as a user meets them: one access check
// through a fresh process (start-up, module binding, opening the directory, the token, the check
// and the output included), and 10,000 checks through one `run` script, per check.
//
// Both check the same object, protected by a stored ACL (the default ACD's), as the same
// principal, with access security on; their output goes to /dev/null.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/tool_runner.h"

namespace {

using qx7bench::RunTool;

// A fresh directory file in a folder of its own, with security initialized by "admin" and access
// security on.
class FreshDirectory {
 public:
  FreshDirectory() {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/qx7cli-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    path_ = folder_ + "/qx7sec.db";
    ready_ = RunTool({"--dir", path_, "--as", "admin", "init"}) == 0 &&
             RunTool({"--dir", path_, "--as", "admin", "state", "set", "--access", "on"}) == 0;
  }
  ~FreshDirectory() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  FreshDirectory(const FreshDirectory&) = delete;
  FreshDirectory& operator=(const FreshDirectory&) = delete;
  const std::string& folder() const { return folder_; }
  const std::string& path() const { return path_; }
  bool ready() const { return ready_; }

 private:
  std::string folder_;
  std::string path_;
  bool ready_ = false;
};

// The directory of the check benchmarks, made once.
const FreshDirectory& SharedDirectory() {
  static const FreshDirectory directory;
  return directory;
}

const std::vector<std::string> kCheck = {"+", "S_QRX_ACD", "(Default)", "Rd"};

void BM_CliCheckProcess(benchmark::State& state) {
  const FreshDirectory& directory = SharedDirectory();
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
  const FreshDirectory& directory = SharedDirectory();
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

// ---- Bulk loads and cold starts with many stored ACLs ----

// Writes a `run` script of `acl set` lines for the objects first..last-1 of prefix BULK (names
// "O000000", ...), each readable by everyone; answers its path.
std::string AclSetScript(const std::string& folder, int first, int last) {
  const std::string path = folder + "/acl-set-" + std::to_string(first) + ".script";
  std::ofstream out(path);
  char name[16];
  for (int k = first; k < last; ++k) {
    std::snprintf(name, sizeof name, "O%06d", k);
    out << "acl set T BULK " << name << " --default-mask Rd\n";
  }
  return path;
}

// Loads `acls` ACLs into `directory` through `qx7sec run`, 10,000 lines a script (the last one
// shorter), each script in a process of its own; answers the seconds each script took, or an
// empty list when a script failed.
std::vector<double> LoadAcls(const FreshDirectory& directory, int acls) {
  constexpr int kChunk = 10000;
  std::vector<double> seconds;
  for (int first = 0; first < acls; first += kChunk) {
    const std::string script = AclSetScript(directory.folder(), first, std::min(first + kChunk, acls));
    const auto start = std::chrono::steady_clock::now();
    const int rc = RunTool({"--dir", directory.path(), "--as", "admin", "run", script});
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::filesystem::remove(script);
    if (rc != 0) return {};
  }
  return seconds;
}

// `qx7sec run` of 100,000 `acl set` lines on a fresh directory, timed 10,000 lines at a time: the
// whole load, the first and the last 10,000 lines and how much slower the last are. A minute or
// more of work, once (--benchmark_filter=BM_CliBulkAclSet runs it alone).
void BM_CliBulkAclSet(benchmark::State& state) {
  const int acls = static_cast<int>(state.range(0));
  std::vector<double> seconds;
  for (auto _ : state) {
    state.PauseTiming();
    FreshDirectory directory;
    if (!directory.ready()) return state.SkipWithError("cannot prepare the directory");
    state.ResumeTiming();
    seconds = LoadAcls(directory, acls);
    if (seconds.empty()) return state.SkipWithError("an acl set line failed");
  }
  state.counters["first_10k_s"] = seconds.front();
  state.counters["last_10k_s"] = seconds.back();
  state.counters["last_over_first"] = seconds.back() / seconds.front();
}
BENCHMARK(BM_CliBulkAclSet)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// `qx7sec check` in a fresh process on a directory of 10 to 100,000 stored ACLs (loaded once per
// size, as above), of an object that one of them protects: a cold start that should not grow
// with the ACLs stored.
void BM_CliColdCheck(benchmark::State& state) {
  const int acls = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<FreshDirectory>> directories;
  std::unique_ptr<FreshDirectory>& directory = directories[acls];
  if (directory == nullptr) {
    directory = std::make_unique<FreshDirectory>();
    if (!directory->ready() || LoadAcls(*directory, acls).empty()) {
      return state.SkipWithError("cannot prepare the directory");
    }
  }
  const std::vector<std::string> args = {"--dir", directory->path(), "--as", "admin", "check", "T",
                                         "BULK",  "O000007",         "Rd"};
  for (auto _ : state) {
    if (RunTool(args) != 0) return state.SkipWithError("the check was not granted");
  }
  state.counters["acls"] = acls;
}
BENCHMARK(BM_CliColdCheck)
    ->Arg(10)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
