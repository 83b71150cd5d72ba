// Tests of the directory service on SQLite through the vector slots: objects and security
// records, exists and not found, patterns, key sets, expected values, timestamps, connections,
// the file on disk (schema, migration, files that are not ours). Operations in one transaction
// and generations are in directory_apply_test; concurrency across connections and processes and
// the change stamp in directory_process_test.
#include <sqlite3.h>
#include <sys/stat.h>

#include <barrier>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "tests/host/directory_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7host::kDirectoryBadArgument;
using qx7host::kDirectoryNoConnection;

using DirectoryStoreTest = OnEachStore<>;
QX7_ON_EACH_STORE(DirectoryStoreTest);

bool LooksLikeTimestamp(const char* stamp) {
  const std::string text(stamp);
  if (text.size() != qx7host::kTimestampLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char expected = i == 4 || i == 7 || i == 10 ? '-' : i == 13 || i == 16 ? '.' : '9';
    if (expected == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != expected) {
      return false;
    }
  }
  return true;
}

// The first column of the first row of `sql` on the file at `path`, read through a read-only
// connection of its own; empty when there is none.
std::string QueryOne(const std::string& path, const char* sql) {
  sqlite3* raw = nullptr;
  std::string value;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(raw);
  return value;
}

// ---- patterns on their own ----

TEST(DirectoryPatternTest, MatchesByTheRules) {
  static const struct {
    const char16_t* pattern;
    const char16_t* value;
    bool matches;
  } kCases[] = {
      {u"A?_B", u"A_B", true},
      {u"A?_B", u"AXB", false},
      {u"A_B", u"A_B", true},
      {u"A_B", u"AXB", true},
      {u"A_B", u"AB", false},
      {u"A_B", u"AXXB", false},
      {u"%", u"", true},
      {u"%", u"anything", true},
      {u"", u"anything", true},
      {u"A%", u"A", true},
      {u"A%", u"ABC", true},
      {u"A%", u"BA", false},
      {u"%B", u"AAB", true},
      {u"%A%B%", u"xAyBz", true},
      {u"%A%B%", u"xByAz", false},
      {u"A?%B", u"A%B", true},
      {u"A?%B", u"AXB", false},
      {u"A??B", u"A?B", true},
      {u"A??B", u"AXB", false},
      {u"A?", u"A?", true},
      {u"abc", u"ABC", false},
      {u"a%%c", u"abbc", true},
      {u"_", u"", false},
      {u"%_%", u"x", true},
      {u"S?_QRX?_ACD", u"S_QRX_ACD", true},
      {u"S?_QRX?_ACD", u"SXQRXYACD", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "pattern #" << (&c - kCases));
    EXPECT_EQ(qx7host::Pattern(c.pattern).Matches(c.value), c.matches);
  }
}

TEST(DirectoryPatternTest, LiteralOnlyWithoutWildcards) {
  EXPECT_EQ(qx7host::Pattern(u"A?_B").literal(), std::u16string(u"A_B"));
  EXPECT_FALSE(qx7host::Pattern(u"A_B").literal().has_value());
  EXPECT_FALSE(qx7host::Pattern(u"%").literal().has_value());
  EXPECT_TRUE(qx7host::Pattern(u"").matches_all());
  EXPECT_TRUE(qx7host::Pattern(u"%%").matches_all());
}

TEST(DirectoryTextTest, StorageFormKeepsEveryWideString) {
  const std::u16string kTexts[] = {u"",
                                   u"plain",
                                   u"caf\u00e9",
                                   u"\u20ac",
                                   u"\U0001F600",
                                   std::u16string(1, char16_t{0xD800}) + u"x",
                                   u"x" + std::u16string(1, char16_t{0xDC00})};
  for (const auto& text : kTexts) {
    EXPECT_EQ(qx7host::FromStorage(qx7host::ToStorage(text)), text);
  }
}

// ---- objects ----

// A location shown in a message never carries the password of a PostgreSQL URI.
TEST(DirectoryLocationTest, ShownLocationHidesThePassword) {
  struct Case {
    std::string_view location;
    std::string_view shown;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"postgresql://admin:s3cret@db.example:5432/qx7", "postgresql://admin:***@db.example:5432/qx7"},
           {"postgres://admin:p@ss:w0rd@db/qx7", "postgres://admin:***@db/qx7"},
           {"postgresql://admin@db:5432/qx7", "postgresql://admin@db:5432/qx7"},
           {"postgresql://db:5432/qx7?user=admin&password=s3cret&sslmode=require",
            "postgresql://db:5432/qx7?user=admin&password=***&sslmode=require"},
           {"postgresql:///qx7?password=s3cret", "postgresql:///qx7?password=***"},
           {"postgresql://db/qx7?xpassword=kept", "postgresql://db/qx7?xpassword=kept"},
           // libpq takes everything up to the '@' before the first '/' for the user part.
           {"postgresql://admin:pa?ss@db/qx7", "postgresql://admin:***@db/qx7"},
           {"postgresql://admin:pa#ss@db:5432/qx7?sslmode=require",
            "postgresql://admin:***@db:5432/qx7?sslmode=require"},
           {"postgresql://admin:s3cret@db?password=p@q", "postgresql://admin:***@db?password=***"},
           {"./qx7sec:secret@db", "./qx7sec:secret@db"},
       }) {
    EXPECT_EQ(qx7host::ShownLocation(c.location), c.shown) << c.location;
  }
}

TEST_P(DirectoryStoreTest, ObjectRoundTrip) {
  const std::u16string data = u"FADS1.0 (portable text)";
  DSSObjectBlock block = ObjectBlock('*', u"PAYROLL", u"EMPLOYEES");
  qx7host::WriteField(block.description, std::size(block.description), u"all staff");
  block.data = const_cast<char16_t*>(data.data());
  block.data_length = static_cast<uint32_t>(data.size());
  const std::string before = qx7host::FormatTimestamp(std::time(nullptr));
  ASSERT_EQ(CreObj(&block), DSS_OK);
  const std::string after = qx7host::FormatTimestamp(std::time(nullptr) + 1);

  // The host filled the timestamp and, the block's being empty, its own updated-by.
  EXPECT_TRUE(LooksLikeTimestamp(block.timestamp)) << block.timestamp;
  EXPECT_LE(before, block.timestamp);
  EXPECT_GE(after, block.timestamp);
  EXPECT_EQ(Text(block.updated_by), qx7host::DefaultUpdatedBy());
  EXPECT_FALSE(qx7host::DefaultUpdatedBy().empty());

  const StoredObject stored = GetObj('*', u"PAYROLL", u"EMPLOYEES");
  ASSERT_EQ(stored.code, DSS_OK);
  EXPECT_EQ(stored.data, data);
  EXPECT_EQ(stored.block.data_length, data.size());
  EXPECT_EQ(Text(stored.block.description), u"all staff");
  EXPECT_EQ(Text(stored.block.updated_by), qx7host::DefaultUpdatedBy());
  EXPECT_STREQ(stored.block.timestamp, block.timestamp);
  EXPECT_EQ(stored.block.type, '*');

  // A given updated-by is kept; an update without data keeps the stored data.
  const uint64_t created = ObjectGenerationOf('*', u"PAYROLL", u"EMPLOYEES");
  EXPECT_GT(created, 0u);
  DSSObjectBlock update = ObjectBlock('*', u"PAYROLL", u"EMPLOYEES");
  qx7host::WriteField(update.updated_by, std::size(update.updated_by), u"DOM\\ADMIN");
  qx7host::WriteField(update.description, std::size(update.description), u"renamed");
  ASSERT_EQ(UpdObj(&update), DSS_OK);
  EXPECT_EQ(Text(update.updated_by), u"DOM\\ADMIN");
  const StoredObject updated = GetObj('*', u"PAYROLL", u"EMPLOYEES");
  EXPECT_EQ(updated.data, data);
  EXPECT_EQ(Text(updated.block.description), u"renamed");
  EXPECT_EQ(Text(updated.block.updated_by), u"DOM\\ADMIN");
  EXPECT_GE(std::string(updated.block.timestamp), std::string(block.timestamp));
  EXPECT_GT(ObjectGenerationOf('*', u"PAYROLL", u"EMPLOYEES"), created) << "an update gives a new generation";

  // Data given with length 0 empties it.
  const char16_t empty[] = u"";
  update.data = const_cast<char16_t*>(empty);
  update.data_length = 0;
  ASSERT_EQ(UpdObj(&update), DSS_OK);
  EXPECT_EQ(GetObj('*', u"PAYROLL", u"EMPLOYEES").data, u"");
}

TEST_P(DirectoryStoreTest, SecurityRoundTripKeepsEveryField) {
  const std::string data("ACL 1.0 \0binary\xff", 17);
  DSSSecurityBlock block = SecurityBlock('F', u"LIB", u"FILE_1", u"2024-01-02-03.04.05");
  qx7host::WriteField(block.description, std::size(block.description), u"the file");
  qx7host::WriteField(block.updated_by, std::size(block.updated_by), u"ALICE");
  qx7host::WriteField(block.owner_domain, std::size(block.owner_domain), u"DOM");
  qx7host::WriteField(block.owner_user, std::size(block.owner_user), u"BOB");
  block.data = const_cast<char*>(data.data());
  block.data_length = static_cast<uint32_t>(data.size());
  ASSERT_EQ(CreSec(&block), DSS_OK);
  EXPECT_EQ(Text(block.updated_by), u"ALICE");
  EXPECT_TRUE(LooksLikeTimestamp(block.timestamp));

  const StoredSecurity stored = GetSec('F', u"LIB", u"FILE_1");
  ASSERT_EQ(stored.code, DSS_OK);
  EXPECT_EQ(stored.data, data);
  EXPECT_EQ(stored.block.data_length, data.size());
  EXPECT_EQ(Text(stored.block.acd_id), u"2024-01-02-03.04.05");
  EXPECT_EQ(Text(stored.block.key4), u"*");
  EXPECT_EQ(Text(stored.block.description), u"the file");
  EXPECT_EQ(Text(stored.block.updated_by), u"ALICE");
  EXPECT_EQ(Text(stored.block.owner_domain), u"DOM");
  EXPECT_EQ(Text(stored.block.owner_user), u"BOB");
  EXPECT_STREQ(stored.block.timestamp, block.timestamp);
}

// Every record read comes with exactly its own data whatever the same connection read before it
// (a larger record, a damaged one), and a record whose data length and data differ, as a
// damaged file or a hand edit leaves it, is refused however it is read.
TEST_P(DirectoryStoreTest, RecordsKeepTheirOwnDataAfterLargerAndDamagedOnes) {
  std::string large(300000, '\0');
  for (std::size_t k = 0; k < large.size(); ++k) large[k] = static_cast<char>('a' + k % 26);
  const std::string small("tiny\0!", 6);
  const std::string empty;
  const std::string bad("bad");
  // Under LIB, in the order of their names: the large record, one without data, a small one. Under
  // BAD: the large one again, then the one that is damaged below.
  struct Stored {
    const char16_t* prefix;
    const char16_t* name;
    const std::string* data;
  };
  const Stored kStored[] = {{u"LIB", u"BIG", &large},
                            {u"LIB", u"NONE", &empty},
                            {u"LIB", u"SMALL", &small},
                            {u"BAD", u"BIG", &large},
                            {u"BAD", u"DAMAGED", &bad}};
  for (const Stored& record : kStored) {
    DSSSecurityBlock block = SecurityBlock('Q', record.prefix, record.name);
    block.data = const_cast<char*>(record.data->data());
    block.data_length = static_cast<uint32_t>(record.data->size());
    ASSERT_EQ(CreSec(&block), DSS_OK);
  }
  const std::string damage = "SET data_length = 4 WHERE data_length = 3";
  if (store() == Store::kPostgres) {
    ASSERT_EQ(scratch_->Execute("UPDATE qx7_security " + damage), "");
  } else {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    const int rc = sqlite3_exec(raw, ("UPDATE security " + damage).c_str(), nullptr, nullptr, nullptr);
    EXPECT_EQ(sqlite3_changes(raw), 1);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK);
  }

  struct Read {
    const char16_t* prefix;
    const char16_t* name;
    int32_t code;
    const std::string* data;
  };
  const Read kReads[] = {
      {u"LIB", u"BIG", DSS_OK, &large},   {u"LIB", u"SMALL", DSS_OK, &small},
      {u"BAD", u"BIG", DSS_OK, &large},   {u"LIB", u"NONE", DSS_OK, &empty},
      {u"LIB", u"BIG", DSS_OK, &large},   {u"BAD", u"DAMAGED", qx7host::kDirectoryStorageError, nullptr},
      {u"LIB", u"SMALL", DSS_OK, &small}, {u"BAD", u"BIG", DSS_OK, &large},
  };
  for (const Read& read : kReads) {
    SCOPED_TRACE(qx7host::ToStorage(read.name));
    const StoredSecurity stored = GetSec('Q', read.prefix, read.name);
    EXPECT_EQ(stored.code, read.code);
    if (read.data != nullptr) {
      EXPECT_TRUE(stored.data == *read.data);
    }
  }

  // An index reads its rows one after the other on the same connection.
  auto index = [&](const char16_t* prefix, int32_t* code) {
    DSSSecurityElement* chain = nullptr;
    HeapGuard heap;
    *code = Service<DSS_IdxSecFn>(DSS_SLOT_IDX_SEC)(prefix, u"%", u"%", u"%", 'Q', u"%", u"%", &chain, &heap);
    std::vector<std::string> data;
    for (const DSSSecurityElement* e = chain; e != nullptr; e = e->next) {
      data.emplace_back(e->record.data, e->record.data_length);
      EXPECT_EQ(e->record.data[e->record.data_length], '\0') << "terminated";
    }
    return data;
  };
  int32_t code = -1;
  EXPECT_TRUE(index(u"BAD", &code).empty());
  EXPECT_EQ(code, qx7host::kDirectoryStorageError) << "the damaged record, after the large one";
  const std::vector<std::string> lib = index(u"LIB", &code);
  EXPECT_EQ(code, DSS_OK);
  EXPECT_TRUE(lib == (std::vector<std::string>{large, empty, small}));
}

// Creating an existing key gives 6002 and changes nothing; a missing key gives 6001 everywhere.
TEST_P(DirectoryStoreTest, ExistsAndNotFound) {
  const std::u16string first = u"first";
  DSSObjectBlock object = ObjectBlock('*', u"P", u"N");
  object.data = const_cast<char16_t*>(first.data());
  object.data_length = static_cast<uint32_t>(first.size());
  ASSERT_EQ(CreObj(&object), DSS_OK);
  DSSSecurityBlock record = SecurityBlock('+', u"ACD", u"ID", u"ID");
  qx7host::WriteField(record.description, std::size(record.description), u"first");
  ASSERT_EQ(CreSec(&record), DSS_OK);

  const std::u16string second = u"second";
  DSSObjectBlock again = ObjectBlock('*', u"P", u"N");
  again.data = const_cast<char16_t*>(second.data());
  again.data_length = static_cast<uint32_t>(second.size());
  EXPECT_EQ(CreObj(&again), DSS_EXISTS);
  EXPECT_EQ(again.timestamp[0], '\0') << "a refused create wrote back a timestamp";
  DSSSecurityBlock record_again = SecurityBlock('+', u"ACD", u"ID", u"OTHER");
  qx7host::WriteField(record_again.description, std::size(record_again.description), u"second");
  EXPECT_EQ(CreSec(&record_again), DSS_EXISTS);

  EXPECT_EQ(GetObj('*', u"P", u"N").data, u"first");
  EXPECT_EQ(Text(GetSec('+', u"ACD", u"ID").block.description), u"first");
  // The type is part of the key.
  DSSObjectBlock other_type = ObjectBlock('=', u"P", u"N");
  EXPECT_EQ(CreObj(&other_type), DSS_OK);

  DSSObjectBlock missing_object = ObjectBlock('*', u"P", u"MISSING");
  DSSSecurityBlock missing_record = SecurityBlock('+', u"ACD", u"MISSING");
  const struct {
    const char* what;
    int32_t code;
  } kMissing[] = {
      {"get object", GetObj('*', u"P", u"MISSING").code},
      {"update object", UpdObj(&missing_object)},
      {"delete object", DelObj(u"P", u"MISSING", '*')},
      {"get security", GetSec('+', u"ACD", u"MISSING").code},
      {"update security", UpdSec(&missing_record)},
      {"delete security", DelSec({{u"ACD", u"MISSING", u"%", '+'}})},
      {"get security, other type", GetSec('=', u"ACD", u"ID").code},
  };
  for (const auto& c : kMissing) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, DSS_NOT_FOUND);
  }
}

TEST_P(DirectoryStoreTest, ObjectDeleteTakesExactKeys) {
  DSSObjectBlock a = ObjectBlock('*', u"P", u"A_B");
  DSSObjectBlock b = ObjectBlock('*', u"P", u"AXB");
  ASSERT_EQ(CreObj(&a), DSS_OK);
  ASSERT_EQ(CreObj(&b), DSS_OK);
  ASSERT_EQ(DelObj(u"P", u"A_B", '*'), DSS_OK);
  EXPECT_EQ(GetObj('*', u"P", u"A_B").code, DSS_NOT_FOUND);
  EXPECT_EQ(GetObj('*', u"P", u"AXB").code, DSS_OK) << "'_' in a delete key is not a wildcard";
  EXPECT_EQ(DelObj(u"P", u"A_B", '*'), DSS_NOT_FOUND);
}

// ---- patterns through index and delete ----

class DirectoryPatternServiceTest : public OnEachStore<> {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char16_t* name : kNames) {
      DSSSecurityBlock record = SecurityBlock('F', u"LIB", name, u"ACD1");
      ASSERT_EQ(CreSec(&record), DSS_OK);
      DSSObjectBlock object = ObjectBlock('*', u"LIB", name);
      ASSERT_EQ(CreObj(&object), DSS_OK);
    }
  }
  static constexpr const char16_t* kNames[] = {u"A_B", u"AXB", u"A%B", u"A?B", u"AB", u"A__B", u"a_b"};
};

QX7_ON_EACH_STORE(DirectoryPatternServiceTest);

TEST_P(DirectoryPatternServiceTest, IndexAndDeleteFollowThePatternRules) {
  static const struct {
    const char16_t* pattern;
    std::vector<std::u16string> names;  // in index order
  } kCases[] = {
      {u"A?_B", {u"A_B"}},
      {u"A_B", {u"A%B", u"A?B", u"AXB", u"A_B"}},
      {u"A%B", {u"A%B", u"A?B", u"AB", u"AXB", u"A_B", u"A__B"}},
      {u"A?%B", {u"A%B"}},
      {u"A??B", {u"A?B"}},
      {u"%", {u"A%B", u"A?B", u"AB", u"AXB", u"A_B", u"A__B", u"a_b"}},
      {u"a%", {u"a_b"}},
      {u"%X%", {u"AXB"}},
      {u"Q%", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "pattern #" << (&c - kCases));
    std::vector<std::u16string> expected;
    for (const auto& name : c.names) expected.push_back(u"LIB." + name);
    const int32_t expected_code = c.names.empty() ? DSS_NOT_FOUND : DSS_OK;
    int32_t code = -1;
    EXPECT_EQ(IdxSec(u"LIB", c.pattern, u"%", 'F', &code), expected);
    EXPECT_EQ(code, expected_code);
    EXPECT_EQ(IdxObj(u"LIB", c.pattern, '*', &code), expected);
    EXPECT_EQ(code, expected_code);
  }
  // A delete by pattern removes exactly what the index listed.
  ASSERT_EQ(DelSec({{u"LIB", u"A_B", u"%", 'F'}}), DSS_OK);
  int32_t code = -1;
  EXPECT_EQ(IdxSec(u"%", u"%", u"%", 'F', &code),
            (std::vector<std::u16string>{u"LIB.AB", u"LIB.A__B", u"LIB.a_b"}));
  ASSERT_EQ(DelSec({{u"LIB", u"A?_?_B", u"%", 'F'}}), DSS_OK);
  EXPECT_EQ(GetSec('F', u"LIB", u"A__B").code, DSS_NOT_FOUND);
  EXPECT_EQ(GetSec('F', u"LIB", u"a_b").code, DSS_OK);
}

TEST_P(DirectoryStoreTest, IndexOrdersByPrefixThenNameAndFiltersType) {
  const struct {
    char type;
    const char16_t* prefix;
    const char16_t* name;
  } kRecords[] = {{'F', u"B", u"2"},  {'F', u"A", u"9"}, {'T', u"B", u"1"},
                  {'F', u"A", u"10"}, {'+', u"C", u"0"}, {'F', u"AA", u"0"}};
  for (const auto& r : kRecords) {
    DSSSecurityBlock record = SecurityBlock(r.type, r.prefix, r.name, u"X");
    ASSERT_EQ(CreSec(&record), DSS_OK);
    DSSObjectBlock object = ObjectBlock(r.type, r.prefix, r.name);
    ASSERT_EQ(CreObj(&object), DSS_OK);
  }
  int32_t code = -1;
  const std::vector<std::u16string> all = {u"A.10", u"A.9", u"AA.0", u"B.1", u"B.2", u"C.0"};
  EXPECT_EQ(IdxSec(u"%", u"%", u"%", '%', &code), all);
  EXPECT_EQ(IdxObj(u"%", u"%", '%', &code), all);
  EXPECT_EQ(IdxSec(nullptr, nullptr, nullptr, '%', &code, nullptr), all) << "null patterns match all";
  EXPECT_EQ(IdxSec(u"%", u"%", u"%", 'F', &code),
            (std::vector<std::u16string>{u"A.10", u"A.9", u"AA.0", u"B.2"}));
  EXPECT_EQ(IdxObj(u"A", u"%", 'F', &code), (std::vector<std::u16string>{u"A.10", u"A.9"}));
  EXPECT_EQ(IdxObj(u"A_", u"%", '%', &code), (std::vector<std::u16string>{u"AA.0"}));
  EXPECT_TRUE(IdxObj(u"%", u"%", 'Z', &code).empty());
  EXPECT_EQ(code, DSS_NOT_FOUND);
}

// A search of one type with a prefix pattern reads that type's records only, in prefix and name
// order, with the patterns' characters taken as the rules say; each search runs several times,
// as a store that prepares its statements may plan a repeated one anew.
TEST_P(DirectoryStoreTest, ASearchOfOneTypeListsThatTypeInOrder) {
  const char types[] = {'F', 'G', '+', '*'};
  const char16_t* const prefixes[] = {u"L_B", u"LXB", u"L%B", u"L\\B", u"M"};
  for (const char type : types) {
    for (const char16_t* prefix : prefixes) {
      for (const char16_t* name : {u"2", u"10", u"_"}) {
        DSSSecurityBlock record = SecurityBlock(type, prefix, name, u"X");
        ASSERT_EQ(CreSec(&record), DSS_OK);
        DSSObjectBlock object = ObjectBlock(type, prefix, name);
        ASSERT_EQ(CreObj(&object), DSS_OK);
      }
    }
  }
  const struct {
    char type;
    const char16_t* prefix;
    const char16_t* name;
    std::vector<std::u16string> keys;
  } kCases[] = {
      {'G',
       u"L%",
       u"%",
       {u"L%B.10", u"L%B.2", u"L%B._", u"LXB.10", u"LXB.2", u"LXB._", u"L\\B.10", u"L\\B.2", u"L\\B._",
        u"L_B.10", u"L_B.2", u"L_B._"}},
      {'+', u"L?_B", u"1%", {u"L_B.10"}},
      {'F', u"%", u"?_", {u"L%B._", u"LXB._", u"L\\B._", u"L_B._", u"M._"}},
      {'*', u"_", u"2", {u"M.2"}},
      {'H', u"%", u"%", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "search #" << (&c - kCases));
    for (int repeat = 0; repeat < 7; ++repeat) {
      int32_t code = -1;
      EXPECT_EQ(IdxSec(c.prefix, c.name, u"%", c.type, &code), c.keys);
      EXPECT_EQ(code, c.keys.empty() ? DSS_NOT_FOUND : DSS_OK);
      EXPECT_EQ(IdxObj(c.prefix, c.name, c.type, &code), c.keys);
      EXPECT_EQ(code, c.keys.empty() ? DSS_NOT_FOUND : DSS_OK);
    }
  }
}

TEST_P(DirectoryStoreTest, IndexSearchesAcdIdentifierAndFourthKey) {
  DSSSecurityBlock first = SecurityBlock('F', u"LIB", u"ONE", u"2024-01-01-00.00.00");
  DSSSecurityBlock second = SecurityBlock('F', u"LIB", u"TWO", u"2024-02-01-00.00.00");
  qx7host::WriteField(second.key4, std::size(second.key4), u"other");
  ASSERT_EQ(CreSec(&first), DSS_OK);
  ASSERT_EQ(CreSec(&second), DSS_OK);
  int32_t code = -1;
  EXPECT_EQ(IdxSec(u"%", u"%", u"2024-01%", '%', &code), (std::vector<std::u16string>{u"LIB.ONE"}));
  EXPECT_EQ(IdxSec(u"%", u"%", u"%", '%', &code, u"oth%"), (std::vector<std::u16string>{u"LIB.TWO"}));
  // Index elements carry the full record, data included.
  DSSSecurityElement* chain = nullptr;
  HeapGuard heap;
  ASSERT_EQ(
      Service<DSS_IdxSecFn>(DSS_SLOT_IDX_SEC)(u"LIB", u"TWO", u"%", u"%", 'F', u"%", u"%", &chain, &heap),
      DSS_OK);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->next, nullptr);
  EXPECT_EQ(Text(chain->record.acd_id), u"2024-02-01-00.00.00");
  EXPECT_EQ(Text(chain->record.key4), u"other");
  EXPECT_TRUE(LooksLikeTimestamp(chain->record.timestamp));
}

// The default ACD's record keeps the state text in its ACD identifier: updates rewrite it and a
// get ignores an empty or "%" identifier.
TEST_P(DirectoryStoreTest, StateTextInAcdIdentifierIsRewritten) {
  DSSSecurityBlock record = SecurityBlock('+', u"(Default)", u"*", u"----0000000000000000");
  ASSERT_EQ(CreSec(&record), DSS_OK);
  for (const char16_t* acd_id : {u"", u"%", u"----0000000000000000"}) {
    EXPECT_EQ(GetSec('+', u"(Default)", u"*", acd_id).code, DSS_OK);
  }
  EXPECT_EQ(GetSec('+', u"(Default)", u"*", u"something else").code, DSS_NOT_FOUND);

  StoredSecurity stored = GetSec('+', u"(Default)", u"*", u"%");
  qx7host::WriteField(stored.block.acd_id, std::size(stored.block.acd_id), u"-+--00001A2B00000000");
  qx7host::WriteField(stored.block.updated_by, std::size(stored.block.updated_by), u"OWNER");
  ASSERT_EQ(UpdSec(&stored.block), DSS_OK);
  const StoredSecurity after = GetSec('+', u"(Default)", u"*", u"%");
  EXPECT_EQ(Text(after.block.acd_id), u"-+--00001A2B00000000");
  EXPECT_EQ(Text(after.block.updated_by), u"OWNER");
  int32_t code = -1;
  EXPECT_EQ(IdxSec(u"%", u"%", u"-+--%", '+', &code), (std::vector<std::u16string>{u"(Default).*"}));
  EXPECT_TRUE(IdxSec(u"%", u"%", u"----%", '+', &code).empty());
}

// Deleting an ACD also deletes the ACL that protects it: two key sets, one transaction.
TEST_P(DirectoryStoreTest, TwoKeySetsInOneDelete) {
  DSSSecurityBlock acd = SecurityBlock('+', u"PAYROLL", u"2024-01-01-00.00.00", u"2024-01-01-00.00.00");
  DSSSecurityBlock acl = SecurityBlock('+', u"S_QRX_ACD", u"PAYROLL", u"*");
  DSSSecurityBlock other_acl = SecurityBlock('+', u"S_QRX_ACD", u"SALES", u"*");
  DSSSecurityBlock file = SecurityBlock('F', u"PAYROLL", u"X", u"2024-01-01-00.00.00");
  for (DSSSecurityBlock* record : {&acd, &acl, &other_acl, &file}) ASSERT_EQ(CreSec(record), DSS_OK);

  ASSERT_EQ(DelSec({{u"PAYROLL", u"%", u"%", '+'}, {u"S?_QRX?_ACD", u"PAYROLL", u"%", '+'}}), DSS_OK);
  EXPECT_EQ(GetSec('+', u"PAYROLL", u"2024-01-01-00.00.00").code, DSS_NOT_FOUND);
  EXPECT_EQ(GetSec('+', u"S_QRX_ACD", u"PAYROLL").code, DSS_NOT_FOUND);
  EXPECT_EQ(GetSec('+', u"S_QRX_ACD", u"SALES").code, DSS_OK);
  EXPECT_EQ(GetSec('F', u"PAYROLL", u"X").code, DSS_OK) << "the type of the key set was ignored";
  EXPECT_EQ(DelSec({{u"PAYROLL", u"%", u"%", '+'}, {u"S?_QRX?_ACD", u"PAYROLL", u"%", '+'}}), DSS_NOT_FOUND);
  // Only the second key set matching is enough.
  ASSERT_EQ(DelSec({{u"NONE", u"%", u"%", '+'}, {u"S?_QRX?_ACD", u"SALES", u"%", '+'}}), DSS_OK);
  EXPECT_EQ(GetSec('+', u"S_QRX_ACD", u"SALES").code, DSS_NOT_FOUND);
}

// ---- expected values and timestamps ----

TEST_P(DirectoryStoreTest, StaleWritersAreRefused) {
  DSSObjectBlock object = ObjectBlock('*', u"P", u"N");
  qx7host::WriteField(object.updated_by, std::size(object.updated_by), u"ALICE");
  ASSERT_EQ(CreObj(&object), DSS_OK);
  const std::string read_earlier = object.timestamp;

  // A writer that read the current record updates it.
  const std::u16string newer = u"newer";
  DSSObjectBlock first = ObjectBlock('*', u"P", u"N");
  qx7host::WriteField(first.updated_by, std::size(first.updated_by), u"BOB");
  first.data = const_cast<char16_t*>(newer.data());
  first.data_length = static_cast<uint32_t>(newer.size());
  ASSERT_EQ(UpdObj(&first, u"ALICE", read_earlier.c_str()), DSS_OK);

  // A second writer that read the same old record is refused, and so is one whose updated-by is
  // wrong; the newer record stays.
  const std::u16string older = u"older";
  DSSObjectBlock second = ObjectBlock('*', u"P", u"N");
  second.data = const_cast<char16_t*>(older.data());
  second.data_length = static_cast<uint32_t>(older.size());
  EXPECT_EQ(UpdObj(&second, u"ALICE", read_earlier.c_str()), DSS_STALE);
  EXPECT_EQ(UpdObj(&second, u"ALICE", first.timestamp), DSS_STALE);
  EXPECT_EQ(DelObj(u"P", u"N", '*', u"ALICE", read_earlier.c_str()), DSS_STALE);
  StoredObject stored = GetObj('*', u"P", u"N");
  EXPECT_EQ(stored.data, u"newer");
  EXPECT_EQ(Text(stored.block.updated_by), u"BOB");
  EXPECT_STREQ(stored.block.timestamp, first.timestamp);

  // Null or empty expected values skip the check; the current ones pass it.
  EXPECT_EQ(UpdObj(&second, nullptr, ""), DSS_OK);
  EXPECT_EQ(DelObj(u"P", u"N", '*', second.updated_by, second.timestamp), DSS_OK);
}

TEST_P(DirectoryStoreTest, StaleSecurityWritersAreRefused) {
  DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"FILE", u"A");
  qx7host::WriteField(record.updated_by, std::size(record.updated_by), u"ALICE");
  ASSERT_EQ(CreSec(&record), DSS_OK);
  const std::string read_earlier = record.timestamp;
  DSSSecurityBlock newer = SecurityBlock('F', u"LIB", u"FILE", u"B");
  qx7host::WriteField(newer.updated_by, std::size(newer.updated_by), u"BOB");
  ASSERT_EQ(UpdSec(&newer, u"ALICE", read_earlier.c_str()), DSS_OK);

  DSSSecurityBlock stale = SecurityBlock('F', u"LIB", u"FILE", u"C");
  EXPECT_EQ(UpdSec(&stale, u"ALICE", read_earlier.c_str()), DSS_STALE);
  EXPECT_EQ(DelSec({{u"LIB", u"FILE", u"%", 'F'}}, u"ALICE", read_earlier.c_str()), DSS_STALE);
  const StoredSecurity stored = GetSec('F', u"LIB", u"FILE");
  EXPECT_EQ(Text(stored.block.acd_id), u"B");
  EXPECT_EQ(Text(stored.block.updated_by), u"BOB");

  // The expected values bind the first key set only; a stale one there stops the whole delete.
  DSSSecurityBlock acl = SecurityBlock('+', u"S_QRX_ACD", u"LIB", u"*");
  ASSERT_EQ(CreSec(&acl), DSS_OK);
  EXPECT_EQ(DelSec({{u"LIB", u"FILE", u"%", 'F'}, {u"S?_QRX?_ACD", u"LIB", u"%", '+'}}, u"ALICE",
                   read_earlier.c_str()),
            DSS_STALE);
  EXPECT_EQ(GetSec('+', u"S_QRX_ACD", u"LIB").code, DSS_OK);
  EXPECT_EQ(
      DelSec({{u"LIB", u"FILE", u"%", 'F'}, {u"S?_QRX?_ACD", u"LIB", u"%", '+'}}, u"BOB", newer.timestamp),
      DSS_OK);
  EXPECT_EQ(GetSec('+', u"S_QRX_ACD", u"LIB").code, DSS_NOT_FOUND);
}

// A timestamp is the real time of its write, never pushed ahead to tell versions apart: 300
// updates in a row (far more than one a second) leave the record stamped no later than the
// clock. Each of them gives the record a new, larger generation, which does tell them apart.
TEST_P(DirectoryStoreTest, TimestampsAreRealTimeAndEveryUpdateGivesANewGeneration) {
  const std::string start = qx7host::FormatTimestamp(std::time(nullptr));
  DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"FILE", u"A");
  ASSERT_EQ(CreSec(&record), DSS_OK);
  uint64_t generation = GenerationOf('F', u"LIB", u"FILE");
  ASSERT_GT(generation, 0u);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    DSSSecurityBlock update = SecurityBlock('F', u"LIB", u"FILE", u"A");
    ASSERT_EQ(UpdSec(&update, record.updated_by, ""), DSS_OK);
    const std::string now = qx7host::FormatTimestamp(std::time(nullptr));
    ASSERT_TRUE(LooksLikeTimestamp(update.timestamp));
    ASSERT_LE(std::string(update.timestamp), now) << "stamped later than the clock";
    ASSERT_GE(std::string(update.timestamp), start);
    const uint64_t next = GenerationOf('F', u"LIB", u"FILE");
    ASSERT_GT(next, generation);
    generation = next;
  }
  EXPECT_LE(std::string(GetSec('F', u"LIB", u"FILE").block.timestamp),
            qx7host::FormatTimestamp(std::time(nullptr)));
}

// ---- arguments, connections, faults, the file ----

TEST_P(DirectoryStoreTest, BadArgumentsAreRefused) {
  DSSSecurityBlock unterminated = SecurityBlock('F', u"LIB", u"X");
  std::fill(std::begin(unterminated.name), std::end(unterminated.name), u'N');
  DSSObjectBlock length_without_data = ObjectBlock('*', u"P", u"N");
  length_without_data.data_length = 4;
  RDB_MEM_HANDLE heap = nullptr;
  const struct {
    const char* what;
    int32_t code;
  } kCases[] = {
      {"null object", CreObj(nullptr)},
      {"null record", CreSec(nullptr)},
      {"unterminated name", CreSec(&unterminated)},
      {"length without data", CreObj(&length_without_data)},
      {"get without heap", Service<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(&unterminated, nullptr)},
      {"null key sets", Service<DSS_DelSecFn>(DSS_SLOT_DEL_SEC)(nullptr, 1, nullptr, nullptr)},
      {"no key sets", DelSec({})},
      {"index without chain", Service<DSS_IdxObjFn>(DSS_SLOT_IDX_OBJ)(u"%", u"%", '*', 0, nullptr, &heap)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, kDirectoryBadArgument);
  }
  EXPECT_EQ(heap, nullptr);
  int32_t code = -1;
  EXPECT_TRUE(IdxSec(u"%", u"%", u"%", '%', &code).empty());
  EXPECT_EQ(code, DSS_NOT_FOUND) << "a refused create stored something";
}

TEST_P(DirectoryStoreTest, ThreadWithoutConnectionIsRefused) {
  DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"X", u"A");
  ASSERT_EQ(CreSec(&record), DSS_OK);
  int32_t unattached = -1;
  int32_t attached = -1;
  std::thread([&] {
    DSSSecurityBlock block = SecurityBlock('F', u"LIB", u"X");
    HeapGuard heap;
    unattached = Service<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(&block, &heap);
    QX7DirectoryConnection* connection = qx7host::AttachDirectoryThread();
    if (connection != nullptr && qx7host::AttachDirectoryThread() == connection) {
      attached = Service<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(&block, &heap);
    }
    qx7host::DetachDirectoryThread();
  }).join();
  EXPECT_EQ(unattached, kDirectoryNoConnection);
  EXPECT_EQ(attached, DSS_OK) << "an attached thread must see another thread's commit";

  qx7host::DetachDirectoryThread();
  EXPECT_EQ(GetSec('F', u"LIB", u"X").code, kDirectoryNoConnection);
  ASSERT_NE(qx7host::AttachDirectoryThread(), nullptr);
  EXPECT_EQ(GetSec('F', u"LIB", u"X").code, DSS_OK);

  // A connection made for an earlier installation stops working.
  qx7host::InstallDirectory(directory_.get(), vector_.data());
  EXPECT_EQ(GetSec('F', u"LIB", u"X").code, kDirectoryNoConnection);
  ASSERT_NE(qx7host::AttachDirectoryThread(), nullptr);
  EXPECT_EQ(GetSec('F', u"LIB", u"X").code, DSS_OK);
}

// Threads take turns with the directory's connections: several at once each work through their
// own and see the others' commits, and a connection that outlives the directory that made it
// still goes without harm.
TEST_P(DirectoryStoreTest, ConnectionsAreTakenInTurnsAndMayOutliveTheirDirectory) {
  constexpr int kThreads = 3;
  auto name = [](int i) { return std::u16string(u"T") + static_cast<char16_t>(u'0' + i); };
  // The test thread gives its connection up, so that one of the threads may have it.
  qx7host::DetachDirectoryThread();
  std::vector<int32_t> created(kThreads, -1);
  std::vector<int32_t> seen_all(kThreads, -1);
  std::barrier all_attached(kThreads);
  std::barrier all_created(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const bool attached = qx7host::AttachDirectoryThread() != nullptr;
        all_attached.arrive_and_wait();  // every thread holds a connection at once
        DSSSecurityBlock record = SecurityBlock('F', u"LIB", name(i), u"A");
        // Writers that meet are told to come again (7603), as every caller of the directory is;
        // a busy answer that never ends is a failure all the same.
        auto again_while_busy = [](auto call) {
          int32_t code = call();
          for (int attempt = 0; attempt < 100 && code == qx7host::kDirectoryBusy; ++attempt) code = call();
          return code;
        };
        if (attached) created[i] = again_while_busy([&] { return CreSec(&record); });
        all_created.arrive_and_wait();
        if (attached) {
          seen_all[i] = DSS_OK;
          for (int other = 0; other < kThreads; ++other) {
            const int32_t code = again_while_busy([&] { return GetSec('F', u"LIB", name(other)).code; });
            if (code != DSS_OK) seen_all[i] = code;
          }
        }
        qx7host::DetachDirectoryThread();
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(created[i], DSS_OK);
    EXPECT_EQ(seen_all[i], DSS_OK);
  }

  ASSERT_NE(qx7host::AttachDirectoryThread(), nullptr);
  EXPECT_EQ(GetSec('F', u"LIB", name(0)).code, DSS_OK);
  // The directory goes first, then the connection this thread still holds.
  qx7host::InstallDirectory(nullptr, vector_.data());
  directory_.reset();
  qx7host::DetachDirectoryThread();
  OpenDirectory();
  EXPECT_EQ(GetSec('F', u"LIB", name(kThreads - 1)).code, DSS_OK);
}

TEST_P(DirectoryStoreTest, ServicesHaveFaultPoints) {
  qx7host::Faults::Arm({QX7_VEC_DIRECTORY, DSS_SLOT_GET_SEC, 1, 7603});
  EXPECT_EQ(GetSec('F', u"LIB", u"X").code, 7603);
  EXPECT_EQ(GetSec('F', u"LIB", u"X").code, DSS_NOT_FOUND);
  EXPECT_EQ(qx7host::Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_GET_SEC), 2u);
  qx7host::Faults::Arm({QX7_VEC_DIRECTORY, DSS_SLOT_CRE_OBJ, 1, 9999});
  DSSObjectBlock object = ObjectBlock('*', u"P", u"N");
  EXPECT_EQ(CreObj(&object), 9999);
  EXPECT_EQ(GetObj('*', u"P", u"N").code, DSS_NOT_FOUND);
  for (int slot : {34, 35, 36, 37, 38, 89, 90, 91, 92, 93, 94, 95}) EXPECT_NE(vector_[slot], nullptr) << slot;
}

TEST_F(DirectoryTest, FileIsPrivateWalWithSchemaVersion) {
  DSSSecurityBlock record = SecurityBlock('F', u"LIB", u"X", u"A");
  ASSERT_EQ(CreSec(&record), DSS_OK);
  for (const char* suffix : {"", "-wal", "-shm", "-stamp"}) {
    SCOPED_TRACE(suffix);
    struct stat info {};
    ASSERT_EQ(stat((path_ + suffix).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u) << std::oct << info.st_mode;
  }
  EXPECT_EQ(QueryOne(path_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryOne(path_, "SELECT value FROM qx7_meta WHERE key = 'schema_version'"), "2");
  EXPECT_EQ(QueryOne(path_, "SELECT acd_id FROM security WHERE prefix = 'LIB'"), "A");
  EXPECT_EQ(QueryOne(path_, "SELECT value FROM qx7_meta WHERE key = 'generation'"),
            std::to_string(GenerationOf('F', u"LIB", u"X")))
      << "the counter holds the last generation given";

  // Reopening keeps the records.
  CloseDirectory();
  OpenDirectory();
  EXPECT_EQ(GetSec('F', u"LIB", u"X").code, DSS_OK);
}

// ---- schema versions and files that are not ours ----

// The schema of version 1, as hosts before generations made it.
constexpr char kVersion1Schema[] = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE qx7_meta(key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;
CREATE TABLE objects(
  type INTEGER NOT NULL, prefix TEXT NOT NULL, name TEXT NOT NULL,
  description TEXT NOT NULL, updated_by TEXT NOT NULL, timestamp TEXT NOT NULL,
  data_length INTEGER NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY(type, prefix, name));
CREATE INDEX objects_order ON objects(prefix, name, type);
CREATE TABLE security(
  type INTEGER NOT NULL, prefix TEXT NOT NULL, name TEXT NOT NULL,
  acd_id TEXT NOT NULL, key4 TEXT NOT NULL,
  description TEXT NOT NULL, updated_by TEXT NOT NULL, timestamp TEXT NOT NULL,
  data_length INTEGER NOT NULL, data BLOB NOT NULL,
  owner_domain TEXT NOT NULL, owner_user TEXT NOT NULL,
  PRIMARY KEY(type, prefix, name));
CREATE INDEX security_order ON security(prefix, name, type);
CREATE INDEX security_acd_id ON security(acd_id);
CREATE INDEX security_key4 ON security(key4);
INSERT INTO qx7_meta(key, value) VALUES('schema_version', 1);
PRAGMA application_id = 1364735827;
)sql";

// Three records in a version-1 file: an object ('*' is 42) holding "AB", an ACD-protected file
// record ('F' is 70) and an ACL ('+' is 43).
constexpr char kVersion1Records[] = R"sql(
INSERT INTO objects VALUES(42, 'P', 'ONE', 'first', 'ALICE', '2020-01-02-03.04.05', 2, X'41004200');
INSERT INTO security VALUES(70, 'LIB', 'FILE', 'ACD', '*', 'file', 'BOB', '2020-01-02-03.04.06', 3, X'616263',
                            'DOM', 'OWNER');
INSERT INTO security VALUES(43, 'S_QRX_ACD', 'LIB', '*', '*', 'acl', 'BOB', '2020-01-02-03.04.07', 0, X'', '', '');
)sql";

class DirectoryFileTest : public DirectoryTest {
 protected:
  // A file made by another program at `path`: the SQL run through a connection of its own.
  // With `keep_wal`, that connection leaves its WAL as it is when it closes (not merged into the
  // database file), as a program that is still running or was killed does.
  static void MakeFile(const std::string& path, const std::string& sql, bool keep_wal = false) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (keep_wal) {
      ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  }

  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
  }

  // A fresh file name in the test's folder, removed with its side files at the end.
  std::string NewPath(const std::string& name) {
    const std::string path = folder_ + "/" + name;
    made_.push_back(path);
    return path;
  }

  void TearDown() override {
    for (const std::string& path : made_) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal", "-stamp"}) unlink((path + suffix).c_str());
    }
    DirectoryTest::TearDown();
  }

  std::vector<std::string> made_;
};

// A directory of version 1 is brought to version 2 when it is opened: its records stay as they
// were and each gets a generation of its own, below every generation given from then on.
TEST_F(DirectoryFileTest, VersionOneIsMigrated) {
  CloseDirectory();
  unlink(path_.c_str());
  MakeFile(path_, std::string(kVersion1Schema) + kVersion1Records);
  OpenDirectory();
  EXPECT_EQ(QueryOne(path_, "SELECT value FROM qx7_meta WHERE key = 'schema_version'"), "2");
  EXPECT_EQ(QueryOne(path_, "PRAGMA journal_mode"), "wal");

  const StoredObject object = GetObj('*', u"P", u"ONE");
  ASSERT_EQ(object.code, DSS_OK);
  EXPECT_EQ(object.data, u"AB");
  EXPECT_STREQ(object.block.timestamp, "2020-01-02-03.04.05");
  const StoredSecurity file = GetSec('F', u"LIB", u"FILE");
  ASSERT_EQ(file.code, DSS_OK);
  EXPECT_EQ(file.data, "abc");
  EXPECT_EQ(Text(file.block.owner_user), u"OWNER");
  EXPECT_EQ(Text(file.block.updated_by), u"BOB");

  const uint64_t migrated[] = {ObjectGenerationOf('*', u"P", u"ONE"), GenerationOf('F', u"LIB", u"FILE"),
                               GenerationOf('+', u"S_QRX_ACD", u"LIB")};
  const std::set<uint64_t> distinct(std::begin(migrated), std::end(migrated));
  EXPECT_EQ(distinct.size(), 3u) << "two migrated records share a generation";
  EXPECT_EQ(distinct.count(0), 0u) << "a migrated record has generation 0, which means no check";
  DSSSecurityBlock fresh = SecurityBlock('F', u"LIB", u"NEW");
  ASSERT_EQ(CreSec(&fresh), DSS_OK);
  EXPECT_GT(GenerationOf('F', u"LIB", u"NEW"), *distinct.rbegin());

  // Opening it again finds version 2 and changes nothing.
  CloseDirectory();
  OpenDirectory();
  EXPECT_EQ(GenerationOf('F', u"LIB", u"FILE"), migrated[1]);
}

// The migration is one transaction: when its second step fails, the first is undone too and the
// file stays a version-1 directory that this host refuses.
TEST_F(DirectoryFileTest, FailedMigrationLeavesVersionOne) {
  CloseDirectory();
  const std::string path = NewPath("odd.db");
  MakeFile(path, std::string(kVersion1Schema) + kVersion1Records +
                     "ALTER TABLE security ADD COLUMN generation INTEGER;");
  std::string error;
  EXPECT_EQ(qx7host::OpenSqliteDirectory(path, &error), nullptr);
  EXPECT_NE(error.find("schema version 1 to 2"), std::string::npos) << error;
  EXPECT_EQ(QueryOne(path, "SELECT value FROM qx7_meta WHERE key = 'schema_version'"), "1");
  EXPECT_EQ(QueryOne(path, "SELECT count(*) FROM pragma_table_info('objects') WHERE name = 'generation'"),
            "0")
      << "the migration's first step stayed";
  EXPECT_FALSE(Exists(path + "-stamp"));
}

TEST_F(DirectoryFileTest, AbsentOrEmptyFileBecomesADirectory) {
  CloseDirectory();
  const std::string empty = NewPath("empty.db");
  std::ofstream(empty).close();
  for (const std::string& path : {empty, NewPath("absent.db")}) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_NE(qx7host::OpenSqliteDirectory(path, &error), nullptr) << error;
    EXPECT_EQ(QueryOne(path, "SELECT value FROM qx7_meta WHERE key = 'schema_version'"), "2");
  }
}

// An open that may not create leaves a path without a directory as it found it: an absent file
// stays absent, an empty one empty, and no side file appears. A directory opens as always.
TEST_F(DirectoryFileTest, OpenOfAnExistingDirectoryCreatesNothing) {
  CloseDirectory();
  const std::string empty = NewPath("empty.db");
  std::ofstream(empty).close();
  const std::string absent = NewPath("absent.db");
  const struct {
    std::string path;
    const char* reason;
  } kRefused[] = {{absent, ""}, {empty, ": the file is empty"}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.path);
    const bool existed = Exists(c.path);
    std::string error;
    EXPECT_EQ(qx7host::OpenSqliteDirectory(c.path, &error, qx7host::OpenMode::kExisting), nullptr);
    EXPECT_EQ(error, std::string(qx7host::kNoDirectoryAt) + c.path + c.reason);
    EXPECT_EQ(Exists(c.path), existed);
    EXPECT_EQ(Bytes(c.path), "");
    for (const char* side : {"-stamp", "-wal", "-shm", "-journal"})
      EXPECT_FALSE(Exists(c.path + side)) << side;
  }

  std::string error;
  ASSERT_NE(qx7host::OpenSqliteDirectory(absent, &error, qx7host::OpenMode::kCreate), nullptr) << error;
  EXPECT_NE(qx7host::OpenSqliteDirectory(absent, &error, qx7host::OpenMode::kExisting), nullptr) << error;
}

// A file that is not a directory is refused before anything in it changes: not its bytes (not
// even a WAL merged into it), not its journal mode, and no side file appears beside it.
TEST_F(DirectoryFileTest, ForeignFilesAreRefusedAndLeftUnchanged) {
  const struct {
    const char* what;
    std::string sql;  // empty: a text file
    bool keep_wal;
    const char* reason;
  } kCases[] = {
      {"another application",
       "PRAGMA application_id = 305419896; CREATE TABLE t(x); INSERT INTO t VALUES(1);", false,
       "another application (application id 0x12345678)"},
      {"another application, its changes still in its WAL",
       "PRAGMA journal_mode = WAL; PRAGMA application_id = 305419896; CREATE TABLE t(x); INSERT INTO t "
       "VALUES(1);",
       true, "another application (application id 0x12345678)"},
      {"no application id, a table", "CREATE TABLE t(x);", false, "1 tables"},
      {"no application id, a user version", "PRAGMA user_version = 7;", false, "user version 7"},
      {"no application id, a table made and dropped", "CREATE TABLE t(x); DROP TABLE t;", false, "0 tables"},
      {"no application id, a table in its WAL", "PRAGMA journal_mode = WAL; CREATE TABLE t(x);", true,
       "1 tables"},
      {"a directory of a schema version this host does not read",
       std::string(kVersion1Schema) + "UPDATE qx7_meta SET value = 3 WHERE key = 'schema_version';", false,
       "schema version 3"},
      {"not a database", "", false, "not a SQLite database"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = NewPath("foreign" + std::to_string(&c - kCases) + ".db");
    if (c.sql.empty()) {
      std::ofstream(path) << "not a database, just text that is long enough to be looked at............";
    } else {
      MakeFile(path, c.sql, c.keep_wal);
    }
    if (HasFatalFailure()) return;
    const std::string bytes = Bytes(path);
    const std::string wal = Bytes(path + "-wal");
    EXPECT_EQ(c.keep_wal, !wal.empty()) << "the case did not make the file it describes";
    const std::string mode = QueryOne(path, "PRAGMA journal_mode");

    std::string error;
    EXPECT_EQ(qx7host::OpenSqliteDirectory(path, &error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(Bytes(path) == bytes) << "the file was changed";
    EXPECT_TRUE(Bytes(path + "-wal") == wal) << "its WAL was changed";
    EXPECT_FALSE(Exists(path + "-stamp"));
    EXPECT_EQ(QueryOne(path, "PRAGMA journal_mode"), mode);
  }
}

}  // namespace
}  // namespace qx7sec::testing
