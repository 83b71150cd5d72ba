// A fixture for the directory service: a directory on a temporary SQLite file (or, for the tests
// of the contract every store keeps, on each store in turn: OnEachStore), installed into a private
// vector, with the test thread attached, and typed callers for the services. The PostgreSQL runs
// skip unless QX7_TEST_POSTGRES_URI names a server.
//
// Tests run on one thread unless they start their own; a forked child must not touch the
// parent's connections (CloseDirectory first, then fork, then OpenDirectory in each process).
#ifndef QX7SEC_TESTS_HOST_DIRECTORY_FIXTURE_H_
#define QX7SEC_TESTS_HOST_DIRECTORY_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/arena.h"
#include "host/directory/directory_service.h"
#include "host/faults.h"
#include "qx7sec/directory.h"
#include "testing/postgres_scratch.h"
#include "testing/testbed.h"
#include "tests/store_param.h"

namespace qx7sec::testing {

// A return heap handed out by a service, released at the end of the scope.
using testbed::HeapGuard;

inline std::u16string Text(const char16_t* field) { return field != nullptr ? std::u16string(field) : u""; }

inline DSSObjectBlock ObjectBlock(char type, std::u16string_view prefix, std::u16string_view name) {
  DSSObjectBlock block{};
  block.type = type;
  qx7host::WriteField(block.prefix, std::size(block.prefix), prefix);
  qx7host::WriteField(block.name, std::size(block.name), name);
  return block;
}

inline DSSSecurityBlock SecurityBlock(char type, std::u16string_view prefix, std::u16string_view name,
                                      std::u16string_view acd_id = u"") {
  DSSSecurityBlock block{};
  block.type = type;
  qx7host::WriteField(block.prefix, std::size(block.prefix), prefix);
  qx7host::WriteField(block.name, std::size(block.name), name);
  qx7host::WriteField(block.acd_id, std::size(block.acd_id), acd_id);
  qx7host::WriteField(block.key4, std::size(block.key4), u"*");
  return block;
}

// Operations of a DSS_Apply batch.
inline DSSOperation Operation(uint32_t action, char kind, DSSObjectBlock* object, DSSSecurityBlock* record) {
  DSSOperation operation{};
  operation.action = action;
  operation.kind = kind;
  operation.object = object;
  operation.record = record;
  return operation;
}
inline DSSOperation ObjectOp(uint32_t action, DSSObjectBlock* block) {
  return Operation(action, DSS_KIND_OBJECT, block, nullptr);
}
inline DSSOperation SecurityOp(uint32_t action, DSSSecurityBlock* block) {
  return Operation(action, DSS_KIND_SECURITY, nullptr, block);
}
inline DSSOperation AbsentOp(const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                             char type) {
  DSSOperation operation = Operation(DSS_OP_ABSENT, DSS_KIND_SECURITY, nullptr, nullptr);
  operation.absent = DSSKeySet{prefix, name, acd_id, type};
  return operation;
}

// What a get found, copied out of the return heap.
struct StoredObject {
  int32_t code = -1;
  DSSObjectBlock block{};  // data pointer cleared
  std::u16string data;
};

struct StoredSecurity {
  int32_t code = -1;
  DSSSecurityBlock block{};  // data pointer cleared
  std::string data;
};

class DirectoryTest : public ::testing::Test {
 protected:
  virtual Store store() const { return Store::kSqlite; }

  void SetUp() override {
    qx7host::Faults::Reset();
    heaps_before_ = qx7host::LiveHeapCount();
    if (store() == Store::kPostgres) {
      scratch_ = std::make_unique<testbed::PostgresScratch>();
      if (!scratch_->ready()) GTEST_SKIP() << scratch_->why_not();
    }
    std::string pattern = ::testing::TempDir() + "qx7dir-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/directory.db";
    OpenDirectory();
  }

  void TearDown() override {
    CloseDirectory();
    qx7host::Faults::Reset();
    EXPECT_EQ(qx7host::LiveHeapCount(), heaps_before_) << "a return heap was left open";
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-stamp"}) unlink((path_ + suffix).c_str());
    rmdir(folder_.c_str());
  }

  // Where the directory is: the file, or the URI of the test's own PostgreSQL schema.
  std::string location() const { return scratch_ != nullptr ? scratch_->uri() : path_; }

  void OpenDirectory() {
    std::string error;
    directory_ = qx7host::OpenDirectory(location(), /*create=*/true, &error);
    ASSERT_NE(directory_, nullptr) << error;
    vector_.fill(nullptr);
    qx7host::InstallDirectory(directory_.get(), vector_.data());
    QX7DirectoryConnection* connection = qx7host::AttachDirectoryThread();
    ASSERT_NE(connection, nullptr) << qx7host::LastDirectoryError();
    ASSERT_NE(connection->session, nullptr);
    ASSERT_EQ(connection->session->open, 1u);
  }

  void CloseDirectory() {
    qx7host::DetachDirectoryThread();
    qx7host::InstallDirectory(nullptr, vector_.data());
    directory_.reset();
  }

  template <typename Fn>
  Fn Service(int slot) const {
    return reinterpret_cast<Fn>(vector_[slot]);
  }

  int32_t CreObj(DSSObjectBlock* block) { return Service<DSS_CreObjFn>(DSS_SLOT_CRE_OBJ)(block); }
  int32_t UpdObj(DSSObjectBlock* block, const char16_t* by = nullptr, const char* stamp = nullptr) {
    return Service<DSS_UpdObjFn>(DSS_SLOT_UPD_OBJ)(block, by, stamp);
  }
  int32_t DelObj(std::u16string_view prefix, std::u16string_view name, char type,
                 const char16_t* by = nullptr, const char* stamp = nullptr) {
    const std::u16string p(prefix), n(name);
    return Service<DSS_DelObjFn>(DSS_SLOT_DEL_OBJ)(p.c_str(), n.c_str(), type, by, stamp);
  }
  int32_t CreSec(DSSSecurityBlock* block) { return Service<DSS_CreSecFn>(DSS_SLOT_CRE_SEC)(block); }
  int32_t UpdSec(DSSSecurityBlock* block, const char16_t* by = nullptr, const char* stamp = nullptr) {
    return Service<DSS_UpdSecFn>(DSS_SLOT_UPD_SEC)(block, by, stamp);
  }
  int32_t DelSec(const std::vector<DSSKeySet>& key_sets, const char16_t* by = nullptr,
                 const char* stamp = nullptr) {
    return Service<DSS_DelSecFn>(DSS_SLOT_DEL_SEC)(key_sets.data(), static_cast<uint32_t>(key_sets.size()),
                                                   by, stamp);
  }

  StoredObject GetObj(char type, std::u16string_view prefix, std::u16string_view name) {
    StoredObject stored;
    stored.block = ObjectBlock(type, prefix, name);
    HeapGuard heap;
    stored.code = Service<DSS_GetObjFn>(DSS_SLOT_GET_OBJ)(&stored.block, &heap);
    if (stored.code == DSS_OK) {
      EXPECT_NE(heap.get(), nullptr);
      stored.data.assign(stored.block.data, stored.block.data_length);
    } else {
      EXPECT_EQ(heap.get(), nullptr) << "a failed get handed out a heap";
    }
    stored.block.data = nullptr;
    return stored;
  }

  StoredSecurity GetSec(char type, std::u16string_view prefix, std::u16string_view name,
                        std::u16string_view acd_id = u"") {
    StoredSecurity stored;
    stored.block = SecurityBlock(type, prefix, name, acd_id);
    HeapGuard heap;
    stored.code = Service<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(&stored.block, &heap);
    if (stored.code == DSS_OK) {
      EXPECT_NE(heap.get(), nullptr);
      stored.data.assign(stored.block.data, stored.block.data_length);
    } else {
      EXPECT_EQ(heap.get(), nullptr) << "a failed get handed out a heap";
    }
    stored.block.data = nullptr;
    return stored;
  }

  // Runs a batch through slot 94; *failed gets the index the call reports.
  int32_t Apply(std::vector<DSSOperation>& operations, uint32_t* failed, RDB_MEM_HANDLE* heap) {
    return Service<DSS_ApplyFn>(DSS_SLOT_APPLY)(operations.data(), static_cast<uint32_t>(operations.size()),
                                                failed, heap);
  }
  int32_t Apply(std::vector<DSSOperation>& operations, uint32_t* failed) {
    HeapGuard heap;
    const int32_t code = Apply(operations, failed, &heap);
    EXPECT_EQ(heap.get(), nullptr) << "a call without a successful get handed out a heap";
    return code;
  }
  uint64_t ChangeStamp() const { return Service<DSS_ChangeStampFn>(DSS_SLOT_CHANGE_STAMP)(); }

  // The stored generation of a record (0 when the get fails).
  uint64_t GenerationOf(DSSOperation get) {
    std::vector<DSSOperation> batch = {get};
    uint32_t failed = 0;
    HeapGuard heap;
    return Apply(batch, &failed, &heap) == DSS_OK ? batch[0].generation : 0;
  }
  uint64_t GenerationOf(char type, std::u16string_view prefix, std::u16string_view name) {
    DSSSecurityBlock block = SecurityBlock(type, prefix, name);
    return GenerationOf(SecurityOp(DSS_OP_GET, &block));
  }
  uint64_t ObjectGenerationOf(char type, std::u16string_view prefix, std::u16string_view name) {
    DSSObjectBlock block = ObjectBlock(type, prefix, name);
    return GenerationOf(ObjectOp(DSS_OP_GET, &block));
  }

  // Index results as "prefix.name" texts in the order returned; *code gets the service's code.
  std::vector<std::u16string> IdxObj(const char16_t* prefix, const char16_t* name, char type, int32_t* code) {
    DSSObjectElement* chain = nullptr;
    HeapGuard heap;
    *code = Service<DSS_IdxObjFn>(DSS_SLOT_IDX_OBJ)(prefix, name, type, 0, &chain, &heap);
    std::vector<std::u16string> keys;
    for (const DSSObjectElement* e = chain; e != nullptr; e = e->next) {
      keys.push_back(Text(e->object.prefix) + u"." + Text(e->object.name));
    }
    return keys;
  }

  std::vector<std::u16string> IdxSec(const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                                     char type, int32_t* code, const char16_t* key4 = u"%") {
    DSSSecurityElement* chain = nullptr;
    HeapGuard heap;
    *code =
        Service<DSS_IdxSecFn>(DSS_SLOT_IDX_SEC)(prefix, name, acd_id, key4, type, u"%", u"%", &chain, &heap);
    std::vector<std::u16string> keys;
    for (const DSSSecurityElement* e = chain; e != nullptr; e = e->next) {
      keys.push_back(Text(e->record.prefix) + u"." + Text(e->record.name));
    }
    return keys;
  }

  std::unique_ptr<testbed::PostgresScratch> scratch_;  // the PostgreSQL runs only
  std::string folder_;
  std::string path_;
  std::unique_ptr<qx7host::Directory> directory_;
  std::array<QX7Slot, 400> vector_{};
  long heaps_before_ = 0;
};

// `Base` on each store: a test of the contract (TEST_P) runs on SQLite and on PostgreSQL.
template <typename Base = DirectoryTest>
class OnEachStore : public Base, public ::testing::WithParamInterface<Store> {
 protected:
  Store store() const override { return GetParam(); }
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_HOST_DIRECTORY_FIXTURE_H_
