// Privileges: the numbered rights 1 to 256 that a role grants or denies, the privilege map of the
// roles a token holds in an ACD, and the privilege check. A denial by any held role wins over
// every grant, "all privileges" included.
//
// All of it runs under the component gate; SecIntBuildMap inside its caller's hold.
#include <cstring>

#include "component/entry_points.h"
#include "component/seccutil.h"
#include "component/security_state.h"
#include "definitions/definitions.h"
#include "definitions/defs_support.h"

namespace {

using qx7sec::Frame;
using qx7sec::PrivilegeMap;
using qx7sec::PrivilegeSet;
using qx7sec::Reported;
using qx7sec::defs::RoleHandle;

constexpr const char* kSource = "SECCPRIV.c";
constexpr uint32_t kAllPrivileges = 0;
constexpr uint32_t kMaxPrivilege = 256;

constexpr qx7sec::FrameOptions Framed(const char* name,
                                      qx7sec::StateTest state_test = qx7sec::StateTest::kSkip) {
  return {name, kSource, qx7sec::Gate::kTake, state_test};
}

// For operations that run inside their caller's hold of the gate.
constexpr qx7sec::FrameOptions InsideHold(const char* name) {
  return {name, kSource, qx7sec::Gate::kSkip, qx7sec::StateTest::kSkip};
}

bool IsAll(const PrivilegeSet* set) {
  return set != nullptr && set->total_count == 1 && set->denied_count == 0 &&
         set->Numbers()[0] == kAllPrivileges;
}

// Privilege p of the 256-bit map is bit 0x80 >> (p % 8) of byte p / 8; 256 lies beside the bits.
unsigned char* MapBytes(PrivilegeMap* map) { return reinterpret_cast<unsigned char*>(map->words); }
const unsigned char* MapBytes(const PrivilegeMap* map) {
  return reinterpret_cast<const unsigned char*>(map->words);
}
unsigned char BitOf(uint32_t privilege) { return static_cast<unsigned char>(0x80u >> (privilege % 8)); }

void Grant(PrivilegeMap* map, uint32_t privilege) {
  if (privilege == kMaxPrivilege) {
    map->privilege_256 |= qx7sec::kPrivilege256Granted;
  } else if (privilege < kMaxPrivilege) {
    MapBytes(map)[privilege / 8] |= BitOf(privilege);
  }
}

// Denials go to the working map, which the caller ANDs into the privilege map at the end; 256
// is marked in the privilege map itself, where only the check reads it.
void Deny(PrivilegeMap* map, PrivilegeMap* working, uint32_t privilege) {
  if (privilege == kMaxPrivilege) {
    map->privilege_256 |= qx7sec::kPrivilege256Denied;
  } else if (privilege < kMaxPrivilege) {
    MapBytes(working)[privilege / 8] &= static_cast<unsigned char>(~BitOf(privilege));
  }
}

bool Holds(const PrivilegeMap& map, uint32_t privilege) {
  if (privilege == kMaxPrivilege) {
    return (map.privilege_256 & qx7sec::kPrivilege256Granted) != 0 &&
           (map.privilege_256 & qx7sec::kPrivilege256Denied) == 0;
  }
  return privilege < kMaxPrivilege && (MapBytes(&map)[privilege / 8] & BitOf(privilege)) != 0;
}

}  // namespace

uint32_t SecIntPrivCheck(SECProcessBlock* process, const PrivilegeSet* set, uint32_t privilege) {
  if (set == nullptr) return 1;
  if (process == nullptr || !qx7sec::SecurityState(*process).privilege_security()) return 1;
  if (IsAll(set)) return 1;
  const uint32_t granted = set->total_count - set->denied_count;
  for (uint32_t k = 0; k < granted; ++k) {
    if (set->Numbers()[k] == privilege) return 1;
  }
  return 0;
}

SEC_RC SecIntBuildMap(SEC_Handle role_handle, PrivilegeMap* map, PrivilegeMap* working) {
  return qx7sec::RunPublic(InsideHold("SecIntBuildMap"), [&](Frame& f) -> Reported {
    RoleHandle handle;
    if (const Reported rc = qx7sec::defs::ValidateRole(f, role_handle, &handle)) return rc;
    const PrivilegeSet* set = handle.role()->privileges;
    if (set == nullptr) return f.Done();
    const uint32_t granted = set->total_count - set->denied_count;
    for (uint32_t k = 0; k < set->total_count; ++k) {
      const uint32_t privilege = set->Numbers()[k];
      if (k < granted) {
        Grant(map, privilege);
      } else {
        Deny(map, working, privilege);
      }
    }
    if ((MapBytes(map)[0] & 0x80u) != 0) {
      std::memset(map->words, 0xFF, sizeof map->words);
      map->privilege_256 |= qx7sec::kPrivilege256Granted;
    }
    // Whoever merges the two maps may AND the whole record; that must not drop privilege 256.
    working->privilege_256 = ~0u;
    return f.Done();
  });
}

SEC_RC SecCheckPrivilege(SEC_Token token, const char16_t* acd_name, uint32_t privilege,
                         uint32_t* has_privilege) {
  return qx7sec::RunPublic(Framed("SecCheckPrivilege", qx7sec::StateTest::kRun), [&](Frame& f) -> Reported {
    if (privilege == 0 || privilege > kMaxPrivilege) return f.Fail(SECERR_INVALID_PARM, "privilege invalid");
    if (has_privilege == nullptr) return f.Fail(SECERR_INVALID_PARM, "null HasPrivilege invalid");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;

    if (token == SEC_PRIVILEGED_TOKEN) {
      *has_privilege = 1;
      if (f.Traces(SEC_TRACE_DETAIL)) {
        f.TraceFormat("SL05", qx7sec::Where::current(), "%s - all privileges allowed",
                      "SEC_PRIVILEGED_TOKEN");
      }
      return f.Done();
    }
    const qx7sec::SecurityState state(*f.process());
    if (!state.privilege_security()) {
      *has_privilege = 1;
      if (!state.off(qx7sec::Switch::kPrivilegeSecurity)) return f.Done();
      if (f.Traces(SEC_TRACE_DETAIL)) {
        f.TraceFormat("SL05", qx7sec::Where::current(), "%s - all privileges allowed",
                      "Access Security disabled");
      }
      if (f.Traces(SEC_TRACE_SECURITY_OFF)) return f.Fail(static_cast<int16_t>(0xFFFF), "Security Disabled");
      return f.Done();
    }

    const char16_t* name = qx7sec::IsEmpty(acd_name) ? qx7sec::kDefaultACDName : acd_name;
    qx7sec::ACDEntry* entry = nullptr;
    if (const SEC_RC rc = qx7sec::kAccessServices.find_acds(token, name, &entry); rc != 0) {
      return f.CalleeFailed(rc, "SecIntFindACDs");
    }
    const bool held = Holds(entry->privileges, privilege);
    *has_privilege = held ? 1 : 0;
    if (f.Traces(SEC_TRACE_DETAIL)) {
      f.TraceFormat("SL05", qx7sec::Where::current(), held ? "Privilege %d granted" : "Privilege %d denied",
                    static_cast<int>(privilege));
    }
    return f.Done();
  });
}

SEC_RC SecGetPrivilegeList(SEC_Handle role_handle, uint32_t* out_all, SEC_PrivList** out_list,
                           RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic(Framed("SecGetPrivilegeList"), [&](Frame& f) -> Reported {
    if (out_list == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_PrivList invalid");
    if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
    // A missing out variable is refused too: the answer needs somewhere to go.
    if (out_all == nullptr) return f.Fail(SECERR_INVALID_PARM, "null AllPrivileges invalid");
    RoleHandle handle;
    if (const Reported rc = qx7sec::defs::ValidateRole(f, role_handle, &handle)) return rc;

    const PrivilegeSet* set = handle.role()->privileges;
    *out_all = 0;
    if (IsAll(set)) {
      *out_all = 1;
      *out_list = nullptr;
      *out_heap = nullptr;
      return f.Done();
    }
    const uint32_t total = set != nullptr ? set->total_count : 0;
    const uint32_t denied = set != nullptr ? set->denied_count : 0;
    qx7sec::ReturnHeap heap(f);
    if (const Reported rc = heap.Open()) return rc;
    const uint64_t bytes = offsetof(SEC_PrivList, Entries) + uint64_t{sizeof(SEC_PrivEntry)} * total;
    void* memory = nullptr;
    if (const SEC_RC rc = SecIntHeapAlloc(
            f.thread(), f.process(), heap.get(), "SecGetPrivilegeList",
            static_cast<uint32_t>(bytes < sizeof(SEC_PrivList) ? sizeof(SEC_PrivList) : bytes), &memory);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
    }
    auto* list = static_cast<SEC_PrivList*>(memory);
    list->Count = total;
    for (uint32_t k = 0; k < total; ++k) {
      list->Entries[k].PrivilegeId = set->Numbers()[k];
      list->Entries[k].PrivilegeKind = k < total - denied ? SEC_PRIV_GRANTED : SEC_PRIV_DENIED;
    }
    *out_list = list;
    heap.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecSetPrivilegeList(SEC_Handle role_handle, uint32_t all, SEC_PrivList* list) {
  return qx7sec::RunPublic(Framed("SecSetPrivilegeList"), [&](Frame& f) -> Reported {
    uint32_t total = 1;
    if (all == 0) {
      if (list == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_PrivList invalid");
      total = list->Count;
    }
    RoleHandle handle;
    if (const Reported rc = qx7sec::defs::ValidateRole(f, role_handle, &handle)) return rc;
    if (total == 0) {
      handle.role()->privileges = nullptr;
      return f.Done();
    }
    // A count whose set could not be one heap request is no list a caller can have built.
    if (total > (UINT32_MAX - sizeof(PrivilegeSet)) / sizeof(uint32_t)) {
      return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_PrivList structure");
    }
    PrivilegeSet* set = nullptr;
    if (const SEC_RC rc = qx7sec::HeapAllocate(f, handle.entry->heap, "SecSetPrivilegeList", &set,
                                               static_cast<uint32_t>(PrivilegeSet::BytesFor(total)));
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
    }
    set->total_count = total;
    if (all == 0) {
      // Grants fill from the front in the given order, denials from the back.
      uint32_t front = 0;
      uint32_t back = total;
      for (uint32_t k = 0; k < total; ++k) {
        const SEC_PrivEntry& entry = list->Entries[k];
        if (entry.PrivilegeId == 0 || entry.PrivilegeId > kMaxPrivilege) {
          return f.Fail(SECERR_INVALID_PARM, "privilege invalid");
        }
        if (entry.PrivilegeKind == SEC_PRIV_GRANTED) {
          set->Numbers()[front++] = entry.PrivilegeId;
        } else if (entry.PrivilegeKind == SEC_PRIV_DENIED) {
          set->Numbers()[--back] = entry.PrivilegeId;
          ++set->denied_count;
        } else {
          return f.Fail(SECERR_INVALID_PARM, "Invalid State");
        }
      }
    }
    // The set replaced stays on the heap until the ACD handle closes.
    handle.role()->privileges = set;
    return f.Done();
  });
}
