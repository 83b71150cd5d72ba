// Access reviews with the qx7sec tool, timed from outside as a user meets them, on a policy of
// 1,000 principals and 10,000 objects: one ACD "Review" with 100 roles, ten principals mapped to
// each (user0000 to user0999), and 10,000 objects T REV.D00000 to D09999, each protected by an
// ACL that grants one role Rd; access security on.
//
// `who` on one object asks a token per principal mapped in the ACD (1,000 of them); `reach`
// asks one token for every object with an ACL under the prefix (10,000); a review of N
// principals is a `run` script of N `reach` lines, timed per principal. The policy is built once
// by the tool itself, from a script.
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

constexpr int kRoles = 100;
constexpr int kPrincipals = 1000;
constexpr int kObjects = 10000;

std::string Numbered(const char* format, int n) {
  char text[32];
  std::snprintf(text, sizeof text, format, n);
  return text;
}

// The review policy in a directory file of its own, made once per run.
class ReviewDirectory {
 public:
  static const ReviewDirectory& Get() {
    static const ReviewDirectory directory;
    return directory;
  }
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }
  bool ready() const { return ready_; }
  // The global options of every command: the directory, acting as the owner of every ACL.
  std::vector<std::string> Command(std::initializer_list<std::string> words) const {
    std::vector<std::string> args = {"--dir", path_, "--as", "admin"};
    args.insert(args.end(), words);
    return args;
  }

 private:
  ReviewDirectory() {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/qx7review-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    path_ = folder_ + "/qx7sec.db";
    const std::string script = folder_ + "/policy.txt";
    {
      std::ofstream out(script);
      out << "init\nacd create Review\n";
      for (int r = 0; r < kRoles; ++r) out << "role add Review " << Numbered("Role%03d", r) << '\n';
      for (int u = 0; u < kPrincipals; ++u) {
        out << "map add Review " << Numbered("Role%03d", u % kRoles) << ' ' << Numbered("user%04d", u)
            << '\n';
      }
      for (int j = 0; j < kObjects; ++j) {
        out << "acl set T REV " << Numbered("D%05d", j) << " --acd Review --grant "
            << Numbered("Role%03d", j % kRoles) << "=Rd\n";
      }
      out << "state set --access on\n";
    }
    ready_ = RunTool(Command({"run", script})) == 0;
  }
  ~ReviewDirectory() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::string folder_;
  std::string path_;
  bool ready_ = false;
};

// Seconds per `count` of something, printed with an SI prefix.
benchmark::Counter Per(double count) {
  return benchmark::Counter(count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CliWho(benchmark::State& state) {
  const ReviewDirectory& directory = ReviewDirectory::Get();
  if (!directory.ready()) return state.SkipWithError("cannot prepare the review policy");
  const std::vector<std::string> args = directory.Command({"who", "T", "REV", "D00000"});
  for (auto _ : state) {
    if (RunTool(args) != 0) return state.SkipWithError("who failed");
  }
  state.counters["per_principal"] = Per(static_cast<double>(state.iterations() * kPrincipals));
}
BENCHMARK(BM_CliWho)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CliReach(benchmark::State& state) {
  const ReviewDirectory& directory = ReviewDirectory::Get();
  if (!directory.ready()) return state.SkipWithError("cannot prepare the review policy");
  const std::vector<std::string> args = directory.Command({"reach", "user0000", "--prefix", "REV"});
  for (auto _ : state) {
    if (RunTool(args) != 0) return state.SkipWithError("reach failed");
  }
  state.counters["per_object"] = Per(static_cast<double>(state.iterations() * kObjects));
}
BENCHMARK(BM_CliReach)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A review of N principals over every object: one `run` of N `reach` lines. The whole review of
// 1,000 principals takes 1,000 times the per-principal figure.
void BM_CliReview(benchmark::State& state) {
  const ReviewDirectory& directory = ReviewDirectory::Get();
  if (!directory.ready()) return state.SkipWithError("cannot prepare the review policy");
  const int principals = static_cast<int>(state.range(0));
  const std::string script = directory.folder() + "/review.txt";
  {
    std::ofstream out(script);
    for (int u = 0; u < principals; ++u) {
      out << "reach " << Numbered("user%04d", u * (kPrincipals / principals)) << " --prefix REV\n";
    }
  }
  const std::vector<std::string> args = directory.Command({"run", script});
  for (auto _ : state) {
    if (RunTool(args) != 0) return state.SkipWithError("a reach in the review failed");
  }
  state.counters["per_principal"] = Per(static_cast<double>(state.iterations() * principals));
  state.counters["per_mask"] = Per(static_cast<double>(state.iterations() * principals * kObjects));
}
BENCHMARK(BM_CliReview)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
