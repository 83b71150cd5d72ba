// Tests of DSS_Apply (slot 94), several operations in one transaction, and of record generations:
// each operation on both kinds of record, atomicity of a batch, the pair writes the component
// makes, generations across deletes, bad arguments and fault injection.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tests/host/directory_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7host::kDirectoryBadArgument;

// What differs between directory objects and security records in these tests.
struct ObjectKind {
  using Block = DSSObjectBlock;
  using Data = std::u16string;
  // Objects are built with type '*' under P; their data is UTF-16, so the narrow payload text is
  // turned into it through FromStorage.
  static Block Make(std::u16string_view name) { return ObjectBlock('*', u"P", name); }
  static DSSOperation Op(uint32_t action, Block* block) { return ObjectOp(action, block); }
  static Data Payload(const char* text) { return qx7host::FromStorage(text); }
  // The block points into the caller's buffer, which must outlive the call; data_length counts
  // units of Data, char16_t for objects and bytes for security records.
  static void Attach(Block* block, Data* data) {
    block->data = data->data();
    block->data_length = static_cast<uint32_t>(data->size());
  }
  static Data Stored(const Block& block) { return Data(block.data, block.data_length); }
};

// Security records are built with type 'F' under LIB with ACD identifier "ACD", and their data is
// a plain byte string.
struct SecurityKind {
  using Block = DSSSecurityBlock;
  using Data = std::string;
  static Block Make(std::u16string_view name) { return SecurityBlock('F', u"LIB", name, u"ACD"); }
  static DSSOperation Op(uint32_t action, Block* block) { return SecurityOp(action, block); }
  static Data Payload(const char* text) { return text; }
  static void Attach(Block* block, Data* data) {
    block->data = data->data();
    block->data_length = static_cast<uint32_t>(data->size());
  }
  static Data Stored(const Block& block) { return Data(block.data, block.data_length); }
};

// A kind of record on one store.
template <typename Kind, Store kStore>
struct On : Kind {
  static constexpr Store kOn = kStore;
};

template <typename Kind>
class DirectoryApplyKindTest : public DirectoryTest {
 protected:
  using Block = typename Kind::Block;

  // Returns the store fixed by the type parameter, so each of the four instantiations works on its
  // own store.
  Store store() const override { return Kind::kOn; }

  // One operation as a batch; *operation gets what the call handed out.
  int32_t ApplyOne(DSSOperation* operation, uint32_t* failed = nullptr) {
    std::vector<DSSOperation> batch = {*operation};
    // 99 is a sentinel that shows whether the call set the index at all.
    uint32_t index = 99;
    const int32_t code = DirectoryTest::Apply(batch, &index);
    *operation = batch[0];
    if (failed != nullptr) *failed = index;
    return code;
  }
  // Tests pass 0 as the generation when no check is wanted; such updates and deletes succeed,
  // while a nonzero generation must match the stored one.
  int32_t Write(uint32_t action, Block* block, uint64_t generation = 0) {
    DSSOperation operation = Kind::Op(action, block);
    operation.generation = generation;
    const int32_t code = ApplyOne(&operation);
    // Kept even after a failed call, so a test can see whether a generation was written back.
    last_generation_ = operation.generation;
    return code;
  }

  // The stored record of that name: code, data, generation.
  struct Found {
    // Stays -1 until Get stores the code of its call.
    int32_t code = -1;
    typename Kind::Data data;
    uint64_t generation = 0;
    Block block{};
  };
  // The key alone is sent as a one-operation GET batch; success must hand out a heap and set
  // failed to 1, the count of operations, while failure must leave no heap and set failed to 0,
  // the index of the failing operation.
  Found Get(std::u16string_view name) {
    Found found;
    found.block = Kind::Make(name);
    std::vector<DSSOperation> batch = {Kind::Op(DSS_OP_GET, &found.block)};
    uint32_t failed = 99;
    HeapGuard heap;
    found.code = DirectoryTest::Apply(batch, &failed, &heap);
    if (found.code == DSS_OK) {
      EXPECT_NE(heap.get(), nullptr);
      EXPECT_EQ(failed, 1u);
      found.data = Kind::Stored(found.block);
      found.generation = batch[0].generation;
    } else {
      EXPECT_EQ(heap.get(), nullptr);
      EXPECT_EQ(failed, 0u);
    }
    // The data pointer refers to the heap the local guard holds, which ends with this function, so
    // it is cleared; found.data keeps its own copy.
    found.block.data = nullptr;
    return found;
  }

  uint64_t last_generation_ = 0;
};

using Kinds = ::testing::Types<On<ObjectKind, Store::kSqlite>, On<SecurityKind, Store::kSqlite>,
                               On<ObjectKind, Store::kPostgres>, On<SecurityKind, Store::kPostgres>>;
// Four instantiations: each kind of record on each of the two stores.
TYPED_TEST_SUITE(DirectoryApplyKindTest, Kinds);

// Every action on one record, in turn: what each returns, stores and hands back.
TYPED_TEST(DirectoryApplyKindTest, EachActionDoesWhatItSays) {
  typename TypeParam::Data one = TypeParam::Payload("one");
  typename TypeParam::Data two = TypeParam::Payload("two");

  // CREATE stores the block and writes back timestamp, default updated-by and generation.
  auto created = TypeParam::Make(u"A");
  TypeParam::Attach(&created, &one);
  ASSERT_EQ(this->Write(DSS_OP_CREATE, &created), DSS_OK);
  const uint64_t g1 = this->last_generation_;
  // A created record never gets generation 0, the value that skips the check.
  EXPECT_GT(g1, 0u);
  EXPECT_EQ(std::string(created.timestamp).size(), qx7host::kTimestampLength);
  EXPECT_EQ(Text(created.updated_by), qx7host::DefaultUpdatedBy());
  auto again = TypeParam::Make(u"A");
  EXPECT_EQ(this->Write(DSS_OP_CREATE, &again), DSS_EXISTS);
  // A create of a taken key fails with DSS_EXISTS and writes nothing back into its block.
  EXPECT_EQ(again.timestamp[0], '\0') << "a failed call wrote back into its block";

  // GET hands the record and its generation out.
  auto found = this->Get(u"A");
  ASSERT_EQ(found.code, DSS_OK);
  EXPECT_EQ(found.data, one);
  EXPECT_EQ(found.generation, g1);
  EXPECT_STREQ(found.block.timestamp, created.timestamp);

  // PUT replaces the whole record, data included: a null data pointer stores empty data.
  auto put = TypeParam::Make(u"A");
  TypeParam::Attach(&put, &two);
  qx7host::WriteField(put.description, std::size(put.description), u"put");
  ASSERT_EQ(this->Write(DSS_OP_PUT, &put), DSS_OK);
  const uint64_t g2 = this->last_generation_;
  EXPECT_GT(g2, g1);
  EXPECT_EQ(this->Get(u"A").data, two);
  EXPECT_EQ(Text(this->Get(u"A").block.description), u"put");
  auto put_without_data = TypeParam::Make(u"A");
  // A PUT replaces the whole record, so a block with no data leaves the stored data empty.
  ASSERT_EQ(this->Write(DSS_OP_PUT, &put_without_data), DSS_OK);
  EXPECT_TRUE(this->Get(u"A").data.empty()) << "a put kept data the block did not give";
  auto put_new = TypeParam::Make(u"B");
  EXPECT_EQ(this->Write(DSS_OP_PUT, &put_new), DSS_OK) << "a put of a free key creates the record";
  EXPECT_EQ(this->Get(u"B").code, DSS_OK);

  // UPDATE checks the generation; a null data pointer keeps the stored data.
  auto refill = TypeParam::Make(u"A");
  TypeParam::Attach(&refill, &one);
  qx7host::WriteField(refill.description, std::size(refill.description), u"refill");
  // A generation of 0 skips the check, so this update succeeds and yields g3.
  ASSERT_EQ(this->Write(DSS_OP_UPDATE, &refill), DSS_OK);
  const uint64_t g3 = this->last_generation_;
  auto update = TypeParam::Make(u"A");
  qx7host::WriteField(update.description, std::size(update.description), u"updated");
  // g2 is stale because the update with refill moved the record on to g3, and the record keeps its
  // description.
  EXPECT_EQ(this->Write(DSS_OP_UPDATE, &update, g2), DSS_STALE);
  EXPECT_EQ(Text(this->Get(u"A").block.description), u"refill") << "a stale update changed the record";
  ASSERT_EQ(this->Write(DSS_OP_UPDATE, &update, g3), DSS_OK);
  const uint64_t g4 = this->last_generation_;
  EXPECT_GT(g4, g3);
  found = this->Get(u"A");
  // This update gave no data, so the data stored by the update with refill stays.
  EXPECT_EQ(found.data, one);
  EXPECT_EQ(Text(found.block.description), u"updated");
  auto missing = TypeParam::Make(u"MISSING");
  EXPECT_EQ(this->Write(DSS_OP_UPDATE, &missing), DSS_NOT_FOUND);

  // DELETE checks the generation and hands out the removed record's.
  auto remove = TypeParam::Make(u"A");
  // g3 is stale once g4 exists; the refused delete leaves the record in place.
  EXPECT_EQ(this->Write(DSS_OP_DELETE, &remove, g3), DSS_STALE);
  EXPECT_EQ(this->Get(u"A").code, DSS_OK);
  ASSERT_EQ(this->Write(DSS_OP_DELETE, &remove, g4), DSS_OK);
  // A delete hands out the generation of the removed record, g4, not a new one.
  EXPECT_EQ(this->last_generation_, g4);
  EXPECT_EQ(this->Get(u"A").code, DSS_NOT_FOUND);
  EXPECT_EQ(this->Write(DSS_OP_DELETE, &remove), DSS_NOT_FOUND);
}

// Get and delete take the key literally: '_' and '%' are not patterns here.
TYPED_TEST(DirectoryApplyKindTest, GetAndDeleteTakeExactKeys) {
  // Three keys that a pattern "A_" or "A%" would match, so a get or delete that treated its key as
  // a pattern would find or remove the wrong one.
  for (const char16_t* name : {u"AXB", u"A_B", u"A%"}) {
    auto block = TypeParam::Make(name);
    ASSERT_EQ(this->Write(DSS_OP_CREATE, &block), DSS_OK);
  }
  auto absent = TypeParam::Make(u"A_");
  // As a literal key "A_" names no record, even though two of the keys would match it as a
  // pattern.
  EXPECT_EQ(this->Write(DSS_OP_DELETE, &absent), DSS_NOT_FOUND);
  EXPECT_EQ(this->Get(u"A_").code, DSS_NOT_FOUND);
  auto underscore = TypeParam::Make(u"A_B");
  ASSERT_EQ(this->Write(DSS_OP_DELETE, &underscore), DSS_OK);
  // Deleting A_B removes only that key and leaves AXB and A% in place.
  EXPECT_EQ(this->Get(u"AXB").code, DSS_OK);
  EXPECT_EQ(this->Get(u"A%").code, DSS_OK);
}

// A record deleted and created again at once (as a rule within one second, so with the same
// timestamp, which the expected-timestamp check cannot tell apart) has a new generation, and a
// writer holding the old one is refused.
TYPED_TEST(DirectoryApplyKindTest, GenerationRisesAcrossDeleteAndCreate) {
  auto first = TypeParam::Make(u"A");
  ASSERT_EQ(this->Write(DSS_OP_CREATE, &first), DSS_OK);
  const uint64_t old_generation = this->last_generation_;
  auto remove = TypeParam::Make(u"A");
  ASSERT_EQ(this->Write(DSS_OP_DELETE, &remove), DSS_OK);
  auto second = TypeParam::Make(u"A");
  ASSERT_EQ(this->Write(DSS_OP_CREATE, &second), DSS_OK);
  const uint64_t new_generation = this->last_generation_;
  // The recreated record has a higher generation, although its timestamp may equal the old one.
  EXPECT_GT(new_generation, old_generation);

  auto stale = TypeParam::Make(u"A");
  // A writer still holding the generation from before the delete is refused for both update and
  // delete.
  EXPECT_EQ(this->Write(DSS_OP_UPDATE, &stale, old_generation), DSS_STALE);
  EXPECT_EQ(this->Write(DSS_OP_DELETE, &stale, old_generation), DSS_STALE);
  EXPECT_EQ(this->Get(u"A").generation, new_generation);
  EXPECT_EQ(this->Write(DSS_OP_UPDATE, &stale, new_generation), DSS_OK);
}

using DirectoryApplyTest = OnEachStore<>;
QX7_ON_EACH_STORE(DirectoryApplyTest);

// Every write of every call, the single-record services included, takes the next generation of
// the one counter of the file: objects and security records never share one.
TEST_P(DirectoryApplyTest, EveryWriteOfAnyCallTakesTheNextGeneration) {
  // An object and a security record share the name N, yet their writes take consecutive values of
  // the one counter.
  DSSObjectBlock object = ObjectBlock('*', u"P", u"N");
  DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"N");
  std::vector<uint64_t> generations;
  ASSERT_EQ(CreObj(&object), DSS_OK);
  generations.push_back(ObjectGenerationOf('*', u"P", u"N"));
  ASSERT_EQ(CreSec(&record), DSS_OK);
  generations.push_back(GenerationOf('F', u"LIB", u"N"));
  ASSERT_EQ(UpdObj(&object), DSS_OK);
  generations.push_back(ObjectGenerationOf('*', u"P", u"N"));
  ASSERT_EQ(UpdSec(&record), DSS_OK);
  generations.push_back(GenerationOf('F', u"LIB", u"N"));
  // The delete takes no generation of its own: the create after it is expected at the last
  // update's value plus one.
  ASSERT_EQ(DelSec({{u"LIB", u"N", u"%", 'F'}}), DSS_OK);
  ASSERT_EQ(CreSec(&record), DSS_OK);
  generations.push_back(GenerationOf('F', u"LIB", u"N"));
  for (std::size_t i = 1; i < generations.size(); ++i) {
    EXPECT_EQ(generations[i], generations[i - 1] + 1) << "write " << i;
  }
}

// A security get takes the ACD identifier into account as DSS_GetSec does.
TEST_P(DirectoryApplyTest, SecurityGetMatchesTheAcdIdentifier) {
  // In a GET, an empty ACD identifier or a lone '%' matches any identifier and an exact text
  // matches itself, but "2024-%" is taken literally and finds nothing.
  DSSSecurityBlock record = SecurityBlock('+', u"PAYROLL", u"ID", u"2024-01-01-00.00.00");
  ASSERT_EQ(CreSec(&record), DSS_OK);
  static const struct {
    const char16_t* acd_id;
    int32_t code;
  } kCases[] = {{u"", DSS_OK}, {u"%", DSS_OK}, {u"2024-01-01-00.00.00", DSS_OK}, {u"2024-%", DSS_NOT_FOUND}};
  for (const auto& c : kCases) {
    // The pointer difference gives the index of the case in kCases.
    SCOPED_TRACE(::testing::Message() << "case #" << (&c - kCases));
    DSSSecurityBlock key = SecurityBlock('+', u"PAYROLL", u"ID", c.acd_id);
    std::vector<DSSOperation> batch = {SecurityOp(DSS_OP_GET, &key)};
    uint32_t failed = 99;
    HeapGuard heap;
    EXPECT_EQ(Apply(batch, &failed, &heap), c.code);
  }
}

// ABSENT fails when any record matches its key set, with the patterns of a security delete.
TEST_P(DirectoryApplyTest, AbsentFollowsThePatternRules) {
  // The two names differ only where one has '_', so a wildcard '_' matches both while a literal
  // one matches only A_B.
  for (const char16_t* name : {u"A_B", u"AXB"}) {
    DSSSecurityBlock record = SecurityBlock('+', u"S_QRX_ACD", name, u"*");
    ASSERT_EQ(CreSec(&record), DSS_OK);
  }
  DSSSecurityBlock file = SecurityBlock('F', u"LIB", u"FILE", u"2024-01-01-00.00.00");
  ASSERT_EQ(CreSec(&file), DSS_OK);
  // In these cases '?' before '_' makes it literal, a bare '_' matches any single character, and
  // '%' matches any text or, as the type, any type.
  static const struct {
    const char16_t* prefix;
    const char16_t* name;
    const char16_t* acd_id;
    char type;
    int32_t code;
  } kCases[] = {
      {u"S?_QRX?_ACD", u"A?_B", u"%", '+', DSS_EXISTS},
      {u"S?_QRX?_ACD", u"A?_C", u"%", '+', DSS_OK},
      {u"S?_QRX?_ACD", u"A_B", u"%", '+', DSS_EXISTS},   // '_' is a wildcard here
      {u"S?_QRX?_ACD", u"A?_B", u"%", 'F', DSS_OK},      // the type counts
      {u"S?_QRX?_ACD", u"A?_B", u"%", '%', DSS_EXISTS},  // '%': any type
      {u"LIB", u"%", u"2024%", '%', DSS_EXISTS},
      {u"LIB", u"%", u"2025%", '%', DSS_OK},         // the ACD identifier counts
      {nullptr, nullptr, nullptr, '%', DSS_EXISTS},  // null patterns: anything
      {u"S_QRX_ACD", u"%", u"%", 'F', DSS_OK},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case #" << (&c - kCases));
    std::vector<DSSOperation> batch = {AbsentOp(c.prefix, c.name, c.acd_id, c.type)};
    // Preset so the check below shows that ABSENT leaves the generation alone whether it succeeds
    // or fails.
    batch[0].generation = 4242;
    uint32_t failed = 99;
    EXPECT_EQ(Apply(batch, &failed), c.code);
    // On success failed is the count of operations (1); on failure it is the index of the failing
    // operation (0).
    EXPECT_EQ(failed, c.code == DSS_OK ? 1u : 0u);
    EXPECT_EQ(batch[0].generation, 4242u) << "ABSENT wrote a generation";
  }
}

// A batch whose last operation fails leaves nothing of the ones before it: no record, no block,
// no generation written; *out_failed names the failing one.
TEST_P(DirectoryApplyTest, FailingLastOperationUndoesTheWholeBatch) {
  DSSSecurityBlock existing_record = SecurityBlock('F', u"LIB", u"KEEP", u"OLD");
  ASSERT_EQ(CreSec(&existing_record), DSS_OK);
  DSSObjectBlock existing_object = ObjectBlock('*', u"P", u"KEEP");
  ASSERT_EQ(CreObj(&existing_object), DSS_OK);
  const uint64_t record_generation = GenerationOf('F', u"LIB", u"KEEP");
  const uint64_t object_generation = ObjectGenerationOf('*', u"P", u"KEEP");

  // Four ways for the last operation to fail, each after the same four writes that must all be
  // undone.
  enum class Last { kCreateTaken, kUpdateMissing, kDeleteStale, kAbsentFinds };
  static const struct {
    const char* what;
    Last last;
    int32_t code;
  } kCases[] = {{"create of a key the batch took", Last::kCreateTaken, DSS_EXISTS},
                {"update of a missing key", Last::kUpdateMissing, DSS_NOT_FOUND},
                {"delete with the generation before the batch", Last::kDeleteStale, DSS_STALE},
                {"absent of a record the batch made", Last::kAbsentFinds, DSS_EXISTS}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    DSSObjectBlock new_object = ObjectBlock('*', u"P", u"NEW");
    DSSSecurityBlock new_record = SecurityBlock('F', u"LIB", u"NEW", u"X");
    DSSSecurityBlock changed_record = SecurityBlock('F', u"LIB", u"KEEP", u"CHANGED");
    DSSObjectBlock removed_object = ObjectBlock('*', u"P", u"KEEP");
    DSSObjectBlock recreated_object = ObjectBlock('*', u"P", u"KEEP");
    DSSSecurityBlock missing_record = SecurityBlock('F', u"LIB", u"MISSING");
    // The common part creates a new object, puts a new record, updates the KEEP record and deletes
    // the KEEP object.
    std::vector<DSSOperation> batch = {
        ObjectOp(DSS_OP_CREATE, &new_object), SecurityOp(DSS_OP_PUT, &new_record),
        SecurityOp(DSS_OP_UPDATE, &changed_record), ObjectOp(DSS_OP_DELETE, &removed_object)};
    switch (c.last) {
      case Last::kCreateTaken:
        // new_record was put earlier in this batch, so the create sees it and fails with
        // DSS_EXISTS.
        batch.push_back(SecurityOp(DSS_OP_CREATE, &new_record));
        break;
      case Last::kUpdateMissing:
        batch.push_back(SecurityOp(DSS_OP_UPDATE, &missing_record));
        break;
      case Last::kDeleteStale:
        // The object the batch deleted is made again, so the generation read before is stale.
        batch.push_back(ObjectOp(DSS_OP_CREATE, &recreated_object));
        // The recreate at the previous index gives the object a new generation, so the one read
        // before the batch is stale.
        batch.push_back(ObjectOp(DSS_OP_DELETE, &recreated_object));
        batch.back().generation = object_generation;
        break;
      case Last::kAbsentFinds:
        // The record put at index 1 matches these patterns, so ABSENT fails because of the batch's
        // own write.
        batch.push_back(AbsentOp(u"LIB", u"NEW", u"%", 'F'));
        break;
    }
    std::vector<uint64_t> generations_in;
    // The generations going in are saved so the check below can show that none were written back.
    for (const DSSOperation& operation : batch) generations_in.push_back(operation.generation);
    uint32_t failed = 99;
    EXPECT_EQ(Apply(batch, &failed), c.code);
    // The failing operation is always the last one, at index size() - 1.
    EXPECT_EQ(failed, batch.size() - 1);
    EXPECT_EQ(GetObj('*', u"P", u"NEW").code, DSS_NOT_FOUND);
    EXPECT_EQ(GetSec('F', u"LIB", u"NEW").code, DSS_NOT_FOUND);
    // The KEEP record still has its old ACD identifier and the KEEP object still exists with its
    // generation, so the earlier update and delete were undone.
    EXPECT_EQ(Text(GetSec('F', u"LIB", u"KEEP").block.acd_id), u"OLD");
    EXPECT_EQ(GenerationOf('F', u"LIB", u"KEEP"), record_generation);
    EXPECT_EQ(ObjectGenerationOf('*', u"P", u"KEEP"), object_generation);
    // The blocks of successful earlier operations get no timestamp or updated-by either.
    EXPECT_EQ(new_object.timestamp[0], '\0');
    EXPECT_EQ(changed_record.updated_by[0], u'\0');
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i].generation, generations_in[i]) << "a failed call handed out generation " << i;
    }
  }
}

// The pair a FADS create writes: the object, and its ACL put over any ACL left from before. When
// the object exists, nothing changes, not the old ACL either; when it does not, both are written.
TEST_P(DirectoryApplyTest, ObjectAndItsAclAreWrittenTogetherOrNotAtAll) {
  // An ACL record left from before and an existing object set up the case where the create of the
  // pair fails.
  std::string stale_acl = "ACL granting everything";
  DSSSecurityBlock leftover = SecurityBlock('+', u"S_QRX_FADS", u"PAYROLL", u"*");
  leftover.data = stale_acl.data();
  leftover.data_length = static_cast<uint32_t>(stale_acl.size());
  ASSERT_EQ(CreSec(&leftover), DSS_OK);
  const uint64_t leftover_generation = GenerationOf('+', u"S_QRX_FADS", u"PAYROLL");
  DSSObjectBlock taken = ObjectBlock('F', u"FADS", u"PAYROLL");
  ASSERT_EQ(CreObj(&taken), DSS_OK);

  std::u16string fads = u"FADS definition";
  std::string acl = "ACL of the owner";
  // The batch is a create of the object followed by a put of its ACL; fads and acl outlive every
  // batch built from them.
  auto pair = [&](DSSObjectBlock* object, DSSSecurityBlock* record) {
    object->data = fads.data();
    object->data_length = static_cast<uint32_t>(fads.size());
    record->data = acl.data();
    record->data_length = static_cast<uint32_t>(acl.size());
    return std::vector<DSSOperation>{ObjectOp(DSS_OP_CREATE, object), SecurityOp(DSS_OP_PUT, record)};
  };
  DSSObjectBlock object = ObjectBlock('F', u"FADS", u"PAYROLL");
  DSSSecurityBlock record = SecurityBlock('+', u"S_QRX_FADS", u"PAYROLL", u"*");
  std::vector<DSSOperation> batch = pair(&object, &record);
  uint32_t failed = 99;
  // The object exists, so the create fails at index 0 and the put after it is not applied: the old
  // ACL and its generation stay.
  EXPECT_EQ(Apply(batch, &failed), DSS_EXISTS);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(GetSec('+', u"S_QRX_FADS", u"PAYROLL").data, stale_acl);
  EXPECT_EQ(GenerationOf('+', u"S_QRX_FADS", u"PAYROLL"), leftover_generation);

  ASSERT_EQ(DelObj(u"FADS", u"PAYROLL", 'F'), DSS_OK);
  object = ObjectBlock('F', u"FADS", u"PAYROLL");
  record = SecurityBlock('+', u"S_QRX_FADS", u"PAYROLL", u"*");
  batch = pair(&object, &record);
  ASSERT_EQ(Apply(batch, &failed), DSS_OK);
  // After the object is deleted both writes succeed; failed is the count 2, and the put takes the
  // generation right after the create.
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(GetObj('F', u"FADS", u"PAYROLL").data, fads);
  EXPECT_EQ(GetSec('+', u"S_QRX_FADS", u"PAYROLL").data, acl) << "the old ACL survived";
  EXPECT_EQ(batch[1].generation, batch[0].generation + 1);
}

// Gets see the writes before them in the batch; all their data lies in the one heap handed out.
TEST_P(DirectoryApplyTest, GetsSeeTheBatchAndShareOneHeap) {
  std::string data = "payload";
  DSSSecurityBlock created = SecurityBlock('F', u"LIB", u"NEW", u"X");
  created.data = data.data();
  created.data_length = static_cast<uint32_t>(data.size());
  DSSSecurityBlock read_back = SecurityBlock('F', u"LIB", u"NEW");
  DSSObjectBlock object = ObjectBlock('*', u"P", u"O");
  ASSERT_EQ(CreObj(&object), DSS_OK);
  DSSObjectBlock object_read = ObjectBlock('*', u"P", u"O");
  std::vector<DSSOperation> batch = {SecurityOp(DSS_OP_CREATE, &created), SecurityOp(DSS_OP_GET, &read_back),
                                     ObjectOp(DSS_OP_GET, &object_read)};
  uint32_t failed = 99;
  HeapGuard heap;
  // The count of live heaps is taken before the call so the check can count the heaps the call
  // added.
  const long heaps = qx7host::LiveHeapCount();
  ASSERT_EQ(Apply(batch, &failed, &heap), DSS_OK);
  EXPECT_EQ(qx7host::LiveHeapCount(), heaps + 1) << "one heap for every get of the call";
  EXPECT_EQ(std::string(read_back.data, read_back.data_length), data);
  EXPECT_EQ(Text(read_back.acd_id), u"X");
  // The GET sees the record created earlier in the batch and hands out the generation that create
  // gave it.
  EXPECT_EQ(batch[1].generation, batch[0].generation);
  EXPECT_NE(object_read.data, nullptr);
  EXPECT_STREQ(object_read.timestamp, object.timestamp);
}

// Each bad operation follows a good create: the call must return kDirectoryBadArgument with failed
// 1 and leave the create unapplied, so all operations are checked before any is run.
TEST_P(DirectoryApplyTest, BadArgumentsChangeNothing) {
  DSSObjectBlock good = ObjectBlock('*', u"P", u"GOOD");
  DSSObjectBlock unterminated = ObjectBlock('*', u"P", u"X");
  // The name is filled to its end, leaving no terminator.
  std::fill(std::begin(unterminated.name), std::end(unterminated.name), u'N');
  DSSSecurityBlock unterminated_description = SecurityBlock('F', u"LIB", u"X");
  std::fill(std::begin(unterminated_description.description), std::end(unterminated_description.description),
            u'D');
  DSSObjectBlock length_without_data = ObjectBlock('*', u"P", u"N");
  // A nonzero length with a null data pointer.
  length_without_data.data_length = 3;
  // One character more than the longest pattern allowed.
  const std::u16string long_pattern(qx7host::Pattern::kMaxLength + 1, u'x');
  DSSOperation unknown_action = ObjectOp(7, &good);
  DSSOperation unknown_kind = ObjectOp(DSS_OP_GET, &good);
  unknown_kind.kind = 'X';
  DSSOperation absent_object = AbsentOp(u"%", u"%", u"%", '%');
  // ABSENT is accepted only for security records.
  absent_object.kind = DSS_KIND_OBJECT;
  DSSOperation no_record = SecurityOp(DSS_OP_UPDATE, nullptr);
  DSSOperation object_block_for_security = SecurityOp(DSS_OP_GET, nullptr);
  // The security operation carries only an object block.
  object_block_for_security.object = &good;
  const std::u16string overlong_updated_by(300, u'B');
  DSSOperation overlong_expected = ObjectOp(DSS_OP_UPDATE, &good);
  overlong_expected.expected_updated_by = overlong_updated_by.c_str();
  overlong_expected.expected_timestamp = "2024-01-01-00.00.00";
  const struct {
    const char* what;
    DSSOperation operation;
  } kBadOperations[] = {
      {"unknown action", unknown_action},
      {"unknown kind", unknown_kind},
      {"absent of objects", absent_object},
      {"null block", no_record},
      {"a block of the other kind only", object_block_for_security},
      {"unterminated name", ObjectOp(DSS_OP_GET, &unterminated)},
      {"unterminated description", SecurityOp(DSS_OP_PUT, &unterminated_description)},
      {"data length without data", ObjectOp(DSS_OP_CREATE, &length_without_data)},
      {"pattern too long", AbsentOp(long_pattern.c_str(), u"%", u"%", '%')},
      {"expected updated-by too long", overlong_expected},
  };
  for (const auto& c : kBadOperations) {
    SCOPED_TRACE(c.what);
    // A good write first: a bad operation after it must stop the call before anything is done.
    std::vector<DSSOperation> batch = {ObjectOp(DSS_OP_CREATE, &good), c.operation};
    uint32_t failed = 99;
    EXPECT_EQ(Apply(batch, &failed), kDirectoryBadArgument);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(GetObj('*', u"P", u"GOOD").code, DSS_NOT_FOUND);
  }

  // Faults of the call itself: *out_failed is the count.
  std::vector<DSSOperation> seventeen(17, ObjectOp(DSS_OP_GET, &good));
  std::vector<DSSOperation> one = {ObjectOp(DSS_OP_CREATE, &good)};
  uint32_t failed = 99;
  RDB_MEM_HANDLE heap = nullptr;
  auto apply = Service<DSS_ApplyFn>(DSS_SLOT_APPLY);
  EXPECT_EQ(apply(seventeen.data(), 17, &failed, &heap), kDirectoryBadArgument);
  EXPECT_EQ(failed, 17u);
  EXPECT_EQ(apply(one.data(), 0, &failed, &heap), kDirectoryBadArgument);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(apply(nullptr, 1, &failed, &heap), kDirectoryBadArgument);
  EXPECT_EQ(apply(one.data(), 1, nullptr, &heap), kDirectoryBadArgument);
  EXPECT_EQ(apply(one.data(), 1, &failed, nullptr), kDirectoryBadArgument);
  // No refused call handed out a heap or applied the create.
  EXPECT_EQ(heap, nullptr);
  EXPECT_EQ(GetObj('*', u"P", u"GOOD").code, DSS_NOT_FOUND);
  std::vector<DSSOperation> sixteen(16, ObjectOp(DSS_OP_PUT, &good));
  // Sixteen operations is the most one call takes.
  EXPECT_EQ(apply(sixteen.data(), 16, &failed, &heap), DSS_OK) << "16 operations are allowed";
}

TEST_P(DirectoryApplyTest, HasAFaultPoint) {
  DSSObjectBlock object = ObjectBlock('*', u"P", u"N");
  std::vector<DSSOperation> batch = {ObjectOp(DSS_OP_CREATE, &object)};
  uint32_t failed = 99;
  // The armed fault makes the next call of this slot return 7604 without applying anything.
  qx7host::Faults::Arm({QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 1, 7604});
  EXPECT_EQ(Apply(batch, &failed), 7604);
  // As with the other faults of the call, failed is the count of operations.
  EXPECT_EQ(failed, 1u) << "an injected failure is a failure of the call";
  EXPECT_EQ(GetObj('*', u"P", u"N").code, DSS_NOT_FOUND);
  EXPECT_EQ(Apply(batch, &failed), DSS_OK);
  EXPECT_EQ(failed, 1u);
  // The faulted call is counted along with the one that succeeded.
  EXPECT_EQ(qx7host::Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_APPLY), 2u);
}

}  // namespace
}  // namespace qx7sec::testing
