// Principal-to-role mappings: the principals and groups of one role, kept in two lists of the
// role handle's node and changed in memory only; they reach the directory with the ACD.
//
// All of it runs under the component gate and touches only the memory of one ACD handle.
#include <cstring>

#include "component/entry_points.h"
#include "component/lists.h"
#include "component/seccutil.h"
#include "definitions/definitions.h"
#include "definitions/defs_support.h"

namespace {

using qx7sec::CopyNarrow;
using qx7sec::CopyWide;
using qx7sec::Frame;
using qx7sec::IsEmpty;
using qx7sec::ListHeader;
using qx7sec::MappingNode;
using qx7sec::Reported;
using qx7sec::defs::RoleHandle;

constexpr const char* kSource = "SECCPTOR.c";

// Each public operation here takes the component gate and skips the state test.
constexpr qx7sec::FrameOptions Framed(const char* name) {
  return {name, kSource, qx7sec::Gate::kTake, qx7sec::StateTest::kSkip};
}

// A principal flag names the principal list, 0 the group list.
ListHeader<MappingNode>* ChosenList(qx7sec::RoleNode* role, uint32_t principal_flag) {
  // Any nonzero flag selects the principal list, not only 1, so the 0 and 1 that
  // SecIdxPrincipalToRoleMapping hands out lead Get, Update and Delete back to the same list.
  return principal_flag != 0 ? &role->principals : &role->groups;
}

// The checks every operation on one mapping makes, in their order; fills `handle`.
Reported CommonChecks(Frame& f, SEC_Handle role_handle, const SEC_PrincipalRoleData* mapping,
                      RoleHandle* handle) {
  if (mapping == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_PrincipalRoleData invalid");
  if (mapping->Length != sizeof(SEC_PrincipalRoleData)) {
    return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_PrincipalRoleData structure");
  }
  // The record is checked before the handle, so a null or wrongly sized record fails with
  // SECERR_INVALID_PARM even when the handle is also bad; an empty name is checked only after the
  // handle passes.
  if (const Reported rc = qx7sec::defs::ValidateRole(f, role_handle, handle)) return rc;
  if (IsEmpty(mapping->Name)) return f.Fail(SECERR_INVALID_NAME, "Name not specified");
  return f.Done();
}

void SetOwners(SEC_PrincipalRoleData* mapping, const RoleHandle& handle) {
  // Whatever the caller put in ACDName and RoleName is overwritten with the names of the ACD and
  // role that the handle refers to.
  CopyWide(mapping->ACDName, handle.acd()->copy.Name);
  CopyWide(mapping->RoleName, handle.role()->name);
}

}  // namespace

// Used as the compare of the list calls below; the key is always a mapping's Name, compared with
// each node's name.
int32_t PTORCompare(const void* key, const MappingNode* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->name);
}

SEC_RC SecIntDupPTORList(QX7HostThreadBlock* thread, SECProcessBlock* process, SECHandleEntry* entry,
                         ListHeader<MappingNode>* target, const ListHeader<MappingNode>* source) {
  return qx7sec::RunInternal("SecIntDupPTORList", kSource, thread, process, [&](Frame& f) -> Reported {
    // Copies run in source order and each is inserted before null, which appends it, so the target
    // keeps the source's order. A failed allocation stops the loop and leaves the nodes already
    // copied in the target.
    for (const MappingNode* node = source->first; node != nullptr; node = node->next) {
      MappingNode* copy = nullptr;
      if (const SEC_RC rc = qx7sec::HeapAllocate(f, entry->heap, "SecIntDupPTORList", &copy); rc != 0) {
        return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
      }
      std::memcpy(copy, node, sizeof *copy);
      // The memcpy also copied the source's links, so they are cleared before the copy is linked
      // into the target.
      copy->prev = nullptr;
      copy->next = nullptr;
      SecIntLLInsertBefore(target, copy, static_cast<MappingNode*>(nullptr));
    }
    return f.Done();
  });
}

SEC_RC SecGetPrincipalToRoleMapping(SEC_Handle role_handle, SEC_PrincipalRoleData* mapping) {
  return qx7sec::RunPublic(Framed("SecGetPrincipalToRoleMapping"), [&](Frame& f) -> Reported {
    RoleHandle handle;
    if (const Reported rc = CommonChecks(f, role_handle, mapping, &handle)) return rc;
    // The owner names are filled in before the lookup, so the caller's record has them even when
    // SECERR_NOT_FOUND comes back.
    SetOwners(mapping, handle);
    const MappingNode* node =
        SecIntLLFind(ChosenList(handle.role(), mapping->PrincipalFlag), mapping->Name, PTORCompare);
    if (node == nullptr) return f.Result(SECERR_NOT_FOUND);
    CopyWide(mapping->Description, node->description);
    CopyWide(mapping->UpdatedBy, node->updated_by);
    CopyNarrow(mapping->UpdateTimestamp, node->update_timestamp);
    return f.Done();
  });
}

SEC_RC SecDeletePrincipalToRoleMapping(SEC_Handle role_handle, SEC_PrincipalRoleData* mapping) {
  return qx7sec::RunPublic(Framed("SecDeletePrincipalToRoleMapping"), [&](Frame& f) -> Reported {
    RoleHandle handle;
    if (const Reported rc = CommonChecks(f, role_handle, mapping, &handle)) return rc;
    // The node stays on the heap; a name that is not mapped is no failure.
    SecIntLLRemoveUsingCompare(ChosenList(handle.role(), mapping->PrincipalFlag), mapping->Name, PTORCompare);
    return f.Done();
  });
}

SEC_RC SecIdxPrincipalToRoleMapping(SEC_Handle role_handle, SEC_PrincipalRoleDataList** out_list,
                                    RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic(Framed("SecIdxPrincipalToRoleMapping"), [&](Frame& f) -> Reported {
    if (out_list == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_PrincipalRoleDataList invalid");
    if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
    RoleHandle handle;
    if (const Reported rc = qx7sec::defs::ValidateRole(f, role_handle, &handle)) return rc;

    // The heap opens before any mapping is read, so a role without mappings still hands out an
    // open heap, with a null chain.
    qx7sec::ReturnHeap heap(f);
    if (const Reported rc = heap.Open()) return rc;
    SEC_PrincipalRoleDataList* first = nullptr;
    SEC_PrincipalRoleDataList* last = nullptr;
    // Groups first, then principals.
    for (const uint32_t principal_flag : {0u, 1u}) {
      for (const MappingNode* node = ChosenList(handle.role(), principal_flag)->first; node != nullptr;
           node = node->next) {
        void* memory = nullptr;
        if (const SEC_RC rc = SecIntHeapAlloc(f.thread(), f.process(), heap.get(), "SecIdxPTOR",
                                              sizeof(SEC_PrincipalRoleDataList), &memory);
            rc != 0) {
          return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
        }
        auto* element = static_cast<SEC_PrincipalRoleDataList*>(memory);
        SEC_PrincipalRoleData& data = element->Data;
        data.Length = sizeof(SEC_PrincipalRoleData);
        // The flag is set to the list being walked, 0 for groups and 1 for principals, so each
        // element can be passed back to Get or Update as it stands.
        data.PrincipalFlag = principal_flag;
        CopyWide(data.Name, node->name);
        CopyWide(data.Description, node->description);
        CopyWide(data.UpdatedBy, node->updated_by);
        CopyNarrow(data.UpdateTimestamp, node->update_timestamp);
        SetOwners(&data, handle);
        (last != nullptr ? last->Next : first) = element;
        last = element;
      }
    }
    *out_list = first;
    heap.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecUpdatePrincipalToRoleMapping(SEC_Handle role_handle, SEC_PrincipalRoleData* mapping) {
  return qx7sec::RunPublic(Framed("SecUpdatePrincipalToRoleMapping"), [&](Frame& f) -> Reported {
    RoleHandle handle;
    if (const Reported rc = CommonChecks(f, role_handle, mapping, &handle)) return rc;
    SetOwners(mapping, handle);
    // Defaults are written into the caller's record first and then reach the node through the
    // copies below, so the caller sees the values that were stored. Given values are stored as
    // they are.
    if (IsEmpty(mapping->UpdatedBy)) CopyWide(mapping->UpdatedBy, handle.acd()->long_principal);
    if (IsEmpty(mapping->UpdateTimestamp)) SecIntGetTS(mapping->UpdateTimestamp);

    ListHeader<MappingNode>* list = ChosenList(handle.role(), mapping->PrincipalFlag);
    MappingNode* node = SecIntLLFind(list, mapping->Name, PTORCompare);
    const bool found = node != nullptr;
    if (!found) {
      // A new node comes from the ACD handle's heap. Its name is set only here, so an existing
      // node keeps the name it was stored with.
      if (const SEC_RC rc = qx7sec::HeapAllocate(f, handle.entry->heap, "SecUpdateRole", &node); rc != 0) {
        return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
      }
      CopyWide(node->name, mapping->Name);
    }
    // An empty description clears the stored one.
    CopyWide(node->description, mapping->Description);
    CopyWide(node->updated_by, mapping->UpdatedBy);
    CopyNarrow(node->update_timestamp, mapping->UpdateTimestamp);
    // A new node is linked only after all its fields are filled, and it goes to the end of the
    // list; an existing node keeps its place.
    if (!found) SecIntLLInsertBefore(list, node, static_cast<MappingNode*>(nullptr));
    return f.Done();
  });
}
