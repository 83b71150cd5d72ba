// Directory security records. See seccdsss.h; all of this runs under the component gate.
#include "directory/seccdsss.h"

#include <cstring>

#include "component/frame.h"
#include "component/seccutil.h"
#include "component/security_state.h"
#include "component/trees.h"
#include "component/well_known.h"
#include "directory/dss_support.h"

namespace {

using qx7sec::Frame;
using qx7sec::Reported;
using qx7sec::ReturnHeap;
using qx7sec::TemporaryHeap;
namespace dss = qx7sec::dss;

// Source name handed, with each operation's own name, to every RunInternal call in this file.
constexpr const char* kSource = "SECCDSSS.c";

// Used by create and update, and only after the directory call succeeded.
void CopyBack(const DSSSecurityBlock& block, std::span<char16_t> updated_by, std::span<char> timestamp) {
  qx7sec::CopyWide(updated_by, block.updated_by);
  qx7sec::CopyNarrow(timestamp, block.timestamp);
}

// Whether a search of security records can match one record at most: a type, and a prefix and a
// name that are no wildcard and fit their fields (a longer key matches nothing, or is refused as
// the search refuses it), with any ACD identifier.
bool NamesOneRecord(char type, const char16_t* prefix, const char16_t* name, const char16_t* acd_id) {
  // A key is exact when it is non-empty, not "%", and shorter than its field, leaving room for the
  // terminator: a field of 9 units takes keys of at most 8.
  const auto exact = [](const char16_t* key, std::size_t capacity) {
    const std::u16string_view text = qx7sec::View(key);
    return !text.empty() && text != u"%" && text.size() < capacity;
  };
  // ReadOneRecord fills the keys with a null ACD identifier, so it cannot honour a specific
  // identifier; only an empty identifier or "%" may take that path.
  const std::u16string_view id = qx7sec::View(acd_id);
  // A type of '%' is a wildcard and always goes to the index call.
  return type != '%' && exact(prefix, std::size(DSSSecurityBlock{}.prefix)) &&
         exact(name, std::size(DSSSecurityBlock{}.name)) && (id.empty() || id == u"%");
}

// Such a search, answered by the directory's read of the record's key instead of a scan: the
// record as the one element of a chain on `returned`. Nothing found is SECERR_NOT_FOUND (class 3),
// as a search that matched nothing.
Reported ReadOneRecord(Frame& f, char type, const char16_t* prefix, const char16_t* name,
                       ReturnHeap& returned, DSSSecurityElement** out_chain) {
  DSSSecurityElement* element = nullptr;
  DSSSecurityBlock block{};
  // key4 is cleared after FillKeys, as in SecIntGetDSSSec, so the read is by type, prefix and name
  // alone.
  if (const Reported rc = dss::FillKeys(f, block, type, prefix, name, nullptr)) return rc;
  block.key4[0] = u'\0';
  // A missing record returns here with Get's report, so the caller sees the same answer as a
  // search that matched nothing.
  if (const Reported rc = dss::Get(f, block, returned, nullptr)) return rc;
  // The element lies beside the record's data, on the heap the caller releases.
  if (returned.get() == nullptr) {
    if (const Reported rc = returned.Open()) return rc;
  }
  if (const SEC_RC rc = qx7sec::HeapAllocate(f, returned.get(), "SecIntIdxDSSSec", &element); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  element->next = nullptr;
  // The element holds a copy of the whole block, including its data pointer into the same returned
  // heap.
  element->record = block;
  *out_chain = element;
  return f.Done();
}

// Whether (prefix, name) is the key of the record that holds the state, whatever the type.
bool NamesStateRecord(const char16_t* prefix, const char16_t* name) {
  // Compares prefix and name only, so the check applies to the state record under any type.
  return qx7sec::View(prefix) == qx7sec::kStateRecord.prefix &&
         qx7sec::View(name) == qx7sec::kStateRecord.name;
}

// Rewrites the record of the block's key with the block as it is, whatever the record holds now.
Reported UpdateAsIs(Frame& f, DSSSecurityBlock& block) {
  // Null expected values send the update with no guard.
  return dss::Call<DSS_SLOT_UPD_SEC>(f, "DSS_UpdObj",
                                     [&](auto update) { return update(&block, nullptr, nullptr); });
}

}  // namespace

// Same sequence as SecIntCreateDSSObject, plus the ACD identifier in the keys. Tree data is put
// only when both `struct_id` and `root` are given.
SEC_RC SecIntCreateDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                          const void* root, std::span<char16_t> updated_by, std::span<char> timestamp,
                          const char16_t* description, const char* struct_id) {
  return qx7sec::RunInternal("SecIntCreateDSSSec", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSSecurityBlock block{};
    TemporaryHeap temporary(f, "SecIntCreateDSSSec");
    if (struct_id != nullptr && root != nullptr) {
      if (const Reported rc = dss::PutData(f, block, temporary, root, struct_id, "SecIntCreateDSSSec"))
        return rc;
    }
    if (const Reported rc = dss::FillKeys(f, block, type, prefix, name, acd_id)) return rc;
    if (description != nullptr) qx7sec::CopyWide(block.description, description);
    if (!updated_by.empty()) qx7sec::CopyWide(block.updated_by, updated_by.data());
    if (const Reported rc =
            dss::Call<DSS_SLOT_CRE_SEC>(f, "DSS_CreSec", [&](auto create) { return create(&block); }))
      return rc;
    CopyBack(block, updated_by, timestamp);
    return f.Done();
  });
}

SEC_RC SecIntGetDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap, char type,
                       const char16_t* prefix, const char16_t* name, std::span<char16_t> out_acd_id,
                       void** out_root, std::span<char16_t> out_updated_by, std::span<char> out_timestamp,
                       std::span<char16_t> out_description, char* out_struct_id, uint64_t* out_generation) {
  // The read uses a null identifier and an empty key4. The descriptive fields, including the ACD
  // identifier, are copied out as soon as the read succeeds, before any tree rebuild. So they are
  // filled even when the rebuild below then fails.
  return qx7sec::RunInternal("SecIntGetDSSSec", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSSecurityBlock block{};
    if (const Reported rc = dss::FillKeys(f, block, type, prefix, name, nullptr)) return rc;
    block.key4[0] = u'\0';
    ReturnHeap returned(f);
    if (const Reported rc = dss::Get(f, block, returned, out_generation)) return rc;
    qx7sec::CopyWide(out_acd_id, block.acd_id);
    qx7sec::CopyWide(out_updated_by, block.updated_by);
    qx7sec::CopyNarrow(out_timestamp, block.timestamp);
    qx7sec::CopyWide(out_description, block.description);
    if (out_struct_id == nullptr) return f.Done();

    void* root = nullptr;
    char id[QX7_STRUCT_ID_LENGTH + 1] = {};
    // The stored wide text goes straight to SecIntPortStringToStruct, with no narrowing step as in
    // SecIntGetDSSObject.
    const SEC_RC converted = SecIntPortStringToStruct(f.thread(), f.process(), "SecIntGetDSSSec", heap,
                                                      block.data, block.data_length, &root, id);
    if (converted != 0) return f.CalleeFailed(converted, "SecIntPortStringToStruct failed");
    // Only an ACL tree is cast to ACLBody; JoinOwner sets its owner from the block's fields, and a
    // failure rejects the whole read.
    if (dss::IsACLTree(id) && !dss::JoinOwner(block, static_cast<qx7sec::ACLBody*>(root)->owner)) {
      return f.Fail(SECERR_INVALID_OWNER, "Invalid owner");
    }
    if (out_root != nullptr) *out_root = root;
    std::memcpy(out_struct_id, id, sizeof id);
    return f.Done();
  });
}

SEC_RC SecIntUpdDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                       const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                       const qx7sec::DSSUpdateSource* source, std::span<char16_t> updated_by,
                       std::span<char> timestamp, const char16_t* description, const char* struct_id,
                       uint64_t* out_generation) {
  // Fills the keys, may refuse a state-record write, then sets description and updated-by. With
  // `struct_id` and `source` it also puts the tree data and sets the guard. It then writes at a
  // generation or through the update slot, and copies updated-by and timestamp back.
  return qx7sec::RunInternal("SecIntUpdDSSSec", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSSecurityBlock block{};
    if (const Reported rc = dss::FillKeys(f, block, type, prefix, name, acd_id)) return rc;
    // The state record's identifier field is the state text: a state that switches access
    // security off is not written while the host refuses it.
    if (f.Traces(SEC_TRACE_SECURITY_OFF) && NamesStateRecord(prefix, name) &&
        qx7sec::SecurityState(qx7sec::View(acd_id)).reads_off(qx7sec::Switch::kAccessSecurity)) {
      return f.Fail(SEC_RC_FAILED, "Security Disabled");
    }
    if (description != nullptr) qx7sec::CopyWide(block.description, description);
    if (!qx7sec::IsEmpty(updated_by)) qx7sec::CopyWide(block.updated_by, updated_by.data());

    const char16_t* expected_updated_by = nullptr;
    const char* expected_timestamp = nullptr;
    // Declared before PutData and kept until the directory call below has read the block.
    TemporaryHeap temporary(f, "SecIntUpdDSSSec");
    if (struct_id != nullptr && source != nullptr) {
      // The guard is set only when `struct_id` is also given; without it, an expected timestamp in
      // `source` is not sent.
      if (!qx7sec::IsEmpty(source->expected_timestamp)) {
        // A null expected updated-by becomes an empty string, so a guard always has both values.
        expected_updated_by = source->expected_updated_by != nullptr ? source->expected_updated_by : u"";
        expected_timestamp = source->expected_timestamp;
      }
      if (const Reported rc = dss::PutData(f, block, temporary, source->root, struct_id, "SecIntUpdDSSSec")) {
        return rc;
      }
    }
    // A non-zero generation takes precedence; the expected values are then not sent.
    if (source != nullptr && source->generation != 0) {
      // The generation read tells this record from every later one exactly, also from a record
      // deleted and created again within the same second.
      if (const Reported rc = dss::UpdateAtGeneration(f, block, source->generation, out_generation))
        return rc;
    } else {
      if (const Reported rc = dss::Call<DSS_SLOT_UPD_SEC>(f, "DSS_UpdObj", [&](auto update) {
            return update(&block, expected_updated_by, expected_timestamp);
          }))
        return rc;
    }
    CopyBack(block, updated_by, timestamp);
    return f.Done();
  });
}

SEC_RC SecIntDelDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                       const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                       const char16_t* updated_by, const char* timestamp) {
  // Every key goes through KeyPattern, so a wildcard can delete several records in one call.
  return qx7sec::RunInternal("SecIntDelDSSSec", kSource, thread, process, [&](Frame& f) -> Reported {
    dss::Pattern prefix_pattern, name_pattern, id_pattern;
    if (!dss::KeyPattern(prefix, prefix_pattern)) return dss::RefuseKey(f, dss::Key::kPrefix);
    if (!dss::KeyPattern(name, name_pattern)) return dss::RefuseKey(f, dss::Key::kName);
    if (!dss::KeyPattern(acd_id, id_pattern)) return dss::RefuseKey(f, dss::Key::kACDIdentifier);
    // The second key set stays value-initialised and is used only when `count` becomes 2.
    DSSKeySet key_sets[2] = {{prefix_pattern, name_pattern, id_pattern, type}, {}};
    uint32_t count = 1;
    dss::Pattern acl_prefix_pattern;
    if (type == qx7sec::kACDType) {
      // Deleting an ACD also deletes the ACL that protects it.
      if (!dss::KeyPattern(qx7sec::kACDPrefix, acl_prefix_pattern))
        return dss::RefuseKey(f, dss::Key::kPrefix);
      // The extra set matches records under kACDPrefix whose name is the deleted ACD's prefix
      // pattern, with any identifier.
      key_sets[count++] = DSSKeySet{acl_prefix_pattern, prefix_pattern, u"%", qx7sec::kACDType};
    }
    const bool expected = !qx7sec::IsEmpty(timestamp);
    // CallCode returns the raw directory code, so DSS_NOT_FOUND can be told apart before Outcome
    // turns any other code into the report.
    const int32_t rc = dss::CallCode<DSS_SLOT_DEL_SEC>([&](auto remove) {
      return remove(key_sets, count, expected ? (updated_by != nullptr ? updated_by : u"") : nullptr,
                    expected ? timestamp : nullptr);
    });
    // Nothing to delete is what the caller wanted.
    if (rc == DSS_NOT_FOUND) return f.Done();
    return dss::Outcome(f, rc, "DSS_DelSec");
  });
}

SEC_RC SecIntIdxDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                       const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                       DSSSecurityElement** out_chain, RDB_MEM_HANDLE* out_heap) {
  // Patterns are built for all three keys before the single-record shortcut is chosen, so key
  // refusal and tracing happen the same way on both paths.
  return qx7sec::RunInternal("SecIntIdxDSSSec", kSource, thread, process, [&](Frame& f) -> Reported {
    dss::Pattern patterns[3];
    const char16_t* keys[3] = {prefix, name, acd_id};
    static constexpr dss::Key kKeys[3] = {dss::Key::kPrefix, dss::Key::kName, dss::Key::kACDIdentifier};
    static constexpr const char* kLabels[3] = {"EscName1", "EscName2", "EscName3"};
    static constexpr const char* kFormats[3] = {"EscName1 = %S", "EscName2 = %S", "EscName3 = %S"};
    // Keys are checked in the order prefix, name, ACD identifier; the first refusal ends the call,
    // so a bad prefix hides a bad name.
    for (int k = 0; k < 3; ++k) {
      if (!dss::KeyPattern(keys[k], patterns[k])) return dss::RefuseKey(f, kKeys[k]);
      if (f.Traces(SEC_TRACE_PATTERNS)) {
        f.TraceFormat("SL07", qx7sec::Where::current(), kFormats[k],
                      static_cast<const char16_t*>(patterns[k]));
        // The dump happens only when the trace vector provides the service; the formatted trace
        // above does not depend on it.
        if (auto dump = qx7sec::HostService<TRC_DumpFn>(QX7_VEC_TRACE, TRC_SLOT_DUMP)) {
          dump(qx7sec::kComponent, 0, kLabels[k], kSource, f.name(), __LINE__, 122, patterns[k]);
        }
      }
    }
    ReturnHeap returned(f);
    DSSSecurityElement* chain = nullptr;
    // The shortcut test uses the raw keys, not the patterns; it replaces the scan with one keyed
    // read that yields a one-element chain.
    if (NamesOneRecord(type, prefix, name, acd_id)) {
      if (const Reported rc = ReadOneRecord(f, type, prefix, name, returned, &chain)) return rc;
      *out_chain = chain;
      returned.HandTo(out_heap);
      return f.Done();
    }
    // The positions this operation does not take are passed as "%", so they match anything.
    if (const Reported rc = dss::Call<DSS_SLOT_IDX_SEC>(f, "DSS_IdxSec", [&](auto index) {
          return index(patterns[0], patterns[1], patterns[2], u"%", type, u"%", u"%", &chain,
                       returned.Receive());
        }))
      return rc;
    *out_chain = chain;
    returned.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecIntModDSSACD(QX7HostThreadBlock* thread, SECProcessBlock* process) {
  // Reads the state record and rewrites its identifier field with the process's current state text
  // and its updated-by with the process owner. The record is then written with no guard.
  return qx7sec::RunInternal("SecIntModDSSACD", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSSecurityBlock block{};
    const qx7sec::SecurityRecordKey& key = qx7sec::kStateRecord;
    if (const Reported rc = dss::FillKeys(f, block, key.type, key.prefix, key.name, u"%")) return rc;
    ReturnHeap returned(f);
    if (const Reported rc = dss::Get(f, block, returned, nullptr)) return rc;

    char16_t state[qx7sec::kStateTextLength + 1];
    qx7sec::WriteStateText(*f.process(), state);
    // Zero-filling first leaves none of the read text past the new terminator.
    std::fill(std::begin(block.acd_id), std::end(block.acd_id), u'\0');
    qx7sec::CopyWide(block.acd_id, state);
    std::fill(std::begin(block.updated_by), std::end(block.updated_by), u'\0');
    qx7sec::CopyWide(block.updated_by, f.process()->owner);
    return UpdateAsIs(f, block);
  });
}

SEC_RC SecIntModDSSACL(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                       const char16_t* prefix, const char16_t* name) {
  // Reads the record, splits the process owner into the block, sets updated-by to that owner and
  // rewrites the record with no guard. An owner that SplitOwner rejects stops the call before any
  // write.
  return qx7sec::RunInternal("SecIntModDSSACL", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSSecurityBlock block{};
    if (const Reported rc = dss::FillKeys(f, block, type, prefix, name, u"%")) return rc;
    ReturnHeap returned(f);
    if (const Reported rc = dss::Get(f, block, returned, nullptr)) return rc;

    if (!dss::SplitOwner(f.process()->owner, block)) return f.Fail(SECERR_INVALID_OWNER, "Invalid owner");
    std::fill(std::begin(block.updated_by), std::end(block.updated_by), u'\0');
    qx7sec::CopyWide(block.updated_by, f.process()->owner);
    return UpdateAsIs(f, block);
  });
}

SEC_RC SecIntCopyDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char source_type,
                        const char16_t* source_prefix, const char16_t* source_name, char target_type,
                        const char16_t* target_prefix, const char16_t* target_name,
                        const char16_t* updated_by) {
  // Reads the source, then reads the target under its own keys. If the target is missing, the
  // source's content is created under the target keys; otherwise it updates the target with the
  // target's read updated-by and timestamp as the guard.
  return qx7sec::RunInternal("SecIntCopyDSSSec", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSSecurityBlock source{};
    if (const Reported rc = dss::FillKeys(f, source, source_type, source_prefix, source_name, nullptr))
      return rc;
    ReturnHeap source_heap(f);
    if (const Reported rc = dss::Get(f, source, source_heap, nullptr)) return rc;

    // The target read writes into `block`, which is why `block` is reset from `source` again
    // before the write.
    DSSSecurityBlock block = source;
    if (const Reported refused = dss::FillKeys(f, block, target_type, target_prefix, target_name, nullptr)) {
      return refused;
    }
    ReturnHeap target_heap(f);
    const int32_t rc =
        dss::CallCode<DSS_SLOT_GET_SEC>([&](auto get) { return get(&block, target_heap.Receive()); });
    // A missing target is not an error here: it selects the create path; any other non-zero code
    // is reported.
    const bool is_new = rc == DSS_NOT_FOUND;
    if (rc != 0 && !is_new) return dss::Outcome(f, rc, "DSS_GetSec");
    // Sized to the block's fields and zero-filled; for a new target they stay empty and go unused.
    char16_t expected_updated_by[std::size(DSSSecurityBlock{}.updated_by)] = {};
    char expected_timestamp[std::size(DSSSecurityBlock{}.timestamp)] = {};
    if (!is_new) {
      qx7sec::CopyWide(expected_updated_by, block.updated_by);
      qx7sec::CopyNarrow(expected_timestamp, block.timestamp);
    }
    // The target takes the source's content under its own keys.
    block = source;
    if (const Reported refused =
            dss::FillKeys(f, block, target_type, target_prefix, target_name, source.acd_id)) {
      return refused;
    }
    if (!qx7sec::IsEmpty(updated_by)) qx7sec::CopyWide(block.updated_by, updated_by);
    if (is_new) {
      return dss::Call<DSS_SLOT_CRE_SEC>(f, "DSS_CreSec", [&](auto create) { return create(&block); });
    }
    // The guard values are those read from the target above, so the directory can compare the
    // target against that read.
    return dss::Call<DSS_SLOT_UPD_SEC>(f, "DSS_UpdObj", [&](auto update) {
      return update(&block, expected_updated_by, expected_timestamp);
    });
  });
}
