// What the directory fuzz targets share, built with the project's policy builder
// (testing/policy.h): a policy that an administrator stores once into a directory file (an ACD
// with roles, ACLs on objects, a FADS with tables and columns under ACLs of their own, a FADS
// name reserved by an ACL, access security on), a fresh copy of that file with a host started on
// it for every input, the access masks of a principal on the policy's objects and on the FADS's
// tables and columns, and a failure that prints what broke and aborts, so that libFuzzer keeps
// the input.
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

// The FADS the administrator reserved: an ACL of its own under the FADS's key, no FADS yet.
inline constexpr char16_t kReservedPrefix[] = u"PAY";
inline constexpr char16_t kReservedName[] = u"RES";

// The objects whose protection the targets watch: two ACLs of the ACD, the FADS's ACL, the ACD's
// own ACL, the reservation, and two names that have no ACL but are neighbours of one under a
// pattern.
inline const std::array<ObjectName, 7> kObjects = {{
    {'T', u"PAY", u"F1"},
    {'T', u"PAY", u"F_2"},
    {'*', u"PAY", u"F1"},
    {'+', u"S_QRX_ACD", kACD},
    {'*', kReservedPrefix, kReservedName},
    {'T', u"PAY", u"FX2"},
    {'T', u"PAY", u"F%"},
}};
inline constexpr std::size_t kObjectsWithACL = 5;  // the first five
inline constexpr std::size_t kReservation = 4;     // its index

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

// The tables and columns of the FADS PAY.F1 whose masks the targets watch (an empty column: the
// table itself). Its ACLs name the ACD's roles: the table default gives Clerk Rd and Boss Rd,Ex;
// "salaries" has its own ACL (Boss Rd,Up, Clerk Rd) and a column default (Clerk Rd, Boss Rd),
// which its column "name" uses, while its column "amount" has its own (Boss Rd, Clerk denied Rd);
// "staff" uses the table default, and its column "id" has its own (Clerk Rd,Up). The last two
// are not there: they answer as the table default and as "salaries" do.
struct FADSObject {
  const char16_t* table;
  const char16_t* column;
};
inline constexpr std::array<FADSObject, 7> kFADSObjects = {{
    {u"salaries", u""},
    {u"salaries", u"amount"},
    {u"salaries", u"name"},
    {u"staff", u""},
    {u"staff", u"id"},
    {u"ghost", u""},
    {u"salaries", u"ghost"},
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

// Gives the stored FADS PAY.F1 the tables, columns and ACLs that kFADSObjects describes.
inline SEC_RC StoreFADSContents(const Policy& policy, SEC_Token admin) {
  using Entries = std::vector<qx7sec::policy::AceSpec>;
  constexpr uint32_t kRd = SEC_ACCESS_READ;
  constexpr uint32_t kUp = SEC_ACCESS_UPDATE;
  constexpr uint8_t kUseDefault = 2;
  constexpr uint8_t kOwnACL = 3;
  SEC_FADSData record = FADSRecord(u"PAY", u"F1");
  SEC_Handle fads = 0;
  SEC_RC rc = policy.Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(admin, &record, &fads);
  if (rc != 0) return rc;
  auto call = [&](auto fn, int slot, auto... args) {
    if (rc == 0) rc = policy.Call<decltype(fn)>(slot)(args...);
  };
  // Opens an ACL held in the FADS with `open` and gives it `aces`; its default stays none.
  auto put = [&](const Entries& aces, auto open) {
    SEC_Handle acl = 0;
    if (rc == 0) rc = open(&acl);
    if (rc == 0) rc = policy.ReplaceEntries(acl, aces);
    if (acl != 0) policy.Close(acl);
  };
  call(SecSetFADSTableDefaultACLFn{}, SEC_SLOT_SecSetFADSTableDefaultACL, fads, kOwnACL);
  put({{u"Clerk", kRd}, {u"Boss", kRd | SEC_ACCESS_EXECUTE}}, [&](SEC_Handle* acl) {
    return policy.Call<SecOpenFADSTableDefaultACLFn>(SEC_SLOT_SecOpenFADSTableDefaultACL)(fads, acl);
  });
  call(SecCreateFADSTableFn{}, SEC_SLOT_SecCreateFADSTable, fads, u"salaries", kOwnACL);
  put({{u"Boss", kRd | kUp}, {u"Clerk", kRd}}, [&](SEC_Handle* acl) {
    return policy.Call<SecOpenFADSTableACLFn>(SEC_SLOT_SecOpenFADSTableACL)(fads, u"salaries", acl);
  });
  call(SecSetFADSTableColumnDefaultACLFn{}, SEC_SLOT_SecSetFADSTableColumnDefaultACL, fads, u"salaries",
       kOwnACL);
  put({{u"Clerk", kRd}, {u"Boss", kRd}}, [&](SEC_Handle* acl) {
    return policy.Call<SecOpenFADSTableColumnDefaultACLFn>(SEC_SLOT_SecOpenFADSTableColumnDefaultACL)(
        fads, u"salaries", acl);
  });
  call(SecCreateFADSTableColumnFn{}, SEC_SLOT_SecCreateFADSTableColumn, fads, u"salaries", u"amount",
       kOwnACL);
  put({{u"Boss", kRd}, {u"Clerk", kRd, SEC_ACE_DENY}}, [&](SEC_Handle* acl) {
    return policy.Call<SecOpenFADSTableColumnACLFn>(SEC_SLOT_SecOpenFADSTableColumnACL)(fads, u"salaries",
                                                                                        u"amount", acl);
  });
  call(SecCreateFADSTableColumnFn{}, SEC_SLOT_SecCreateFADSTableColumn, fads, u"salaries", u"name",
       kUseDefault);
  call(SecCreateFADSTableFn{}, SEC_SLOT_SecCreateFADSTable, fads, u"staff", kUseDefault);
  call(SecCreateFADSTableColumnFn{}, SEC_SLOT_SecCreateFADSTableColumn, fads, u"staff", u"id", kOwnACL);
  put({{u"Clerk", kRd | kUp}}, [&](SEC_Handle* acl) {
    return policy.Call<SecOpenFADSTableColumnACLFn>(SEC_SLOT_SecOpenFADSTableColumnACL)(fads, u"staff", u"id",
                                                                                        acl);
  });
  call(SecUpdateFADSFn{}, SEC_SLOT_SecUpdateFADS, fads, &record);
  policy.Close(fads);
  return rc;
}

// Stores the policy as the administrator: the ACD with its roles, the ACLs, the FADS with its
// tables and columns, the reservation, and access and privilege security on.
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
  if (const SEC_RC rc = StoreFADSContents(policy, admin); rc != 0)
    Fail("the FADS's tables cannot be stored (%d)", rc);
  // The reservation: no entries, no default, so that only its owner holds a right on the name.
  if (policy.PutACL(admin, kObjects[kReservation], u"(Default)", kAdmin, {}, 0) != 0) {
    Fail("the reservation cannot be stored");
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

// A fresh token's masks on the tables and columns of PAY.F1, asked through a handle that the
// administrator opened; a refused query reads as 0 (no right).
inline std::array<uint32_t, kFADSObjects.size()> FADSMasks(const Policy& policy,
                                                           std::u16string_view principal) {
  std::array<uint32_t, kFADSObjects.size()> masks{};
  const SEC_Token admin = policy.Token(kAdmin);
  const SEC_Token token = policy.Token(principal);
  if (admin == 0 || token == 0) Fail("no token for %s", Narrow(principal).c_str());
  SEC_FADSData record = FADSRecord(u"PAY", u"F1");
  SEC_Handle fads = 0;
  if (policy.Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(admin, &record, &fads) == 0) {
    for (std::size_t k = 0; k < kFADSObjects.size(); ++k) {
      const FADSObject& object = kFADSObjects[k];
      SEC_AccessMask mask = 0;
      const SEC_RC rc =
          *object.column == 0
              ? policy.Call<SecGetFADSTableAccessMaskFn>(SEC_SLOT_SecGetFADSTableAccessMask)(
                    token, fads, object.table, &mask)
              : policy.Call<SecGetFADSTableColumnAccessMaskFn>(SEC_SLOT_SecGetFADSTableColumnAccessMask)(
                    token, fads, object.table, object.column, &mask);
      if (rc == 0) masks[k] = mask;
    }
    policy.Close(fads);
  }
  policy.DestroyToken(token);
  policy.DestroyToken(admin);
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
