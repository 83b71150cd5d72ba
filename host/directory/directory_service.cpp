// The directory service functions of host vector 6 and the per-thread connections.
//
// The functions read the request blocks, call the calling thread's Directory::Connection and
// copy results into blocks and return heaps. Every single-record service is a batch of one
// operation through the same path as DSS_Apply. Install and attach are serialized by a mutex; a
// service touches only its own thread's connection and atomics (the install number, the change
// stamp's word).
#include "host/directory/directory_service.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/arena.h"
#include "host/directory/change_stamp.h"
#include "host/faults.h"

namespace qx7host {
namespace {

struct ThreadConnection {
  QX7DirectorySession session{};
  QX7DirectoryConnection record{};
  std::unique_ptr<Directory::Connection> connection;
  uint64_t installation = 0;
};

std::mutex install_mutex;
Directory* installed = nullptr;         // guarded by install_mutex
std::atomic<uint64_t> installation{1};  // changes with every install
// The installed directory's change stamp word (nullptr: none, or it cannot tell).
std::atomic<const ChangeStamp*> installed_stamp{nullptr};
thread_local std::unique_ptr<ThreadConnection> thread_connection;
thread_local std::string thread_error;

constexpr std::size_t kMaxKeySets = 16;
constexpr uint32_t kMaxOperations = 16;
static_assert(QX7_DIRECTORY_SLOTS > DSS_SLOT_APPLY && QX7_DIRECTORY_SLOTS > DSS_SLOT_CHANGE_STAMP,
              "the directory vector holds every slot that InstallDirectory fills");
constexpr std::size_t kUpdatedByLength = sizeof(DSSObjectBlock::updated_by) / sizeof(char16_t) - 1;
constexpr std::size_t kObjectPrefixLength = sizeof(DSSObjectBlock::prefix) / sizeof(char16_t) - 1;
constexpr std::size_t kObjectNameLength = sizeof(DSSObjectBlock::name) / sizeof(char16_t) - 1;

template <typename Field, std::size_t kCapacity>
constexpr std::size_t Capacity(const Field (&)[kCapacity]) {
  return kCapacity;
}

// A return heap that is deleted unless handed out.
class ReturnHeap {
 public:
  ReturnHeap() : heap_(NewHeap()) {}
  ~ReturnHeap() { DeleteHeap(heap_); }
  ReturnHeap(const ReturnHeap&) = delete;
  ReturnHeap& operator=(const ReturnHeap&) = delete;

  bool ok() const { return heap_ != nullptr; }
  QX7Heap Release() { return std::exchange(heap_, nullptr); }

  // `count` zeroed objects of T, or nullptr.
  template <typename T>
  T* Allocate(std::size_t count) {
    void* memory = heap_->Allocate(count * sizeof(T));
    if (memory != nullptr) std::memset(memory, 0, count * sizeof(T));
    return static_cast<T*>(memory);
  }

  // Room for `count` units of text and a zero unit after them, or nullptr; only the zero unit is
  // written.
  template <typename T>
  T* AllocateText(std::size_t count) {
    auto* memory = static_cast<T*>(heap_->Allocate((count + 1) * sizeof(T)));
    if (memory != nullptr) memory[count] = T{};
    return memory;
  }

 private:
  QX7Heap heap_;
};

// Runs a service body on the calling thread's connection; exceptions become codes.
template <typename Body>
int32_t WithConnection(Body&& body) {
  ThreadConnection* state = thread_connection.get();
  if (state == nullptr || state->connection == nullptr || state->session.open == 0 ||
      state->installation != installation.load()) {
    return kDirectoryNoConnection;
  }
  try {
    const int32_t code = body(*state->connection);
    if (code == kDirectoryStorageError) thread_error = state->connection->last_error();
    return code;
  } catch (const std::bad_alloc&) {
    return kDirectoryNoMemory;
  } catch (const std::exception& failure) {
    thread_error = failure.what();
    return kDirectoryStorageError;
  } catch (...) {
    thread_error = "unknown failure";
    return kDirectoryStorageError;
  }
}

// ---- reading blocks ----

bool ReadKeys(const DSSObjectBlock& block, ObjectRecord* record) {
  record->type = block.type;
  return ReadField(block.prefix, Capacity(block.prefix), &record->prefix) &&
         ReadField(block.name, Capacity(block.name), &record->name);
}

bool ReadKeys(const DSSSecurityBlock& block, SecurityRecord* record) {
  record->type = block.type;
  return ReadField(block.prefix, Capacity(block.prefix), &record->prefix) &&
         ReadField(block.name, Capacity(block.name), &record->name) &&
         ReadField(block.acd_id, Capacity(block.acd_id), &record->acd_id);
}

// Reads a block to write. A null data pointer gives no data (kept on update, empty on create);
// on create a non-zero length without data is refused.
bool ReadForWrite(const DSSObjectBlock& block, bool create, ObjectRecord* record) {
  if (!ReadKeys(block, record) ||
      !ReadField(block.description, Capacity(block.description), &record->description) ||
      !ReadField(block.updated_by, Capacity(block.updated_by), &record->updated_by)) {
    return false;
  }
  if (block.data != nullptr) {
    record->data.emplace(block.data, block.data_length);
  } else if (create && block.data_length != 0) {
    return false;
  }
  return true;
}

bool ReadForWrite(const DSSSecurityBlock& block, bool create, SecurityRecord* record) {
  if (!ReadKeys(block, record) || !ReadField(block.key4, Capacity(block.key4), &record->key4) ||
      !ReadField(block.description, Capacity(block.description), &record->description) ||
      !ReadField(block.updated_by, Capacity(block.updated_by), &record->updated_by) ||
      !ReadField(block.owner_domain, Capacity(block.owner_domain), &record->owner_domain) ||
      !ReadField(block.owner_user, Capacity(block.owner_user), &record->owner_user)) {
    return false;
  }
  if (block.data != nullptr) {
    record->data.emplace(block.data, block.data_length);
  } else if (create && block.data_length != 0) {
    return false;
  }
  return true;
}

// The expected values: checked when the timestamp is given and not empty.
bool ReadExpected(const char16_t* updated_by, const char* timestamp, Expected* expected) {
  constexpr std::size_t kMaxTimestamp = 64;
  if (timestamp == nullptr || timestamp[0] == '\0') return true;
  const std::size_t length = strnlen(timestamp, kMaxTimestamp + 1);
  if (length > kMaxTimestamp) return false;
  expected->check = true;
  expected->timestamp.assign(timestamp, length);
  return ReadBounded(updated_by, kUpdatedByLength, &expected->updated_by);
}

bool ReadPattern(const char16_t* text, Pattern* pattern) {
  std::optional<std::u16string> value;
  if (!ReadBounded(text, Pattern::kMaxLength, &value)) return false;
  *pattern = value ? Pattern(*value) : Pattern();
  return true;
}

bool ReadAction(uint32_t value, Action* action) {
  static_assert(DSS_OP_CREATE == DSS_OP_GET + 1 && DSS_OP_PUT == DSS_OP_GET + 2 &&
                DSS_OP_UPDATE == DSS_OP_GET + 3 && DSS_OP_DELETE == DSS_OP_GET + 4 &&
                DSS_OP_ABSENT == DSS_OP_GET + 5);
  static constexpr Action kActions[] = {Action::kGet,    Action::kCreate, Action::kPut,
                                        Action::kUpdate, Action::kDelete, Action::kAbsent};
  if (value < DSS_OP_GET || value > DSS_OP_ABSENT) return false;
  *action = kActions[value - DSS_OP_GET];
  return true;
}

// Reads the block of one operation: the key for a get or delete, every field for a write (an
// empty updated-by becomes the host's default).
template <typename Block, typename Record>
bool ReadRecord(const Block* block, Action action, Record* record) {
  if (block == nullptr) return false;
  if (action == Action::kGet || action == Action::kDelete) return ReadKeys(*block, record);
  if (!ReadForWrite(*block, /*create=*/action != Action::kUpdate, record)) return false;
  if (record->updated_by.empty()) record->updated_by = DefaultUpdatedBy();
  return true;
}

// Reads and checks one operation of a batch; false for a bad argument.
bool ReadOperation(const DSSOperation& source, Operation* operation) {
  if (!ReadAction(source.action, &operation->action)) return false;
  if (source.kind == DSS_KIND_OBJECT) {
    operation->kind = Kind::kObject;
  } else if (source.kind == DSS_KIND_SECURITY) {
    operation->kind = Kind::kSecurity;
  } else {
    return false;
  }
  if (operation->action == Action::kAbsent) {
    SecurityFilter& absent = operation->absent;
    absent.type = source.absent.type;
    return operation->kind == Kind::kSecurity && ReadPattern(source.absent.prefix, &absent.prefix) &&
           ReadPattern(source.absent.name, &absent.name) && ReadPattern(source.absent.acd_id, &absent.acd_id);
  }
  const bool read = operation->kind == Kind::kObject
                        ? ReadRecord(source.object, operation->action, &operation->object)
                        : ReadRecord(source.record, operation->action, &operation->security);
  if (!read) return false;
  if (operation->action != Action::kUpdate && operation->action != Action::kDelete) return true;
  operation->expected.generation = source.generation;
  return ReadExpected(source.expected_updated_by, source.expected_timestamp, &operation->expected);
}

// ---- filling blocks ----

// After a write: the timestamp, and the updated-by when the host chose it (the block's was empty).
template <typename Block, typename Record>
void WriteBack(const Record& record, Block* block) {
  WriteField(block->timestamp, Capacity(block->timestamp), record.timestamp);
  if (block->updated_by[0] == u'\0')
    WriteField(block->updated_by, Capacity(block->updated_by), record.updated_by);
}

// Fills every field of `block` from `record`, its data in `heap` (terminated for convenience).
bool FillBlock(const ObjectRecord& record, ReturnHeap* heap, DSSObjectBlock* block) {
  const std::u16string& data = record.data ? *record.data : std::u16string();
  auto* text = heap->AllocateText<char16_t>(data.size());
  if (text == nullptr) return false;
  std::copy(data.begin(), data.end(), text);
  block->type = record.type;
  block->zero = 0;
  WriteField(block->prefix, Capacity(block->prefix), record.prefix);
  WriteField(block->name, Capacity(block->name), record.name);
  WriteField(block->description, Capacity(block->description), record.description);
  WriteField(block->updated_by, Capacity(block->updated_by), record.updated_by);
  WriteField(block->timestamp, Capacity(block->timestamp), record.timestamp);
  block->data_length = static_cast<uint32_t>(data.size());
  block->data = text;
  return true;
}

// A get that copied the data into `heap` already passes it as `delivered`.
bool FillBlock(const SecurityRecord& record, ReturnHeap* heap, DSSSecurityBlock* block,
               std::span<char> delivered = {}) {
  if (delivered.data() == nullptr) {
    const std::string_view data = record.data ? std::string_view(*record.data) : std::string_view();
    char* copy = heap->AllocateText<char>(data.size());
    if (copy == nullptr) return false;
    std::copy(data.begin(), data.end(), copy);
    delivered = std::span<char>(copy, data.size());
  }
  block->type = record.type;
  block->zero = 0;
  WriteField(block->prefix, Capacity(block->prefix), record.prefix);
  WriteField(block->name, Capacity(block->name), record.name);
  WriteField(block->acd_id, Capacity(block->acd_id), record.acd_id);
  WriteField(block->key4, Capacity(block->key4), record.key4);
  WriteField(block->description, Capacity(block->description), record.description);
  WriteField(block->updated_by, Capacity(block->updated_by), record.updated_by);
  WriteField(block->timestamp, Capacity(block->timestamp), record.timestamp);
  block->data_length = static_cast<uint32_t>(delivered.size());
  block->zero2 = 0;
  block->data = delivered.data();
  WriteField(block->owner_domain, Capacity(block->owner_domain), record.owner_domain);
  WriteField(block->owner_user, Capacity(block->owner_user), record.owner_user);
  return true;
}

// The return heap of a batch, opened when a get first needs it.
class HeapTarget final : public DataTarget {
 public:
  // The heap, or nullptr when it cannot be opened.
  ReturnHeap* Get() {
    if (!heap_) heap_.emplace();
    return heap_->ok() ? &*heap_ : nullptr;
  }
  char* Reserve(std::size_t bytes) override {
    ReturnHeap* heap = Get();
    char* memory = heap != nullptr ? heap->AllocateText<char>(bytes) : nullptr;
    out_of_memory_ |= memory == nullptr;
    return memory;
  }
  // Whether a get found no memory for its data: a failure of the call, not of the get.
  bool out_of_memory() const { return out_of_memory_; }
  // The heap for the caller (nullptr when no get opened it).
  QX7Heap Release() { return heap_ ? heap_->Release() : nullptr; }

 private:
  std::optional<ReturnHeap> heap_;
  bool out_of_memory_ = false;
};

// Builds the chain of an index call in a new return heap: 6001 when nothing matched.
template <typename Element, typename Record, typename RunIndex>
int32_t BuildChain(RunIndex&& run_index, Element** out_chain, RDB_MEM_HANDLE* out_heap) {
  ReturnHeap heap;
  if (!heap.ok()) return kDirectoryNoMemory;
  Element* head = nullptr;
  Element** tail = &head;
  const int32_t code = run_index([&](const Record& record) -> int32_t {
    auto* element = heap.Allocate<Element>(1);
    if (element == nullptr) return kDirectoryNoMemory;
    if constexpr (std::is_same_v<Element, DSSObjectElement>) {
      if (!FillBlock(record, &heap, &element->object)) return kDirectoryNoMemory;
    } else {
      if (!FillBlock(record, &heap, &element->record)) return kDirectoryNoMemory;
    }
    *tail = element;
    tail = &element->next;
    return DSS_OK;
  });
  if (code != DSS_OK) return code;
  if (head == nullptr) return DSS_NOT_FOUND;
  *out_chain = head;
  *out_heap = heap.Release();
  return DSS_OK;
}

// ---- one batch of operations ----

// Runs `count` operations in one transaction and, when all succeeded, hands out their results:
// gets' blocks (data in one return heap, *out_heap), writes' timestamps and default updated-by,
// every operation's generation. A failed call hands out nothing but *out_failed, the index of the
// operation that failed or `count` when the call as a whole did. REQUIRES: the pointers are not
// null and 0 < count <= kMaxOperations.
int32_t Execute(Directory::Connection& connection, DSSOperation* operations, uint32_t count,
                uint32_t* out_failed, RDB_MEM_HANDLE* out_heap) {
  *out_failed = count;
  *out_heap = nullptr;
  std::vector<Operation> batch(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadOperation(operations[i], &batch[i])) {
      *out_failed = i;
      return kDirectoryBadArgument;
    }
  }
  // Gets' blocks are filled before the commit, so that running out of memory for them still
  // leaves the directory unchanged; the caller's blocks change only when the whole call succeeded.
  // A security record's data goes from the store straight into the return heap.
  HeapTarget heap;
  for (Operation& operation : batch) {
    if (operation.action == Action::kGet && operation.kind == Kind::kSecurity) operation.target = &heap;
  }
  // A batch of one, the common case, keeps its block on the stack: a block is larger than what
  // the allocator keeps in its quick lists, and asking it for one costs it a tidy-up every time.
  using FilledBlock = std::variant<std::monostate, DSSObjectBlock, DSSSecurityBlock>;
  FilledBlock single;
  std::vector<FilledBlock> several(count > 1 ? count : 0);
  const std::span<FilledBlock> filled = count > 1 ? std::span<FilledBlock>(several) : std::span(&single, 1);
  auto fill_gets = [&]() -> int32_t {
    for (uint32_t i = 0; i < count; ++i) {
      if (batch[i].action != Action::kGet) continue;
      ReturnHeap* returned = heap.Get();
      if (returned == nullptr) return kDirectoryNoMemory;
      const bool ok = batch[i].kind == Kind::kObject
                          ? FillBlock(batch[i].object, returned, &filled[i].emplace<DSSObjectBlock>())
                          : FillBlock(batch[i].security, returned, &filled[i].emplace<DSSSecurityBlock>(),
                                      batch[i].target_data);
      if (!ok) return kDirectoryNoMemory;
    }
    return DSS_OK;
  };
  std::size_t failed = count;
  const int32_t code = connection.Apply(batch, &failed, fill_gets);
  if (code != DSS_OK) {
    *out_failed = heap.out_of_memory() ? count : static_cast<uint32_t>(std::min<std::size_t>(failed, count));
    return code;
  }
  for (uint32_t i = 0; i < count; ++i) {
    DSSOperation& target = operations[i];
    const Operation& done = batch[i];
    if (done.action == Action::kAbsent) continue;
    const bool object = done.kind == Kind::kObject;
    target.generation = object ? done.object.generation : done.security.generation;
    if (done.action == Action::kGet) {
      if (object) {
        *target.object = std::get<DSSObjectBlock>(filled[i]);
      } else {
        *target.record = std::get<DSSSecurityBlock>(filled[i]);
      }
    } else if (done.action != Action::kDelete) {
      if (object) {
        WriteBack(done.object, target.object);
      } else {
        WriteBack(done.security, target.record);
      }
    }
  }
  *out_heap = heap.Release();
  return DSS_OK;
}

// One operation as a batch of one, for the single-record services.
int32_t ExecuteOne(Directory::Connection& connection, DSSOperation operation,
                   RDB_MEM_HANDLE* out_heap = nullptr) {
  uint32_t failed = 0;
  RDB_MEM_HANDLE unused = nullptr;
  return Execute(connection, &operation, 1, &failed, out_heap != nullptr ? out_heap : &unused);
}

DSSOperation MakeOperation(uint32_t action, char kind, DSSObjectBlock* object, DSSSecurityBlock* record,
                           const char16_t* expected_updated_by = nullptr,
                           const char* expected_timestamp = nullptr) {
  DSSOperation operation{};
  operation.action = action;
  operation.kind = kind;
  operation.object = object;
  operation.record = record;
  operation.expected_updated_by = expected_updated_by;
  operation.expected_timestamp = expected_timestamp;
  return operation;
}

// ---- the services ----

int32_t CreObj(DSSObjectBlock* object) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_CRE_OBJ);
  return WithConnection([&](Directory::Connection& connection) {
    return ExecuteOne(connection, MakeOperation(DSS_OP_CREATE, DSS_KIND_OBJECT, object, nullptr));
  });
}

int32_t UpdObj(DSSObjectBlock* object, const char16_t* expected_updated_by, const char* expected_timestamp) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_UPD_OBJ);
  return WithConnection([&](Directory::Connection& connection) {
    return ExecuteOne(connection, MakeOperation(DSS_OP_UPDATE, DSS_KIND_OBJECT, object, nullptr,
                                                expected_updated_by, expected_timestamp));
  });
}

int32_t DelObj(const char16_t* prefix, const char16_t* name, char type, const char16_t* expected_updated_by,
               const char* expected_timestamp) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_DEL_OBJ);
  return WithConnection([&](Directory::Connection& connection) {
    std::optional<std::u16string> prefix_text;
    std::optional<std::u16string> name_text;
    if (!ReadBounded(prefix, kObjectPrefixLength, &prefix_text) || !prefix_text ||
        !ReadBounded(name, kObjectNameLength, &name_text) || !name_text) {
      return kDirectoryBadArgument;
    }
    DSSObjectBlock key{};
    key.type = type;
    WriteField(key.prefix, Capacity(key.prefix), *prefix_text);
    WriteField(key.name, Capacity(key.name), *name_text);
    return ExecuteOne(connection, MakeOperation(DSS_OP_DELETE, DSS_KIND_OBJECT, &key, nullptr,
                                                expected_updated_by, expected_timestamp));
  });
}

int32_t GetObj(DSSObjectBlock* object, RDB_MEM_HANDLE* out_heap) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_GET_OBJ);
  return WithConnection([&](Directory::Connection& connection) {
    if (out_heap == nullptr) return kDirectoryBadArgument;
    return ExecuteOne(connection, MakeOperation(DSS_OP_GET, DSS_KIND_OBJECT, object, nullptr), out_heap);
  });
}

int32_t IdxObj(const char16_t* prefix_pattern, const char16_t* name_pattern, char type, uint32_t,
               DSSObjectElement** out_chain, RDB_MEM_HANDLE* out_heap) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_IDX_OBJ);
  return WithConnection([&](Directory::Connection& connection) {
    ObjectFilter filter;
    if (out_chain == nullptr || out_heap == nullptr || !ReadPattern(prefix_pattern, &filter.prefix) ||
        !ReadPattern(name_pattern, &filter.name)) {
      return kDirectoryBadArgument;
    }
    *out_chain = nullptr;
    *out_heap = nullptr;
    filter.type = type;
    return BuildChain<DSSObjectElement, ObjectRecord>(
        [&](const auto& sink) { return connection.IndexObjects(filter, sink); }, out_chain, out_heap);
  });
}

int32_t CreSec(DSSSecurityBlock* record) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_CRE_SEC);
  return WithConnection([&](Directory::Connection& connection) {
    return ExecuteOne(connection, MakeOperation(DSS_OP_CREATE, DSS_KIND_SECURITY, nullptr, record));
  });
}

int32_t UpdSec(DSSSecurityBlock* record, const char16_t* expected_updated_by,
               const char* expected_timestamp) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_UPD_SEC);
  return WithConnection([&](Directory::Connection& connection) {
    return ExecuteOne(connection, MakeOperation(DSS_OP_UPDATE, DSS_KIND_SECURITY, nullptr, record,
                                                expected_updated_by, expected_timestamp));
  });
}

int32_t DelSec(const DSSKeySet* key_sets, uint32_t count, const char16_t* expected_updated_by,
               const char* expected_timestamp) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_DEL_SEC);
  return WithConnection([&](Directory::Connection& connection) {
    Expected expected;
    if (key_sets == nullptr || count == 0 || count > kMaxKeySets ||
        !ReadExpected(expected_updated_by, expected_timestamp, &expected)) {
      return kDirectoryBadArgument;
    }
    std::vector<SecurityFilter> filters(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (!ReadPattern(key_sets[i].prefix, &filters[i].prefix) ||
          !ReadPattern(key_sets[i].name, &filters[i].name) ||
          !ReadPattern(key_sets[i].acd_id, &filters[i].acd_id)) {
        return kDirectoryBadArgument;
      }
      filters[i].type = key_sets[i].type;
    }
    return connection.DeleteSecurity(filters, expected);
  });
}

int32_t GetSec(DSSSecurityBlock* record, RDB_MEM_HANDLE* out_heap) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_GET_SEC);
  return WithConnection([&](Directory::Connection& connection) {
    if (out_heap == nullptr) return kDirectoryBadArgument;
    return ExecuteOne(connection, MakeOperation(DSS_OP_GET, DSS_KIND_SECURITY, nullptr, record), out_heap);
  });
}

int32_t IdxSec(const char16_t* prefix_pattern, const char16_t* name_pattern, const char16_t* acd_id_pattern,
               const char16_t* key4_pattern, char type, const char16_t*, const char16_t*,
               DSSSecurityElement** out_chain, RDB_MEM_HANDLE* out_heap) {
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_IDX_SEC);
  return WithConnection([&](Directory::Connection& connection) {
    SecurityFilter filter;
    if (out_chain == nullptr || out_heap == nullptr || !ReadPattern(prefix_pattern, &filter.prefix) ||
        !ReadPattern(name_pattern, &filter.name) || !ReadPattern(acd_id_pattern, &filter.acd_id) ||
        !ReadPattern(key4_pattern, &filter.key4)) {
      return kDirectoryBadArgument;
    }
    *out_chain = nullptr;
    *out_heap = nullptr;
    filter.type = type;
    return BuildChain<DSSSecurityElement, SecurityRecord>(
        [&](const auto& sink) { return connection.IndexSecurity(filter, sink); }, out_chain, out_heap);
  });
}

int32_t Apply(DSSOperation* operations, uint32_t count, uint32_t* out_failed, RDB_MEM_HANDLE* out_heap) {
  // Set before the fault point, so that an injected failure leaves the out values as a real one.
  if (out_failed != nullptr) *out_failed = count;
  if (out_heap != nullptr) *out_heap = nullptr;
  QX7_HOST_FAULT_POINT(QX7_VEC_DIRECTORY, DSS_SLOT_APPLY);
  return WithConnection([&](Directory::Connection& connection) {
    if (operations == nullptr || out_failed == nullptr || out_heap == nullptr || count == 0 ||
        count > kMaxOperations) {
      return kDirectoryBadArgument;
    }
    return Execute(connection, operations, count, out_failed, out_heap);
  });
}

// No fault point and no connection: the component reads the stamp on every call, and it cannot
// fail.
uint64_t CurrentChangeStamp() {
  const ChangeStamp* stamp = installed_stamp.load(std::memory_order_relaxed);
  return stamp != nullptr ? stamp->ChangesByOthers() : FreshChangeStamp();
}

// Keeps each service's exact type: a mismatch with the ABI's function types fails to compile.
template <typename Function>
QX7Slot SlotOf(Function function) {
  return reinterpret_cast<QX7Slot>(function);
}

}  // namespace

void InstallDirectory(Directory* directory, QX7Slot* vector) {
  {
    std::lock_guard lock(install_mutex);
    installed = directory;
    installation.fetch_add(1);
    installed_stamp.store(directory != nullptr ? directory->change_stamp() : nullptr);
  }
  if (vector == nullptr) return;
  const bool on = directory != nullptr;
  vector[DSS_SLOT_CRE_OBJ] = on ? SlotOf<DSS_CreObjFn>(&CreObj) : nullptr;
  vector[DSS_SLOT_UPD_OBJ] = on ? SlotOf<DSS_UpdObjFn>(&UpdObj) : nullptr;
  vector[DSS_SLOT_DEL_OBJ] = on ? SlotOf<DSS_DelObjFn>(&DelObj) : nullptr;
  vector[DSS_SLOT_GET_OBJ] = on ? SlotOf<DSS_GetObjFn>(&GetObj) : nullptr;
  vector[DSS_SLOT_IDX_OBJ] = on ? SlotOf<DSS_IdxObjFn>(&IdxObj) : nullptr;
  vector[DSS_SLOT_CRE_SEC] = on ? SlotOf<DSS_CreSecFn>(&CreSec) : nullptr;
  vector[DSS_SLOT_UPD_SEC] = on ? SlotOf<DSS_UpdSecFn>(&UpdSec) : nullptr;
  vector[DSS_SLOT_DEL_SEC] = on ? SlotOf<DSS_DelSecFn>(&DelSec) : nullptr;
  vector[DSS_SLOT_GET_SEC] = on ? SlotOf<DSS_GetSecFn>(&GetSec) : nullptr;
  vector[DSS_SLOT_IDX_SEC] = on ? SlotOf<DSS_IdxSecFn>(&IdxSec) : nullptr;
  vector[DSS_SLOT_APPLY] = on ? SlotOf<DSS_ApplyFn>(&Apply) : nullptr;
  vector[DSS_SLOT_CHANGE_STAMP] = on ? SlotOf<DSS_ChangeStampFn>(&CurrentChangeStamp) : nullptr;
}

QX7DirectoryConnection* AttachDirectoryThread() {
  try {
    std::lock_guard lock(install_mutex);
    if (installed == nullptr) {
      thread_error = "no directory is installed";
      return nullptr;
    }
    const uint64_t current = installation.load();
    if (thread_connection != nullptr && thread_connection->installation == current) {
      return &thread_connection->record;
    }
    thread_connection.reset();
    auto state = std::make_unique<ThreadConnection>();
    std::string error;
    state->connection = installed->Connect(&error);
    if (state->connection == nullptr) {
      thread_error = error;
      return nullptr;
    }
    state->installation = current;
    state->session.open = 1;
    state->record.session = &state->session;
    thread_connection = std::move(state);
    return &thread_connection->record;
  } catch (const std::exception& failure) {
    thread_error = failure.what();
    return nullptr;
  }
}

void DetachDirectoryThread() {
  if (thread_connection == nullptr) return;
  thread_connection->session.open = 0;
  thread_connection.reset();
}

std::string LastDirectoryError() { return thread_error; }

}  // namespace qx7host
