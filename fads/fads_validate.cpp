// The check of a FADS tree from outside. See fads_validate.h.
//
// Runs under the caller's gate; its only memory is one temporary heap for the sorted views that
// find repeated names and shared ACL bodies, so that a FADS of many tables costs n log n
// comparisons, not n squared.
#include "fads/fads_validate.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>

#include "access/acl_support.h"
#include "component/frame.h"
#include "component/lists.h"
#include "component/seccutil.h"
#include "component/wide_text.h"
#include "qx7sec/records.h"

namespace qx7sec {
namespace {

constexpr const char* kRequester = "ValidateFADSTree";
constexpr std::size_t kMaxRoleLength = std::size(SEC_ACEData{}.Role) - 1;
constexpr std::size_t kPlaceCapacity = 64;

// Whether `list` holds exactly `count` nodes from `first` to `last`, each linked to the one
// before it. The walk ends after `count` nodes, so a list that loops ends it too.
template <class Node>
bool Consistent(const ListHeader<Node>& list) {
  const Node* previous = nullptr;
  const Node* node = list.first;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (node == nullptr || node->prev != previous) return false;
    previous = node;
    node = node->next;
  }
  return node == nullptr && list.last == previous;
}

// A table (column 0) or a column, by positions from 1: "Table 2", "Table 2 column 1".
struct Place {
  char text[kPlaceCapacity];
  Place(uint32_t table, uint32_t column) {
    if (column == 0) {
      HostFormat(text, sizeof text, "Table %d", static_cast<int>(table));
    } else {
      HostFormat(text, sizeof text, "Table %d column %d", static_cast<int>(table), static_cast<int>(column));
    }
  }
};

// Where an ACL is held: the table default ACL (table 0), a table's own ACL or its column default
// ACL, or a column's own ACL.
struct ACLPlace {
  uint32_t table;
  uint32_t column;
  bool is_default;

  void Describe(char (&text)[kPlaceCapacity]) const {
    if (table == 0) {
      HostFormat(text, sizeof text, "Table default ACL");
    } else if (is_default) {
      HostFormat(text, sizeof text, "Table %d column default ACL", static_cast<int>(table));
    } else {
      const Place element(table, column);
      HostFormat(text, sizeof text, "%s ACL", element.text);
    }
  }
};

// A name of a list and its position there, from 1.
struct Named {
  const char16_t* name;
  uint32_t position;
};

template <class Node>
const char16_t* NameOf(const Node& node) {
  return node.name;
}

// An ACL body and where it is held; `order` keeps the places in the order of the tree.
struct Held {
  const ACLBody* body;
  ACLPlace place;
  uint32_t order;
};

class Validator {
 public:
  explicit Validator(Frame& f) : f_(f), heap_(f, kRequester) {}

  Reported Run(const FADSContents& contents) {
    if (const SEC_RC rc = heap_.Open(); rc != 0) return f_.CalleeFailed(rc, "SecIntHeapOpen failed");
    if (!Consistent(contents.tables)) return Fault("FADS", "table count does not match its tables");
    uint32_t position = 0;
    uint64_t bodies = 1;  // the table default ACL
    for (const FADSTableEntry* table = contents.tables.first; table != nullptr; table = table->next) {
      if (const Reported rc = CheckTable(*table, ++position)) return rc;
      bodies += 2 + uint64_t{table->columns.count};
    }
    uint32_t first = 0, second = 0;
    if (const Reported rc = FindRepeat(contents.tables, NameOf<FADSTableEntry>, &first, &second)) return rc;
    if (first != 0) {
      return f_.FailFormat(SECERR_INVALID_FORMAT, Where::current(), "Tables %d and %d have the same name",
                           static_cast<int>(first), static_cast<int>(second));
    }
    return CheckACLs(contents, bodies);
  }

 private:
  template <class... Args>
  Reported Fault(const char* place, const char* format, Args... args) {
    char detail[Frame::kMessageCapacity];
    HostFormat(detail, sizeof detail, format, args...);
    return f_.FailFormat(SECERR_INVALID_FORMAT, Where::current(), "%s: %s", place, detail);
  }

  // Room for `count` records of T on the temporary heap.
  template <class T>
  Reported Allocate(uint64_t count, T** out) {
    const uint64_t bytes = std::max<uint64_t>(count, 1) * sizeof(T);
    if (bytes > UINT32_MAX) return f_.CalleeFailed(SECERR_HEAP_ALLOC_FAILED, "SecIntHeapAlloc");
    if (const SEC_RC rc = HeapAllocate(f_, heap_.get(), kRequester, out, static_cast<uint32_t>(bytes));
        rc != 0) {
      return f_.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    return f_.Done();
  }

  // A name of 1 to `limit` characters and an ACL state that matches the body held.
  template <class Entry>
  Reported CheckEntry(const Entry& entry, const Place& place, std::size_t limit) {
    if (IsEmpty(entry.name)) return Fault(place.text, "name not specified");
    if (View(entry.name, limit + 1).size() > limit) {
      return Fault(place.text, "name longer than %d characters", static_cast<int>(limit));
    }
    if (entry.acl_kind < kACLKindNone || entry.acl_kind > kACLKindUnique) {
      return Fault(place.text, "ACL state %d invalid", static_cast<int>(entry.acl_kind));
    }
    if (entry.acl_kind == kACLKindUnique && entry.acl == nullptr) return Fault(place.text, "own ACL missing");
    if (entry.acl_kind != kACLKindUnique && entry.acl != nullptr) {
      return Fault(place.text, "ACL held in ACL state %d", static_cast<int>(entry.acl_kind));
    }
    return f_.Done();
  }

  Reported CheckTable(const FADSTableEntry& table, uint32_t position) {
    const Place place(position, 0);
    if (const Reported rc = CheckEntry(table, place, kMaxTableNameLength)) return rc;
    if (!Consistent(table.columns)) return Fault(place.text, "column count does not match its columns");
    uint32_t column_position = 0;
    for (const FADSColumnEntry* column = table.columns.first; column != nullptr; column = column->next) {
      const Place column_place(position, ++column_position);
      if (const Reported rc = CheckEntry(*column, column_place, kMaxColumnNameLength)) return rc;
    }
    uint32_t first = 0, second = 0;
    if (const Reported rc = FindRepeat(table.columns, NameOf<FADSColumnEntry>, &first, &second)) return rc;
    if (first == 0) return f_.Done();
    return Fault(place.text, "columns %d and %d have the same name", static_cast<int>(first),
                 static_cast<int>(second));
  }

  // The positions (from 1) of two nodes of `list` whose names (`name_of`) compare equal, the
  // first such pair in name order; 0 and 0 when all differ.
  template <class Node, class NameOf>
  Reported FindRepeat(const ListHeader<Node>& list, NameOf name_of, uint32_t* first, uint32_t* second) {
    *first = *second = 0;
    if (list.count < 2) return f_.Done();
    Named* names = nullptr;
    if (const Reported rc = Allocate(list.count, &names)) return rc;
    uint32_t n = 0;
    for (const Node* node = list.first; node != nullptr; node = node->next) {
      names[n].name = name_of(*node);
      names[n].position = n + 1;
      ++n;
    }
    std::sort(names, names + n, [](const Named& a, const Named& b) {
      const int32_t order = CompareWide(a.name, b.name);
      return order != 0 ? order < 0 : a.position < b.position;
    });
    for (uint32_t i = 1; i < n; ++i) {
      if (CompareWide(names[i - 1].name, names[i].name) == 0) {
        *first = names[i - 1].position;
        *second = names[i].position;
        break;
      }
    }
    return f_.Done();
  }

  // Every ACL held, in the order of the tree, then that no body is held twice.
  Reported CheckACLs(const FADSContents& contents, uint64_t capacity) {
    Held* held = nullptr;
    if (const Reported rc = Allocate(capacity, &held)) return rc;
    uint32_t n = 0;
    auto hold = [&](const ACLBody* body, ACLPlace place) -> Reported {
      if (body == nullptr) return f_.Done();
      if (const Reported rc = CheckACL(*body, place)) return rc;
      held[n] = {body, place, n};
      ++n;
      return f_.Done();
    };
    if (const Reported rc = hold(contents.table_default_acl, {0, 0, true})) return rc;
    uint32_t t = 0;
    for (const FADSTableEntry* table = contents.tables.first; table != nullptr; table = table->next) {
      ++t;
      if (const Reported rc = hold(table->acl, {t, 0, false})) return rc;
      if (const Reported rc = hold(table->column_default_acl, {t, 0, true})) return rc;
      uint32_t c = 0;
      for (const FADSColumnEntry* column = table->columns.first; column != nullptr; column = column->next) {
        if (const Reported rc = hold(column->acl, {t, ++c, false})) return rc;
      }
    }
    std::sort(held, held + n, [](const Held& a, const Held& b) {
      return a.body != b.body ? std::less<const ACLBody*>()(a.body, b.body) : a.order < b.order;
    });
    for (uint32_t i = 1; i < n; ++i) {
      if (held[i - 1].body != held[i].body) continue;
      char first[kPlaceCapacity], second[kPlaceCapacity];
      held[i - 1].place.Describe(first);
      held[i].place.Describe(second);
      return Fault(second, "also held as %s", first);
    }
    return f_.Done();
  }

  Reported CheckACL(const ACLBody& body, const ACLPlace& place) {
    char where[kPlaceCapacity];
    place.Describe(where);
    if (body.default_role_mask > acl::kAllRights) return Fault(where, "default role access mask over 127");
    if (const Reported rc = CheckEntries(body.grants, SEC_ACE_GRANT, where, "grant")) return rc;
    return CheckEntries(body.denials, SEC_ACE_DENY, where, "deny");
  }

  // The entries of one list: all of `type`, each with a role and a mask of the seven rights, no
  // role twice (the list is searched by role, so a second entry would never be found).
  Reported CheckEntries(const ListHeader<ACENode>& list, uint8_t type, const char* where, const char* word) {
    if (!Consistent(list)) return Fault(where, "%s count does not match its entries", word);
    uint32_t position = 0;
    for (const ACENode* node = list.first; node != nullptr; node = node->next) {
      const ACERecord& entry = node->entry;
      const int at = static_cast<int>(++position);
      if (entry.type != type) {
        return Fault(where, "%s %d: type %d is not a %s", word, at, static_cast<int>(entry.type), word);
      }
      const std::size_t role = FieldView(entry.role).size();
      if (role == 0) return Fault(where, "%s %d: role not specified", word, at);
      if (role > kMaxRoleLength) {
        return Fault(where, "%s %d: role longer than %d characters", word, at,
                     static_cast<int>(kMaxRoleLength));
      }
      if (entry.mask > acl::kAllRights) return Fault(where, "%s %d: mask over 127", word, at);
    }
    uint32_t first = 0, second = 0;
    auto role_of = [](const ACENode& node) -> const char16_t* { return node.entry.role; };
    if (const Reported rc = FindRepeat(list, role_of, &first, &second)) return rc;
    if (first == 0) return f_.Done();
    return Fault(where, "%s entries %d and %d name the same role", word, static_cast<int>(first),
                 static_cast<int>(second));
  }

  Frame& f_;
  TemporaryHeap heap_;
};

}  // namespace

Reported ValidateFADSTree(Frame& f, const FADSContents& contents) { return Validator(f).Run(contents); }

}  // namespace qx7sec
