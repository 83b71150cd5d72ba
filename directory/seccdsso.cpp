// Directory objects. See seccdsso.h; all of this runs under the component gate.
#include "directory/seccdsso.h"

#include <cstring>

#include "component/frame.h"
#include "component/seccutil.h"
#include "component/well_known.h"
#include "directory/dss_support.h"

namespace {

using qx7sec::Frame;
using qx7sec::Reported;
using qx7sec::ReturnHeap;
using qx7sec::TemporaryHeap;
namespace dss = qx7sec::dss;

// Source name handed, with each operation's own name, to every RunInternal call in this file.
constexpr const char* kSource = "SECCDSSO.c";

}  // namespace

// Fills an object block (optional tree data, keys, description, updated-by), has the directory
// create it, and on success copies updated-by and timestamp back from the block. The `updated_by`
// span is both input and output: its text is sent when the span is non-empty, and afterwards it
// receives what the block holds.
SEC_RC SecIntCreateDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                             const char16_t* prefix, const char16_t* name, const void* root,
                             std::span<char16_t> updated_by, std::span<char> timestamp,
                             const char16_t* description, const char* struct_id) {
  // Each step returns the first non-empty Reported it meets; f.Done() is reached only when every
  // step succeeded.
  return qx7sec::RunInternal("SecIntCreateDSSObject", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSObjectBlock block{};
    // Declared before PutData and kept to the end of the lambda, so whatever PutData places on it
    // outlives the create call that reads the block.
    TemporaryHeap temporary(f, "SecIntCreateDSSObject");
    // Without `struct_id`, `root` is ignored and the block's data stays as value-initialised.
    if (struct_id != nullptr) {
      if (const Reported rc = dss::PutData(f, block, temporary, root, struct_id, "SecIntCreateDSSObject"))
        return rc;
    }
    // A key that FillKeys refuses returns here, before the directory is called.
    if (const Reported rc = dss::FillKeys(f, block, type, prefix, name)) return rc;
    if (description != nullptr) qx7sec::CopyWide(block.description, description);
    if (!updated_by.empty()) qx7sec::CopyWide(block.updated_by, updated_by.data());
    if (const Reported rc =
            dss::Call<DSS_SLOT_CRE_OBJ>(f, "DSS_CreObj", [&](auto create) { return create(&block); }))
      return rc;
    // Reached only after a successful create; on any failure the caller's fields keep what they
    // held.
    qx7sec::CopyWide(updated_by, block.updated_by);
    qx7sec::CopyNarrow(timestamp, block.timestamp);
    return f.Done();
  });
}

// Fills the keys and any given descriptive fields, then reads through dss::Get. On success it
// copies the descriptive fields back. Only when `out_struct_id` is given does it narrow the stored
// wide text on `heap` and rebuild the tree from it.
SEC_RC SecIntGetDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap, char type,
                          const char16_t* prefix, const char16_t* name, void** out_root,
                          std::span<char16_t> updated_by, std::span<char> timestamp,
                          std::span<char16_t> description, char* out_struct_id, uint64_t* out_generation) {
  return qx7sec::RunInternal("SecIntGetDSSObject", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSObjectBlock block{};
    if (const Reported rc = dss::FillKeys(f, block, type, prefix, name)) return rc;
    if (!updated_by.empty()) qx7sec::CopyWide(block.updated_by, updated_by.data());
    if (!timestamp.empty()) qx7sec::CopyNarrow(block.timestamp, timestamp.data());
    if (!description.empty()) qx7sec::CopyWide(block.description, description.data());
    // Receives the memory the directory returns; it lives to the end of the lambda, so block.data
    // stays readable through the conversion below.
    ReturnHeap returned(f);
    if (const Reported rc = dss::Get(f, block, returned, out_generation)) return rc;
    qx7sec::CopyWide(updated_by, block.updated_by);
    qx7sec::CopyNarrow(timestamp, block.timestamp);
    qx7sec::CopyWide(description, block.description);
    // Without `out_struct_id` no tree is rebuilt and `*out_root` is left untouched.
    if (out_struct_id == nullptr) return f.Done();

    char* text = nullptr;
    // data_length counts wide units: the conversion reads 2 * data_length bytes into a
    // data_length-byte buffer, e.g. 40 units are read as 80 bytes into 40 bytes.
    SEC_RC converted = qx7sec::HeapAllocate(f, heap, "SecIntGetDSSObject", &text, block.data_length);
    if (converted != 0) return f.CalleeFailed(converted, "SecIntHeapAlloc failed");
    // When the host offers no conversion service, host_rc becomes -1 and takes the failure path
    // below.
    auto narrow = qx7sec::HostService<ENVX_WcharToCharFn>(QX7_VEC_ENV, ENV_SLOT_WCHAR_TO_CHAR);
    const int32_t host_rc =
        narrow != nullptr
            ? narrow(f.thread(), QX7_CODE_PAGE_DEFAULT, QX7_CONVERT_OPTION, block.data,
                     static_cast<int32_t>(2 * block.data_length), text, block.data_length, nullptr)
            : -1;
    if (host_rc != 0) {
      f.NoteHostFailure("ENVX_WCHAR_TO_CHAR_DB", host_rc);
      return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_WCHAR_TO_CHAR_DB failed");
    }
    void* root = nullptr;
    char id[QX7_STRUCT_ID_LENGTH + 1] = {};
    // `id` is zero-filled one past QX7_STRUCT_ID_LENGTH, so the identifier it receives is always
    // terminated.
    converted = SecIntPortStringToStruct(f.thread(), f.process(), "SecIntGetDSSObject", heap, text,
                                         block.data_length, &root, id);
    if (converted != 0) return f.CalleeFailed(converted, "SecIntPortStringToStruct failed");
    if (out_root != nullptr) *out_root = root;
    // Copies the whole buffer with its terminator, so `out_struct_id` must hold
    // QX7_STRUCT_ID_LENGTH + 1 bytes.
    std::memcpy(out_struct_id, id, sizeof id);
    return f.Done();
  });
}

// Builds the block as create does, then rewrites the object either at a known generation or
// through the update slot with an optional updated-by and timestamp guard. On success updated-by
// and timestamp are copied back.
SEC_RC SecIntUpdDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, const void* root,
                          std::span<char16_t> updated_by, std::span<char> timestamp,
                          const char16_t* description, const char* struct_id,
                          const qx7sec::DSSExpected& expected, uint64_t* out_generation) {
  return qx7sec::RunInternal("SecIntUpdDSSObject", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSObjectBlock block{};
    TemporaryHeap temporary(f, "SecIntUpdDSSObject");
    if (struct_id != nullptr) {
      if (const Reported rc = dss::PutData(f, block, temporary, root, struct_id, "SecIntUpdDSSObject"))
        return rc;
    }
    if (const Reported rc = dss::FillKeys(f, block, type, prefix, name)) return rc;
    if (description != nullptr) qx7sec::CopyWide(block.description, description);
    if (!qx7sec::IsEmpty(updated_by)) qx7sec::CopyWide(block.updated_by, updated_by.data());
    // A non-zero generation takes precedence; the expected timestamp is then not looked at.
    if (expected.generation != 0) {
      // The generation read tells this object from every later one exactly, also from an object
      // deleted and created again within the same second.
      if (const Reported rc = dss::UpdateAtGeneration(f, block, expected.generation, out_generation))
        return rc;
    } else {
      // The values expected are the ones read, never the ones about to be written.
      const bool by_time = !qx7sec::IsEmpty(expected.timestamp);
      if (const Reported rc = dss::Call<DSS_SLOT_UPD_OBJ>(f, "DSS_UpdObj", [&](auto update) {
            return update(&block, by_time ? expected.updated_by : nullptr,
                          by_time ? expected.timestamp : nullptr);
          }))
        return rc;
    }
    // `out_generation` is written only on the generation path; the timestamp path leaves it as it
    // was.
    qx7sec::CopyWide(updated_by, block.updated_by);
    qx7sec::CopyNarrow(timestamp, block.timestamp);
    return f.Done();
  });
}

// Keys go to the directory as given, with no FillKeys check.
SEC_RC SecIntDelDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, const char16_t* updated_by,
                          const char* timestamp) {
  return qx7sec::RunInternal("SecIntDelDSSObject", kSource, thread, process, [&](Frame& f) -> Reported {
    // With a guard, a null `updated_by` becomes an empty string, so the directory gets either both
    // guard values or neither.
    const bool expected = !qx7sec::IsEmpty(timestamp);
    return dss::Call<DSS_SLOT_DEL_OBJ>(f, "DSS_DelObj", [&](auto remove) {
      return remove(prefix, name, type, expected ? (updated_by != nullptr ? updated_by : u"") : nullptr,
                    expected ? timestamp : nullptr);
    });
  });
}

SEC_RC SecIntIdxDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, DSSObjectElement** out_chain,
                          RDB_MEM_HANDLE* out_heap) {
  // Each key is turned into a pattern first; the first key that cannot be turned is refused before
  // the directory is called.
  return qx7sec::RunInternal("SecIntIdxDSSObject", kSource, thread, process, [&](Frame& f) -> Reported {
    dss::Pattern prefix_pattern, name_pattern;
    if (!dss::KeyPattern(prefix, prefix_pattern)) return dss::RefuseKey(f, dss::Key::kPrefix);
    if (!dss::KeyPattern(name, name_pattern)) return dss::RefuseKey(f, dss::Key::kName);
    ReturnHeap returned(f);
    DSSObjectElement* chain = nullptr;
    if (const Reported rc = dss::Call<DSS_SLOT_IDX_OBJ>(f, "DSS_IdxObj", [&](auto index) {
          return index(prefix_pattern, name_pattern, type, 0, &chain, returned.Receive());
        }))
      return rc;
    *out_chain = chain;
    // The chain lives on the returned heap; the caller gets that heap only after a successful
    // index, together with `*out_chain`.
    returned.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecIntGetFADSString(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                           const char16_t* name, std::span<char16_t> description, char16_t** out_data,
                           uint32_t* out_length, RDB_MEM_HANDLE* out_heap) {
  // The type is fixed to kFADSType. `*out_data` points into the returned heap and is not
  // converted, so it stays valid only while the caller holds `*out_heap`.
  return qx7sec::RunInternal("SecIntGetFADSString", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSObjectBlock block{};
    if (const Reported rc = dss::FillKeys(f, block, qx7sec::kFADSType, prefix, name)) return rc;
    ReturnHeap returned(f);
    if (const Reported rc = dss::Get(f, block, returned, nullptr)) return rc;
    qx7sec::CopyWide(description, block.description);
    *out_data = block.data;
    *out_length = block.data_length;
    returned.HandTo(out_heap);
    return f.Done();
  });
}

// Unlike SecIntCreateDSSObject, this does no conversion and no copy-back. The block points
// straight at the caller's `data`, which must stay valid until the create call returns.
SEC_RC SecIntCreateFADSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                              const char16_t* name, const char16_t* data, uint32_t length,
                              const char16_t* updated_by, const char16_t* description) {
  return qx7sec::RunInternal("SecIntCreateFADSObject", kSource, thread, process, [&](Frame& f) -> Reported {
    DSSObjectBlock block{};
    if (const Reported rc = dss::FillKeys(f, block, qx7sec::kFADSType, prefix, name)) return rc;
    qx7sec::CopyWide(block.updated_by, updated_by);
    if (description != nullptr) qx7sec::CopyWide(block.description, description);
    block.data = const_cast<char16_t*>(data);
    block.data_length = length;
    return dss::Call<DSS_SLOT_CRE_OBJ>(f, "DSS_CreObj", [&](auto create) { return create(&block); });
  });
}
