// A fixture for the ACD, role, mapping and privilege tests: the built module on a fresh directory
// (with the component units linked in too, for the internal operations),
// security initialized by an administrator token, and typed calls of the entry points through the
// function vector, with helpers for records, result chains, reports, trace lines and the stored
// security records.
#ifndef QX7SEC_TESTS_DEFINITIONS_FIXTURE_H_
#define QX7SEC_TESTS_DEFINITIONS_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "host/arena.h"
#include "host/faults.h"
#include "qx7sec/directory.h"
#include "qx7sec/function_vector.h"
#include "qx7sec/records.h"
#include "tests/component/fixture.h"

namespace qx7sec::testing {

// Principal of the administrator token that SetUp creates; tests compare the UpdatedBy field of
// records written through admin_ against it.
inline constexpr char16_t kAdmin[] = u"DOM\\admin";

// Copies text into a fixed char16_t field and truncates it to fit, keeping room for the
// terminator, so a long name never overruns the record. For example, with N = 4 and the text
// "abcdef", it copies "abc" and writes u'\0' at index 3. Empty text just writes the terminator at
// index 0.
template <std::size_t N>
void Put(char16_t (&field)[N], std::u16string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), n, field);
  field[n] = u'\0';
}
// Converts each UTF-16 code unit to one char for failure output, so only ASCII names print as
// written.
inline std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// Frees a return heap when the test is done with its chain.
class HeapGuard {
 public:
  HeapGuard() = default;
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;
  ~HeapGuard() { qx7host::DeleteHeap(heap_); }
  RDB_MEM_HANDLE* operator&() { return &heap_; }
  RDB_MEM_HANDLE get() const { return heap_; }

 private:
  // Starts null; the listing call stores its heap here, and the destructor hands whatever is here
  // to DeleteHeap.
  RDB_MEM_HANDLE heap_ = nullptr;
};

// A role's identity in a result chain.
// The host failures every listing operation meets: its return heap, then an element on it.
struct ListingFault {
  const char* label;
  qx7host::Fault fault;
  uint32_t outcome_class;
  int16_t code;
  const char* message;
};
inline const ListingFault kListingFaults[] = {
    {"return heap", qx7host::Fault{QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN, 1, 77}, 2,
     SECERR_RDB_OPENRTNHEAP_FAILED, "RDB_OpenRtnHeap failed"},
    {"element", qx7host::Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 1, 12}, 4, SECERR_HEAP_ALLOC_FAILED,
     "SecIntHeapAlloc failed"},
};

// A role's name, description and ACD name copied out of a result chain into owned strings. They
// stay valid after the chain's heap is freed, and defaulted equality lets whole lists be compared
// in one expectation.
struct Listed {
  std::u16string name;
  std::u16string description;
  std::u16string acd_name;
  bool operator==(const Listed&) const = default;
};
// Printer gtest uses to show Listed values when an expectation fails.
inline std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "{" << Narrow(l.name) << ", " << Narrow(l.description) << ", " << Narrow(l.acd_name) << "}";
}

// One mapping as listed, with its name and PrincipalFlag; the tests map principals with 1 and
// groups with 0.
struct Mapped {
  std::u16string name;
  uint32_t principal_flag;
  bool operator==(const Mapped&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Mapped& m) {
  return os << "{" << Narrow(m.name) << ", " << m.principal_flag << "}";
}

// The base fixture with a directory, extended with an initialized security state. Security is
// initialized through the administrator token admin_, so every step that defaults its token to 0
// acts as the administrator.
class DefinitionsTest : public WithDirectory<LinkedComponentTest> {
 protected:
  void SetUp() override {
    WithDirectory<LinkedComponentTest>::SetUp();
    // Stops when the base SetUp already failed, so no token is created and no initialization runs
    // on a broken host.
    if (HasFatalFailure()) return;
    admin_ = CreateToken(kAdmin);
    ASSERT_NE(admin_, 0u);
    ASSERT_EQ(Entry<SecInitializeFn>(SEC_SLOT_SecInitialize)(admin_), 0);
    // Clears the reports and the trace left by token creation and initialization, so each test
    // sees only what its own calls produce.
    host().ClearReports();
    trace_.Clear();
  }

 public:
  // Public, so that the tables of cases in the tests can call them.
  SEC_Token CreateToken(const char16_t* principal, const std::vector<const char16_t*>& groups = {}) {
    // The chain is sized once and never grows, so the pointers between its elements stay valid.
    // Each node links to the next element and the last links to null; with groups {A, B}, chain[0]
    // points to chain[1] and chain[1] points to null.
    std::vector<SEC_GroupList> chain(groups.size());
    for (std::size_t k = 0; k < groups.size(); ++k) {
      chain[k] = SEC_GroupList{24, k + 1 < groups.size() ? &chain[k + 1] : nullptr, groups[k]};
    }
    SEC_Token token = 0;
    // An empty group list is passed as a null chain rather than as a pointer to an empty vector.
    const SEC_RC rc = Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(
        principal, chain.empty() ? nullptr : chain.data(), &token, 0);
    EXPECT_EQ(rc, 0) << "SecCreateToken";
    // Stays 0 unless the entry point wrote a token; callers assert on a nonzero result.
    return token;
  }

  // The state switches 1 to 3 (access, privilege, third access), set by the administrator.
  void SetSwitches(bool access, bool privilege, bool third = false) {
    // Length is set before the read, and the current state is read first, so every field other
    // than the three switches keeps its value when the state is written back.
    SEC_StateData state{};
    state.Length = sizeof state;
    ASSERT_EQ(Entry<SecGetStateFn>(SEC_SLOT_SecGetState)(admin_, &state), 0);
    state.Switch1 = access;
    state.Switch2 = privilege;
    state.Switch3 = third;
    ASSERT_EQ(Entry<SecSetStateFn>(SEC_SLOT_SecSetState)(admin_, &state), 0);
  }

  // Zero-filled and with Length set to the record size, which the entry points check, before names
  // are copied in with Put.
  static SEC_ACDData ACDRecord(std::u16string_view name, std::u16string_view description = u"") {
    SEC_ACDData acd{};
    acd.Length = sizeof acd;
    Put(acd.Name, name);
    Put(acd.Description, description);
    return acd;
  }
  static SEC_RoleData RoleRecord(std::u16string_view name, std::u16string_view description = u"") {
    SEC_RoleData role{};
    role.Length = sizeof role;
    Put(role.Name, name);
    Put(role.Description, description);
    return role;
  }
  // Same pattern as the other record builders, with PrincipalFlag stored as given.
  static SEC_PrincipalRoleData MappingRecord(std::u16string_view name, uint32_t principal_flag,
                                             std::u16string_view description = u"") {
    SEC_PrincipalRoleData mapping{};
    mapping.Length = sizeof mapping;
    Put(mapping.Name, name);
    mapping.PrincipalFlag = principal_flag;
    Put(mapping.Description, description);
    return mapping;
  }

  // ---- Entry points, through the function vector ----
  SEC_RC GetACD(SEC_Token token, SEC_ACDData* acd) {
    return Entry<SecGetACDFn>(SEC_SLOT_SecGetACD)(token, acd);
  }
  SEC_RC DeleteACD(SEC_Token token, SEC_ACDData* acd) {
    return Entry<SecDeleteACDFn>(SEC_SLOT_SecDeleteACD)(token, acd);
  }
  SEC_RC IdxACD(SEC_Token token, SEC_ACDList** list, RDB_MEM_HANDLE* heap) {
    return Entry<SecIdxACDFn>(SEC_SLOT_SecIdxACD)(token, list, heap);
  }
  SEC_RC OpenACD(SEC_Token token, SEC_ACDData* acd, SEC_Handle* handle) {
    return Entry<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(token, acd, handle);
  }
  SEC_RC UpdateACD(SEC_Handle handle, SEC_ACDData* acd) {
    return Entry<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, acd);
  }
  SEC_RC CloseHandle(SEC_Handle handle) { return Entry<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle)(handle); }
  SEC_RC GetRole(SEC_Handle acd, SEC_RoleData* role) {
    return Entry<SecGetRoleFn>(SEC_SLOT_SecGetRole)(acd, role);
  }
  SEC_RC DeleteRole(SEC_Handle acd, SEC_RoleData* role) {
    return Entry<SecDeleteRoleFn>(SEC_SLOT_SecDeleteRole)(acd, role);
  }
  SEC_RC IdxRole(SEC_Handle acd, SEC_RoleList** list, RDB_MEM_HANDLE* heap) {
    return Entry<SecIdxRoleFn>(SEC_SLOT_SecIdxRole)(acd, list, heap);
  }
  SEC_RC IdxRoleByPriv(SEC_Handle acd, uint32_t privilege, SEC_RoleList** list, RDB_MEM_HANDLE* heap) {
    return Entry<SecIdxRoleByPrivFn>(SEC_SLOT_SecIdxRoleByPriv)(acd, privilege, list, heap);
  }
  SEC_RC OpenRole(SEC_Handle acd, SEC_RoleData* role, SEC_Handle* handle) {
    return Entry<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(acd, role, handle);
  }
  SEC_RC UpdateRole(SEC_Handle role_handle, SEC_RoleData* role) {
    return Entry<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole)(role_handle, role);
  }
  SEC_RC GetMapping(SEC_Handle role_handle, SEC_PrincipalRoleData* mapping) {
    return Entry<SecGetPrincipalToRoleMappingFn>(SEC_SLOT_SecGetPrincipalToRoleMapping)(role_handle, mapping);
  }
  SEC_RC DeleteMapping(SEC_Handle role_handle, SEC_PrincipalRoleData* mapping) {
    return Entry<SecDeletePrincipalToRoleMappingFn>(SEC_SLOT_SecDeletePrincipalToRoleMapping)(role_handle,
                                                                                              mapping);
  }
  SEC_RC IdxMapping(SEC_Handle role_handle, SEC_PrincipalRoleDataList** list, RDB_MEM_HANDLE* heap) {
    return Entry<SecIdxPrincipalToRoleMappingFn>(SEC_SLOT_SecIdxPrincipalToRoleMapping)(role_handle, list,
                                                                                        heap);
  }
  SEC_RC UpdateMapping(SEC_Handle role_handle, SEC_PrincipalRoleData* mapping) {
    return Entry<SecUpdatePrincipalToRoleMappingFn>(SEC_SLOT_SecUpdatePrincipalToRoleMapping)(role_handle,
                                                                                              mapping);
  }
  SEC_RC GetPrivileges(SEC_Handle role_handle, uint32_t* all, SEC_PrivList** list, RDB_MEM_HANDLE* heap) {
    return Entry<SecGetPrivilegeListFn>(SEC_SLOT_SecGetPrivilegeList)(role_handle, all, list, heap);
  }
  SEC_RC SetPrivileges(SEC_Handle role_handle, uint32_t all, SEC_PrivList* list) {
    return Entry<SecSetPrivilegeListFn>(SEC_SLOT_SecSetPrivilegeList)(role_handle, all, list);
  }
  SEC_RC CheckPrivilege(SEC_Token token, const char16_t* acd, uint32_t privilege, uint32_t* has) {
    return Entry<SecCheckPrivilegeFn>(SEC_SLOT_SecCheckPrivilege)(token, acd, privilege, has);
  }

  // ---- Compound steps ----

  // Starts a new ACD as `token` and stores it under `name`; the handle stays open.
  SEC_Handle CreateACD(std::u16string_view name, SEC_Token token = 0) {
    SEC_Handle handle = 0;
    // A null record asks for a new ACD rather than an existing one; a token of 0 means the
    // administrator.
    EXPECT_EQ(OpenACD(token != 0 ? token : admin_, nullptr, &handle), 0) << "SecOpenACD";
    SEC_ACDData acd = ACDRecord(name, u"made by a test");
    EXPECT_EQ(UpdateACD(handle, &acd), 0) << "SecUpdateACD";
    // Checks the Action value that the update leaves in the record after storing a new ACD.
    EXPECT_EQ(acd.Action, 1);
    return handle;
  }
  SEC_Handle OpenNamedACD(std::u16string_view name, SEC_Token token = 0) {
    SEC_Handle handle = 0;
    SEC_ACDData acd = ACDRecord(name);
    // Unlike CreateACD, passes a record carrying the name, so the ACD stored under that name is
    // opened.
    EXPECT_EQ(OpenACD(token != 0 ? token : admin_, &acd, &handle), 0) << "SecOpenACD";
    return handle;
  }
  // Opens the role `name` on the ACD handle (a new one when the ACD has none of that name).
  SEC_Handle OpenRoleNamed(SEC_Handle acd, std::u16string_view name) {
    SEC_RoleData role = RoleRecord(name);
    SEC_Handle handle = 0;
    EXPECT_EQ(OpenRole(acd, &role, &handle), 0) << "SecOpenRole";
    return handle;
  }
  // Puts the role handle's role into the ACD's list under `name`.
  void PutRole(SEC_Handle role_handle, std::u16string_view name, std::u16string_view description = u"") {
    SEC_RoleData role = RoleRecord(name, description);
    EXPECT_EQ(UpdateRole(role_handle, &role), 0) << "SecUpdateRole";
  }
  void Map(SEC_Handle role_handle, std::u16string_view name, uint32_t principal_flag) {
    SEC_PrincipalRoleData mapping = MappingRecord(name, principal_flag);
    EXPECT_EQ(UpdateMapping(role_handle, &mapping), 0) << "SecUpdatePrincipalToRoleMapping";
  }
  void StoreACD(SEC_Handle acd_handle, std::u16string_view name) {
    SEC_ACDData acd = ACDRecord(name);
    EXPECT_EQ(UpdateACD(acd_handle, &acd), 0) << "SecUpdateACD";
  }

  std::vector<Listed> Roles(SEC_Handle acd) {
    SEC_RoleList* list = nullptr;
    // The chain lives on the return heap, so RoleChain copies it into owned strings before the
    // guard frees the heap at return.
    HeapGuard heap;
    EXPECT_EQ(IdxRole(acd, &list, &heap), 0) << "SecIdxRole";
    return RoleChain(list);
  }
  static std::vector<Listed> RoleChain(const SEC_RoleList* list) {
    std::vector<Listed> roles;
    // Walks the Next links until null, keeping the service's order.
    for (; list != nullptr; list = list->Next) {
      roles.push_back({list->Data.Name, list->Data.Description, list->Data.ACDName});
    }
    return roles;
  }
  std::vector<std::u16string> RoleNames(SEC_Handle acd) {
    std::vector<std::u16string> names;
    for (const Listed& role : Roles(acd)) names.push_back(role.name);
    return names;
  }
  std::vector<Mapped> Mappings(SEC_Handle role_handle) {
    SEC_PrincipalRoleDataList* list = nullptr;
    HeapGuard heap;
    EXPECT_EQ(IdxMapping(role_handle, &list, &heap), 0) << "SecIdxPrincipalToRoleMapping";
    std::vector<Mapped> mapped;
    // Copies each node before the heap guard is destroyed at the end of the function.
    for (; list != nullptr; list = list->Next) mapped.push_back({list->Data.Name, list->Data.PrincipalFlag});
    return mapped;
  }
  std::vector<std::u16string> ACDNames(SEC_Token token = 0) {
    SEC_ACDList* list = nullptr;
    HeapGuard heap;
    // A token of 0 lists as the administrator.
    EXPECT_EQ(IdxACD(token != 0 ? token : admin_, &list, &heap), 0) << "SecIdxACD";
    std::vector<std::u16string> names;
    for (; list != nullptr; list = list->Next) names.push_back(list->Data.Name);
    return names;
  }

  // ---- Outcomes and traces ----

  // The last report of `operation` on this thread; an empty report when there is none.
  qx7host::Report LastReport(const std::string& operation) {
    // Scans from the newest report backward, so the latest call of the operation wins. A default
    // report is returned when none matches.
    const auto reports = host().Reports();
    for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
      if (it->operation == operation) return *it;
    }
    return {};
  }
  void ExpectReport(const std::string& operation, uint32_t outcome_class, int16_t code,
                    const std::string& message) {
    const qx7host::Report report = LastReport(operation);
    // Fails with "no report of ..." when LastReport found nothing, because a default report's
    // operation does not match.
    EXPECT_EQ(report.operation, operation) << "no report of " << operation;
    EXPECT_EQ(report.outcome_class, outcome_class) << operation;
    EXPECT_EQ(report.code, code) << operation;
    EXPECT_EQ(report.message, message) << operation;
  }
  std::vector<std::string> Texts(const std::string& tag) {
    std::vector<std::string> texts;
    for (const auto& line : trace_.LinesWithTag(tag)) texts.push_back(line.text);
    return texts;
  }
  // Matches a whole trace text exactly, not a substring.
  bool Traced(const std::string& tag, const std::string& text) {
    const auto texts = Texts(tag);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  int OpenHandles() {
    int open = 0;
    // Counts the process handle table entries whose kind is nonzero, adding the bool result as 0
    // or 1.
    for (const SECHandleEntry& entry : process_block()->handles) open += entry.kind != 0;
    return open;
  }

  // ---- The directory ----

  template <class Fn>
  Fn Directory(int slot) {
    // Reads the directory function vector slot and reinterprets it as the requested function type.
    return reinterpret_cast<Fn>(host().vector(QX7_VEC_DIRECTORY)[slot]);
  }
  // The stored security record of exactly (type, prefix, name); its data is dropped.
  bool Stored(char type, std::u16string_view prefix, std::u16string_view name,
              DSSSecurityBlock* out = nullptr) {
    DSSSecurityBlock block{};
    block.type = type;
    Put(block.prefix, prefix);
    Put(block.name, name);
    RDB_MEM_HANDLE heap = nullptr;
    // The key is the type, prefix and name set just above; a return code of 0 means the record was
    // found.
    const int32_t rc = Directory<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(&block, &heap);
    // Cleared before the heap is deleted, so the block copied to out never points into freed
    // memory. The out block is written even when the lookup failed.
    block.data = nullptr;
    qx7host::DeleteHeap(heap);
    if (out != nullptr) *out = block;
    return rc == 0;
  }
  // The stored records of type '+' whose prefix is `prefix`, in the directory's order.
  std::vector<DSSSecurityBlock> StoredACDRecords(std::u16string_view prefix) {
    std::vector<DSSSecurityBlock> found;
    DSSSecurityElement* chain = nullptr;
    RDB_MEM_HANDLE heap = nullptr;
    // Held as a u16string because a string_view need not be null-terminated, and the index call
    // takes a C string.
    const std::u16string pattern(prefix);
    // The other key fields are "%" patterns, so only the prefix and the record type '+' narrow the
    // search.
    if (Directory<DSS_IdxSecFn>(DSS_SLOT_IDX_SEC)(pattern.c_str(), u"%", u"%", u"%", '+', u"%", u"%", &chain,
                                                  &heap) == 0) {
      for (; chain != nullptr; chain = chain->next) {
        found.push_back(chain->record);
        // Drops the data pointer of each copied record, since that data lives on the heap deleted
        // below.
        found.back().data = nullptr;
      }
    }
    // Runs whether or not the index call succeeded, so a heap handed back on failure is freed too.
    qx7host::DeleteHeap(heap);
    return found;
  }

  // Set in SetUp; the steps use it wherever their token argument is 0.
  SEC_Token admin_ = 0;
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_DEFINITIONS_FIXTURE_H_
