// Rules of the directory contract that every store applies the same way: the stale-writer check,
// which stored record a get selects, and the byte form of object data. Pure functions, safe from
// any thread.
#ifndef QX7HOST_DIRECTORY_STORE_RULES_H_
#define QX7HOST_DIRECTORY_STORE_RULES_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/directory/directory_service.h"

namespace qx7host {

// Whether the stored updated-by, timestamp (8-bit storage form) and generation are those the
// writer read.
inline bool StillExpected(const Expected& expected, std::string_view stored_by, std::string_view stored_stamp,
                          uint64_t stored_generation) {
  if (expected.generation != 0 && expected.generation != stored_generation) return false;
  if (!expected.check) return true;
  if (stored_stamp != expected.timestamp) return false;
  return !expected.updated_by || stored_by == ToStorage(*expected.updated_by);
}

// Whether a get of `wanted` selects the stored record `found` of the same key: a security record's
// ACD identifier, when given and not "%", must be the stored one.
inline bool Selects(const ObjectRecord&, const ObjectRecord&) { return true; }
inline bool Selects(const SecurityRecord& wanted, const SecurityRecord& found) {
  return wanted.acd_id.empty() || wanted.acd_id == u"%" || wanted.acd_id == found.acd_id;
}

// Object data is kept as UTF-16LE bytes.
inline std::string WideToBytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

inline std::u16string BytesToWide(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return text;
}

// Whether a record read back has data of the length it states (objects count UTF-16 units).
inline bool LengthFits(const ObjectRecord&, int64_t length, std::size_t bytes) {
  return length >= 0 && static_cast<uint64_t>(length) * 2 == bytes;
}
inline bool LengthFits(const SecurityRecord&, int64_t length, std::size_t bytes) {
  return length >= 0 && static_cast<uint64_t>(length) == bytes;
}

// Leaves the data a get read (`bytes`, as stored) in the record, or, for a security record with a
// target, copies it into the target's memory and points *delivered at it. false when the target
// has no memory.
inline bool PutData(std::string_view bytes, ObjectRecord* record, DataTarget*, std::span<char>*) {
  record->data = BytesToWide(bytes);
  return true;
}
inline bool PutData(std::string_view bytes, SecurityRecord* record, DataTarget* target,
                    std::span<char>* delivered) {
  if (target == nullptr) {
    // A record read again keeps its buffer: a scan reads every row into the same record.
    if (record->data) {
      record->data->assign(bytes);
    } else {
      record->data.emplace(bytes);
    }
    return true;
  }
  char* memory = target->Reserve(bytes.size());
  if (memory == nullptr) return false;
  std::copy(bytes.begin(), bytes.end(), memory);
  *delivered = std::span<char>(memory, bytes.size());
  return true;
}

// What a write checks of the stored record.
struct StoredState {
  std::string updated_by;  // storage form
  std::string timestamp;
  uint64_t generation = 0;
};

// The steps of one operation, the same for every store. `Store` provides, for a table type
// `Table` (whose Record is ObjectRecord or SecurityRecord), inside the call's transaction:
//   int32_t ReadState<Table>(const Record& key, StoredState*)     DSS_NOT_FOUND when missing
//   int32_t Get<Table>(Record*, DataTarget*, span<char>*)        the whole record of the key, its
//                                                                data through PutData
//   int32_t Store<Table>(const Record&, bool exists)             insert, or update of that key
//   int32_t Delete<Table>(const Record& key)
//   int32_t NextGeneration(uint64_t*)                            the counter's next value
//   int32_t Absent(const SecurityFilter&)                        DSS_EXISTS when any matches
template <typename Table, typename Store>
int32_t WriteRecord(Store& store, Action action, typename Table::Record* record, const Expected& expected,
                    const std::string& timestamp) {
  StoredState stored;
  int32_t code = store.template ReadState<Table>(*record, &stored);
  const bool exists = code == DSS_OK;
  if (!exists && code != DSS_NOT_FOUND) return code;
  if (action == Action::kCreate && exists) return DSS_EXISTS;
  if (action == Action::kUpdate) {
    if (!exists) return DSS_NOT_FOUND;
    if (!StillExpected(expected, stored.updated_by, stored.timestamp, stored.generation)) return DSS_STALE;
  } else if (!record->data) {
    record->data.emplace();  // a record that is stored anew has exactly the data it was given
  }
  if ((code = store.NextGeneration(&record->generation)) != DSS_OK) return code;
  record->timestamp = timestamp;
  return store.template Store<Table>(*record, exists);
}

template <typename Table, typename Store>
int32_t RemoveRecord(Store& store, typename Table::Record* record, const Expected& expected) {
  StoredState stored;
  int32_t code = store.template ReadState<Table>(*record, &stored);
  if (code != DSS_OK) return code;
  if (!StillExpected(expected, stored.updated_by, stored.timestamp, stored.generation)) return DSS_STALE;
  if ((code = store.template Delete<Table>(*record)) != DSS_OK) return code;
  record->generation = stored.generation;
  return DSS_OK;
}

template <typename ObjectTable, typename SecurityTable, typename Store>
int32_t RunOperation(Store& store, Operation* operation, const std::string& timestamp) {
  const bool object = operation->kind == Kind::kObject;
  switch (operation->action) {
    case Action::kGet:
      return object ? store.template Get<ObjectTable>(&operation->object, nullptr, nullptr)
                    : store.template Get<SecurityTable>(&operation->security, operation->target,
                                                        &operation->target_data);
    case Action::kCreate:
    case Action::kPut:
    case Action::kUpdate:
      return object ? WriteRecord<ObjectTable>(store, operation->action, &operation->object,
                                               operation->expected, timestamp)
                    : WriteRecord<SecurityTable>(store, operation->action, &operation->security,
                                                 operation->expected, timestamp);
    case Action::kDelete:
      return object ? RemoveRecord<ObjectTable>(store, &operation->object, operation->expected)
                    : RemoveRecord<SecurityTable>(store, &operation->security, operation->expected);
    case Action::kAbsent:
      return store.Absent(operation->absent);
  }
  return kDirectoryBadArgument;
}

// The type column holds the type character as its unsigned byte value.
inline int64_t TypeValue(char type) { return static_cast<unsigned char>(type); }
inline char TypeFromValue(int64_t value) { return static_cast<char>(static_cast<unsigned char>(value)); }

// What a table is to a store's code that reads and writes it: its record and its statements,
// given by the store's own `Sql` enumeration, which names them alike in every store.
template <typename Sql>
struct ObjectTableOf {
  using Record = ObjectRecord;
  static constexpr Sql kInsert = Sql::kObjectInsert;
  static constexpr Sql kState = Sql::kObjectState;
  static constexpr Sql kUpdate = Sql::kObjectUpdate;
  static constexpr Sql kUpdateKeepData = Sql::kObjectUpdateKeepData;
  static constexpr Sql kDelete = Sql::kObjectDelete;
  static constexpr Sql kSelect = Sql::kObjectSelect;
};

template <typename Sql>
struct SecurityTableOf {
  using Record = SecurityRecord;
  static constexpr Sql kInsert = Sql::kSecurityInsert;
  static constexpr Sql kState = Sql::kSecurityState;
  static constexpr Sql kUpdate = Sql::kSecurityUpdate;
  static constexpr Sql kUpdateKeepData = Sql::kSecurityUpdateKeepData;
  static constexpr Sql kDelete = Sql::kSecurityDelete;
  static constexpr Sql kSelect = Sql::kSecuritySelect;
};

}  // namespace qx7host

#endif  // QX7HOST_DIRECTORY_STORE_RULES_H_
