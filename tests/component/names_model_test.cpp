// A model-based test of names: seeded random sequences of creates, updates, reads, listings and
// deletes of ACDs, ACLs and FADS through the function vector, on short names full of the
// directory's pattern characters (`%`, `_`, `?`) and other punctuation, so that neighbours such
// as `AB`, `A_B`, `AXB`, `A%B` and `A?B` meet often. After every step the directory, as the
// component lists it, must equal a small model of what was stored: an operation on one name never
// reads, changes or deletes the records of another. Every key is literal; only a key that is
// exactly `%` (or empty) in a listing means "any".
//
// Single-threaded: everything runs on the test's thread, on the fixture's own directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "definitions/definitions.h"
#include "tests/fads/fads_steps.h"

namespace qx7sec::testing {
namespace {

// Neighbours that a search pattern confuses, and the alphabet of the random names around them.
constexpr const char16_t* kNeighbours[] = {u"A",    u"B",  u"AB",   u"A_B", u"AXB",  u"A%B", u"A?B", u"A??B",
                                           u"A?_B", u"A%", u"A_",   u"A?",  u"_",    u"?",   u"%A",  u"_B",
                                           u"A*",   u"*",  u"A+",   u"+",   u"A\\B", u"\\",  u"A.B", u"A B",
                                           u" A",   u"A ", u"AXBX", u"A%%", u"%%",   u"??",  u"?%",  u"A_%"};
// The array includes its terminating NUL, which is why Generator draws from std::size(kAlphabet) -
// 1 characters.
constexpr char16_t kAlphabet[] = u"AB%_?*+\\. X";
// Owners whose names hold pattern characters, used to check that owners are stored and read back
// literally.
constexpr const char16_t* kOwners[] = {kAdmin, u"DOM\\x_y", u"DOM\\x%", u"solo"};
constexpr const char16_t* kRoles[] = {u"Clerk", u"R_1", u"R%", u"RX1"};
// The only ACL types that PutACL, GetACL, ReadACL and DeleteACL draw.
constexpr char kACLTypes[] = {'T', 'U'};
// The one key that a listing treats as "any", alongside the empty key.
constexpr char16_t kAny[] = u"%";

enum class Kind {
  kPutACD,
  kGetACD,
  kDeleteACD,
  kPutACL,
  kGetACL,
  kReadACL,
  kDeleteACL,
  kIndexACL,
  kPutFADS,
  kGetFADS,
  kDeleteFADS,
  kIndexFADS,
};
// A step kind with a label for Describe and a relative weight. The weights in kKinds sum to 36, so
// a kind with weight 4 is drawn with probability 4/36.
struct Weighted {
  Kind kind;
  const char* label;
  int weight;
};
constexpr Weighted kKinds[] = {
    {Kind::kPutACD, "PutACD", 4},         {Kind::kGetACD, "GetACD", 3},
    {Kind::kDeleteACD, "DeleteACD", 2},   {Kind::kPutACL, "PutACL", 5},
    {Kind::kGetACL, "GetACL", 3},         {Kind::kReadACL, "ReadACL", 2},
    {Kind::kDeleteACL, "DeleteACL", 2},   {Kind::kIndexACL, "IndexACL", 3},
    {Kind::kPutFADS, "PutFADS", 4},       {Kind::kGetFADS, "GetFADS", 3},
    {Kind::kDeleteFADS, "DeleteFADS", 2}, {Kind::kIndexFADS, "IndexFADS", 3},
};

// One step. For an index, empty fields and `%` are "any".
struct Op {
  Kind kind;
  // 0 means "any type" in an ACL index. Puts, gets and deletes always carry 'T' or 'U'.
  char type = 0;
  std::u16string prefix;
  std::u16string name;
  std::u16string acd;   // ACL: its ACD; ACL index: the ACD filter
  std::u16string text;  // description
  std::u16string owner;
  std::vector<Ace> grants;
  uint32_t default_mask = 0;
  bool by_name = false;  // puts: open the stored record by its key first
};

// Narrows the text and wraps it in double quotes, so empty names and names with spaces stay
// visible in messages.
std::string Quoted(std::u16string_view text) { return "\"" + Narrow(text) + "\""; }

// Builds the label and the fields that matter for the step's kind. The result is used both in the
// sequence log and in the failure message.
std::string Describe(const Op& op) {
  std::ostringstream out;
  for (const Weighted& w : kKinds) {
    if (w.kind == op.kind) out << w.label;
  }
  out << "(";
  switch (op.kind) {
    case Kind::kPutACD:
      out << Quoted(op.name) << ", " << Quoted(op.text) << (op.by_name ? ", opened by name" : "");
      break;
    case Kind::kGetACD:
    case Kind::kDeleteACD:
      out << Quoted(op.name);
      break;
    case Kind::kPutACL:
      out << "'" << op.type << "', " << Quoted(op.prefix) << ", " << Quoted(op.name) << ", acd "
          << Quoted(op.acd) << ", owner " << Quoted(op.owner) << ", " << Quoted(op.text) << ", grants {";
      for (const Ace& ace : op.grants) out << Narrow(ace.role) << ":" << ace.mask << " ";
      out << "}, default " << op.default_mask;
      break;
    case Kind::kIndexACL:
      // A type of 0 is printed as the character '0', since a NUL char would not show in the
      // message.
      out << "type " << (op.type == 0 ? std::string("0") : std::string(1, op.type)) << ", "
          << Quoted(op.prefix) << ", " << Quoted(op.name) << ", acd " << Quoted(op.acd);
      break;
    case Kind::kGetACL:
    case Kind::kReadACL:
    case Kind::kDeleteACL:
      out << "'" << op.type << "', " << Quoted(op.prefix) << ", " << Quoted(op.name);
      break;
    case Kind::kPutFADS:
      out << Quoted(op.prefix) << ", " << Quoted(op.name) << ", " << Quoted(op.text)
          << (op.by_name ? ", opened by name" : "");
      break;
    case Kind::kGetFADS:
    case Kind::kDeleteFADS:
      out << Quoted(op.prefix) << ", " << Quoted(op.name);
      break;
    case Kind::kIndexFADS:
      out << Quoted(op.prefix);
      break;
  }
  out << ")";
  return out.str();
}

// Draws the steps of one sequence. std::mt19937's output is fixed by the standard, and the
// reductions below are ours, so a seed gives the same sequence with every library.
class Generator {
 public:
  // The pool is the 32 fixed neighbours plus up to 12 names of 1 to 3 characters drawn from
  // kAlphabet. These draws come from the seeded engine, so the pool itself depends on the seed.
  explicit Generator(uint32_t seed) : random_(seed) {
    for (const char16_t* name : kNeighbours) pool_.push_back(name);
    for (int k = 0; k < 12; ++k) {
      std::u16string name;
      const uint32_t length = 1 + Below(3);
      for (uint32_t i = 0; i < length; ++i) name.push_back(kAlphabet[Below(std::size(kAlphabet) - 1)]);
      // A drawn "%" is dropped, because as a key it would mean "any" rather than a name.
      if (name != kAny) pool_.push_back(name);
    }
  }

  // A value in [0, n) taken from the engine by modulo, so n must not be zero.
  uint32_t Below(std::size_t n) { return static_cast<uint32_t>(random_() % n); }
  const std::u16string& Name() { return pool_[Below(pool_.size())]; }
  // A listing key: mostly a name, sometimes "any".
  std::u16string Filter() {
    switch (Below(8)) {
      case 0:
        return u"";
      case 1:
        return kAny;
      default:
        return Name();
    }
  }

  // First the kind is drawn by weight, then the fields common to all kinds, then the fields
  // specific to the kind. The description "d<step>" is unique to the step, so a listing shows
  // which step last wrote a record.
  Op Next(int step, const std::vector<std::u16string>& stored_acds) {
    int total = 0;
    for (const Weighted& w : kKinds) total += w.weight;
    int pick = static_cast<int>(Below(total));
    Op op{kKinds[0].kind};
    for (const Weighted& w : kKinds) {
      // Weights are subtracted in table order until pick goes negative. For pick 8: PutACD leaves
      // 4, GetACD leaves 1, and DeleteACD takes it to -1, so DeleteACD is chosen.
      if ((pick -= w.weight) < 0) {
        op.kind = w.kind;
        break;
      }
    }
    const std::string number = std::to_string(step);
    // The ASCII digits are widened one char at a time into the description.
    op.text = u"d" + std::u16string(number.begin(), number.end());
    op.by_name = Below(2) == 0;
    op.type = kACLTypes[Below(std::size(kACLTypes))];
    op.prefix = Name();
    op.name = Name();
    switch (op.kind) {
      case Kind::kPutACL: {
        // Mostly an ACD that exists (or the default one), sometimes a neighbour's name.
        const uint32_t choice = Below(4);
        // A choice of 0, or the absence of any stored ACD, gives a pool name, which may not be an
        // ACD. A choice of 1 gives the default ACD, and 2 or 3 give a stored ACD.
        if (choice == 0 || stored_acds.empty()) {
          op.acd = Name();
        } else if (choice == 1) {
          op.acd = kDefaultACDName;
        } else {
          op.acd = stored_acds[Below(stored_acds.size())];
        }
        op.owner = kOwners[Below(std::size(kOwners))];
        for (const char16_t* role : kRoles) {
          // Each role is granted with probability 1/2, with a mask from 1 to SEC_ACCESS_ALL, so no
          // grant has a zero mask.
          if (Below(2) == 0) op.grants.push_back({role, 1 + Below(SEC_ACCESS_ALL)});
        }
        // The default mask is 0 half the time, and otherwise any value from 0 to SEC_ACCESS_ALL.
        op.default_mask = Below(2) == 0 ? 0 : Below(SEC_ACCESS_ALL + 1);
        break;
      }
      case Kind::kIndexACL: {
        const uint32_t type = Below(6);
        // Values 0 and 1 give 'T' and 'U', 2 gives '+', 3 gives '*', and 4 or 5 give 0 (any type).
        // '+' and '*' are not types this test stores, so such a listing must treat them as literal
        // types.
        op.type = type < 2 ? kACLTypes[type] : type == 2 ? '+' : type == 3 ? '*' : 0;
        op.prefix = Filter();
        op.name = Filter();
        // A stored ACD is used when the first draw is 0 and one exists. Otherwise a second draw
        // chooses between a pool name and the empty "any" filter.
        op.acd = Below(3) == 0 && !stored_acds.empty() ? stored_acds[Below(stored_acds.size())]
                 : Below(2) == 0                       ? Name()
                                                       : u"";
        break;
      }
      case Kind::kIndexFADS:
        // The FADS listing prefix is "%" one time in six, otherwise a pool name that is matched
        // literally.
        op.prefix = Below(6) == 0 ? std::u16string(kAny) : Name();
        break;
      default:
        break;
    }
    return op;
  }

 private:
  std::mt19937 random_;
  std::vector<std::u16string> pool_;
};

// The defaulted comparison orders by type, then prefix, then name, which makes ACLKey usable as a
// map key.
struct ACLKey {
  char type;
  std::u16string prefix;
  std::u16string name;
  auto operator<=>(const ACLKey&) const = default;
};

// What the model holds for one ACL. `acd_serial` names the ACD that governs it (0: the default
// ACD); `acd_name` is what a listing reports for an ACL that the test did not make.
struct ModelACL {
  std::u16string description;
  std::u16string owner;
  // A serial rather than a name. If the ACD is deleted and a new one is made under the same name,
  // the new one gets a fresh serial. The old ACL then matches no ACD and ACDNameOf gives the
  // default name.
  uint64_t acd_serial = 0;
  std::u16string acd_name;
  bool foreign = false;  // there before the sequence began; its entries are not modelled
  std::vector<Ace> grants;
  uint32_t default_mask = 0;
};

struct ModelACD {
  std::u16string description;
  // Assigned from serial_, which is pre-incremented, so the first ACD gets 1 and 0 stays free to
  // mean the default ACD.
  uint64_t serial = 0;
};

// One listed ACL as the test compares it.
struct ListedACL {
  char type;
  std::u16string prefix;
  std::u16string name;
  std::u16string description;
  std::u16string owner;
  std::u16string acd_name;
  // Ordering over all fields lets listed and expected rows be sorted the same way and compared as
  // vectors.
  auto operator<=>(const ListedACL&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ListedACL& a) {
  return os << "{'" << a.type << "', " << Quoted(a.prefix) << ", " << Quoted(a.name) << ", desc "
            << Quoted(a.description) << ", owner " << Quoted(a.owner) << ", acd " << Quoted(a.acd_name)
            << "}";
}

template <class T>
std::string Show(const std::vector<T>& items) {
  std::ostringstream out;
  out << "[";
  for (const T& item : items) out << item << " ";
  out << "]";
  return out.str();
}

// A listed ACD or FADS: its key and description.
struct Described {
  std::u16string key;
  std::u16string description;
  auto operator<=>(const Described&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Described& d) {
  return os << "{" << Quoted(d.key) << ", " << Quoted(d.description) << "}";
}

// A difference between what the component did and what the model holds; empty: none.
using Failure = std::string;

// Only an empty key or exactly "%" means "any". "A%" is a literal name.
bool IsAny(std::u16string_view key) { return key.empty() || key == kAny; }

class NamesModel : public FadsTest {
 protected:
  void SetUp() override {
    FadsTest::SetUp();
    // If the base setup failed fatally, the directory cannot be read, so nothing else is set up.
    if (HasFatalFailure()) return;
    // Every operation is allowed: what is checked here is which record a key reaches.
    SetSwitches(false, false);
    // The ACDs and ACLs already present are the baseline. The ACLs are marked foreign with their
    // listed ACD name, since their entries are not modelled. The handle count is taken so Compare
    // can notice handles left open.
    for (const auto& [name, description] : ListedACDs()) baseline_acds_.push_back({name, description});
    for (const ListedACL& acl : ListedACLs(ACLRecord(0, u"", u""))) {
      acls_[{acl.type, acl.prefix, acl.name}] =
          ModelACL{acl.description, acl.owner, 0, acl.acd_name, /*foreign=*/true, {}, 0};
    }
    handles_at_start_ = OpenHandles();
  }

  // ---- Reading the component ----

  std::vector<Described> ListedACDs() {
    SEC_ACDList* list = nullptr;
    HeapGuard heap;
    const SEC_RC rc = IdxACD(admin_, &list, &heap);
    std::vector<Described> listed;
    // A failed listing returns no list, which would otherwise equal an empty model. The marker
    // entry makes the failure show up as a difference.
    if (rc != 0) listed.push_back({u"<SecIdxACD failed>", u""});
    // The entries are copied into owned strings while heap is still in scope.
    for (; list != nullptr; list = list->Next) listed.push_back({list->Data.Name, list->Data.Description});
    std::sort(listed.begin(), listed.end());
    return listed;
  }

  std::vector<ListedACL> ListedACLs(SEC_ACLData filter, SEC_RC* out_rc = nullptr) {
    SEC_ACLDataList* list = nullptr;
    HeapGuard heap;
    const SEC_RC rc = IdxACL(admin_, &filter, &list, &heap);
    // The return code is optional; Compare ignores it and IndexACL checks it.
    if (out_rc != nullptr) *out_rc = rc;
    std::vector<ListedACL> listed;
    for (; list != nullptr; list = list->Next) {
      const SEC_ACLData& d = list->Data;
      listed.push_back({d.ObjectType, d.Prefix, d.Name, d.Description, d.Owner, d.ACDName});
    }
    std::sort(listed.begin(), listed.end());
    return listed;
  }

  std::vector<Described> ListedFADS(const std::u16string& prefix, SEC_RC* out_rc) {
    SEC_FADSDataList* list = nullptr;
    HeapGuard heap;
    *out_rc = IdxFADS(admin_, prefix.c_str(), &list, &heap);
    std::vector<Described> listed;
    for (; list != nullptr; list = list->Next) {
      // Prefix and name are joined as "prefix.name", so one string comparison covers both.
      listed.push_back({std::u16string(list->Data.Prefix) + u"." + list->Data.Name, list->Data.Description});
    }
    std::sort(listed.begin(), listed.end());
    return listed;
  }

  // ---- The model ----

  // The name a listing gives for the ACD of `acl`: the ACD it was stored with while that ACD
  // exists, else the default ACD.
  std::u16string ACDNameOf(const ACLKey& key, const ModelACL& acl) const {
    // A foreign ACL keeps the name its first listing gave. An ACD's own ACL names its own ACD. Any
    // other ACL names the ACD whose serial it holds, or the default ACD when its serial is 0 or
    // that ACD is gone.
    if (acl.foreign) return acl.acd_name;
    if (key.type == kACDType) return key.name;
    for (const auto& [name, acd] : acds_) {
      if (acl.acd_serial != 0 && acd.serial == acl.acd_serial) return name;
    }
    return kDefaultACDName;
  }

  ListedACL Expected(const ACLKey& key, const ModelACL& acl) const {
    return {key.type, key.prefix, key.name, acl.description, acl.owner, ACDNameOf(key, acl)};
  }

  std::vector<Described> ExpectedACDs() const {
    // The baseline ACDs never change, so they are added to the model's ACDs for every comparison.
    auto expected = baseline_acds_;
    for (const auto& [name, acd] : acds_) expected.push_back({name, acd.description});
    std::sort(expected.begin(), expected.end());
    return expected;
  }

  std::vector<Described> ExpectedFADS(const std::u16string& prefix) const {
    std::vector<Described> expected;
    for (const auto& [key, description] : fads_) {
      // Literal prefix match unless the prefix is "any". "A%" selects only FADS whose prefix is
      // exactly "A%".
      if (IsAny(prefix) || key.first == prefix)
        expected.push_back({key.first + u"." + key.second, description});
    }
    std::sort(expected.begin(), expected.end());
    return expected;
  }

  // The whole directory, as the component lists it with "any" keys, equals the model.
  Failure Compare() {
    // The checks run in order (ACDs, every ACL, every FADS, then open handles), and only the first
    // difference is returned.
    if (const auto listed = ListedACDs(), expected = ExpectedACDs(); listed != expected) {
      return "SecIdxACD lists " + Show(listed) + ", the model holds " + Show(expected);
    }
    std::vector<ListedACL> expected_acls;
    for (const auto& [key, acl] : acls_) expected_acls.push_back(Expected(key, acl));
    std::sort(expected_acls.begin(), expected_acls.end());
    // Type 0 with an empty prefix and an empty name is an unfiltered listing.
    if (const auto listed = ListedACLs(ACLRecord(0, u"", u"")); listed != expected_acls) {
      return "SecIdxACL (no filter) lists " + Show(listed) + ", the model holds " + Show(expected_acls);
    }
    SEC_RC rc = 0;
    if (const auto listed = ListedFADS(kAny, &rc), expected = ExpectedFADS(kAny);
        rc != 0 || listed != expected) {
      return "SecIdxFADS(\"%\") gives " + std::to_string(rc) + " " + Show(listed) + ", the model holds " +
             Show(expected);
    }
    if (const int open = OpenHandles(); open != handles_at_start_) {
      return "open handles " + std::to_string(open) + ", " + std::to_string(handles_at_start_) + " at start";
    }
    return {};
  }

  // The entries, default mask and owner of a stored ACL, read through an opened handle.
  Failure CompareEntries(SEC_Handle handle, const SEC_ACLData& read, const ACLKey& key, const ModelACL& acl) {
    // The entries of foreign ACLs are not modelled, so they are not checked.
    if (acl.foreign) return {};
    auto [grants, denials] = Entries(handle);
    // Both sides are sorted by role, so the order in which entries were stored does not matter.
    std::sort(grants.begin(), grants.end(), [](const Ace& a, const Ace& b) { return a.role < b.role; });
    auto expected = acl.grants;
    std::sort(expected.begin(), expected.end(), [](const Ace& a, const Ace& b) { return a.role < b.role; });
    SEC_AccessMask default_mask = 0;
    const SEC_RC rc = GetDefaultMask(handle, &default_mask);
    std::ostringstream out;
    if (grants != expected)
      out << "grants " << Show(grants) << " but the model holds " << Show(expected) << "; ";
    // PutACL stores grants only, so any denial read back is a difference.
    if (!denials.empty()) out << "denials " << Show(denials) << " but none were stored; ";
    if (rc != 0 || default_mask != acl.default_mask) {
      out << "default mask " << default_mask << " (rc " << rc << "), the model holds " << acl.default_mask
          << "; ";
    }
    // Every difference is collected in one message rather than stopping at the first.
    if (std::u16string_view(read.Owner) != acl.owner) {
      out << "owner " << Quoted(read.Owner) << ", the model holds " << Quoted(acl.owner) << "; ";
    }
    if (std::u16string_view(read.ACDName) != ACDNameOf(key, acl)) {
      out << "ACD " << Quoted(read.ACDName) << ", the model holds " << Quoted(ACDNameOf(key, acl)) << "; ";
    }
    return out.str();
  }

  // ---- The steps ----

  Failure Run(const Op& op) {
    // Each step updates the model only after the component has succeeded. A failure leaves the
    // model as it was, for the report.
    switch (op.kind) {
      case Kind::kPutACD:
        return PutACD(op);
      case Kind::kGetACD: {
        SEC_ACDData acd = ACDRecord(op.name);
        const SEC_RC rc = GetACD(admin_, &acd);
        const auto found = acds_.find(op.name);
        if (found == acds_.end()) {
          // Reading a name the model does not hold must give NOT_FOUND, whatever its pattern
          // characters might match.
          return rc == SECERR_NOT_FOUND ? Failure{}
                                        : "got " + std::to_string(rc) + " with description " +
                                              Quoted(acd.Description) + ", expected NOT_FOUND";
        }
        if (rc != 0 || std::u16string_view(acd.Description) != found->second.description) {
          return "got " + std::to_string(rc) + " with description " + Quoted(acd.Description) +
                 ", expected " + Quoted(found->second.description);
        }
        return {};
      }
      case Kind::kDeleteACD: {
        SEC_ACDData acd = ACDRecord(op.name);
        const SEC_RC rc = DeleteACD(admin_, &acd);
        const bool stored = acds_.contains(op.name);
        // A name that holds a pattern character may be refused; then nothing changes.
        if (rc == SECERR_INVALID_NAME && op.name.find_first_of(u"%*") != std::u16string::npos) return {};
        // The only results accepted are success, or NOT_FOUND for a name the model does not hold.
        // Any other code is a failure.
        if (rc != 0 && !(rc == SECERR_NOT_FOUND && !stored)) return "got " + std::to_string(rc);
        acds_.erase(op.name);
        // Deleting an ACD also removes its own ACL. ACLs it governed keep their serial, so they
        // now list the default ACD.
        acls_.erase({kACDType, kACDPrefix, op.name});
        return {};
      }
      case Kind::kPutACL:
        return PutACL(op);
      case Kind::kGetACL: {
        const ACLKey key{op.type, op.prefix, op.name};
        SEC_ACLData acl = ACLRecord(op.type, op.prefix, op.name);
        const SEC_RC rc = GetACL(admin_, &acl);
        const auto found = acls_.find(key);
        if (found == acls_.end()) {
          return rc == SECERR_NOT_FOUND ? Failure{}
                                        : "got " + std::to_string(rc) + " with description " +
                                              Quoted(acl.Description) + ", expected NOT_FOUND";
        }
        const ListedACL expected = Expected(key, found->second);
        // Both the description and the ACD name are compared. The ACD name shows which ACD the
        // component took the key to be governed by.
        if (rc != 0 || std::u16string_view(acl.Description) != expected.description ||
            std::u16string_view(acl.ACDName) != expected.acd_name) {
          return "got " + std::to_string(rc) + " with description " + Quoted(acl.Description) + " and ACD " +
                 Quoted(acl.ACDName) + ", expected " + Quoted(expected.description) + " and " +
                 Quoted(expected.acd_name);
        }
        return {};
      }
      case Kind::kReadACL: {
        const ACLKey key{op.type, op.prefix, op.name};
        SEC_ACLData acl = ACLRecord(op.type, op.prefix, op.name);
        SEC_Handle handle = 0;
        const SEC_RC rc = OpenACL(admin_, &acl, &handle);
        const auto found = acls_.find(key);
        Failure failure;
        if (found == acls_.end()) {
          if (rc != SECERR_NOT_FOUND)
            failure = "SecOpenACL got " + std::to_string(rc) + ", expected NOT_FOUND";
        } else if (rc != 0) {
          failure = "SecOpenACL got " + std::to_string(rc);
        } else {
          failure = CompareEntries(handle, acl, key, found->second);
        }
        // A handle that opened is closed even when the comparison failed, so the handle check in
        // Compare stays valid for later steps.
        if (rc == 0) CloseHandle(handle);
        return failure;
      }
      case Kind::kDeleteACL: {
        SEC_ACLData acl = ACLRecord(op.type, op.prefix, op.name);
        const SEC_RC rc = DeleteACL(admin_, &acl);
        const bool stored = acls_.contains({op.type, op.prefix, op.name});
        // Same rule as for ACDs: success, or NOT_FOUND for an ACL that is not stored.
        if (rc != 0 && !(rc == SECERR_NOT_FOUND && !stored)) return "got " + std::to_string(rc);
        acls_.erase({op.type, op.prefix, op.name});
        return {};
      }
      case Kind::kIndexACL:
        return IndexACL(op);
      case Kind::kPutFADS:
        return PutFADS(op);
      case Kind::kGetFADS: {
        SEC_FADSData fads = FADSRecord(op.prefix, op.name);
        const SEC_RC rc = GetFADS(admin_, &fads);
        const auto found = fads_.find({op.prefix, op.name});
        if (found == fads_.end()) {
          return rc == SECERR_NOT_FOUND ? Failure{}
                                        : "got " + std::to_string(rc) + " with description " +
                                              Quoted(fads.Description) + ", expected NOT_FOUND";
        }
        if (rc != 0 || std::u16string_view(fads.Description) != found->second) {
          return "got " + std::to_string(rc) + " with description " + Quoted(fads.Description) +
                 ", expected " + Quoted(found->second);
        }
        return {};
      }
      case Kind::kDeleteFADS: {
        SEC_FADSData fads = FADSRecord(op.prefix, op.name);
        const SEC_RC rc = DeleteFADS(admin_, &fads);
        // Deleting a FADS that the model does not hold must give NOT_FOUND. The check does not
        // depend on the result of any other record.
        if (!fads_.contains({op.prefix, op.name})) {
          return rc == SECERR_NOT_FOUND ? Failure{} : "got " + std::to_string(rc) + ", expected NOT_FOUND";
        }
        if (rc != 0) return "got " + std::to_string(rc);
        fads_.erase({op.prefix, op.name});
        // Deleting a FADS also removes its own ACL.
        acls_.erase({kFADSType, op.prefix, op.name});
        return {};
      }
      case Kind::kIndexFADS: {
        SEC_RC rc = 0;
        const auto listed = ListedFADS(op.prefix, &rc);
        const auto expected = ExpectedFADS(op.prefix);
        if (rc != 0 || listed != expected) {
          return "got " + std::to_string(rc) + " " + Show(listed) + ", expected " + Show(expected);
        }
        return {};
      }
    }
    return "unknown step";
  }

  Failure PutACD(const Op& op) {
    SEC_Handle handle = 0;
    SEC_ACDData acd = ACDRecord(op.name);
    const bool stored = acds_.contains(op.name);
    // With by_name set, the open reads the stored ACD through the record. Otherwise it opens a
    // fresh handle. The test expects the open to succeed either way.
    const SEC_RC opened = OpenACD(admin_, op.by_name ? &acd : nullptr, &handle);
    if (opened != 0) return "SecOpenACD got " + std::to_string(opened);
    if (op.by_name && stored && std::u16string_view(acd.Description) != acds_[op.name].description) {
      CloseHandle(handle);
      return "SecOpenACD read description " + Quoted(acd.Description) + ", expected " +
             Quoted(acds_[op.name].description);
    }
    acd = ACDRecord(op.name, op.text);
    const SEC_RC rc = UpdateACD(handle, &acd);
    CloseHandle(handle);
    if (rc != 0) return "SecUpdateACD got " + std::to_string(rc);
    // Action reports whether the update created the ACD (1) or changed an existing one (2), which
    // must agree with the model.
    if (acd.Action != (stored ? 2 : 1)) {
      return "SecUpdateACD Action " + std::to_string(acd.Action) + ", expected " + (stored ? "2" : "1");
    }
    if (stored) {
      acds_[op.name].description = op.text;
    } else {
      // A new ACD gets the next serial, so an ACL made for an earlier ACD of the same name does
      // not follow this one.
      acds_[op.name] = {op.text, ++serial_};
      // The new ACD's own ACL: its administrators hold every right; one left behind stays.
      acls_.try_emplace(
          {kACDType, kACDPrefix, op.name},
          ModelACL{op.text, kAdmin, 0, u"", false, {{u"Zelto Administrator", SEC_ACCESS_ALL}}, 0});
    }
    return {};
  }

  Failure PutACL(const Op& op) {
    const ACLKey key{op.type, op.prefix, op.name};
    const auto found = acls_.find(key);
    SEC_ACLData acl = ACLRecord(op.type, op.prefix, op.name);
    SEC_Handle handle = 0;
    // A key the model does not hold must give NOT_FOUND, since any other result means a
    // neighbour's record was found. Only then is a fresh handle opened. A stored key must open,
    // and its entries must match the model before they are overwritten.
    SEC_RC rc = OpenACL(admin_, &acl, &handle);
    if (found == acls_.end()) {
      if (rc != SECERR_NOT_FOUND) {
        if (rc == 0) CloseHandle(handle);
        return "SecOpenACL of a key not stored got " + std::to_string(rc) + " with description " +
               Quoted(acl.Description);
      }
      // The handle is reset before the second open, so a value left by the failed open is not
      // reused.
      handle = 0;
      rc = OpenACL(admin_, nullptr, &handle);
      if (rc != 0) return "SecOpenACL of a new ACL got " + std::to_string(rc);
    } else {
      if (rc != 0) return "SecOpenACL got " + std::to_string(rc);
      if (Failure failure = CompareEntries(handle, acl, key, found->second); !failure.empty()) {
        CloseHandle(handle);
        return "SecOpenACL read " + failure;
      }
    }
    // Exactly the op's entries.
    auto [grants, denials] = Entries(handle);
    // Every current grant and denial is deleted before the op's grants are put, so the ACL ends
    // with exactly the op's entries.
    for (const auto* list : {&grants, &denials}) {
      for (const Ace& ace : *list) {
        SEC_ACEData entry = ACERecord(list == &grants ? SEC_ACE_GRANT : SEC_ACE_DENY, ace.role);
        DeleteACE(handle, &entry);
      }
    }
    PutEntries(handle, {op.grants, {}, op.default_mask});
    acl = ACLRecord(op.type, op.prefix, op.name, op.acd, op.owner, op.text);
    rc = UpdateACL(handle, &acl);
    CloseHandle(handle);

    // Serial 0 stands for the default ACD.
    uint64_t serial = 0;
    if (op.acd != kDefaultACDName) {
      const auto governing = acds_.find(op.acd);
      if (governing == acds_.end()) {
        // An ACD the model does not hold must be refused with ACD_NOT_FOUND. The model then keeps
        // its previous entry for the key.
        return rc == SECERR_ACD_NOT_FOUND ? Failure{}
                                          : "SecUpdateACL with an ACD not stored got " + std::to_string(rc) +
                                                ", expected ACD_NOT_FOUND";
      }
      serial = governing->second.serial;
    }
    if (rc != 0) return "SecUpdateACL got " + std::to_string(rc);
    if (acl.Action != (found != acls_.end() ? 2 : 1)) {
      return "SecUpdateACL Action " + std::to_string(acl.Action) + ", expected " +
             (found != acls_.end() ? "2" : "1");
    }
    // The whole entry is replaced, including the foreign flag, so an overwritten foreign ACL is
    // fully modelled from here on.
    acls_[key] = ModelACL{op.text, op.owner, serial, u"", false, op.grants, op.default_mask};
    return {};
  }

  Failure IndexACL(const Op& op) {
    SEC_ACLData filter = ACLRecord(op.type, op.prefix, op.name, op.acd);
    SEC_RC rc = 0;
    const auto listed = ListedACLs(filter, &rc);
    // Filtering by ACD is active only for a literal ACD name. An unknown name leaves acd_exists
    // false, so the expected listing is empty and still needs rc 0.
    const bool by_acd = !IsAny(op.acd);
    uint64_t serial = 0;
    bool acd_exists = false;
    if (by_acd) {
      if (const auto governing = acds_.find(op.acd); governing != acds_.end()) {
        serial = governing->second.serial;
        acd_exists = true;
      }
    }
    std::vector<ListedACL> expected;
    for (const auto& [key, acl] : acls_) {
      // Type 0 and '%' accept any type. Any other type, '+' and '*' included, must be equal.
      if (op.type != 0 && op.type != '%' && key.type != op.type) continue;
      if (!IsAny(op.prefix) && key.prefix != op.prefix) continue;
      if (!IsAny(op.name) && key.name != op.name) continue;
      if (by_acd) {
        // ACLs name an ACD by its identifier; an ACD's own ACL and the foreign ones name none.
        if (!acd_exists || acl.foreign || key.type == kACDType || acl.acd_serial != serial) continue;
        ListedACL item = Expected(key, acl);
        // Listings filtered by ACD report the filter's name as each row's ACD name.
        item.acd_name = op.acd;
        expected.push_back(item);
      } else {
        expected.push_back(Expected(key, acl));
      }
    }
    std::sort(expected.begin(), expected.end());
    if (rc != 0 || listed != expected) {
      return "got " + std::to_string(rc) + " " + Show(listed) + ", expected " + Show(expected);
    }
    return {};
  }

  Failure PutFADS(const Op& op) {
    const auto key = std::make_pair(op.prefix, op.name);
    const bool stored = fads_.contains(key);
    SEC_FADSData fads = FADSRecord(op.prefix, op.name);
    SEC_Handle handle = 0;
    SEC_RC rc = OpenFADS(admin_, op.by_name ? &fads : nullptr, &handle);
    // Opening by name a FADS that is not stored must fail with some nonzero code, and then a fresh
    // handle is opened. This differs from PutACD, whose open has to succeed.
    if (op.by_name && !stored) {
      if (rc == 0) {
        CloseHandle(handle);
        return "SecOpenFADS of a FADS not stored succeeded with description " + Quoted(fads.Description);
      }
      handle = 0;
      rc = OpenFADS(admin_, nullptr, &handle);
    }
    if (rc != 0) return "SecOpenFADS got " + std::to_string(rc);
    if (op.by_name && stored && std::u16string_view(fads.Description) != fads_[key]) {
      CloseHandle(handle);
      return "SecOpenFADS read description " + Quoted(fads.Description) + ", expected " + Quoted(fads_[key]);
    }
    fads = FADSRecord(op.prefix, op.name, op.text);
    rc = UpdateFADS(handle, &fads);
    CloseHandle(handle);
    if (rc != 0) return "SecUpdateFADS got " + std::to_string(rc);
    if (!stored) {
      // A new FADS brings its own ACL, owned by kAdmin with no entries. try_emplace leaves any ACL
      // already modelled under that key alone.
      acls_.try_emplace({kFADSType, op.prefix, op.name}, ModelACL{op.text, kAdmin, 0, u"", false, {}, 0});
    }
    fads_[key] = op.text;
    return {};
  }

  std::vector<std::u16string> StoredACDNames() const {
    std::vector<std::u16string> names;
    // The names come out in map order, so the generator sees them in a fixed order and a seed
    // stays reproducible.
    for (const auto& entry : acds_) names.push_back(entry.first);
    return names;
  }

  // These maps are the model Compare checks against. The baseline is fixed after SetUp, and
  // serial_ holds the last serial given to an ACD.
  std::vector<Described> baseline_acds_;
  std::map<std::u16string, ModelACD> acds_;
  std::map<ACLKey, ModelACL> acls_;
  std::map<std::pair<std::u16string, std::u16string>, std::u16string> fads_;
  uint64_t serial_ = 0;
  int handles_at_start_ = 0;

 public:
  // Runs one step and compares; the sequence so far is shown with a difference.
  void RunStep(const Op& op) {
    // The step is logged before it runs, so the failing step is the last line of the sequence
    // shown.
    sequence_ += "  " + std::to_string(steps_++) + ": " + Describe(op) + "\n";
    Failure failure = Run(op);
    // The directory is compared only when the step's own checks passed, so one message names one
    // difference.
    if (failure.empty()) failure = Compare();
    ASSERT_TRUE(failure.empty()) << "step " << steps_ - 1 << " " << Describe(op) << ": " << failure
                                 << "\nthe sequence:\n"
                                 << sequence_;
  }

 private:
  std::string sequence_;
  int steps_ = 0;
};

// Each seed runs 300 steps on the same directory, each step starting from the state the previous
// step left.
constexpr int kSteps = 300;

class NamesModelTest : public NamesModel, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(NamesModelTest, EveryStepReachesExactlyItsOwnRecords) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator generator(seed);
  for (int step = 0; step < kSteps; ++step) {
    // Drawn after the previous step ran: the ACDs a step may name are the stored ones.
    ASSERT_NO_FATAL_FAILURE(RunStep(generator.Next(step, StoredACDNames())));
  }
}

// Five seeds, each a separate test instance with its own fixture directory.
constexpr uint32_t kSeeds[] = {1, 7, 42, 1234, 99991};
INSTANTIATE_TEST_SUITE_P(Seeds, NamesModelTest, ::testing::ValuesIn(kSeeds));

// Short sequences that once reached another name's records, kept as they were found.
struct Scenario {
  // Also used as the test's parameter name, so it must contain only letters, digits and
  // underscores.
  const char* label;
  std::vector<Op> ops;
};
std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.label; }

Op PutACDStep(std::u16string name) {
  // by_name stays false, so the ACD is opened as a fresh handle and its description is set to
  // "new".
  return {.kind = Kind::kPutACD, .name = std::move(name), .text = u"new"};
}
Op PutACLStep(char type, std::u16string prefix, std::u16string name, std::u16string acd) {
  // An owner of kAdmin, one Clerk read grant, and a default mask of 0.
  return {.kind = Kind::kPutACL,
          .type = type,
          .prefix = std::move(prefix),
          .name = std::move(name),
          .acd = std::move(acd),
          .text = u"acl",
          .owner = kAdmin,
          .grants = {{u"Clerk", SEC_ACCESS_READ}}};
}
Op PutFADSStep(std::u16string prefix, std::u16string name) {
  return {.kind = Kind::kPutFADS, .prefix = std::move(prefix), .name = std::move(name), .text = u"fads"};
}

// Each scenario is a short fixed sequence. RunStep still checks the whole directory against the
// model after every step.
const Scenario kScenarios[] = {
    // The ACD "??" exists, but its name read as a pattern finds only an ACD "?".
    {"ACLGovernedByACDWithQuestionMarks", {PutACDStep(u"??"), PutACLStep('T', u"P", u"N", u"??")}},
    // Creating the ACL of "A%" finds the ACL of "AB" and updates a record that is not there.
    {"ACLCreatedBesidePatternNeighbour",
     {PutACLStep('T', u"P", u"AB", kDefaultACDName), PutACLStep('T', u"P", u"A%", kDefaultACDName)}},
    // A prefix with '%' lists the FADS of other prefixes.
    {"FADSIndexByPrefixWithPercent", {PutFADSStep(u"AB", u"N"), {.kind = Kind::kIndexFADS, .prefix = u"A%"}}},
    // A name filter with '%' lists the ACLs of other names.
    {"ACLIndexByNameWithPercent",
     {PutACDStep(u"A"), {.kind = Kind::kIndexACL, .type = kACDType, .name = u"A%"}}},
};

class NamesScenarioTest : public NamesModel, public ::testing::WithParamInterface<Scenario> {};

TEST_P(NamesScenarioTest, ReachesExactlyItsOwnRecords) {
  for (const Op& op : GetParam().ops) ASSERT_NO_FATAL_FAILURE(RunStep(op));
}

// The label becomes the name of each test instance.
INSTANTIATE_TEST_SUITE_P(Found, NamesScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& found) { return found.param.label; });

}  // namespace
}  // namespace qx7sec::testing
