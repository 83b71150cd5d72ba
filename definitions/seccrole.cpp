// Roles: the named groups of principals inside an open ACD's content. A role handle holds a
// private copy of one role; SecUpdateRole puts that copy into the ACD's role list, which keeps one
// node per name in the order of the last updates. Nothing here touches the directory.
//
// All of it runs under the component gate; SecIntFindRole inside its caller's hold.
#include <cstring>
#include <utility>

#include "component/entry_points.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "definitions/definitions.h"
#include "definitions/defs_support.h"

namespace {

using qx7sec::CopyNarrow;
using qx7sec::CopyWide;
using qx7sec::Frame;
using qx7sec::IsEmpty;
using qx7sec::ListHeader;
using qx7sec::Reported;
using qx7sec::RoleNode;
using qx7sec::defs::ACDHandle;
using qx7sec::defs::RoleHandle;

constexpr const char* kSource = "SECCROLE.c";
constexpr uint32_t kMaxPrivilege = 256;

constexpr qx7sec::FrameOptions Framed(const char* name) {
  return {name, kSource, qx7sec::Gate::kTake, qx7sec::StateTest::kSkip};
}
// For operations that run inside their caller's hold of the gate.
constexpr qx7sec::FrameOptions InsideHold(const char* name) {
  return {name, kSource, qx7sec::Gate::kSkip, qx7sec::StateTest::kSkip};
}

Reported CheckRecord(Frame& f, const SEC_RoleData* role) {
  if (role == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_RoleData invalid");
  if (role->Length != sizeof(SEC_RoleData)) {
    return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_RoleData structure");
  }
  return f.Done();
}

RoleNode* FindRole(qx7sec::ACDHandleData* acd, const char16_t* name) {
  return SecIntLLFind(qx7sec::defs::RoleList(acd), name, RoleCompare);
}

bool IsLinked(const ListHeader<RoleNode>* list, const RoleNode* node) {
  for (const RoleNode* at = list->first; at != nullptr; at = at->next) {
    if (at == node) return true;
  }
  return false;
}

// Lists the roles of the ACD handle that `include` accepts, as SecIdxRole and SecIdxRoleByPriv
// hand them out; the return heap is opened with the first listed role.
template <class Include>
Reported ListRoles(Frame& f, SEC_Handle acd_handle, SEC_RoleList** out_list, RDB_MEM_HANDLE* out_heap,
                   const char* requester, Include&& include) {
  if (out_list == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_RoleList invalid");
  if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
  ACDHandle acd;
  if (const Reported rc = qx7sec::defs::ValidateACD(f, acd_handle, &acd)) return rc;

  qx7sec::ReturnHeap heap(f);
  SEC_RoleList* first = nullptr;
  SEC_RoleList* last = nullptr;
  const ListHeader<RoleNode>* roles = qx7sec::defs::RoleList(acd.data);
  for (const RoleNode* node = roles != nullptr ? roles->first : nullptr; node != nullptr; node = node->next) {
    if (!include(*node)) continue;
    if (heap.get() == nullptr) {
      if (const Reported rc = heap.Open()) return rc;
    }
    void* memory = nullptr;
    if (const SEC_RC rc =
            SecIntHeapAlloc(f.thread(), f.process(), heap.get(), requester, sizeof(SEC_RoleList), &memory);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
    }
    auto* element = static_cast<SEC_RoleList*>(memory);
    SEC_RoleData& data = element->Data;
    data.Length = sizeof(SEC_RoleData);
    CopyWide(data.Name, node->name);
    CopyWide(data.Description, node->description);
    CopyWide(data.UpdatedBy, node->updated_by);
    CopyNarrow(data.UpdateTimestamp, node->update_timestamp);
    CopyWide(data.ACDName, acd.data->copy.Name);
    (last != nullptr ? last->Next : first) = element;
    last = element;
  }
  // An ACD without (listed) roles hands out a null chain and a null heap.
  *out_list = first;
  heap.HandTo(out_heap);
  return f.Done();
}

}  // namespace

int32_t RoleCompare(const void* key, const RoleNode* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->name);
}

SEC_RC SecIntFindRole(SEC_Handle acd_handle, const char16_t* role_name) {
  return qx7sec::RunPublic(InsideHold("SecIntFindRole"), [&](Frame& f) -> Reported {
    ACDHandle acd;
    if (const Reported rc = qx7sec::defs::ValidateACD(f, acd_handle, &acd)) {
      return rc;
    }
    if (FindRole(acd.data, role_name) == nullptr) return f.Result(SECERR_NOT_FOUND);
    return f.Done();
  });
}

SEC_RC SecGetRole(SEC_Handle acd_handle, SEC_RoleData* role) {
  return qx7sec::RunPublic(Framed("SecGetRole"), [&](Frame& f) -> Reported {
    if (const Reported rc = CheckRecord(f, role)) return rc;
    ACDHandle acd;
    if (const Reported rc = qx7sec::defs::ValidateACD(f, acd_handle, &acd)) return rc;
    if (IsEmpty(role->Name)) return f.Fail(SECERR_INVALID_NAME, "Role name not specified");
    const RoleNode* node = FindRole(acd.data, role->Name);
    if (node == nullptr) return f.Result(SECERR_NOT_FOUND);
    CopyWide(role->Name, node->name);
    CopyWide(role->Description, node->description);
    CopyWide(role->UpdatedBy, node->updated_by);
    CopyNarrow(role->UpdateTimestamp, node->update_timestamp);
    CopyWide(role->ACDName, acd.data->copy.Name);
    return f.Done();
  });
}

SEC_RC SecDeleteRole(SEC_Handle acd_handle, SEC_RoleData* role) {
  return qx7sec::RunPublic(Framed("SecDeleteRole"), [&](Frame& f) -> Reported {
    if (const Reported rc = CheckRecord(f, role)) return rc;
    ACDHandle acd;
    if (const Reported rc = qx7sec::defs::ValidateACD(f, acd_handle, &acd)) return rc;
    if (IsEmpty(role->Name)) return f.Fail(SECERR_INVALID_NAME, "Missing Role name");
    // The node stays on the ACD handle's heap; a name that is not there is no failure.
    SecIntLLRemoveUsingCompare(qx7sec::defs::RoleList(acd.data), role->Name, RoleCompare);
    return f.Done();
  });
}

SEC_RC SecIdxRole(SEC_Handle acd_handle, SEC_RoleList** out_list, RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic(Framed("SecIdxRole"), [&](Frame& f) -> Reported {
    return ListRoles(f, acd_handle, out_list, out_heap, "SecIdxRole", [](const RoleNode&) { return true; });
  });
}

SEC_RC SecIdxRoleByPriv(SEC_Handle acd_handle, uint32_t privilege, SEC_RoleList** out_list,
                        RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic(Framed("SecIdxRoleByPriv"), [&](Frame& f) -> Reported {
    if (privilege == 0 || privilege > kMaxPrivilege) return f.Fail(SECERR_INVALID_PARM, "privilege invalid");
    return ListRoles(f, acd_handle, out_list, out_heap, "SecIdxRoleByPriv", [&](const RoleNode& node) {
      return SecIntPrivCheck(f.process(), node.privileges, privilege) != 0;
    });
  });
}

SEC_RC SecOpenRole(SEC_Handle acd_handle, SEC_RoleData* role, SEC_Handle* out_handle) {
  return qx7sec::RunPublic(Framed("SecOpenRole"), [&](Frame& f) -> Reported {
    ACDHandle acd;
    if (const Reported rc = qx7sec::defs::ValidateACD(f, acd_handle, &acd)) return rc;
    // A missing out variable is refused too: without somewhere to put the handle, nothing opens.
    if (out_handle == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_Handle invalid");

    qx7sec::HeldTableEntry entry(f);
    if (const SEC_RC rc = entry.Allocate(SEC_HANDLE_ROLE, qx7sec::HandleIndex(acd_handle)); rc != 0) {
      return f.CalleeFailed(rc, "SecIntAllocHandleTableEntry");
    }
    // The parent is an ACD handle, so this heap is the ACD handle's.
    QX7Heap heap = entry.get()->heap;
    qx7sec::RoleHandleData* data = nullptr;
    if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecOpenRole", &data); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    data->acd = acd.data;
    if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecOpenRole", &data->role); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    entry.get()->data = data;

    if (role != nullptr && !IsEmpty(role->Name)) {
      if (role->Length != sizeof(SEC_RoleData)) {
        return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_RoleData structure");
      }
      const RoleNode* stored = FindRole(acd.data, role->Name);
      if (stored != nullptr) {
        role->Length = sizeof(SEC_RoleData);
        CopyWide(role->ACDName, acd.data->copy.Name);
        CopyWide(role->Name, stored->name);
        CopyWide(role->Description, stored->description);
        CopyWide(role->UpdatedBy, stored->updated_by);
        CopyNarrow(role->UpdateTimestamp, stored->update_timestamp);
        // A private copy: its own mapping lists, the privilege set shared until it is replaced.
        RoleNode* copy = data->role;
        std::memcpy(copy, stored, sizeof *copy);
        copy->prev = nullptr;
        copy->next = nullptr;
        copy->principals = {};
        copy->groups = {};
        for (auto [target, source] :
             {std::pair{&copy->principals, &stored->principals}, std::pair{&copy->groups, &stored->groups}}) {
          if (const SEC_RC rc = SecIntDupPTORList(f.thread(), f.process(), entry.get(), target, source);
              rc != 0) {
            return f.Result(rc);
          }
        }
      } else {
        CopyWide(data->role->name, role->Name);
      }
    }
    *out_handle = entry.Release();
    return f.Done();
  });
}

SEC_RC SecUpdateRole(SEC_Handle role_handle, SEC_RoleData* role) {
  return qx7sec::RunPublic(Framed("SecUpdateRole"), [&](Frame& f) -> Reported {
    if (const Reported rc = CheckRecord(f, role)) return rc;
    RoleHandle handle;
    if (const Reported rc = qx7sec::defs::ValidateRole(f, role_handle, &handle)) return rc;
    if (IsEmpty(role->Name)) return f.Fail(SECERR_INVALID_NAME, "Role name not specified");
    ListHeader<RoleNode>* roles = qx7sec::defs::RoleList(handle.acd());
    if (roles == nullptr) return f.Fail(SECERR_INVALID_HANDLE, "missing work area");

    RoleNode* node = handle.role();
    CopyWide(node->name, role->Name);
    CopyWide(role->ACDName, handle.acd()->copy.Name);
    if (!IsEmpty(role->Description)) CopyWide(node->description, role->Description);
    // Given values stay in the caller's record only; defaulted ones go to both.
    if (IsEmpty(role->UpdatedBy)) {
      CopyWide(role->UpdatedBy, handle.acd()->long_principal);
      CopyWide(node->updated_by, role->UpdatedBy);
    }
    if (IsEmpty(role->UpdateTimestamp)) {
      SecIntGetTS(role->UpdateTimestamp);
      CopyNarrow(node->update_timestamp, role->UpdateTimestamp);
    }
    // After a first update the handle's node already stands in the list; it leaves before the
    // role of its name does, so that it is never linked twice.
    if (IsLinked(roles, node)) SecIntLLRemove(roles, node);
    SecIntLLRemoveUsingCompare(roles, role->Name, RoleCompare);
    SecIntLLInsertBefore(roles, node, static_cast<RoleNode*>(nullptr));
    return f.Done();
  });
}
