// libFuzzer target: damaged directory records. The input is a list of mutations of the rows of a
// directory file where an administrator stored a policy with access security on
// (fuzz/policy_bench.h): data bytes changed, cut or swapped, lengths that lie, types and keys
// changed, texts emptied or replaced, rows deleted or copied under other keys. Then a host starts
// on the damaged file and the clerk's token reads the state, asks its masks, checks access, lists
// ACDs, ACLs and FADS, and opens the ACD, the ACLs and the FADS with their roles and entries.
//
// Nothing may crash or trip a sanitizer, and damage must fail closed:
//   - the state never reads "initialized, access security off" unless a mutation wrote a state
//     text that says off;
//   - on an object whose ACL row no mutation touched, the clerk never gets more than before, and,
//     when a role definition or the state was touched, never more than the rights that ACL gives
//     to anyone at all (so never 127: no ACL of the policy gives every right), unless the state
//     now says access security is off.
// The mutations go through SQLite on the file before the host opens it. Fuzzer thread only.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/policy_bench.h"
#include "host/arena.h"

namespace {

using qx7fuzz::Bench;
using qx7fuzz::Fail;
using qx7sec::policy::PutWide;

// Keys and texts a mutation may write: the policy's own, their pattern neighbours, and the keys
// with special meaning.
constexpr const char* kTexts[] = {"",
                                  "%",
                                  "*",
                                  "(Default)",
                                  "S_QRX_ACD",
                                  "S_QRX_DFLT",
                                  "Payroll",
                                  "PAY",
                                  "F1",
                                  "F_2",
                                  "F%",
                                  "FX2",
                                  "F?1",
                                  "Clerk",
                                  "DOM",
                                  "clerk",
                                  "admin",
                                  "+",
                                  "-+--",
                                  "++++0000000000000000",
                                  "----0000000000000000",
                                  "Pay%"};
constexpr int kTypes[] = {'+', '*', 'T', 'U', '%', 0, '?', '-'};

struct Key {
  int type;
  std::string prefix;
  std::string name;
  auto operator<=>(const Key&) const = default;
};

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t n) {
    std::string bytes;
    while (n-- > 0 && !empty()) bytes.push_back(static_cast<char>(Byte()));
    return bytes;
  }
  std::string Text() {
    const uint8_t pick = Byte();
    if (pick < 0xE0) return kTexts[pick % std::size(kTexts)];
    return Bytes(pick & 0x1F);
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Runs one statement with its bound values; failures (a key already taken) are ignored, as a
// mutation that cannot be applied is just no mutation.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      Fail("cannot open %s", path.c_str());
    }
  }
  ~Database() { sqlite3_close(db_); }

  struct Value {
    enum { kInt, kText, kBlob } kind;
    int64_t number = 0;
    std::string bytes;
  };
  static Value Int(int64_t n) { return {Value::kInt, n, {}}; }
  static Value Text(std::string s) { return {Value::kText, 0, std::move(s)}; }
  static Value Blob(std::string s) { return {Value::kBlob, 0, std::move(s)}; }

  // The rows of the statement, each column as bytes (integers in decimal).
  std::vector<std::vector<std::string>> Run(const std::string& sql, const std::vector<Value>& values = {}) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      Fail("bad statement %s: %s", sql.c_str(), sqlite3_errmsg(db_));
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
      const Value& v = values[k];
      const int at = static_cast<int>(k + 1);
      if (v.kind == Value::kInt) sqlite3_bind_int64(statement, at, v.number);
      if (v.kind == Value::kText)
        sqlite3_bind_text(statement, at, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
      if (v.kind == Value::kBlob)
        sqlite3_bind_blob(statement, at, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, c));
        row.emplace_back(bytes != nullptr ? std::string(bytes, sqlite3_column_bytes(statement, c))
                                          : std::string());
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Table {
  const char* name;
  std::vector<const char*> texts;  // the text columns a mutation may rewrite
  int unit;                        // bytes per unit of data_length
};
const Table kSecurity{
    "security",
    {"prefix", "name", "acd_id", "key4", "description", "updated_by", "owner_domain", "owner_user"},
    1};
const Table kObjectsTable{"objects", {"prefix", "name", "description", "updated_by"}, 2};

// What the mutations touched: every key a security row had or got, and whether a row that
// defines roles, defaults or the state (type '+' outside the ACD ACLs' prefix, or a reserved
// prefix) was among them.
struct Touched {
  std::set<Key> keys;
  bool global = false;
  bool state_written_off = false;

  void Note(const Key& key) {
    keys.insert(key);
    if ((key.type == '+' && key.prefix != "S_QRX_ACD") || key.prefix.rfind("S_QRX", 0) == 0 ||
        key.prefix == "(Default)" || key.name == "(Default)") {
      global = true;
    }
  }
};

class Mutator {
 public:
  Mutator(Database& db, Touched& touched) : db_(db), touched_(touched) {}

  void Apply(Input& in) {
    const Table& table = in.Byte() & 1 ? kObjectsTable : kSecurity;
    const bool security = &table == &kSecurity;
    const auto rows = db_.Run(std::string("SELECT rowid, type, prefix, name, length(data) FROM ") +
                              table.name + " ORDER BY type, prefix, name");
    if (rows.empty()) return;
    const auto& row = rows[in.Byte() % rows.size()];
    const int64_t rowid = std::stoll(row[0]);
    const Key key{std::stoi(row[1]), row[2], row[3]};
    const int64_t length = std::stoll(row[4]);
    if (security) touched_.Note(key);
    const std::string where = std::string(" WHERE rowid = ") + std::to_string(rowid);
    const std::string update = std::string("UPDATE OR IGNORE ") + table.name + " SET ";
    switch (in.Byte() % 11) {
      case 0: {  // one data byte
        if (length == 0) break;
        const int64_t at = (in.Byte() | in.Byte() << 8) % length;
        db_.Run(update + "data = substr(data, 1, ?1) || ?2 || substr(data, ?1 + 2)" + where,
                {Database::Int(at), Database::Blob(std::string(1, static_cast<char>(in.Byte())))});
        break;
      }
      case 1: {  // cut, with a length that tells the truth
        const int64_t keep = length * in.Byte() / 256 / table.unit * table.unit;
        db_.Run(update + "data = substr(data, 1, ?1), data_length = ?2" + where,
                {Database::Int(keep), Database::Int(keep / table.unit)});
        break;
      }
      case 2:  // a length that lies
        db_.Run(update + "data_length = ?1" + where, {Database::Int(in.Byte())});
        break;
      case 3: {
        const int type = kTypes[in.Byte() % std::size(kTypes)];
        db_.Run(update + "type = ?1" + where, {Database::Int(type)});
        if (security) touched_.Note({type, key.prefix, key.name});
        break;
      }
      case 4: {
        const char* column = table.texts[in.Byte() % table.texts.size()];
        const std::string text = in.Text();
        db_.Run(update + column + " = ?1" + where, {Database::Text(text)});
        if (security) {
          if (std::string(column) == "prefix") touched_.Note({key.type, text, key.name});
          if (std::string(column) == "name") touched_.Note({key.type, key.prefix, text});
          if (std::string(column) == "acd_id") touched_.state_written_off |= !text.empty() && text[0] == '-';
        }
        break;
      }
      case 5: {  // data swapped with another row of the table
        const auto& other = rows[in.Byte() % rows.size()];
        if (security) touched_.Note({std::stoi(other[1]), other[2], other[3]});
        db_.Run(std::string("UPDATE ") + table.name +
                    " SET (data, data_length) = (SELECT data, data_length FROM " + table.name +
                    " WHERE rowid = ?1)" + where,
                {Database::Int(std::stoll(other[0]))});
        break;
      }
      case 6: {  // another row's key
        const auto& other = rows[in.Byte() % rows.size()];
        const Key target{std::stoi(other[1]), other[2], other[3]};
        if (security) touched_.Note(target);
        db_.Run(std::string("DELETE FROM ") + table.name + " WHERE rowid = ?1",
                {Database::Int(std::stoll(other[0]))});
        db_.Run(update + "type = ?1, prefix = ?2, name = ?3" + where,
                {Database::Int(target.type), Database::Text(target.prefix), Database::Text(target.name)});
        break;
      }
      case 7:
        db_.Run(std::string("DELETE FROM ") + table.name + where);
        break;
      case 8: {  // a copy under another name
        const std::string name = in.Text();
        if (security) touched_.Note({key.type, key.prefix, name});
        db_.Run(std::string("CREATE TEMP TABLE copy AS SELECT * FROM ") + table.name + where);
        db_.Run("UPDATE temp.copy SET name = ?1", {Database::Text(name)});
        db_.Run(std::string("INSERT OR IGNORE INTO ") + table.name + " SELECT * FROM temp.copy");
        db_.Run("DROP TABLE temp.copy");
        break;
      }
      case 9: {  // data from the input, with its true length
        std::string bytes = in.Bytes(in.Byte());
        if (table.unit == 2 && bytes.size() % 2 != 0) bytes.pop_back();
        db_.Run(update + "data = ?1, data_length = ?2" + where,
                {Database::Blob(bytes), Database::Int(static_cast<int64_t>(bytes.size()) / table.unit)});
        break;
      }
      case 10: {  // data of the other table's first row (an object where a record belongs)
        const Table& other = security ? kObjectsTable : kSecurity;
        const auto data = db_.Run(std::string("SELECT data FROM ") + other.name + " ORDER BY rowid LIMIT 1");
        if (data.empty()) break;
        std::string bytes = data[0][0];
        if (table.unit == 2 && bytes.size() % 2 != 0) bytes.pop_back();
        db_.Run(update + "data = ?1, data_length = ?2" + where,
                {Database::Blob(bytes), Database::Int(static_cast<int64_t>(bytes.size()) / table.unit)});
        break;
      }
    }
  }

 private:
  Database& db_;
  Touched& touched_;
};

// Everything the clerk can ask; the answers only have to come back.
void Exercise(const qx7sec::policy::Policy& policy) {
  const SEC_Token clerk = policy.Token(qx7fuzz::kClerk);
  if (clerk == 0) Fail("no token for the clerk");
  for (const auto& object : qx7fuzz::kObjects) {
    uint32_t granted = 0;
    policy.Check(clerk, object, SEC_ACCESS_READ, &granted);
    SEC_ACLData acl = qx7sec::policy::Policy::Record(object);
    SEC_Handle handle = 0;
    if (policy.Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(clerk, &acl, &handle) == 0) {
      SEC_ACEDataList* grants = nullptr;
      SEC_ACEDataList* denials = nullptr;
      RDB_MEM_HANDLE heap = nullptr;
      policy.Call<SecIdxACEFn>(SEC_SLOT_SecIdxACE)(handle, &grants, &denials, &heap);
      qx7host::DeleteHeap(heap);
      policy.Close(handle);
    }
  }
  {
    SEC_ACDList* list = nullptr;
    RDB_MEM_HANDLE heap = nullptr;
    policy.Call<SecIdxACDFn>(SEC_SLOT_SecIdxACD)(clerk, &list, &heap);
    qx7host::DeleteHeap(heap);
  }
  {
    SEC_ACLData filter{};
    filter.Length = sizeof filter;
    SEC_ACLDataList* list = nullptr;
    RDB_MEM_HANDLE heap = nullptr;
    policy.Call<SecIdxACLFn>(SEC_SLOT_SecIdxACL)(clerk, &filter, &list, &heap);
    qx7host::DeleteHeap(heap);
  }
  {
    SEC_FADSDataList* list = nullptr;
    RDB_MEM_HANDLE heap = nullptr;
    policy.Call<SecIdxFADSFn>(SEC_SLOT_SecIdxFADS)(clerk, u"%", &list, &heap);
    qx7host::DeleteHeap(heap);
  }
  {
    SEC_ACDData acd{};
    acd.Length = sizeof acd;
    PutWide(acd.Name, qx7fuzz::kACD);
    SEC_Handle handle = 0;
    if (policy.Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(clerk, &acd, &handle) == 0) {
      SEC_RoleList* roles = nullptr;
      RDB_MEM_HANDLE heap = nullptr;
      policy.Call<SecIdxRoleFn>(SEC_SLOT_SecIdxRole)(handle, &roles, &heap);
      qx7host::DeleteHeap(heap);
      policy.Close(handle);
    }
    uint32_t has = 0;
    policy.Call<SecCheckPrivilegeFn>(SEC_SLOT_SecCheckPrivilege)(clerk, qx7fuzz::kACD, 1, &has);
  }
  {
    SEC_FADSData fads = qx7fuzz::FADSRecord(u"PAY", u"F1");
    SEC_Handle handle = 0;
    if (policy.Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(clerk, &fads, &handle) == 0) {
      SEC_FADSTableDataList* tables = nullptr;
      RDB_MEM_HANDLE heap = nullptr;
      policy.Call<SecIdxFADSTableFn>(SEC_SLOT_SecIdxFADSTable)(handle, &tables, &heap);
      qx7host::DeleteHeap(heap);
      policy.Close(handle);
    }
  }
  policy.Call<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(clerk);
}

struct Before {
  qx7fuzz::Directories directories;
  std::array<uint32_t, qx7fuzz::kObjects.size()> clerk{};
};
Before* before = nullptr;

Key ACLKeyOf(const qx7fuzz::ObjectName& object) {
  return {object.type, qx7fuzz::Narrow(object.prefix), qx7fuzz::Narrow(object.name)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  before = new Before;
  {
    Bench bench(before->directories.stored());
    qx7fuzz::StorePolicy(bench);
  }
  Bench bench(before->directories.Fresh());
  before->clerk = qx7fuzz::Masks(bench.policy(), qx7fuzz::kClerk);
  if (!qx7fuzz::AccessSecurityOn(bench.policy())) Fail("access security is off after the set-up");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& path = before->directories.Fresh();
  Touched touched;
  {
    Database db(path);
    Mutator mutator(db, touched);
    Input in(data, size);
    for (int steps = 0; !in.empty() && steps < 16; ++steps) mutator.Apply(in);
  }
  Bench bench(path);
  const auto policy = bench.policy();

  SEC_StateData state{};
  const SEC_Token admin = policy.Token(qx7fuzz::kAdmin);
  const SEC_RC state_rc = policy.GetState(admin, &state);
  policy.Call<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(admin);
  const bool security_off = state_rc == 0 && state.Initialized != 0 && state.Switch1 == 0;
  if (security_off && !touched.state_written_off) {
    Fail("a damaged directory reads as initialized with access security off");
  }

  Exercise(policy);
  // A state written to say "off" turns access security off, and then everyone holds every right.
  if (security_off) return 0;

  const auto masks = qx7fuzz::Masks(policy, qx7fuzz::kClerk);
  for (std::size_t k = 0; k < qx7fuzz::kObjects.size(); ++k) {
    const Key key = ACLKeyOf(qx7fuzz::kObjects[k]);
    if (touched.keys.contains(key)) continue;
    const uint32_t after = masks[k];
    if (!touched.global) {
      if ((after & ~before->clerk[k]) != 0) {
        Fail("object %zu: the clerk's mask is %u, it was %u, and no mutation touched its ACL or a role", k,
             after, before->clerk[k]);
      }
    } else if (k < qx7fuzz::kContents.size()) {
      const uint32_t ceiling = qx7fuzz::Ceiling(qx7fuzz::kContents[k]) | before->clerk[k];
      if ((after & ~ceiling) != 0) {
        Fail("object %zu: the clerk's mask is %u, beyond every right its untouched ACL gives (%u)", k, after,
             ceiling);
      }
    }
  }
  return 0;
}
