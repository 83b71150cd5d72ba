// The first call of a new host process: whichever entry point it is, it answers as it does in a
// process that made another call before it, on a directory that others have written to (whose
// change stamp has moved since the file was made). Each call runs in two forked children of
// their own, each with its own host on the file: one makes the call first, the other after a
// token was made and destroyed; they write what they read to a pipe for the parent to compare.
// A call runs with the privileged token, which needs no call before it, and, where it takes a
// token, with a token of its own (whose creation is then the first call).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "host/convert.h"
#include "tests/fads/fads_steps.h"

namespace qx7sec::testing {
namespace {

using policy::Policy;

constexpr char16_t kClerk[] = u"DOM\\clerk";
constexpr uint32_t kClerkPrivilege = 7;
constexpr uint8_t kOwnACL = 3;
const policy::ObjectName kDoc{'T', u"APP", u"Doc"};

// What one call answered, as text: its code and what it read.
class Answer {
 public:
  explicit Answer(SEC_RC rc) { text_ << "rc=" << rc; }
  template <class T>
  Answer& operator()(const char* name, const T& value) {
    text_ << " " << name << "=" << value;
    return *this;
  }
  template <std::size_t N>
  Answer& operator()(const char* name, const char16_t (&value)[N]) {
    return (*this)(name, Narrow(value));
  }
  std::string str() const { return text_.str(); }

 private:
  std::ostringstream text_;
};

// What every case may use besides the host: the archive that SecGetFADSInfo reads, and a folder
// for the archive that SecExportFADS writes.
struct Files {
  std::u16string archive;
  std::u16string exported;
};

SEC_Token Clerk(const Policy& p) { return p.Token(kClerk); }

// F1, opened with the privileged token.
SEC_Handle OpenF1(const Policy& p) {
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  SEC_Handle handle = 0;
  p.Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(SEC_PRIVILEGED_TOKEN, &fads, &handle);
  return handle;
}

std::string State(const Policy& p, const Files&, SEC_Token token) {
  SEC_StateData state{};
  state.Length = sizeof state;
  const SEC_RC rc = p.GetState(token, &state);
  return Answer(rc)("initialized", state.Initialized)("switches", state.Switch1)("", state.Switch2)(
             "", state.Switch3)("", state.Switch4)("values", state.Value1)("", state.Value2)("owner",
                                                                                             state.Owner)
      .str();
}

std::string Check(const Policy& p, const Files&, SEC_Token token) {
  uint32_t granted = 0xDEAD;
  const SEC_RC rc = p.Check(token, kDoc, SEC_ACCESS_READ | SEC_ACCESS_UPDATE, &granted);
  uint32_t read = 0xDEAD;
  const SEC_RC read_rc = p.Check(token, kDoc, SEC_ACCESS_READ, &read);
  return Answer(rc)("granted", granted)("read", read_rc)("", read).str();
}

std::string Mask(const Policy& p, const Files&, SEC_Token token) {
  SEC_AccessMask mask = 0xDEAD;
  const SEC_RC rc = p.Mask(token, kDoc, &mask);
  return Answer(rc)("mask", mask).str();
}

std::string Privilege(const Policy& p, const Files&, SEC_Token token) {
  uint32_t has = 0xDEAD;
  const SEC_RC rc =
      p.Call<SecCheckPrivilegeFn>(SEC_SLOT_SecCheckPrivilege)(token, u"Payroll", kClerkPrivilege, &has);
  return Answer(rc)("has", has).str();
}

// The FADS F1, opened with the privileged token, checked by `token`.
std::string TableCheck(const Policy& p, const Files&, SEC_Token token) {
  const SEC_Handle fads = OpenF1(p);
  uint32_t granted = 0xDEAD;
  const SEC_RC rc = p.Call<SecCheckAccessFADSTableFn>(SEC_SLOT_SecCheckAccessFADSTable)(
      token, fads, u"salaries", SEC_ACCESS_READ, &granted);
  uint32_t column = 0xDEAD;
  const SEC_RC column_rc = p.Call<SecCheckAccessFADSTableColumnFn>(SEC_SLOT_SecCheckAccessFADSTableColumn)(
      token, fads, u"salaries", u"amount", SEC_ACCESS_READ, &column);
  return Answer(rc)("granted", granted)("column", column_rc)("", column).str();
}

// As TableCheck, for the masks.
std::string TableMask(const Policy& p, const Files&, SEC_Token token) {
  const SEC_Handle fads = OpenF1(p);
  SEC_AccessMask mask = 0xDEAD;
  const SEC_RC rc = p.Call<SecGetFADSTableAccessMaskFn>(SEC_SLOT_SecGetFADSTableAccessMask)(
      token, fads, u"salaries", &mask);
  SEC_AccessMask column = 0xDEAD;
  const SEC_RC column_rc = p.Call<SecGetFADSTableColumnAccessMaskFn>(
      SEC_SLOT_SecGetFADSTableColumnAccessMask)(token, fads, u"salaries", u"amount", &column);
  return Answer(rc)("mask", mask)("column", column_rc)("", column).str();
}

std::string PrincipalNames(const Policy& p, const Files&, SEC_Token token) {
  char16_t long_name[300] = {};
  char16_t short_name[300] = {};
  const SEC_RC rc = p.Call<SecGetLongPrincipalNameFn>(SEC_SLOT_SecGetLongPrincipalName)(token, long_name);
  const SEC_RC short_rc =
      p.Call<SecGetShortPrincipalNameFn>(SEC_SLOT_SecGetShortPrincipalName)(token, short_name);
  return Answer(rc)("long", long_name)("short", short_rc)("", short_name).str();
}

std::string GetACD(const Policy& p, const Files&, SEC_Token token) {
  SEC_ACDData acd = policy::ACDRecord(u"Payroll");
  const SEC_RC rc = p.Call<SecGetACDFn>(SEC_SLOT_SecGetACD)(token, &acd);
  return Answer(rc)("description", acd.Description)("by", acd.UpdatedBy).str();
}

std::string IdxACD(const Policy& p, const Files&, SEC_Token token) {
  SEC_ACDList* list = nullptr;
  HeapGuard heap;
  Answer answer(p.Call<SecIdxACDFn>(SEC_SLOT_SecIdxACD)(token, &list, &heap));
  for (; list != nullptr; list = list->Next) answer("acd", list->Data.Name);
  return answer.str();
}

// The roles, a role's mappings and privileges, and the roles by privilege, read through the handle
// that the first call opened.
std::string ACDContents(const Policy& p, const Files&, SEC_Token token) {
  SEC_ACDData acd = policy::ACDRecord(u"Payroll");
  SEC_Handle handle = 0;
  Answer answer(p.Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(token, &acd, &handle));
  SEC_RoleList* roles = nullptr;
  HeapGuard role_heap;
  answer("roles", p.Call<SecIdxRoleFn>(SEC_SLOT_SecIdxRole)(handle, &roles, &role_heap));
  for (; roles != nullptr; roles = roles->Next) answer("", roles->Data.Name);
  SEC_RoleData clerk = policy::RoleRecord(u"Clerk");
  answer("clerk", p.Call<SecGetRoleFn>(SEC_SLOT_SecGetRole)(handle, &clerk))("", clerk.ACDName);
  SEC_Handle role = 0;
  answer("open", p.Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(handle, &clerk, &role));
  SEC_PrincipalRoleDataList* mappings = nullptr;
  HeapGuard mapping_heap;
  answer("mappings", p.Call<SecIdxPrincipalToRoleMappingFn>(SEC_SLOT_SecIdxPrincipalToRoleMapping)(
                         role, &mappings, &mapping_heap));
  for (; mappings != nullptr; mappings = mappings->Next) answer("", mappings->Data.Name);
  SEC_PrincipalRoleData mapping = policy::MappingRecord(kClerk, 1);
  answer("mapping", p.Call<SecGetPrincipalToRoleMappingFn>(SEC_SLOT_SecGetPrincipalToRoleMapping)(
                        role, &mapping))("", mapping.RoleName);
  uint32_t all = 0xDEAD;
  SEC_PrivList* privileges = nullptr;
  HeapGuard privilege_heap;
  answer("privileges", p.Call<SecGetPrivilegeListFn>(SEC_SLOT_SecGetPrivilegeList)(
                           role, &all, &privileges, &privilege_heap))("all", all)(
      "count", privileges != nullptr ? privileges->Count : 0);
  SEC_RoleList* holders = nullptr;
  HeapGuard holder_heap;
  answer("by_privilege", p.Call<SecIdxRoleByPrivFn>(SEC_SLOT_SecIdxRoleByPriv)(handle, kClerkPrivilege,
                                                                               &holders, &holder_heap));
  for (; holders != nullptr; holders = holders->Next) answer("", holders->Data.Name);
  return answer.str();
}

std::string GetACL(const Policy& p, const Files&, SEC_Token token) {
  SEC_ACLData acl = Policy::Record(kDoc);
  const SEC_RC rc = p.Call<SecGetACLFn>(SEC_SLOT_SecGetACL)(token, &acl);
  return Answer(rc)("acd", acl.ACDName)("owner", acl.Owner).str();
}

std::string IdxACL(const Policy& p, const Files&, SEC_Token token) {
  SEC_ACLData filter{};
  filter.Length = sizeof filter;
  SEC_ACLDataList* list = nullptr;
  HeapGuard heap;
  Answer answer(p.Call<SecIdxACLFn>(SEC_SLOT_SecIdxACL)(token, &filter, &list, &heap));
  for (; list != nullptr; list = list->Next) answer("acl", list->Data.Prefix)(".", list->Data.Name);
  return answer.str();
}

// The entries and the default mask of the ACL that the first call opened.
std::string ACLContents(const Policy& p, const Files&, SEC_Token token) {
  SEC_ACLData acl = Policy::Record(kDoc);
  SEC_Handle handle = 0;
  Answer answer(p.Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token, &acl, &handle));
  SEC_ACEDataList* grants = nullptr;
  SEC_ACEDataList* denials = nullptr;
  HeapGuard heap;
  answer("entries", p.Call<SecIdxACEFn>(SEC_SLOT_SecIdxACE)(handle, &grants, &denials, &heap));
  for (; grants != nullptr; grants = grants->Next) answer("grant", grants->Data.Role)("", grants->Data.Mask);
  SEC_ACEData clerk = policy::ACERecord(SEC_ACE_GRANT, u"Clerk");
  answer("clerk", p.Call<SecGetACEFn>(SEC_SLOT_SecGetACE)(handle, &clerk))("", clerk.Mask);
  SEC_AccessMask fallback = 0xDEAD;
  answer("default", p.Call<SecGetACLDefRoleAccessMaskFn>(SEC_SLOT_SecGetACLDefRoleAccessMask)(
                        handle, &fallback))("", fallback);
  return answer.str();
}

std::string GetFADS(const Policy& p, const Files&, SEC_Token token) {
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  const SEC_RC rc = p.Call<SecGetFADSFn>(SEC_SLOT_SecGetFADS)(token, &fads);
  return Answer(rc)("description", fads.Description)("by", fads.UpdatedBy).str();
}

std::string IdxFADS(const Policy& p, const Files&, SEC_Token token) {
  SEC_FADSDataList* list = nullptr;
  HeapGuard heap;
  Answer answer(p.Call<SecIdxFADSFn>(SEC_SLOT_SecIdxFADS)(token, kPrefix, &list, &heap));
  for (; list != nullptr; list = list->Next) answer("fads", list->Data.Name);
  return answer.str();
}

// The tables, columns and ACL kinds of the FADS that the first call opened.
std::string FADSContents(const Policy& p, const Files&, SEC_Token token) {
  SEC_FADSData record = FADSRecord(kPrefix, u"F1");
  SEC_Handle fads = 0;
  Answer answer(p.Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(token, &record, &fads));
  SEC_FADSTableDataList* tables = nullptr;
  HeapGuard table_heap;
  answer("tables", p.Call<SecIdxFADSTableFn>(SEC_SLOT_SecIdxFADSTable)(fads, &tables, &table_heap));
  for (; tables != nullptr; tables = tables->Next) answer("", tables->TableName);
  SEC_FADSColumnDataList* columns = nullptr;
  HeapGuard column_heap;
  answer("columns", p.Call<SecIdxFADSTableColumnFn>(SEC_SLOT_SecIdxFADSTableColumn)(fads, u"salaries",
                                                                                    &columns, &column_heap));
  for (; columns != nullptr; columns = columns->Next) answer("", columns->ColumnName);
  uint8_t kind = 0xFF;
  answer("table_acl", p.Call<SecQueryFADSTableACLFn>(SEC_SLOT_SecQueryFADSTableACL)(
                          fads, u"salaries", &kind))("", static_cast<int>(kind));
  kind = 0xFF;
  answer("column_acl", p.Call<SecQueryFADSTableColumnACLFn>(SEC_SLOT_SecQueryFADSTableColumnACL)(
                           fads, u"salaries", u"amount", &kind))("", static_cast<int>(kind));
  kind = 0xFF;
  answer("table_default", p.Call<SecQueryFADSTableDefaultACLFn>(SEC_SLOT_SecQueryFADSTableDefaultACL)(
                              fads, &kind))("", static_cast<int>(kind));
  return answer.str();
}

std::string FADSInfo(const Policy& p, const Files& files, SEC_Token) {
  SEC_FADSInfo info{};
  info.Length = sizeof info;
  const SEC_RC rc = p.Call<SecGetFADSInfoFn>(SEC_SLOT_SecGetFADSInfo)(&info, files.archive.c_str());
  return Answer(rc)("fads", info.FADSName)("server", info.Server)("guid", info.GUID).str();
}

std::string Export(const Policy& p, const Files& files, SEC_Token token) {
  SEC_FADSInfo info{};
  info.Length = sizeof info;
  policy::PutWide(info.FADSName, u"PAY.F1");
  std::memcpy(info.GUID, "{0F8FAD5B-D9CB-469F-A165-70867728950E}", 38);
  const SEC_RC rc =
      p.Call<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(token, &info, files.exported.c_str(), u"s3cret");
  return Answer(rc)("fads", info.FADSName).str();
}

// The state as the host's header shows its first call: no record to fill.
std::string LoadState(const Policy& p, const Files&, SEC_Token token) {
  return Answer(p.Call<SecGetStateFn>(SEC_SLOT_SecGetState)(token, nullptr)).str();
}

std::string Initialize(const Policy& p, const Files&, SEC_Token token) {
  return Answer(p.Initialize(token)).str();
}

std::string Reset(const Policy& p, const Files& files, SEC_Token token) {
  return Answer(p.Call<SecResetFn>(SEC_SLOT_SecReset)()).str() + " then " + State(p, files, token);
}

struct FirstCall {
  const char* what;
  std::string (*call)(const Policy&, const Files&, SEC_Token);
  bool with_token = true;  // run with a token too (the clerk's, made first), not only the privileged one
  SEC_RC rc = 0;           // what the call answers
  SEC_RC token_rc = 0;     // and with the clerk's token
};

// Every entry point that reads, and those that need no argument of an earlier call.
const FirstCall kFirstCalls[] = {
    {"SecGetState", State},
    {"SecGetState without a record", LoadState, false},
    {"SecCheckAccess", Check},
    {"SecGetAccessMask", Mask},
    {"SecCheckPrivilege", Privilege},
    {"SecGetLongPrincipalName and SecGetShortPrincipalName", PrincipalNames},
    {"SecOpenFADS, then SecCheckAccessFADSTable and ...Column", TableCheck},
    {"SecOpenFADS, then SecGetFADSTableAccessMask and ...ColumnAccessMask", TableMask},
    {"SecGetACD", GetACD},
    {"SecIdxACD", IdxACD},
    {"SecOpenACD and what its handle reads", ACDContents, true, 0, SECERR_ACCESS_DENIED},
    {"SecGetACL", GetACL},
    {"SecIdxACL", IdxACL},
    {"SecOpenACL and what its handle reads", ACLContents, true, 0, SECERR_ACCESS_DENIED},
    {"SecGetFADS", GetFADS},
    {"SecIdxFADS", IdxFADS},
    {"SecOpenFADS and what its handle reads", FADSContents},
    {"SecGetFADSInfo", FADSInfo, false},
    {"SecExportFADS", Export},
    {"SecInitialize", Initialize, false, SECERR_INVALID_STATE},
    {"SecReset", Reset, false},
};

class FirstCallTest : public ComponentTest,
                      public DefinitionSteps<FirstCallTest>,
                      public ACLSteps<FirstCallTest>,
                      public FADSSteps<FirstCallTest> {
 protected:
  FirstCallTest() : ComponentTest({.directory = true, .initialized = true}) {}

  void SetUp() override {
    ComponentTest::SetUp();
    if (HasFatalFailure()) return;
    std::string pattern = ::testing::TempDir() + "qx7first-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    ComponentTest::TearDown();
  }

  // The ACD Payroll (its Clerk holds a privilege and may read the FADS PAY.F1 and the object
  // T APP.Doc), F1 with the table salaries (Clerk may read it) and its column amount (Boss only),
  // access and privilege security on, and F1 exported to `files_.archive`.
  void StorePolicy() {
    SEC_Handle fads = 0;
    OpenPayrollFADS(&fads);
    ASSERT_EQ(Entry<SecCreateFADSTableFn>(SEC_SLOT_SecCreateFADSTable)(fads, u"salaries", kOwnACL), 0);
    SEC_Handle acl = 0;
    ASSERT_EQ(Entry<SecOpenFADSTableACLFn>(SEC_SLOT_SecOpenFADSTableACL)(fads, u"salaries", &acl), 0);
    PutEntries(acl, {{{u"Clerk", SEC_ACCESS_READ}}, {}, 0});
    ASSERT_EQ(CloseHandle(acl), 0);
    ASSERT_EQ(Entry<SecCreateFADSTableColumnFn>(SEC_SLOT_SecCreateFADSTableColumn)(fads, u"salaries",
                                                                                   u"amount", kOwnACL),
              0);
    ASSERT_EQ(Entry<SecOpenFADSTableColumnACLFn>(SEC_SLOT_SecOpenFADSTableColumnACL)(fads, u"salaries",
                                                                                     u"amount", &acl),
              0);
    PutEntries(acl, {{{u"Boss", SEC_ACCESS_READ}}, {}, 0});
    ASSERT_EQ(CloseHandle(acl), 0);
    SEC_FADSData record = FADSRecord(kPrefix, u"F1", u"Payroll tables");
    ASSERT_EQ(UpdateFADS(fads, &record), 0);
    ASSERT_EQ(CloseHandle(fads), 0);
    ASSERT_EQ(policy().PutACD(admin_, u"Payroll",
                              {policy::RoleSpec{u"Clerk", {kClerk}, {}, {kClerkPrivilege}, {}}}),
              0);
    ASSERT_EQ(policy().PutACL(admin_, kDoc, u"Payroll", kAdmin, {{u"Clerk", SEC_ACCESS_READ}}), 0);
    SetSwitches(/*access=*/true, /*privilege=*/true);
    files_.archive = Wide(folder_ + "/f1.xml");
    files_.exported = Wide(folder_ + "/again.xml");
    const std::string exported = Export(policy(), {.archive = {}, .exported = files_.archive}, admin_);
    ASSERT_EQ(exported.rfind("rc=0 ", 0), 0u) << exported;
  }

  static std::u16string Wide(const std::string& path) {
    std::u16string wide;
    EXPECT_TRUE(qx7host::Utf8ToUtf16(path, &wide));
    return wide;
  }

  // The answer of `call` in a new process of its own, with the privileged token or the clerk's
  // (made first): the call first, or after another token was made and destroyed (`warm`). Empty
  // when the child did not answer within a minute.
  std::string AnswerOfChild(const FirstCall& call, bool clerk, bool warm) {
    int answer[2];
    if (pipe(answer) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
      close(answer[0]);
      qx7host::HostOptions options;
      options.directory_path = directory_path().string();
      std::string error;
      auto session = qx7host::HostSession::Start(options, &error);
      std::string text = "no host: " + error;
      if (session != nullptr) {
        const Policy p(session->host());
        if (warm) p.DestroyToken(p.Token(u"DOM\\nobody"));
        text = call.call(p, files_, clerk ? Clerk(p) : SEC_PRIVILEGED_TOKEN);
      }
      const bool written = write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      _exit(written ? 0 : 1);
    }
    close(answer[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    char buffer[512];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{answer[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) != 1) {
        kill(child, SIGKILL);
        text.clear();
        break;
      }
      const ssize_t got = read(answer[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    close(answer[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return text;
  }

  std::string folder_;
  Files files_;
};

TEST_F(FirstCallTest, AnyEntryPointMayBeTheFirstCallOfAProcess) {
  StorePolicy();
  if (HasFatalFailure()) return;
  session_.reset();  // no host is carried across the fork
  for (const FirstCall& call : kFirstCalls) {
    for (const bool clerk : {false, true}) {
      if (clerk && !call.with_token) continue;
      SCOPED_TRACE(std::string(call.what) + (clerk ? ", a token" : ", the privileged token"));
      const std::string warm = AnswerOfChild(call, clerk, /*warm=*/true);
      const std::string code = Answer(clerk ? call.token_rc : call.rc).str();
      EXPECT_TRUE(warm == code || warm.rfind(code + " ", 0) == 0) << warm;
      EXPECT_EQ(AnswerOfChild(call, clerk, /*warm=*/false), warm);
    }
  }
}

}  // namespace
}  // namespace qx7sec::testing
