// Stored ACLs: reading, listing and deleting them in the directory, opening one into an ACL
// handle, storing a handle's ACL back (created or updated), and the first ACL of a new object.
//
// Every operation here runs under the component gate (the public ones take it, the internal one
// runs inside its caller's hold). The entries of an open ACL are edited in seccace.cpp.
#include <cstring>
#include <string_view>

#include "access/access.h"
#include "access/acl_support.h"
#include "component/access_check.h"
#include "component/entry_points.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "directory/dss_support.h"
#include "directory/seccdsss.h"
#include "trace/secctrac.h"

namespace {

using qx7sec::CopyField;
using qx7sec::FieldView;
using qx7sec::Frame;
using qx7sec::Gate;
using qx7sec::IsEmpty;
using qx7sec::Reported;
using qx7sec::StateTest;
using qx7sec::View;
using qx7sec::acl::kSource;

constexpr uint32_t kACLDataLength = sizeof(SEC_ACLData);
constexpr char16_t kAny[] = u"%";
constexpr char16_t kAdministratorRole[] = u"Zelto Administrator";

// The key of the protected object, copied out of a caller's record so that what reaches the
// directory always ends inside its field.
struct ACLKey {
  explicit ACLKey(const SEC_ACLData& acl) : type(acl.ObjectType) {
    CopyField(prefix, FieldView(acl.Prefix));
    CopyField(name, FieldView(acl.Name));
  }
  char type;
  char16_t prefix[std::size(SEC_ACLData{}.Prefix)];
  char16_t name[std::size(SEC_ACLData{}.Name)];
};

// The ACD name of a stored ACL record: an ACD's own ACL names the ACD itself (the record's
// name); any other ACL names its ACD by identifier. Returns SecIntGetACDMapName's code, reported
// in its own frame only: SECERR_DSS_DAMAGED when the ACD's record is damaged or of another kind.
SEC_RC LookUpACDName(Frame& f, const DSSSecurityBlock& record, char16_t (&acd_name)[31]) {
  if (record.type == qx7sec::kACDType) {
    CopyField(acd_name, FieldView(record.name));
    return 0;
  }
  char16_t identifier[std::size(DSSSecurityBlock{}.acd_id)];
  CopyField(identifier, FieldView(record.acd_id));
  return SecIntGetACDMapName(f.thread(), f.process(), acd_name, identifier, 0);
}

// The same, any failure reported here.
Reported ACDNameOfRecord(Frame& f, const DSSSecurityBlock& record, char16_t (&acd_name)[31]) {
  if (const SEC_RC rc = LookUpACDName(f, record, acd_name); rc != 0) {
    return f.CalleeFailed(rc, "SecIntGetACDMapName");
  }
  return f.Done();
}

// The owner as a record holds it: the user alone, or "domain\user"; cut to the field.
void OwnerOfRecord(const DSSSecurityBlock& record, char16_t (&owner)[277]) {
  const std::u16string_view domain = FieldView(record.owner_domain);
  const std::u16string_view user = FieldView(record.owner_user);
  std::size_t at = 0;
  auto put = [&](std::u16string_view part) {
    for (char16_t c : part) {
      if (at + 1 < std::size(owner)) owner[at++] = c;
    }
  };
  if (!domain.empty()) {
    put(domain);
    put(u"\\");
  }
  put(user);
  std::fill(owner + at, owner + std::size(owner), u'\0');
}

// The identifier under which an ACL names its ACD: an ACD's own ACL is governed by that ACD and
// stores "*"; any other ACL stores the identifier of the ACD it names, which must exist.
Reported ResolveACDIdentifier(Frame& f, const SEC_ACLData& acl, char16_t (&identifier)[20]) {
  if (acl.ObjectType == qx7sec::kACDType) {
    CopyField(identifier, qx7sec::kDefaultACDIdentifier);
    return f.Done();
  }
  char16_t acd_name[std::size(SEC_ACLData{}.ACDName)];
  CopyField(acd_name, FieldView(acl.ACDName));
  char16_t mapped[qx7sec::kACDIdentifierLength + 1] = {};
  const SEC_RC rc = SecIntGetACDMapId(f.thread(), f.process(), acd_name, mapped, 0);
  if (rc == SECERR_NOT_FOUND) return f.Fail(SECERR_ACD_NOT_FOUND, "Specified ACD does not exist");
  if (rc != 0) return f.CalleeFailed(rc, "SecIntGetACDMapId");
  CopyField(identifier, FieldView(mapped));
  return f.Done();
}

// The right to name the record's ACD (acl::CheckACDNamed). An ACD's own ACL names that ACD
// and is governed by it: it needs none.
Reported CheckACDNamed(Frame& f, SEC_Token token, const SEC_ACLData& acl) {
  if (acl.ObjectType == qx7sec::kACDType) return f.Done();
  char16_t acd_name[std::size(SEC_ACLData{}.ACDName)];
  CopyField(acd_name, FieldView(acl.ACDName));
  return qx7sec::acl::CheckACDNamed(f, token, acd_name);
}

// Empties the caller's token caches (and the ACD name map) so that the next evaluation reads
// the ACL as it is about to be stored.
Reported FlushCaches(Frame& f, SEC_Token token) {
  if (const SEC_RC rc = SecIntInvalidateCache(token); rc != 0)
    return f.CalleeFailed(rc, "SecIntInvalidateCache");
  return f.Done();
}

bool ContainsAnyOf(std::u16string_view text, std::u16string_view characters) {
  return text.find_first_of(characters) != std::u16string_view::npos;
}

// Deleting through a real token removes exactly the ACL it names: keys that the directory reads
// as "any", and ACD records (type '+' outside "S_QRX_ACD"), are refused.
Reported CheckDeleteKey(Frame& f, const ACLKey& key) {
  const std::u16string_view prefix = FieldView(key.prefix);
  const std::u16string_view name = FieldView(key.name);
  if (prefix == qx7sec::kACDPrefix && (ContainsAnyOf(name, u"_%*") || name == qx7sec::kDefaultACDName)) {
    return f.Fail(SECERR_INVALID_NAME, "(Default) not supported");
  }
  if (name == kAny) return f.Fail(SECERR_INVALID_NAME, "Invalid name for ACL deletion");
  if (prefix == kAny || (key.type == qx7sec::kACDType && prefix != qx7sec::kACDPrefix)) {
    return f.Fail(SECERR_INVALID_PREFIX, "Invalid prefix for ACL deletion");
  }
  if (key.type == '%') return f.Fail(SECERR_INVALID_TYPE, "Invalid type for ACL deletion");
  return f.Done();
}

// A new, empty ACL body on `heap`.
Reported NewBody(Frame& f, QX7Heap heap, const char* requester, qx7sec::ACLBody** out_body) {
  if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, requester, out_body); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  (*out_body)->version = 1;
  return f.Done();
}

}  // namespace

SEC_RC SecGetACL(SEC_Token token, SEC_ACLData* acl) {
  return qx7sec::RunPublic({"SecGetACL", kSource, Gate::kTake, StateTest::kRun}, [&](Frame& f) -> Reported {
    if (acl == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACLData invalid");
    if (acl->Length != kACLDataLength) return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_ACLData structure");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
    if (acl->ObjectType == 0) return f.Fail(SECERR_INVALID_TYPE, "Missing type");
    if (IsEmpty(acl->Prefix)) return f.Fail(SECERR_INVALID_PREFIX, "Missing prefix");
    if (IsEmpty(acl->Name)) return f.Fail(SECERR_INVALID_NAME, "Missing ACL name");

    const ACLKey key(*acl);
    qx7sec::ReturnHeap records(f);
    DSSSecurityElement* first = nullptr;
    if (const SEC_RC rc = SecIntIdxDSSSec(f.thread(), f.process(), key.type, key.prefix, key.name, kAny,
                                          &first, records.Receive());
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntIdxDSSSec");
    }
    if (first == nullptr) return f.CalleeFailed(SECERR_NOT_FOUND, "SecIntIdxDSSSec");
    const DSSSecurityBlock& record = first->record;
    // What is stored under an ACL's key must be an ACL (an ACD's record shares its type '+').
    if (!qx7sec::dss::HoldsTree(record, qx7sec::kACLStructId)) {
      return f.Fail(SECERR_DSS_DAMAGED, "The record is not an ACL");
    }
    CopyField(acl->Description, FieldView(record.description));
    CopyField(acl->UpdatedBy, FieldView(record.updated_by));
    qx7sec::CopyNarrowField(acl->UpdateTimestamp, record.timestamp);
    // No access check: the descriptive fields of an ACL are not protected.
    return ACDNameOfRecord(f, record, acl->ACDName);
  });
}

SEC_RC SecDeleteACL(SEC_Token token, SEC_ACLData* acl) {
  return qx7sec::RunPublic(
      {"SecDeleteACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (acl == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACLData invalid");
        if (acl->Length != kACLDataLength)
          return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_ACLData structure");
        if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
        if (IsEmpty(acl->Prefix)) return f.Fail(SECERR_INVALID_PREFIX, "Missing prefix");
        if (IsEmpty(acl->Name)) return f.Fail(SECERR_INVALID_NAME, "Missing ACL name");

        const ACLKey key(*acl);
        if (token != SEC_PRIVILEGED_TOKEN) {
          if (const Reported rc = CheckDeleteKey(f, key)) return rc;
        }
        if (const Reported rc =
                qx7sec::CheckAccess(f, token, key.type, key.prefix, key.name, SEC_ACCESS_ACL_DELETE)) {
          return rc;
        }
        // Cached masks stay: the next flush of each token drops them.
        if (const SEC_RC rc = SecIntDelDSSSec(f.thread(), f.process(), key.type, key.prefix, key.name, kAny,
                                              nullptr, nullptr);
            rc != 0) {
          return f.CalleeFailed(rc, "SecIntDelDSSSec");
        }
        return f.Done();
      });
}

// Lists the stored ACLs that match the filter (type, prefix, name; empty fields match all) and,
// when the filter names one, govern through that ACD. An ACL whose ACD cannot be told (that
// ACD's record is damaged or of another kind) is listed all the same, with an empty ACDName, and
// the list goes on; a failure of the directory itself fails the call. An ACD in the filter that
// does not exist lists nothing; one that cannot be looked up fails the call.
SEC_RC SecIdxACL(SEC_Token token, SEC_ACLData* filter, SEC_ACLDataList** out_list, RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic({"SecIdxACL", kSource, Gate::kTake, StateTest::kRun}, [&](Frame& f) -> Reported {
    if (filter == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACLData invalid");
    if (out_list == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACLDataList invalid");
    if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;

    // Everything is wild until the filter names it.
    ACLKey key(*filter);
    if (key.type == 0) key.type = '%';
    if (IsEmpty(key.prefix)) CopyField(key.prefix, kAny);
    if (IsEmpty(key.name)) CopyField(key.name, kAny);
    char16_t acd_name[std::size(SEC_ACLData{}.ACDName)];
    CopyField(acd_name, FieldView(filter->ACDName));
    char16_t acd_id[qx7sec::kACDIdentifierLength + 1];
    CopyField(acd_id, kAny);
    const bool by_acd = !IsEmpty(acd_name) && View(acd_name) != kAny;
    if (by_acd) {
      if (View(acd_name) == qx7sec::kDefaultACDName)
        return f.Fail(SECERR_INVALID_NAME, "(Default) not supported");
      // An ACD that does not exist restricts the list to nothing; one that cannot be looked up
      // (a directory that cannot be read, a damaged record) is no answer.
      const SEC_RC rc = SecIntGetACDMapId(f.thread(), f.process(), acd_name, acd_id, 0);
      if (rc == SECERR_NOT_FOUND) {
        CopyField(acd_id, u"0");
      } else if (rc != 0) {
        return f.CalleeFailed(rc, "SecIntGetACDMapId");
      }
    }

    qx7sec::ReturnHeap records(f);
    DSSSecurityElement* record = nullptr;
    const SEC_RC listed = SecIntIdxDSSSec(f.thread(), f.process(), key.type, key.prefix, key.name, acd_id,
                                          &record, records.Receive());
    if (listed == SECERR_NOT_FOUND)
      record = nullptr;
    else if (listed != 0)
      return f.CalleeFailed(listed, "SecIntIdxDSSSec");

    qx7sec::ReturnHeap result(f);
    if (const Reported rc = result.Open()) return rc;
    SEC_ACLDataList* first = nullptr;
    SEC_ACLDataList* last = nullptr;
    for (; record != nullptr; record = record->next) {
      const DSSSecurityBlock& r = record->record;
      const std::u16string_view prefix = FieldView(r.prefix);
      // Records of these types under other prefixes are ACDs and templates, not ACLs; a record
      // that holds no ACL is not listed as one.
      if (r.type == qx7sec::kACDType && prefix != qx7sec::kACDPrefix) continue;
      if (r.type == qx7sec::kTemplateType && prefix != qx7sec::kTemplatePrefix) continue;
      if (!qx7sec::dss::HoldsTree(r, qx7sec::kACLStructId)) continue;
      SEC_ACLDataList* element = nullptr;
      if (const SEC_RC rc = qx7sec::HeapAllocate(f, result.get(), "SecIdxACL", &element); rc != 0) {
        return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
      }
      SEC_ACLData& data = element->Data;
      data.Length = kACLDataLength;
      data.ObjectType = r.type;
      CopyField(data.Prefix, prefix);
      CopyField(data.Name, FieldView(r.name));
      CopyField(data.Description, FieldView(r.description));
      CopyField(data.UpdatedBy, FieldView(r.updated_by));
      qx7sec::CopyNarrowField(data.UpdateTimestamp, r.timestamp);
      OwnerOfRecord(r, data.Owner);
      if (by_acd) {
        CopyField(data.ACDName, View(acd_name));
      } else if (const SEC_RC rc = LookUpACDName(f, r, data.ACDName); rc == SECERR_DSS_DAMAGED) {
        // One damaged ACD record hides neither the ACLs that name it nor the rest of the list.
        CopyField(data.ACDName, std::u16string_view());
      } else if (rc != 0) {
        return f.CalleeFailed(rc, "SecIntGetACDMapName");
      }
      (last != nullptr ? last->Next : first) = element;
      last = element;
    }
    *out_list = first;
    result.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecOpenACL(SEC_Token token, SEC_ACLData* acl, SEC_Handle* out_handle) {
  return qx7sec::RunPublic({"SecOpenACL", kSource, Gate::kTake, StateTest::kRun}, [&](Frame& f) -> Reported {
    if (out_handle == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_Handle invalid");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;

    // Freed again, with everything on its heap, when the open fails.
    qx7sec::HeldTableEntry entry(f);
    qx7sec::ACLHandleData* data = nullptr;
    if (const Reported rc = qx7sec::acl::OpenHandleData(f, entry, SEC_HANDLE_ACL, token, "SecOpenACL", &data))
      return rc;
    const QX7Heap heap = entry.get()->heap;
    data->sub_kind = qx7sec::kACLStandAlone;
    std::memcpy(data->struct_id, qx7sec::kACLStructId, sizeof data->struct_id);

    if (acl != nullptr) {
      if (acl->Length != kACLDataLength) return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_ACLData structure");
      const bool no_prefix = IsEmpty(acl->Prefix);
      const bool no_name = IsEmpty(acl->Name);
      // Neither prefix nor name: a new, empty ACL, read from nowhere and checked against nothing.
      if (!no_prefix || !no_name) {
        if (no_name) return f.Fail(SECERR_INVALID_NAME, "ACL name not specified");
        if (no_prefix) return f.Fail(SECERR_INVALID_PREFIX, "Prefix not specified");
        if (acl->ObjectType == 0) return f.Fail(SECERR_INVALID_TYPE, "Type not specified");
        const ACLKey key(*acl);
        if (const Reported rc =
                qx7sec::CheckAccess(f, token, key.type, key.prefix, key.name, SEC_ACCESS_ACL_READ)) {
          return rc;
        }
        void* root = nullptr;
        char struct_id[sizeof data->struct_id] = {};
        if (const SEC_RC rc = SecIntGetDSSSec(f.thread(), f.process(), heap, key.type, key.prefix, key.name,
                                              data->acd_id, &root, acl->UpdatedBy, acl->UpdateTimestamp,
                                              acl->Description, struct_id, &data->generation);
            rc != 0) {
          return f.CalleeFailed(rc, "SecIntGetDSSSec");
        }
        // Only an ACL tree may be used as one: an ACD record under the same kind of key is not.
        if (root == nullptr || std::memcmp(struct_id, qx7sec::kACLStructId, 8) != 0) {
          return f.Fail(SECERR_INVALID_STRUCT_ID, "Invalid Structure Identifier");
        }
        data->body = static_cast<qx7sec::ACLBody*>(root);
        CopyField(acl->Owner, FieldView(data->body->owner));
        if (key.type == qx7sec::kACDType) {
          CopyField(acl->ACDName, FieldView(key.name));
        } else if (const SEC_RC rc =
                       SecIntGetACDMapName(f.thread(), f.process(), acl->ACDName, data->acd_id, 0);
                   rc != 0) {
          return f.CalleeFailed(rc, "SecIntGetACDMapName");
        }
        data->copy = *acl;
        if (f.Traces(SEC_TRACE_DETAIL)) SecIntTraceACL(f.thread(), f.process(), data);
      }
    }
    if (data->body == nullptr) {
      if (const Reported rc = NewBody(f, heap, "SecOpenACL", &data->body)) return rc;
    }
    *out_handle = entry.Release();
    return f.Done();
  });
}

SEC_RC SecUpdateACL(SEC_Handle acl_handle, SEC_ACLData* acl) {
  return qx7sec::RunPublic(
      {"SecUpdateACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (acl == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACLData invalid");
        if (acl->Length != kACLDataLength)
          return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_ACLData structure");
        qx7sec::ValidHandle<qx7sec::ACLHandleData> open;
        if (const Reported rc = qx7sec::acl::OpenACL(f, acl_handle, &open)) return rc;
        qx7sec::ACLHandleData* data = open.data;
        // The ACLs of FADS tables and columns are stored with their FADS.
        if (data->sub_kind != qx7sec::kACLStandAlone) return f.Done();
        if (acl->ObjectType == 0) return f.Fail(SECERR_INVALID_TYPE, "Type not specified");
        if (IsEmpty(acl->Prefix)) return f.Fail(SECERR_INVALID_PREFIX, "Prefix not specified");
        if (IsEmpty(acl->Name)) return f.Fail(SECERR_INVALID_NAME, "ACL name not specified");
        if (IsEmpty(acl->ACDName)) return f.Fail(SECERR_INVALID_NAME, "ACD name not specified");
        if (IsEmpty(acl->Owner)) return f.Fail(SECERR_INVALID_OWNER, "ACL owner not specified");
        // Records of type '+' under any other prefix are ACDs: an ACL stored there would be taken for
        // a second record of that ACD.
        if (data->token != SEC_PRIVILEGED_TOKEN && acl->ObjectType == qx7sec::kACDType &&
            FieldView(acl->Prefix) != qx7sec::kACDPrefix) {
          return f.Fail(SECERR_INVALID_PREFIX, "Invalid prefix for an ACL of an ACD");
        }
        char16_t owner[std::size(SEC_ACLData{}.Owner)];
        CopyField(owner, FieldView(acl->Owner));
        // The owner of a "(Default)" object is the default ACD owner of the security state.
        if (FieldView(acl->Name) == qx7sec::kDefaultACDName &&
            qx7sec::CompareWide(owner, f.process()->owner) != 0) {
          return f.Fail(SECERR_INVALID_OWNER, "ACL owner cannot be changed");
        }

        const ACLKey key(*acl);
        // The generation read counts only for the ACL the handle was opened on.
        const ACLKey read(data->copy);
        const uint64_t generation = read.type == key.type && View(read.prefix) == View(key.prefix) &&
                                            View(read.name) == View(key.name)
                                        ? data->generation
                                        : 0;
        CopyField(data->body->owner, View(owner));
        char16_t description[std::size(SEC_ACLData{}.Description)];
        CopyField(description, FieldView(acl->Description));
        if (IsEmpty(acl->UpdatedBy)) CopyField(acl->UpdatedBy, View(data->long_principal));
        data->copy = *acl;

        // The copy receives what is stored now: its updated-by and timestamp become the values the
        // rewrite expects to find.
        const SEC_RC stored = qx7sec::CallOwn<SecGetACLFn>(SEC_SLOT_SecGetACL, data->token, &data->copy);
        char16_t acd_id[qx7sec::kACDIdentifierLength + 1];
        if (stored != SECERR_NOT_FOUND) {
          acl->Action = 2;
          if (stored != 0) return f.CalleeFailed(stored, "SecIntGetDSSSec");
          if (const Reported rc = qx7sec::CheckAccess(f, data->token, key.type, key.prefix, key.name,
                                                      SEC_ACCESS_ACL_UPDATE)) {
            return rc;
          }
          if (const Reported rc = FlushCaches(f, data->token)) return rc;
          if (const Reported rc = ResolveACDIdentifier(f, *acl, acd_id)) return rc;
          // Keeping the ACD stored needs no new right; naming another one does.
          if (FieldView(acl->ACDName) != FieldView(data->copy.ACDName)) {
            if (const Reported rc = CheckACDNamed(f, data->token, *acl)) return rc;
          }
          CopyField(data->acd_id, View(acd_id));
          // A description is stored only when given: the one stored stays otherwise.
          if (IsEmpty(description)) CopyField(description, FieldView(data->copy.Description));
          const qx7sec::DSSUpdateSource source{data->body, data->copy.UpdatedBy, data->copy.UpdateTimestamp,
                                               generation};
          if (const SEC_RC rc = SecIntUpdDSSSec(f.thread(), f.process(), key.type, key.prefix, key.name,
                                                data->acd_id, &source, acl->UpdatedBy, acl->UpdateTimestamp,
                                                description, data->struct_id, &data->generation);
              rc != 0) {
            return f.CalleeFailed(rc, "SecIntUpdDSSSec");
          }
        } else {
          // No access check when the ACL is created: there is no ACL yet to ask.
          acl->Action = 1;
          if (const Reported rc = FlushCaches(f, data->token)) return rc;
          if (const Reported rc = ResolveACDIdentifier(f, *acl, acd_id)) return rc;
          if (const Reported rc = CheckACDNamed(f, data->token, *acl)) return rc;
          CopyField(data->acd_id, View(acd_id));
          if (const SEC_RC rc = SecIntCreateDSSSec(f.thread(), f.process(), key.type, key.prefix, key.name,
                                                   data->acd_id, data->body, acl->UpdatedBy,
                                                   acl->UpdateTimestamp, description, data->struct_id);
              rc != 0) {
            return f.CalleeFailed(rc, "SecIntCreateDSSSec");
          }
          data->generation = 0;
        }
        data->copy = *acl;
        return f.Done();
      });
}

SEC_RC SecIntBuildInitialACL(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                             const SEC_ACLData* acl, qx7sec::ACLBody** out_body, char16_t* out_acd_id) {
  return qx7sec::RunInternal("SecIntBuildInitialACL", kSource, thread, process, [&](Frame& f) -> Reported {
    if (acl == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACLData invalid");
    // An ACD that has no identifier (yet) is the default ACD: an ACD's own ACL lands here while
    // the ACD record is still to be written. A lookup that fails otherwise than "not found" is no
    // answer: the new ACL would be governed by the default ACD's roles.
    char16_t acd_id[qx7sec::kACDIdentifierLength + 1];
    CopyField(acd_id, qx7sec::kDefaultACDIdentifier);
    char16_t acd_name[std::size(SEC_ACLData{}.ACDName)];
    CopyField(acd_name, FieldView(acl->ACDName));
    char16_t mapped[qx7sec::kACDIdentifierLength + 1] = {};
    if (acl->ObjectType != qx7sec::kACDType && !IsEmpty(acd_name)) {
      const SEC_RC rc = SecIntGetACDMapId(f.thread(), f.process(), acd_name, mapped, 0);
      if (rc != 0 && rc != SECERR_NOT_FOUND) return f.CalleeFailed(rc, "SecIntGetACDMapId");
      if (rc == 0 && !IsEmpty(mapped)) CopyField(acd_id, FieldView(mapped));
    }
    std::copy(std::begin(acd_id), std::end(acd_id), out_acd_id);

    qx7sec::ACLBody* body = nullptr;
    if (const Reported rc = NewBody(f, heap, "SecIntCreateInitialACL", &body)) return rc;
    CopyField(body->owner, FieldView(acl->Owner));
    if (acl->ObjectType == qx7sec::kACDType) {
      // The administrators of an ACD hold every right on it.
      qx7sec::ACENode* node = nullptr;
      if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecIntCreateInitialACL", &node); rc != 0) {
        return f.CalleeFailed(rc, "SecIntHeapAlloc");
      }
      node->entry.length = sizeof(SEC_ACEData);
      node->entry.mask = qx7sec::acl::kAllRights;
      node->entry.type = SEC_ACE_GRANT;
      CopyField(node->entry.role, kAdministratorRole);
      SecIntLLInsertBefore(&body->grants, node, static_cast<qx7sec::ACENode*>(nullptr));
    }
    *out_body = body;
    return f.Done();
  });
}

SEC_RC SecIntCreateInitialACL(QX7HostThreadBlock* thread, SECProcessBlock* process, SEC_ACLData* acl) {
  return qx7sec::RunInternal("SecIntCreateInitialACL", kSource, thread, process, [&](Frame& f) -> Reported {
    if (acl == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_ACLData invalid");
    qx7sec::TemporaryHeap heap(f, "SecIntCreateInitialACL");
    if (const SEC_RC rc = heap.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");
    qx7sec::ACLBody* body = nullptr;
    char16_t acd_id[qx7sec::kACDIdentifierLength + 1];
    if (const SEC_RC rc = SecIntBuildInitialACL(f.thread(), f.process(), heap.get(), acl, &body, acd_id);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntBuildInitialACL");
    }
    const ACLKey key(*acl);
    if (key.type == qx7sec::kACDType && FieldView(key.name) == qx7sec::kDefaultACDName) {
      CopyField(f.process()->owner, FieldView(acl->Owner));
    }
    char16_t description[std::size(SEC_ACLData{}.Description)];
    CopyField(description, FieldView(acl->Description));
    if (const SEC_RC rc = SecIntCreateDSSSec(f.thread(), f.process(), key.type, key.prefix, key.name, acd_id,
                                             body, acl->UpdatedBy, {}, description, qx7sec::kACLStructId);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntCreateDSSSec");
    }
    return f.Done();
  });
}
