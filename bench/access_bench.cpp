// Access checks, token evaluation and privilege checks: what a cached answer costs as a token
// caches more objects, what the first check of an object costs a token that already knows its
// roles, how evaluating a token grows with the roles of an ACD, and the common shape of a policy
// (one ACD, 100 roles, 1,000 principals, 10,000 objects).
//
// Policies are built once per run and kept; tokens that a benchmark warms are kept between the
// runs Google Benchmark makes of it. Everything runs on the main thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "access/access.h"
#include "bench/bench_env.h"
#include "host/arena.h"
#include "qx7sec/directory.h"

namespace {

using qx7bench::Environment;
using qx7bench::Require;
using qx7sec::policy::AceSpec;
using qx7sec::policy::Policy;
using qx7sec::policy::PutWide;
using qx7sec::policy::RoleSpec;

std::u16string Numbered(const char* format, int n) {
  char text[32];
  std::snprintf(text, sizeof text, format, n);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Stores an ACL for each name under `prefix`, all with the same entries. The first is stored
// through the component; the others are copies of its directory record made straight through the
// directory service, which is much faster for large sets (a benchmark measures the component, not
// how fast its policy was built).
void CreateACLs(const Policy& p, SEC_Token token, std::u16string_view prefix,
                const std::vector<std::u16string>& names, std::u16string_view acd,
                const std::vector<AceSpec>& aces) {
  if (names.empty()) return;
  Require(p.PutACL(token, {'T', std::u16string(prefix), names[0]}, acd, u"DOM\\admin", aces), "PutACL");
  qx7host::Host& host = Environment::Get().host();
  auto get = reinterpret_cast<DSS_GetSecFn>(host.vector(QX7_VEC_DIRECTORY)[DSS_SLOT_GET_SEC]);
  auto create = reinterpret_cast<DSS_CreSecFn>(host.vector(QX7_VEC_DIRECTORY)[DSS_SLOT_CRE_SEC]);
  DSSSecurityBlock source{};
  source.type = 'T';
  PutWide(source.prefix, prefix);
  PutWide(source.name, names[0]);
  RDB_MEM_HANDLE heap = nullptr;
  if (get(&source, &heap) != 0) Require(-1, "DSS_GetSec");
  for (std::size_t k = 1; k < names.size(); ++k) {
    DSSSecurityBlock copy = source;
    PutWide(copy.name, names[k]);
    if (create(&copy) != 0) Require(-1, "DSS_CreSec");
  }
  qx7host::DeleteHeap(heap);
}

// ---- The large set: 100,000 objects readable by one role ----

constexpr int kBigObjects = 100000;
constexpr char16_t kBigPrefix[] = u"BIG";

struct BigSet {
  std::vector<std::u16string> names;
};

const BigSet& Big() {
  static BigSet* set = [] {
    Environment& env = Environment::Get();
    const Policy& p = env.module();
    auto* s = new BigSet;
    Require(p.PutACD(env.admin(), u"Bench", {RoleSpec{u"Member", {}, {u"GRP\\members"}, {7}, {}}}), "PutACD");
    for (int k = 0; k < kBigObjects; ++k) s->names.push_back(Numbered("O%06d", k));
    CreateACLs(p, env.admin(), kBigPrefix, s->names, u"Bench", {{u"Member", SEC_ACCESS_READ}});
    CreateACLs(p, env.admin(), kBigPrefix, {u"WARM"}, u"Bench", {});
    Require(p.SetSwitches(env.admin(), 1, 1, 0), "SecSetState");  // access and privilege security on
    return s;
  }();
  return *set;
}

SEC_Token MemberToken() {
  const SEC_Token token = Environment::Get().module().Token(u"DOM\\member", {u"GRP\\members"});
  if (token == 0) Require(-1, "SecCreateToken");
  return token;
}

// Checks `name` once so that the token caches it; aborts unless the member may read it.
void CheckOnce(SEC_Token token, std::u16string_view prefix, const std::u16string& name, uint32_t expect) {
  uint32_t granted = 0;
  Require(Environment::Get().module().Check(token, {'T', std::u16string(prefix), name}, SEC_ACCESS_READ,
                                            &granted),
          "SecCheckAccess");
  if (granted != expect) Require(-1, "the expected answer");
}

// The names of the first `count` objects of the large set in the order they are asked for, side by
// side, so that reading them costs a benchmark nothing: consecutive checks land far apart in the
// token's cache (a stride prime to every count), not in the caller's memory.
class NameSequence {
 public:
  NameSequence(const BigSet& big, int count) : width_(big.names[0].size() + 1), text_(width_ * count, u'\0') {
    const int stride = 7919 % count == 0 ? 1 : 7919 % count;
    for (int n = 0, k = 0; n < count; ++n, k = (k + stride) % count) {
      std::copy(big.names[k].begin(), big.names[k].end(),
                text_.begin() + static_cast<std::ptrdiff_t>(n * width_));
    }
    next_ = text_.data();
  }
  const char16_t* Next() {
    const char16_t* name = next_;
    next_ += width_;
    if (next_ == text_.data() + text_.size()) next_ = text_.data();
    return name;
  }

 private:
  std::size_t width_;
  std::vector<char16_t> text_;
  const char16_t* next_;
};

// A member token that has checked (and caches) the first `cached` objects of the large set.
SEC_Token WarmMemberToken(int cached) {
  const BigSet& big = Big();
  const SEC_Token token = MemberToken();
  for (int k = 0; k < cached; ++k) CheckOnce(token, kBigPrefix, big.names[k], 1);
  return token;
}

// A cached check through the function vector, with 10 to 100,000 objects cached by the token.
void BM_CachedCheck(benchmark::State& state) {
  const int cached = static_cast<int>(state.range(0));
  static std::map<int, SEC_Token> tokens;  // warmed once per size
  SEC_Token& token = tokens[cached];
  if (token == 0) token = WarmMemberToken(cached);
  auto check = Environment::Get().host().Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess);
  NameSequence names(Big(), cached);
  uint32_t granted = 0;
  for (auto _ : state) {
    check(token, 'T', kBigPrefix, names.Next(), SEC_ACCESS_READ, &granted);
    benchmark::DoNotOptimize(granted);
  }
  if (granted != 1) state.SkipWithError("a cached check was refused");
  state.counters["cached_objects"] = cached;
}
BENCHMARK(BM_CachedCheck)->Arg(10)->Arg(1000)->Arg(100000)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor a cached check is held against: what the least a serialized cache costs, a mutex
// locked and unlocked around a hit in an unordered map, on keys as long as the objects' names.
void BM_FloorMutexMapHit(benchmark::State& state) {
  const BigSet& big = Big();
  constexpr int kKeys = 1000;
  std::unordered_map<std::u16string, uint32_t> map;
  std::vector<std::u16string> keys(big.names.begin(), big.names.begin() + kKeys);
  for (const std::u16string& key : keys) map.emplace(key, 1);
  std::mutex mutex;
  uint32_t found = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      found = map.find(keys[k])->second;
    }
    benchmark::DoNotOptimize(found);
    k = k + 1 == keys.size() ? 0 : k + 1;
  }
  state.counters["key_length"] = static_cast<double>(keys[0].size());
}
BENCHMARK(BM_FloorMutexMapHit)->Repetitions(5)->ReportAggregatesOnly(true);

// Cached checks by one and by two threads at once (1,000 objects cached by one token): the gate
// serializes them, so what matters is that two threads together check at least as many objects a
// second as one alone (items_per_second, over real time).
void BM_CachedCheckThreads(benchmark::State& state) {
  qx7host::Host& host = Environment::Get().host();
  std::optional<qx7host::Host::ThreadScope> scope;
  if (host.CurrentThreadBlock() == nullptr) scope.emplace(host.AttachThread());
  constexpr int kCached = 1000;
  static const SEC_Token token = WarmMemberToken(kCached);
  auto check = host.Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess);
  NameSequence names(Big(), kCached);
  uint32_t granted = 0;
  benchmark::IterationCount granted_count = 0;
  for (auto _ : state) {
    check(token, 'T', kBigPrefix, names.Next(), SEC_ACCESS_READ, &granted);
    granted_count += granted;
  }
  if (granted_count != state.iterations()) state.SkipWithError("a cached check was refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedCheckThreads)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The first check of an object by a token that has already evaluated its roles in the ACD.
void BM_FirstCheckWarmToken(benchmark::State& state) {
  const BigSet& big = Big();
  static SEC_Token token = 0;
  static int next = kBigObjects;  // the next object the token has not checked
  auto check = Environment::Get().host().Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess);
  uint32_t granted = 0;
  for (auto _ : state) {
    if (next == kBigObjects) {
      state.PauseTiming();
      if (token != 0) Environment::Get().module().Call<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token);
      token = MemberToken();
      CheckOnce(token, kBigPrefix, u"WARM", 0);  // evaluates the token in "Bench"
      next = 0;
      state.ResumeTiming();
    }
    check(token, 'T', kBigPrefix, big.names[next++].c_str(), SEC_ACCESS_READ, &granted);
    benchmark::DoNotOptimize(granted);
  }
  if (granted != 1) state.SkipWithError("a first check was refused");
}
BENCHMARK(BM_FirstCheckWarmToken)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// A cached privilege check (the token's entry for the ACD holds its privilege map).
void BM_CachedCheckPrivilege(benchmark::State& state) {
  Big();
  static SEC_Token token = 0;
  auto check = Environment::Get().host().Entry<SecCheckPrivilegeFn>(SEC_SLOT_SecCheckPrivilege);
  uint32_t has = 0;
  if (token == 0) {
    token = MemberToken();
    Require(check(token, u"Bench", 7, &has), "SecCheckPrivilege");
  }
  for (auto _ : state) {
    check(token, u"Bench", 7, &has);
    benchmark::DoNotOptimize(has);
  }
  if (has != 1) state.SkipWithError("the privilege was refused");
}
BENCHMARK(BM_CachedCheckPrivilege)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- Evaluating a token in an ACD of 10 to 1,000 roles ----

// SecIntFindACDs for a token that holds one role of the ACD, from scratch each time.
void BM_FindACDs(benchmark::State& state) {
  const int roles = static_cast<int>(state.range(0));
  Environment& env = Environment::Get();
  const Policy& linked = env.linked();
  const std::u16string acd = Numbered("Roles%d", roles);
  static std::map<int, SEC_Token> tokens;
  SEC_Token& token = tokens[roles];
  if (token == 0) {
    std::vector<RoleSpec> specs;
    for (int r = 0; r < roles; ++r) {
      specs.push_back(RoleSpec{
          Numbered("R%04d", r), {Numbered("DOM\\p%04da", r), Numbered("DOM\\p%04db", r)}, {}, {}, {}});
    }
    Require(env.module().PutACD(env.admin(), acd, specs), "PutACD");
    token = linked.Token(u"DOM\\p0000a");
    if (token == 0) Require(-1, "SecCreateToken");
  }
  for (auto _ : state) {
    qx7sec::ACDEntry* entry = nullptr;
    if (SecIntFindACDs(token, acd.c_str(), &entry) != 0 || entry->roles.count != 1) {
      state.SkipWithError("the evaluation failed");
      break;
    }
    state.PauseTiming();
    SecIntInvalidateCache(token);
    state.ResumeTiming();
  }
  state.counters["roles"] = roles;
}
BENCHMARK(BM_FindACDs)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// ---- The common shape: one ACD, 100 roles, 1,000 principals, 10,000 objects ----

constexpr int kRoles = 100;
constexpr int kPrincipals = 1000;
constexpr int kObjects = 10000;
constexpr char16_t kCommonPrefix[] = u"COM";

struct CommonSet {
  std::vector<std::u16string> objects;
};

const CommonSet& Common() {
  static CommonSet* set = [] {
    Big();  // the switches
    Environment& env = Environment::Get();
    const Policy& p = env.module();
    auto* s = new CommonSet;
    std::vector<RoleSpec> roles(kRoles);
    for (int r = 0; r < kRoles; ++r) roles[r].name = Numbered("Role%03d", r);
    for (int u = 0; u < kPrincipals; ++u)
      roles[u % kRoles].principals.push_back(Numbered("DOM\\user%04d", u));
    Require(p.PutACD(env.admin(), u"Common", roles), "PutACD");
    for (int j = 0; j < kObjects; ++j) s->objects.push_back(Numbered("D%05d", j));
    for (int r = 0; r < kRoles; ++r) {
      std::vector<std::u16string> names;
      for (int j = r; j < kObjects; j += kRoles) names.push_back(s->objects[j]);
      CreateACLs(p, env.admin(), kCommonPrefix, names, u"Common", {{roles[r].name, SEC_ACCESS_READ}});
    }
    CreateACLs(p, env.admin(), kCommonPrefix, {u"WARM"}, u"Common", {});
    return s;
  }();
  return *set;
}

SEC_Token CommonToken(int user) {
  const SEC_Token token = Environment::Get().module().Token(Numbered("DOM\\user%04d", user));
  if (token == 0) Require(-1, "SecCreateToken");
  CheckOnce(token, kCommonPrefix, u"WARM", 0);
  return token;
}

// The objects user `u` may read (allowed) or not: the 100 of its role, or the 100 of the next.
int CommonObject(int user, bool allowed, int k) { return (user + (allowed ? 0 : 1)) % kRoles + kRoles * k; }

// First checks by warm tokens: each token checks 100 objects it has not seen, then the next user.
void BM_CommonFirstCheck(benchmark::State& state) {
  const bool allowed = state.range(0) != 0;
  const CommonSet& common = Common();
  static SEC_Token token = 0;
  static int user = -1;
  static int k = kObjects / kRoles;
  auto check = Environment::Get().host().Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess);
  uint32_t granted = 0;
  uint32_t granted_count = 0;
  for (auto _ : state) {
    if (k == kObjects / kRoles) {
      state.PauseTiming();
      if (token != 0) Environment::Get().module().Call<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token);
      user = (user + 1) % kPrincipals;
      token = CommonToken(user);
      k = 0;
      state.ResumeTiming();
    }
    check(token, 'T', kCommonPrefix, common.objects[CommonObject(user, allowed, k++)].c_str(),
          SEC_ACCESS_READ, &granted);
    granted_count += granted;
  }
  if (granted_count != (allowed ? state.iterations() : 0)) state.SkipWithError("an unexpected answer");
  // The next run starts with a fresh token.
  k = kObjects / kRoles;
}
BENCHMARK(BM_CommonFirstCheck)
    ->ArgName("allowed")
    ->Arg(1)
    ->Arg(0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// Cached checks by one token that has checked 100 objects it may read and 100 it may not.
void BM_CommonCachedCheck(benchmark::State& state) {
  const bool allowed = state.range(0) != 0;
  const CommonSet& common = Common();
  static SEC_Token token = 0;
  constexpr int kUser = 42;
  if (token == 0) {
    token = CommonToken(kUser);
    for (int k = 0; k < kObjects / kRoles; ++k) {
      CheckOnce(token, kCommonPrefix, common.objects[CommonObject(kUser, true, k)], 1);
      CheckOnce(token, kCommonPrefix, common.objects[CommonObject(kUser, false, k)], 0);
    }
  }
  auto check = Environment::Get().host().Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess);
  uint32_t granted = 0;
  uint32_t granted_count = 0;
  int k = 0;
  for (auto _ : state) {
    check(token, 'T', kCommonPrefix, common.objects[CommonObject(kUser, allowed, k)].c_str(), SEC_ACCESS_READ,
          &granted);
    granted_count += granted;
    if (++k == kObjects / kRoles) k = 0;
  }
  if (granted_count != (allowed ? state.iterations() : 0)) state.SkipWithError("an unexpected answer");
}
BENCHMARK(BM_CommonCachedCheck)
    ->ArgName("allowed")
    ->Arg(1)
    ->Arg(0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
