// The one way this project's tests, benchmarks and fuzz targets build a security policy: through
// the component's function vector, the way an administrator's program does. Tokens, the security
// state, ACDs with roles, mappings and privileges, ACLs with their entries, FADS; and the records
// those calls take, filled as such a program fills them.
//
// It asserts nothing, so that benchmarks and fuzz targets can use it: every step returns the
// component's code and the first failure ends the step. Calls go through the host, so they take
// the component gate like any caller's; a Policy may be used from any attached thread.
#ifndef QX7SEC_TESTING_POLICY_H_
#define QX7SEC_TESTING_POLICY_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "qx7sec/directory.h"
#include "qx7sec/function_vector.h"
#include "qx7sec/records.h"

namespace qx7sec::policy {

// Copies `text` into a record field, cut to the field and terminated; the rest of the field is
// zeroed.
template <std::size_t N>
void PutWide(char16_t (&field)[N], std::u16string_view text) {
  std::size_t n = 0;
  for (; n + 1 < N && n < text.size(); ++n) field[n] = text[n];
  std::fill(field + n, field + N, u'\0');
}

// A wide text of plain ASCII as an 8-bit string (for messages and traces).
inline std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// The records as a program hands them to the entry points: zeroed, Length set, the names given.
SEC_ACDData ACDRecord(std::u16string_view name, std::u16string_view description = u"");
SEC_RoleData RoleRecord(std::u16string_view name, std::u16string_view description = u"");
SEC_PrincipalRoleData MappingRecord(std::u16string_view name, uint32_t principal_flag,
                                    std::u16string_view description = u"");
SEC_ACLData ACLRecord(char type, std::u16string_view prefix, std::u16string_view name,
                      std::u16string_view acd_name = u"", std::u16string_view owner = u"",
                      std::u16string_view description = u"");
SEC_ACEData ACERecord(uint8_t type, std::u16string_view role, uint32_t mask = 0);
SEC_FADSData FADSRecord(std::u16string_view prefix, std::u16string_view name,
                        std::u16string_view description = u"");

struct RoleSpec {
  std::u16string name;
  std::vector<std::u16string> principals;
  std::vector<std::u16string> groups;
  std::vector<uint32_t> granted;  // privilege numbers
  std::vector<uint32_t> denied;
};

struct AceSpec {
  std::u16string role;
  uint32_t mask = 0;
  uint8_t type = SEC_ACE_GRANT;
};

struct ObjectName {
  char type = 'T';
  std::u16string prefix;
  std::u16string name;
};

class Policy {
 public:
  // Calls through the host's component function vector, or through `vector` when given (the
  // units linked into a program, bound with a vector of their own).
  explicit Policy(qx7host::Host& host, QX7Slot* vector = nullptr)
      : host_(host), vector_(vector != nullptr ? vector : host.component_vector()) {}

  template <class Fn>
  Fn Call(int slot) const {
    return reinterpret_cast<Fn>(vector_[slot]);
  }

  // A new token for `principal` with `groups`; 0 when the creation failed.
  SEC_Token Token(std::u16string_view principal, const std::vector<std::u16string>& groups = {},
                  uint32_t privileged = 0) const;
  SEC_RC DestroyToken(SEC_Token token) const;

  SEC_RC Initialize(SEC_Token admin) const;
  SEC_RC GetState(SEC_Token token, SEC_StateData* state) const;
  // Sets the switches and values and keeps the stored owner.
  SEC_RC SetSwitches(SEC_Token token, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4 = 0, uint32_t v1 = 0,
                     uint32_t v2 = 0) const;

  // Stores the ACD `name` (created when new, with its creator's administrator role) with `roles`
  // added or replaced.
  SEC_RC PutACD(SEC_Token token, std::u16string_view name, const std::vector<RoleSpec>& roles) const;

  // Stores the ACL of `object` governed by `acd` with exactly the entries `aces` (created when
  // new, replaced when stored).
  SEC_RC PutACL(SEC_Token token, const ObjectName& object, std::u16string_view acd, std::u16string_view owner,
                const std::vector<AceSpec>& aces, uint32_t default_mask = 0) const;

  // Stores a new, empty FADS `prefix`.`name`.
  SEC_RC PutFADS(SEC_Token token, std::u16string_view prefix, std::u16string_view name,
                 std::u16string_view description = u"") const;

  SEC_RC Mask(SEC_Token token, const ObjectName& object, SEC_AccessMask* mask) const;
  SEC_RC Check(SEC_Token token, const ObjectName& object, SEC_AccessMask required, uint32_t* granted) const;
  SEC_RC Close(SEC_Handle handle) const;

  // The directory security record of (type, prefix, name), read straight from the directory
  // (its data pointer cleared); false when there is none.
  bool Stored(char type, std::u16string_view prefix, std::u16string_view name, DSSSecurityBlock* out) const;

  // The key of `object` in an ACL record.
  static SEC_ACLData Record(const ObjectName& object);

  // Makes the entries of the ACL open in `handle` (a stored one, or one held in a FADS) exactly
  // `aces`: entries of other roles go, the given ones are set.
  SEC_RC ReplaceEntries(SEC_Handle handle, const std::vector<AceSpec>& aces) const;

 private:
  SEC_RC PutRole(SEC_Handle acd, const RoleSpec& wanted) const;

  qx7host::Host& host_;
  QX7Slot* vector_;
};

}  // namespace qx7sec::policy

#endif  // QX7SEC_TESTING_POLICY_H_
