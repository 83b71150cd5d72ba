// FADS objects: reading, listing and deleting them in the directory, opening one into a FADS
// handle (a stored one, or a new empty one), storing a handle's FADS back (created with its
// initial ACL, or rewritten), and the table default ACL of an open FADS. A new FADS never
// replaces an ACL that its creator could not have changed (StoreNewFADS, fads.h).
//
// Every operation here runs under the component gate. A FADS handle owns a heap that holds its
// contents tree, every ACL body and name in it, and the ACL handles opened on those bodies; all
// of it goes when the handle is closed. Nothing reaches the directory before SecUpdateFADS.
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "access/acl_support.h"
#include "component/access_check.h"
#include "component/entry_points.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "directory/dss_batch.h"
#include "directory/dss_support.h"
#include "directory/seccdsso.h"
#include "directory/seccdsss.h"
#include "fads/fads.h"
#include "fads/fads_support.h"
#include "trace/secctrac.h"

namespace {

using qx7sec::CopyField;
using qx7sec::CopyNarrowField;
using qx7sec::FieldView;
using qx7sec::Frame;
using qx7sec::Gate;
using qx7sec::IsEmpty;
using qx7sec::Reported;
using qx7sec::StateTest;
using qx7sec::View;
using qx7sec::fads::CheckFADSHandle;

constexpr const char* kSource = "SECCFADS.c";
constexpr uint32_t kFADSDataLength = sizeof(SEC_FADSData);
constexpr char kType = qx7sec::kFADSType;
constexpr char16_t kAny[] = u"%";

// Table default ACL options and the states the query reports.
constexpr uint8_t kOptionNoACL = 1;
constexpr uint8_t kOptionNewACL = 2;
constexpr uint8_t kOptionNewUniqueACL = 3;
constexpr uint8_t kNoDefaultACL = 1;
constexpr uint8_t kHasDefaultACL = 2;

// The prefix and name of a caller's record, each ending inside its field. A field filled to its
// last character keeps every character (one more than the directory takes), so that the
// directory layer refuses it instead of a cut key naming another FADS.
struct FADSKey {
  explicit FADSKey(const SEC_FADSData& fads) {
    CopyField(prefix, FieldView(fads.Prefix));
    CopyField(name, FieldView(fads.Name));
  }
  char16_t prefix[std::size(SEC_FADSData{}.Prefix) + 1];
  char16_t name[std::size(SEC_FADSData{}.Name) + 1];

  // An ACL record that names the FADS's own directory ACL.
  SEC_ACLData ACLRecord() const {
    SEC_ACLData acl{};
    acl.Length = sizeof acl;
    acl.ObjectType = kType;
    CopyField(acl.Prefix, View(prefix));
    CopyField(acl.Name, View(name));
    return acl;
  }
};

// The descriptive values a store hands to the directory and the directory hands back, in
// terminated buffers of the directory block's sizes; copied into the caller's record at the end.
struct Descriptive {
  char16_t description[std::size(DSSObjectBlock{}.description)] = {};
  char16_t updated_by[std::size(DSSObjectBlock{}.updated_by)] = {};
  char timestamp[std::size(DSSObjectBlock{}.timestamp)] = {};

  void CopyTo(SEC_FADSData& fads) const {
    CopyField(fads.Description, FieldView(description));
    CopyField(fads.UpdatedBy, FieldView(updated_by));
    CopyNarrowField(fads.UpdateTimestamp, timestamp);
  }
};

Reported CheckRecord(Frame& f, const SEC_FADSData* fads) {
  if (fads == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_FADSData invalid");
  if (fads->Length != kFADSDataLength) return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_FADSData structure");
  return f.Done();
}

// The directory's security-record layer reads a key "%" as "any": a FADS of that prefix or name
// would take the ACLs of every FADS of its prefix with it when deleted.
Reported RefuseAnyKey(Frame& f, const char16_t* prefix, const char16_t* name) {
  if (View(prefix) == kAny) return f.Fail(SECERR_INVALID_PREFIX, "Invalid FADS prefix");
  if (View(name) == kAny) return f.Fail(SECERR_INVALID_NAME, "Invalid FADS name");
  return f.Done();
}

// The first object of `chain` whose prefix and name are exactly the key's: the index reads '%'
// and '_' as patterns, and a FADS of a similar name is not this one.
const DSSObjectElement* ExactMatch(const DSSObjectElement* chain, const FADSKey& key) {
  for (; chain != nullptr; chain = chain->next) {
    if (FieldView(chain->object.prefix) == View(key.prefix) &&
        FieldView(chain->object.name) == View(key.name)) {
      return chain;
    }
  }
  return nullptr;
}

// Remembers that the handle now stands for the stored FADS of `key` at `generation`.
void RememberStored(qx7sec::FADSHandleData* data, const FADSKey& key, uint64_t generation) {
  CopyField(data->stored_prefix, View(key.prefix));
  CopyField(data->stored_name, View(key.name));
  data->generation = generation;
}

// A directory answer of a batch as the component's code, reported under `step` (class 4).
Reported BatchFailed(Frame& f, int32_t rc, const char* step) {
  if (rc == DSS_EXISTS) return f.CalleeFailed(SECERR_ALREADY_EXISTS, step);
  if (rc == DSS_NOT_FOUND) return f.CalleeFailed(SECERR_NOT_FOUND, step);
  f.NoteHostFailure("DSS_Apply", rc);
  return f.CalleeFailed(static_cast<int16_t>(rc), step);
}

// What the directory holds under the key of a new FADS's own ACL, read with its generation.
struct ACLInPlace {
  uint64_t generation = 0;  // 0: nothing is stored there
  // The ACL read, on the store's heap; null for a record that is no readable ACL (damaged, of
  // another kind, or naming an ACD that is gone).
  qx7sec::ACLBody* body = nullptr;
  char16_t acd_id[std::size(DSSSecurityBlock{}.acd_id)] = {};
  char16_t acd_name[std::size(SEC_ACLData{}.ACDName)] = {};
  char16_t description[std::size(DSSSecurityBlock{}.description)] = {};

  bool stored() const { return generation != 0; }
  bool readable() const { return body != nullptr; }
};

// Reads the record stored under (kType, prefix, name) into `out` on `heap`. Nothing stored, and
// a record that is no readable ACL, are answers; only a directory that cannot be read fails.
Reported ReadACLInPlace(Frame& f, QX7Heap heap, const char16_t* prefix, const char16_t* name,
                        ACLInPlace* out) {
  void* root = nullptr;
  char struct_id[QX7_STRUCT_ID_LENGTH + 1] = {};
  const SEC_RC rc = SecIntGetDSSSec(f.thread(), f.process(), heap, kType, prefix, name, out->acd_id, &root,
                                    {}, {}, out->description, struct_id, &out->generation);
  if (rc == SECERR_NOT_FOUND) return f.Done();
  // The generation comes with the record, before its tree is rebuilt: a record that was read but
  // cannot be rebuilt (or whose owner cannot be) has one, a read that failed has none.
  if (!out->stored()) return f.CalleeFailed(rc != 0 ? rc : SEC_RC_FAILED, "SecIntGetDSSSec");
  if (rc != 0 || root == nullptr || !qx7sec::dss::IsACLTree(struct_id)) return f.Done();
  if (SecIntGetACDMapName(f.thread(), f.process(), out->acd_name, out->acd_id, 0) != 0) return f.Done();
  out->body = static_cast<qx7sec::ACLBody*>(root);
  return f.Done();
}

// Whether the creator of `fads` may take over what is stored in its ACL's place: the privileged
// token and whoever holds Up on the default ACD may take over anything; anyone else only a
// readable ACL on which it holds AR and AU, as it could have changed that ACL itself. The caller
// flushes the creator's caches first: a cached mask may be older than what was read.
bool MayTakeOver(const qx7sec::NewFADS& fads, const ACLInPlace& in_place) {
  if (fads.token == SEC_PRIVILEGED_TOKEN) return true;
  const qx7sec::SecurityRecordKey& administered = qx7sec::kDefaultACDACL;
  if (qx7sec::HoldsAccess(fads.token, administered.type, administered.prefix, administered.name,
                          SEC_ACCESS_UPDATE)) {
    return true;
  }
  return in_place.readable() && qx7sec::HoldsAccess(fads.token, kType, fads.prefix, fads.name,
                                                    SEC_ACCESS_ACL_READ | SEC_ACCESS_ACL_UPDATE);
}

// The refusal of a creator who may not take over what is stored in its ACL's place.
Reported RefuseTakeOver(Frame& f, const ACLInPlace& in_place) {
  if (!in_place.readable()) {
    return f.Fail(SECERR_ALREADY_EXISTS, "A record that is not a readable ACL already holds the name");
  }
  if (IsEmpty(in_place.body->owner)) return f.Fail(SECERR_ALREADY_EXISTS, "An ACL already protects the name");
  return f.FailFormat(SECERR_ALREADY_EXISTS, qx7sec::Where::current(),
                      "An ACL already protects the name, owned by %S", in_place.body->owner);
}

// Adds the new FADS's ACL to `batch`, and puts the ACD it names into `acd_name`: the creator's
// own ACL found in place (a name it reserved) as it is; else the initial ACL (owner the creator),
// created where nothing was read and otherwise written over what was read, at its generation.
Reported AddOwnACL(Frame& f, qx7sec::dss::Batch& batch, QX7Heap heap, const qx7sec::NewFADS& fads,
                   const ACLInPlace& in_place, char16_t (&acd_name)[std::size(SEC_ACLData{}.ACDName)]) {
  if (in_place.readable() && !IsEmpty(fads.owner) && View(in_place.body->owner) == View(fads.owner)) {
    const qx7sec::dss::RecordWrite kept{kType,           fads.prefix,         fads.name,
                                        in_place.acd_id, in_place.body,       qx7sec::kACLStructId,
                                        fads.updated_by, in_place.description};
    if (const Reported rc = batch.UpdateSecurity(kept, in_place.generation))
      return f.CalleeFailed(rc.code(), "SecIntCreateInitialACL");
    CopyField(acd_name, View(in_place.acd_name));
    return f.Done();
  }
  SEC_ACLData acl{};
  acl.Length = sizeof acl;
  acl.ObjectType = kType;
  CopyField(acl.Prefix, View(fads.prefix));
  CopyField(acl.Name, View(fads.name));
  CopyField(acl.ACDName,
            IsEmpty(fads.acd_name) ? std::u16string_view(qx7sec::kDefaultACDName) : View(fads.acd_name));
  CopyField(acl.Owner, View(fads.owner));
  if (const Reported rc = qx7sec::acl::CheckACDNamed(f, fads.token, acl.ACDName)) return rc;
  qx7sec::ACLBody* body = nullptr;
  char16_t acd_id[qx7sec::kACDIdentifierLength + 1] = {};
  if (const SEC_RC rc = SecIntBuildInitialACL(f.thread(), f.process(), heap, &acl, &body, acd_id); rc != 0) {
    return f.CalleeFailed(rc, "SecIntCreateInitialACL");
  }
  const qx7sec::dss::RecordWrite own_acl{kType, fads.prefix,          fads.name,       acd_id,
                                         body,  qx7sec::kACLStructId, fads.updated_by, fads.description};
  // An ACL stored meanwhile where nothing was read fails the creation instead of being replaced.
  const Reported added =
      in_place.stored() ? batch.UpdateSecurity(own_acl, in_place.generation) : batch.CreateSecurity(own_acl);
  if (added) return f.CalleeFailed(added.code(), "SecIntCreateInitialACL");
  CopyField(acd_name, FieldView(acl.ACDName));
  return f.Done();
}

// Deletes the FADS object of `key` (expecting the caller's values when it gave a timestamp) and
// its ACL, together. A FADS that has no ACL (stored by an older release) still goes. Returns 0
// or the code reported.
Reported DeleteObjectAndACL(Frame& f, const FADSKey& key, const Descriptive& expected) {
  DSSObjectBlock object{};
  DSSSecurityBlock acl{};
  if (const Reported rc = qx7sec::dss::FillKeys(f, object, kType, key.prefix, key.name)) return rc;
  if (const Reported rc = qx7sec::dss::FillKeys(f, acl, kType, key.prefix, key.name, nullptr)) return rc;
  const bool by_time = expected.timestamp[0] != '\0';
  DSSOperation operations[2] = {{DSS_OP_DELETE,
                                 DSS_KIND_OBJECT,
                                 &object,
                                 nullptr,
                                 {},
                                 0,
                                 by_time ? expected.updated_by : nullptr,
                                 by_time ? expected.timestamp : nullptr},
                                {DSS_OP_DELETE, DSS_KIND_SECURITY, nullptr, &acl, {}, 0, nullptr, nullptr}};
  qx7sec::ReturnHeap returned(f);
  uint32_t failed = 0;
  int32_t rc = qx7sec::dss::Apply(operations, 2, &failed, returned);
  if (rc == DSS_NOT_FOUND && failed == 1) rc = qx7sec::dss::Apply(operations, 1, &failed, returned);
  return rc != 0 ? BatchFailed(f, rc, "SecIntDelDSSObject") : f.Done();
}

// SecUpdateFADS of a FADS that is not stored yet. A FADS stored under a new name keeps the ACD
// that governs the one it was opened on.
Reported CreateFADS(Frame& f, qx7sec::FADSHandleData* data, const FADSKey& key, Descriptive& values) {
  if (const Reported rc = RefuseAnyKey(f, key.prefix, key.name)) return rc;
  if (const Reported rc =
          qx7sec::CheckAccess(f, data->token, qx7sec::kACDType, key.prefix, key.name, SEC_ACCESS_UPDATE)) {
    return rc;
  }
  const qx7sec::NewFADS fads{
      key.prefix,        key.name,           data->contents,  data->long_principal,    data->acd_name,
      values.updated_by, values.description, "SecUpdateFADS", "SecIntCreateDSSObject", data->token};
  qx7sec::StoredFADS stored{};
  if (const Reported rc = qx7sec::StoreNewFADS(f, fads, &stored)) return rc;
  CopyField(values.updated_by, FieldView(stored.updated_by));
  std::copy(std::begin(stored.timestamp), std::end(stored.timestamp), values.timestamp);
  RememberStored(data, key, stored.generation);
  // The handle now stands for a stored FADS: its tables are governed by the ACD of its ACL, which
  // may be the one of an ACL its creator had stored ahead.
  CopyField(data->acd_name, FieldView(stored.acd_name));
  return f.Done();
}

}  // namespace

qx7sec::Reported qx7sec::StoreNewFADS(Frame& f, const NewFADS& fads, StoredFADS* out) {
  // Every new FADS, whoever stores it (an update, an import), passes this refusal.
  if (const Reported rc = RefuseAnyKey(f, fads.prefix, fads.name)) return rc;
  TemporaryHeap heap(f, fads.requester);
  if (const SEC_RC rc = heap.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");
  ACLInPlace in_place;
  if (const Reported rc = ReadACLInPlace(f, heap.get(), fads.prefix, fads.name, &in_place)) return rc;
  if (in_place.stored()) {
    if (const SEC_RC rc = SecIntInvalidateCache(fads.token); rc != 0)
      return f.CalleeFailed(rc, "SecIntInvalidateCache");
    if (!MayTakeOver(fads, in_place)) return RefuseTakeOver(f, in_place);
  }
  dss::Batch batch(f, fads.requester);
  const dss::RecordWrite object{kType,         fads.prefix,   fads.name,       nullptr,
                                fads.contents, kFADSStructId, fads.updated_by, fads.description};
  // A batch step reports why it was refused; the step is reported over it, as a callee (class 4).
  if (const Reported rc = batch.CreateObject(object)) return f.CalleeFailed(rc.code(), fads.object_step);
  if (const Reported rc = AddOwnACL(f, batch, heap.get(), fads, in_place, out->acd_name)) return rc;
  uint32_t failed = 0;
  if (int32_t rc = batch.Apply(&failed); rc != 0) {
    // The ACL read is gone: another process changed it in between.
    if (failed == 1 && rc == DSS_NOT_FOUND) rc = DSS_STALE;
    return BatchFailed(f, rc, failed == 1 ? "SecIntCreateInitialACL" : fads.object_step);
  }
  CopyWide(out->updated_by, batch.object(0).updated_by);
  CopyNarrow(out->timestamp, batch.object(0).timestamp);
  out->generation = batch.generation(0);
  return f.Done();
}

SEC_RC SecGetFADS(SEC_Token token, SEC_FADSData* fads) {
  return qx7sec::RunPublic({"SecGetFADS", kSource}, [&](Frame& f) -> Reported {
    if (const Reported rc = CheckRecord(f, fads)) return rc;
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
    if (IsEmpty(fads->Prefix)) return f.Fail(SECERR_INVALID_PREFIX, "Missing prefix");
    if (IsEmpty(fads->Name)) return f.Fail(SECERR_INVALID_NAME, "Missing FADS name");

    const FADSKey key(*fads);
    qx7sec::ReturnHeap objects(f);
    DSSObjectElement* chain = nullptr;
    SEC_RC rc =
        SecIntIdxDSSObject(f.thread(), f.process(), kType, key.prefix, key.name, &chain, objects.Receive());
    const DSSObjectElement* found = rc == 0 ? ExactMatch(chain, key) : nullptr;
    if (rc == 0 && found == nullptr) rc = SECERR_NOT_FOUND;
    if (rc != 0) return f.CalleeFailed(rc, "SecIntIdxDSSSec");
    // No access check: the descriptive values of a FADS are not protected.
    CopyField(fads->Description, FieldView(found->object.description));
    CopyField(fads->UpdatedBy, FieldView(found->object.updated_by));
    CopyNarrowField(fads->UpdateTimestamp, found->object.timestamp);
    return f.Done();
  });
}

SEC_RC SecDeleteFADS(SEC_Token token, SEC_FADSData* fads) {
  return qx7sec::RunPublic(
      {"SecDeleteFADS", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (const Reported rc = CheckRecord(f, fads)) return rc;
        if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
        if (IsEmpty(fads->Prefix)) return f.Fail(SECERR_INVALID_PREFIX, "Missing prefix");
        if (IsEmpty(fads->Name)) return f.Fail(SECERR_INVALID_NAME, "Missing FADS name");

        const FADSKey key(*fads);
        if (const Reported rc = RefuseAnyKey(f, key.prefix, key.name)) return rc;
        // De comes only from the FADS's own ACL, which its creator owns without holding De: an
        // administrator must still be able to remove any FADS, a squatter's or one whose ACL is
        // damaged. Neither the FADS nor its ACL is read: a damaged one goes like any other.
        if (const Reported rc =
                qx7sec::CheckAccessOrAdministrator(f, token, kType, key.prefix, key.name, SEC_ACCESS_DELETE))
          return rc;
        Descriptive expected;
        CopyField(expected.updated_by, FieldView(fads->UpdatedBy));
        CopyNarrowField(expected.timestamp, fads->UpdateTimestamp);
        // The object and its ACL go in one transaction: done in two, a FADS created again between
        // them by another process would lose its new ACL and stand open to everyone.
        if (const Reported rc = DeleteObjectAndACL(f, key, expected)) return rc;
        return f.Done();
      });
}

SEC_RC SecIdxFADS(SEC_Token token, const char16_t* prefix, SEC_FADSDataList** out_list,
                  RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic({"SecIdxFADS", kSource}, [&](Frame& f) -> Reported {
    if (out_list == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_FADSDataList invalid");
    if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
    if (IsEmpty(prefix)) return f.Fail(SECERR_INVALID_PREFIX, "Missing prefix");

    qx7sec::ReturnHeap objects(f);
    DSSObjectElement* object = nullptr;
    const SEC_RC listed =
        SecIntIdxDSSObject(f.thread(), f.process(), kType, prefix, kAny, &object, objects.Receive());
    // Only "nothing found" is an empty list; a directory that cannot be read is not.
    if (listed == SECERR_NOT_FOUND || (listed == 0 && object == nullptr)) {
      *out_list = nullptr;
      *out_heap = nullptr;
      return f.Done();
    }
    if (listed != 0) return f.CalleeFailed(listed, "SecIntIdxDSSObject");

    qx7sec::ReturnHeap result(f);
    if (const Reported rc = result.Open()) return rc;
    SEC_FADSDataList* first = nullptr;
    SEC_FADSDataList* last = nullptr;
    for (; object != nullptr; object = object->next) {
      SEC_FADSDataList* element = nullptr;
      if (const SEC_RC rc = qx7sec::HeapAllocate(f, result.get(), "ObjIdxFADS", &element); rc != 0) {
        return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
      }
      const DSSObjectBlock& o = object->object;
      SEC_FADSData& data = element->Data;
      data.Length = kFADSDataLength;
      CopyField(data.Prefix, FieldView(o.prefix));
      CopyField(data.Name, FieldView(o.name));
      CopyField(data.Description, FieldView(o.description));
      CopyField(data.UpdatedBy, FieldView(o.updated_by));
      CopyNarrowField(data.UpdateTimestamp, o.timestamp);
      (last != nullptr ? last->Next : first) = element;
      last = element;
    }
    *out_list = first;
    result.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecOpenFADS(SEC_Token token, SEC_FADSData* fads, SEC_Handle* out_handle) {
  return qx7sec::RunPublic({"SecOpenFADS", kSource}, [&](Frame& f) -> Reported {
    if (out_handle == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_Handle invalid");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;

    // Freed again, with everything on its heap, when the open fails.
    qx7sec::HeldTableEntry entry(f);
    qx7sec::FADSHandleData* data = nullptr;
    if (const Reported rc =
            qx7sec::acl::OpenHandleData(f, entry, SEC_HANDLE_FADS, token, "SecOpenFADS", &data))
      return rc;
    const QX7Heap heap = entry.get()->heap;
    std::memcpy(data->struct_id, qx7sec::kFADSStructId, sizeof data->struct_id);
    data->copy.Length = kFADSDataLength;

    if (fads != nullptr) {
      if (fads->Length != kFADSDataLength)
        return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_FADSData structure");
      const bool no_prefix = IsEmpty(fads->Prefix);
      const bool no_name = IsEmpty(fads->Name);
      // Neither prefix nor name: a new, empty FADS, read from nowhere and checked against nothing.
      if (!no_prefix || !no_name) {
        if (no_name) return f.Fail(SECERR_INVALID_NAME, "FADS name not specified");
        if (no_prefix) return f.Fail(SECERR_INVALID_PREFIX, "Prefix not specified");
        const FADSKey key(*fads);
        if (const Reported rc = qx7sec::CheckAccess(f, token, kType, key.prefix, key.name, SEC_ACCESS_READ)) {
          return rc;
        }
        SEC_ACLData acl = key.ACLRecord();
        if (const SEC_RC rc = qx7sec::CallOwn<SecGetACLFn>(SEC_SLOT_SecGetACL, token, &acl); rc != 0) {
          return f.CalleeFailed(rc, "SecGetACL");
        }
        CopyField(data->acd_name, FieldView(acl.ACDName));

        Descriptive values;
        void* root = nullptr;
        char struct_id[sizeof data->struct_id] = {};
        uint64_t generation = 0;
        if (const SEC_RC rc = SecIntGetDSSObject(f.thread(), f.process(), heap, kType, key.prefix, key.name,
                                                 &root, values.updated_by, values.timestamp,
                                                 values.description, struct_id, &generation);
            rc != 0) {
          return f.CalleeFailed(rc, "SecIntGetDSSObject");
        }
        // Only a FADS tree may be used as one: any other structure under this key is refused.
        if (root == nullptr || std::memcmp(struct_id, qx7sec::kFADSStructId, 8) != 0) {
          return f.Fail(SECERR_INVALID_STRUCT_ID, "Invalid Structure Identifier");
        }
        data->contents = static_cast<qx7sec::FADSContents*>(root);
        RememberStored(data, key, generation);
        values.CopyTo(*fads);
        data->copy = *fads;
        if (f.Traces(SEC_TRACE_DETAIL)) SecIntTraceFADS(f.thread(), f.process(), data);
      }
    }
    if (data->contents == nullptr) {
      if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecOpenFADS", &data->contents); rc != 0) {
        return f.CalleeFailed(rc, "SecIntHeapAlloc");
      }
      data->contents->version = 1;
    }
    *out_handle = entry.Release();
    return f.Done();
  });
}

SEC_RC SecUpdateFADS(SEC_Handle fads_handle, SEC_FADSData* fads) {
  return qx7sec::RunPublic(
      {"SecUpdateFADS", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (const Reported rc = CheckRecord(f, fads)) return rc;
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        qx7sec::FADSHandleData* data = opened.data;
        if (IsEmpty(fads->Prefix)) return f.Fail(SECERR_INVALID_PREFIX, "Prefix not specified");
        if (IsEmpty(fads->Name)) return f.Fail(SECERR_INVALID_NAME, "FADS name not specified");

        const FADSKey key(*fads);
        Descriptive values;
        CopyField(values.description, FieldView(fads->Description));
        // Without an updater the caller's principal stores the FADS, and the directory stamps the
        // time; with one, the caller's timestamp is the one it expects to find.
        if (FieldView(fads->UpdatedBy).empty()) {
          CopyField(fads->UpdatedBy, View(data->long_principal));
        } else {
          CopyNarrowField(values.timestamp, fads->UpdateTimestamp);
        }
        CopyField(values.updated_by, FieldView(fads->UpdatedBy));

        data->copy = *fads;
        const SEC_RC stored = qx7sec::CallOwn<SecGetFADSFn>(SEC_SLOT_SecGetFADS, data->token, &data->copy);
        data->copy = *fads;
        if (stored == SECERR_NOT_FOUND) {
          if (const Reported rc = CreateFADS(f, data, key, values)) return rc;
        } else if (stored != 0) {
          return f.CalleeFailed(stored, "SecIntGetDSSObject");
        } else {
          if (const Reported rc =
                  qx7sec::CheckAccess(f, data->token, kType, key.prefix, key.name, SEC_ACCESS_UPDATE)) {
            return rc;
          }
          // The generation this handle read of this very FADS tells every later version apart;
          // without one, the caller's timestamp is what it expects to find (not its updater, which
          // the caller may just have changed).
          qx7sec::DSSExpected expected;
          char expected_timestamp[std::size(values.timestamp)];
          std::copy(std::begin(values.timestamp), std::end(values.timestamp), expected_timestamp);
          if (data->generation != 0 && FieldView(data->stored_prefix) == View(key.prefix) &&
              FieldView(data->stored_name) == View(key.name)) {
            expected.generation = data->generation;
          } else {
            expected.timestamp = expected_timestamp;
          }
          uint64_t generation = 0;
          if (const SEC_RC rc = SecIntUpdDSSObject(
                  f.thread(), f.process(), kType, key.prefix, key.name, data->contents, values.updated_by,
                  values.timestamp, values.description, data->struct_id, expected, &generation);
              rc != 0) {
            return f.CalleeFailed(rc, "SecIntUpdDSSObject");
          }
          RememberStored(data, key, generation);
        }
        CopyField(fads->UpdatedBy, FieldView(values.updated_by));
        CopyNarrowField(fads->UpdateTimestamp, values.timestamp);
        data->copy = *fads;
        return f.Done();
      });
}

SEC_RC SecSetFADSTableDefaultACL(SEC_Handle fads_handle, uint8_t option) {
  return qx7sec::RunPublic(
      {"SecSetFADSTableDefaultACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        SECHandleEntry* entry = opened.entry;
        qx7sec::FADSHandleData* data = opened.data;
        switch (option) {
          case kOptionNoACL:
            // Tables that use the default keep saying so; their query finds none.
            data->contents->table_default_acl = nullptr;
            return f.Done();
          case kOptionNewACL:
          case kOptionNewUniqueACL: {
            qx7sec::ACLBody* body = nullptr;
            if (const SEC_RC rc = qx7sec::HeapAllocate(f, entry->heap, "SecSetFADSTableDefaultACL", &body);
                rc != 0) {
              return f.CalleeFailed(rc, "SecIntHeapAlloc");
            }
            body->version = 1;
            data->contents->table_default_acl = body;
            return f.Done();
          }
          default:
            return f.Fail(SECERR_INVALID_OPTION, "ACL option invalid");
        }
      });
}

SEC_RC SecQueryFADSTableDefaultACL(SEC_Handle fads_handle, uint8_t* out_kind) {
  return qx7sec::RunPublic(
      {"SecQueryFADSTableDefaultACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_kind == nullptr) return f.Fail(SECERR_INVALID_PARM, "null ACLKind invalid");
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        qx7sec::FADSHandleData* data = opened.data;
        *out_kind = data->contents->table_default_acl != nullptr ? kHasDefaultACL : kNoDefaultACL;
        return f.Done();
      });
}

SEC_RC SecOpenFADSTableDefaultACL(SEC_Handle fads_handle, SEC_Handle* out_handle) {
  return qx7sec::RunPublic(
      {"SecOpenFADSTableDefaultACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_handle == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_Handle invalid");
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        qx7sec::FADSHandleData* fads = opened.data;

        // A child of the FADS handle: it shares the FADS's heap and is closed with it.
        qx7sec::HeldTableEntry entry(f);
        if (const SEC_RC rc = entry.Allocate(SEC_HANDLE_ACL, qx7sec::HandleIndex(fads_handle)); rc != 0) {
          return f.CalleeFailed(rc, "SecIntAllocHandleTableEntry");
        }
        qx7sec::ACLBody* body = fads->contents->table_default_acl;
        if (body == nullptr) return f.Fail(SECERR_INVALID_STATE, "No Table Default ACL");
        qx7sec::ACLHandleData* acl = nullptr;
        if (const SEC_RC rc = qx7sec::HeapAllocate(f, entry.get()->heap, "SecOpenFADSTableDefaultACL", &acl);
            rc != 0) {
          return f.CalleeFailed(rc, "SecIntHeapAlloc");
        }
        acl->token = fads->token;
        acl->long_principal = fads->long_principal;
        acl->short_principal = fads->short_principal;
        acl->sub_kind = qx7sec::kACLOfTable;
        std::memcpy(acl->struct_id, qx7sec::kACLStructId, sizeof acl->struct_id);
        // The body itself, not a copy: entries changed through this handle change the open FADS.
        acl->body = body;
        entry.get()->data = acl;
        *out_handle = entry.Release();
        return f.Done();
      });
}
