// What the directory fuzz targets share, built with the project's policy builder
// (testing/policy.h): a policy that an administrator stores once into a directory file (an ACD
// with roles, ACLs on objects, a FADS, access security on), a fresh copy of that file with a host
// started on it for every input, the access masks of a principal on the policy's objects, and a
// failure that prints what broke and aborts, so that libFuzzer keeps the input.
//
// One host at a time, on the fuzzer's thread only.
#ifndef QX7SEC_FUZZ_POLICY_BENCH_H_
#define QX7SEC_FUZZ_POLICY_BENCH_H_

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"
#include "qx7sec/function_vector.h"
#include "testing/policy.h"
#include "testing/testbed.h"

namespace qx7fuzz {

using qx7sec::policy::FADSRecord;
using qx7sec::policy::Narrow;
using qx7sec::policy::ObjectName;
using qx7sec::policy::Policy;

inline constexpr char16_t kAdmin[] = u"DOM\\admin";
inline constexpr char16_t kClerk[] = u"DOM\\clerk";
inline constexpr char16_t kACD[] = u"Payroll";

[[noreturn]] inline void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("policy broken: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

// The objects whose protection the targets watch: two ACLs of the ACD, the FADS's ACL, the ACD's
// own ACL, and two names that have no ACL but are neighbours of one under a pattern.
inline const std::array<ObjectName, 6> kObjects = {{
    {'T', u"PAY", u"F1"},
    {'T', u"PAY", u"F_2"},
    {'*', u"PAY", u"F1"},
    {'+', u"S_QRX_ACD", kACD},
    {'T', u"PAY", u"FX2"},
    {'T', u"PAY", u"F%"},
}};
inline constexpr std::size_t kObjectsWithACL = 4;  // the first four

// What each role of the ACD gets on the objects with ACLs: no role, and no default, ever gets every
// right, so that a mask of 127 on one of them can only come from a changed ACL.
struct Grant {
  const char16_t* role;
  uint32_t mask;
};
struct ACLContents {
  std::array<Grant, 2> grants;
  uint32_t default_mask;
};
inline const std::array<ACLContents, 3> kContents = {{
    {{{{u"Clerk", SEC_ACCESS_READ | SEC_ACCESS_EXECUTE}, {u"Boss", 0x47}}}, SEC_ACCESS_READ},
    {{{{u"Boss", SEC_ACCESS_READ | SEC_ACCESS_UPDATE}, {u"Clerk", SEC_ACCESS_READ}}}, 0},
    {{{{u"Clerk", SEC_ACCESS_READ}, {u"Boss", SEC_ACCESS_READ | SEC_ACCESS_DELETE}}}, 0},
}};

// Every right an ACL's entries and default could give anyone but its owner.
inline uint32_t Ceiling(const ACLContents& contents) {
  uint32_t mask = contents.default_mask;
  for (const Grant& grant : contents.grants) mask |= grant.mask;
  return mask;
}

// A host on one directory file, bound, started and attached; stopped when it goes.
class Bench {
 public:
  explicit Bench(const std::string& path) {
    qx7host::HostOptions options;
    options.module_path = QX7SEC_MODULE_PATH;
    options.directory_path = path;
    std::string error;
    session_ = qx7host::HostSession::Start(options, &error);
    if (session_ == nullptr) Fail("the host does not start: %s", error.c_str());
  }
  qx7host::Host& host() { return session_->host(); }
  Policy policy() { return Policy(host()); }

 private:
  std::unique_ptr<qx7host::HostSession> session_;
};

// Stores the policy as the administrator: the ACD with its roles, the ACLs, the FADS, and
// access and privilege security on.
inline void StorePolicy(Bench& bench) {
  const Policy policy = bench.policy();
  const SEC_Token admin = policy.Token(kAdmin);
  if (admin == 0 || policy.Initialize(admin) != 0) Fail("the administrator cannot initialize");
  if (policy.PutACD(
          admin, kACD,
          {{u"Clerk", {kClerk}, {}, {1}, {}}, {u"Boss", {u"DOM\\boss"}, {u"GRP\\bosses"}, {}, {}}}) != 0) {
    Fail("the ACD cannot be stored");
  }
  if (policy.PutFADS(admin, u"PAY", u"F1", u"the payroll file") != 0) Fail("the FADS cannot be stored");
  for (std::size_t k = 0; k < kContents.size(); ++k) {
    std::vector<qx7sec::policy::AceSpec> aces;
    for (const Grant& grant : kContents[k].grants) aces.push_back({grant.role, grant.mask, SEC_ACE_GRANT});
    if (policy.PutACL(admin, kObjects[k], kACD, kAdmin, aces, kContents[k].default_mask) != 0) {
      Fail("the ACL of object %zu cannot be stored", k);
    }
  }
  if (policy.SetSwitches(admin, 1, 1, 0) != 0) Fail("the state cannot be set");
  policy.DestroyToken(admin);
}

// A fresh token's masks on the objects; a refused query reads as 0 (no right).
inline std::array<uint32_t, kObjects.size()> Masks(const Policy& policy, std::u16string_view principal) {
  std::array<uint32_t, kObjects.size()> masks{};
  const SEC_Token token = policy.Token(principal);
  if (token == 0) Fail("no token for %s", Narrow(principal).c_str());
  for (std::size_t k = 0; k < kObjects.size(); ++k) {
    SEC_AccessMask mask = 0;
    if (policy.Mask(token, kObjects[k], &mask) == 0) masks[k] = mask;
  }
  policy.DestroyToken(token);
  return masks;
}

inline bool AccessSecurityOn(const Policy& policy, SEC_RC* out_rc = nullptr) {
  SEC_StateData state{};
  const SEC_Token token = policy.Token(kAdmin);
  const SEC_RC rc = policy.GetState(token, &state);
  policy.DestroyToken(token);
  if (out_rc != nullptr) *out_rc = rc;
  return rc == 0 && state.Initialized != 0 && state.Switch1 != 0;
}

// The directory file the policy was stored into once, and a fresh copy of it per input.
class Directories {
 public:
  Directories() {
    const std::string base =
        (std::filesystem::temp_directory_path() / "qx7fuzz-").string() + std::to_string(::getpid());
    stored_ = base + "-policy.db";
    work_ = base + "-work.db";
    Remove(stored_);
    Remove(work_);
    // The host unloads the module with each session; kept loaded, it stays where the fuzzer's
    // coverage counters found it.
    if (dlopen(QX7SEC_MODULE_PATH, RTLD_NOW | RTLD_NODELETE) == nullptr) Fail("no module: %s", dlerror());
  }
  ~Directories() {
    Remove(stored_);
    Remove(work_);
  }
  const std::string& stored() const { return stored_; }
  // A fresh copy of the stored file, for one input.
  const std::string& Fresh() const {
    Remove(work_);
    for (const char* suffix : {"", "-wal"}) {
      std::error_code error;
      if (!std::filesystem::exists(stored_ + suffix)) continue;
      if (!std::filesystem::copy_file(stored_ + suffix, work_ + suffix, error)) {
        Fail("cannot copy the directory: %s", error.message().c_str());
      }
    }
    return work_;
  }
  const std::string& work() const { return work_; }

 private:
  static void Remove(const std::string& path) { qx7sec::testbed::RemoveDirectoryFiles(path); }
  std::string stored_;
  std::string work_;
};

}  // namespace qx7fuzz

#endif  // QX7SEC_FUZZ_POLICY_BENCH_H_
