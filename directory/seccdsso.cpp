// Directory objects. See seccdsso.h; all of this runs under the component gate.
#include "directory/seccdsso.h"

#include <cstring>

#include "component/frame.h"
#include "component/seccutil.h"
#include "directory/dss_support.h"

namespace {

using qx7sec::Frame;
using qx7sec::ReturnHeap;
using qx7sec::TemporaryHeap;
namespace dss = qx7sec::dss;

constexpr const char* kSource = "SECCDSSO.c";

// Puts the keys into the block; a key longer than its field is refused (dss_support.h).
// Returns 0 or the code reported.
int16_t FillKeys(Frame& f, DSSObjectBlock& block, char type, const char16_t* prefix, const char16_t* name,
                 qx7sec::Where where = qx7sec::Where::current()) {
  block.type = type;
  if (!dss::CopyKey(block.prefix, prefix)) return dss::RefuseKey(f, dss::Key::kPrefix, where);
  if (!dss::CopyKey(block.name, name)) return dss::RefuseKey(f, dss::Key::kName, where);
  return 0;
}

bool Empty(std::span<char16_t> text) { return text.empty() || text[0] == u'\0'; }
bool Empty(std::span<char> text) { return text.empty() || text[0] == '\0'; }

// Converts `root` to its portable string and widens it, character by character, into the
// block's data on `temporary`.
int16_t PutData(Frame& f, DSSObjectBlock& block, TemporaryHeap& temporary, const void* root,
                const char* struct_id, const char* requester) {
  if (temporary.Open() != 0) return f.CalleeFailed(f.outcome_code(), "SecIntHeapOpen failed");
  char* text = nullptr;
  uint32_t length = 0;
  SEC_RC rc = SecIntStructToPortString(f.thread(), f.process(), requester, temporary.get(), struct_id,
                                       root, &text, &length);
  if (rc != 0) return f.CalleeFailed(rc, "SecIntStructToPortString failed");
  char16_t* wide = nullptr;
  rc = qx7sec::HeapAllocate(f, temporary.get(), requester, &wide, 2 * length);
  if (rc != 0) return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
  auto widen = qx7sec::HostService<ENVX_CharToWcharFn>(QX7_VEC_ENV, ENV_SLOT_CHAR_TO_WCHAR);
  const int32_t host_rc =
      widen != nullptr ? widen(f.thread(), QX7_CODE_PAGE_DEFAULT, QX7_CONVERT_OPTION, text,
                               static_cast<int32_t>(length), wide, 2 * length, nullptr)
                       : -1;
  if (host_rc != 0) {
    f.NoteHostFailure("ENVX_CHAR_TO_WCHAR_DB", host_rc);
    return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_CHAR_TO_WCHAR_DB failed");
  }
  block.data = wide;
  block.data_length = length;
  return 0;
}

}  // namespace

SEC_RC SecIntCreateDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                             const char16_t* prefix, const char16_t* name, const void* root,
                             std::span<char16_t> updated_by, std::span<char> timestamp,
                             const char16_t* description, const char* struct_id) {
  return qx7sec::RunInternal("SecIntCreateDSSObject", kSource, thread, process, [&](Frame& f) -> int16_t {
    DSSObjectBlock block{};
    TemporaryHeap temporary(f, "SecIntCreateDSSObject");
    if (struct_id != nullptr) {
      if (const int16_t rc = PutData(f, block, temporary, root, struct_id, "SecIntCreateDSSObject")) return rc;
    }
    if (const int16_t rc = FillKeys(f, block, type, prefix, name)) return rc;
    if (description != nullptr) dss::CopyWide(block.description, description);
    if (!updated_by.empty()) dss::CopyWide(block.updated_by, updated_by.data());
    auto create = dss::Service<DSS_CreObjFn>(DSS_SLOT_CRE_OBJ);
    const int32_t rc = dss::CallWithRetry([&] { return create != nullptr ? create(&block) : -1; });
    if (rc != 0) return dss::Outcome(f, rc, "DSS_CreObj");
    dss::CopyWide(updated_by, block.updated_by);
    dss::CopyNarrow(timestamp, block.timestamp);
    return f.Done();
  });
}

SEC_RC SecIntGetDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap, char type,
                          const char16_t* prefix, const char16_t* name, void** out_root,
                          std::span<char16_t> updated_by, std::span<char> timestamp,
                          std::span<char16_t> description, char* out_struct_id) {
  return qx7sec::RunInternal("SecIntGetDSSObject", kSource, thread, process, [&](Frame& f) -> int16_t {
    DSSObjectBlock block{};
    if (const int16_t rc = FillKeys(f, block, type, prefix, name)) return rc;
    if (!updated_by.empty()) dss::CopyWide(block.updated_by, updated_by.data());
    if (!timestamp.empty()) dss::CopyNarrow(block.timestamp, timestamp.data());
    if (!description.empty()) dss::CopyWide(block.description, description.data());
    ReturnHeap returned(f);
    auto get = dss::Service<DSS_GetObjFn>(DSS_SLOT_GET_OBJ);
    const int32_t rc =
        dss::CallWithRetry([&] { return get != nullptr ? get(&block, returned.Receive()) : -1; });
    if (rc != 0) return dss::Outcome(f, rc, "DSS_GetObj");
    dss::CopyWide(updated_by, block.updated_by);
    dss::CopyNarrow(timestamp, block.timestamp);
    dss::CopyWide(description, block.description);
    if (out_struct_id == nullptr) return f.Done();

    char* text = nullptr;
    SEC_RC converted = qx7sec::HeapAllocate(f, heap, "SecIntGetDSSObject", &text, block.data_length);
    if (converted != 0) return f.CalleeFailed(converted, "SecIntHeapAlloc failed");
    auto narrow = qx7sec::HostService<ENVX_WcharToCharFn>(QX7_VEC_ENV, ENV_SLOT_WCHAR_TO_CHAR);
    const int32_t host_rc =
        narrow != nullptr ? narrow(f.thread(), QX7_CODE_PAGE_DEFAULT, QX7_CONVERT_OPTION, block.data,
                                   static_cast<int32_t>(2 * block.data_length), text, block.data_length, nullptr)
                          : -1;
    if (host_rc != 0) {
      f.NoteHostFailure("ENVX_WCHAR_TO_CHAR_DB", host_rc);
      return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_WCHAR_TO_CHAR_DB failed");
    }
    void* root = nullptr;
    char id[QX7_STRUCT_ID_LENGTH + 1] = {};
    converted = SecIntPortStringToStruct(f.thread(), f.process(), "SecIntGetDSSObject", heap, text,
                                         block.data_length, &root, id);
    if (converted != 0) return f.CalleeFailed(converted, "SecIntPortStringToStruct failed");
    if (out_root != nullptr) *out_root = root;
    std::memcpy(out_struct_id, id, sizeof id);
    return f.Done();
  });
}

SEC_RC SecIntUpdDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, const void* root,
                          std::span<char16_t> updated_by, std::span<char> timestamp,
                          const char16_t* description, const char* struct_id) {
  return qx7sec::RunInternal("SecIntUpdDSSObject", kSource, thread, process, [&](Frame& f) -> int16_t {
    DSSObjectBlock block{};
    TemporaryHeap temporary(f, "SecIntUpdDSSObject");
    if (struct_id != nullptr) {
      if (const int16_t rc = PutData(f, block, temporary, root, struct_id, "SecIntUpdDSSObject")) return rc;
    }
    if (const int16_t rc = FillKeys(f, block, type, prefix, name)) return rc;
    if (description != nullptr) dss::CopyWide(block.description, description);
    if (!Empty(updated_by)) dss::CopyWide(block.updated_by, updated_by.data());
    const bool expected = !Empty(timestamp);
    auto update = dss::Service<DSS_UpdObjFn>(DSS_SLOT_UPD_OBJ);
    const int32_t rc = dss::CallWithRetry([&] {
      if (update == nullptr) return -1;
      return update(&block, expected ? (updated_by.empty() ? u"" : updated_by.data()) : nullptr,
                    expected ? timestamp.data() : nullptr);
    });
    if (rc != 0) return dss::Outcome(f, rc, "DSS_UpdObj");
    dss::CopyWide(updated_by, block.updated_by);
    dss::CopyNarrow(timestamp, block.timestamp);
    return f.Done();
  });
}

SEC_RC SecIntDelDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, const char16_t* updated_by,
                          const char* timestamp) {
  return qx7sec::RunInternal("SecIntDelDSSObject", kSource, thread, process, [&](Frame& f) -> int16_t {
    const bool expected = timestamp != nullptr && timestamp[0] != '\0';
    auto remove = dss::Service<DSS_DelObjFn>(DSS_SLOT_DEL_OBJ);
    const int32_t rc = dss::CallWithRetry([&] {
      if (remove == nullptr) return -1;
      return remove(prefix, name, type, expected ? (updated_by != nullptr ? updated_by : u"") : nullptr,
                    expected ? timestamp : nullptr);
    });
    if (rc != 0) return dss::Outcome(f, rc, "DSS_DelObj");
    return f.Done();
  });
}

SEC_RC SecIntIdxDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix_pattern, const char16_t* name_pattern,
                          DSSObjectElement** out_chain, RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunInternal("SecIntIdxDSSObject", kSource, thread, process, [&](Frame& f) -> int16_t {
    ReturnHeap returned(f);
    DSSObjectElement* chain = nullptr;
    auto index = dss::Service<DSS_IdxObjFn>(DSS_SLOT_IDX_OBJ);
    const int32_t rc = dss::CallWithRetry([&] {
      return index != nullptr ? index(prefix_pattern, name_pattern, type, 0, &chain, returned.Receive()) : -1;
    });
    if (rc != 0) return dss::Outcome(f, rc, "DSS_IdxObj");
    *out_chain = chain;
    returned.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecIntGetFADSString(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                           const char16_t* name, std::span<char16_t> description, char16_t** out_data,
                           uint32_t* out_length, RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunInternal("SecIntGetFADSString", kSource, thread, process, [&](Frame& f) -> int16_t {
    DSSObjectBlock block{};
    if (const int16_t rc = FillKeys(f, block, '*', prefix, name)) return rc;
    ReturnHeap returned(f);
    auto get = dss::Service<DSS_GetObjFn>(DSS_SLOT_GET_OBJ);
    const int32_t rc =
        dss::CallWithRetry([&] { return get != nullptr ? get(&block, returned.Receive()) : -1; });
    if (rc != 0) return dss::Outcome(f, rc, "DSS_GetObj");
    dss::CopyWide(description, block.description);
    *out_data = block.data;
    *out_length = block.data_length;
    returned.HandTo(out_heap);
    return f.Done();
  });
}

SEC_RC SecIntCreateFADSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                              const char16_t* name, const char16_t* data, uint32_t length,
                              const char16_t* updated_by, const char16_t* description) {
  return qx7sec::RunInternal("SecIntCreateFADSObject", kSource, thread, process, [&](Frame& f) -> int16_t {
    DSSObjectBlock block{};
    if (const int16_t rc = FillKeys(f, block, '*', prefix, name)) return rc;
    dss::CopyWide(block.updated_by, updated_by);
    if (description != nullptr) dss::CopyWide(block.description, description);
    block.data = const_cast<char16_t*>(data);
    block.data_length = length;
    auto create = dss::Service<DSS_CreObjFn>(DSS_SLOT_CRE_OBJ);
    const int32_t rc = dss::CallWithRetry([&] { return create != nullptr ? create(&block) : -1; });
    if (rc != 0) return dss::Outcome(f, rc, "DSS_CreObj");
    return f.Done();
  });
}
