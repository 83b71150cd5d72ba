// Several threads, each with its own token, checking, updating ACLs and updating an ACD on shared
// objects at once: no deadlock, and every answer is the one a serial order of the operations gives.
//
// The serial order is taken from the component itself: the lines it traces inside the gate reach
// the trace sink one holder at a time, so the recorded lines of all threads are in the order the
// operation bodies ran. Replaying that order through a model of the caches (a mask cached per
// token and object, an ACD entry per token, both flushed by the token's own updates) must give
// exactly the masks the threads were answered, and end in what the directory holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/trace_sink.h"
#include "testing/policy.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using policy::ObjectName;
using policy::Policy;
using policy::PutWide;
using policy::RoleSpec;

constexpr char16_t kAdmin[] = u"DOM\\admin";
constexpr char16_t kWorkers[] = u"GRP\\workers";
constexpr int kThreads = 4;
constexpr int kOperations = 40;
constexpr int kObjects = 3;
constexpr SEC_RC kStale = 6003;  // the directory refused a write based on an outdated read

// What every worker holds on every object, and what the variable part and the Extra role add.
constexpr SEC_AccessMask kBase = SEC_ACCESS_READ | SEC_ACCESS_ACL_READ | SEC_ACCESS_ACL_UPDATE;
constexpr SEC_AccessMask kExtra = SEC_ACCESS_EXECUTE;
SEC_AccessMask Variant(int v) { return (v & 1 ? SEC_ACCESS_UPDATE : 0) | (v & 2 ? SEC_ACCESS_DELETE : 0); }

ObjectName Object(int k) { return ObjectName{'T', u"APP", u"Obj" + std::u16string(1, char16_t(u'0' + k))}; }
const ObjectName kACDObject{'+', u"S_QRX_ACD", u"Shared"};

std::string Key(const ObjectName& object) {
  std::string key(1, object.type);
  key.append(" ").append(policy::Narrow(object.prefix)).append(".").append(policy::Narrow(object.name));
  return key;
}

// The lines traced inside operation bodies, with the thread that sent each.
class RecordingSink final : public qx7host::TraceSink {
 public:
  struct Line {
    std::thread::id thread;
    std::string operation;
    std::string text;
  };
  void Write(const qx7host::TraceLine& line) override {
    if (line.tag != "SL05" || line.text.empty()) return;  // entry points are sent before the gate
    std::lock_guard lock(mutex_);
    lines_.push_back({std::this_thread::get_id(), line.operation, line.text});
  }
  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

struct Operation {
  enum Kind { kCheck, kACLUpdate, kACDUpdate } kind;
  int object = 0;  // kCheck, kACLUpdate
  int value = 0;   // kACLUpdate: the variant written; kACDUpdate: 1 when Extra now holds the workers
  SEC_RC rc = 0;
  SEC_AccessMask mask = 0;  // kCheck
};

struct Worker {
  std::thread::id thread;
  SEC_Token token = 0;
  std::vector<Operation> log;
};

// The component as the operations' serial order sees it.
class Model {
 public:
  Model() : acl_(kObjects, 0) {}

  // A mask query by `token` on the object traced as `key`; the mask for an Obj, 0 for others.
  SEC_AccessMask Query(SEC_Token token, const std::string& key) {
    Cache& cache = caches_[token];
    auto found = cache.masks.find(key);
    if (found != cache.masks.end()) return found->second;
    // Every object here is governed by the ACD "Shared": a miss evaluates the token there.
    if (!cache.extra_held) cache.extra_held = extra_;
    SEC_AccessMask mask = 0;
    for (int k = 0; k < kObjects; ++k) {
      if (key == Key(Object(k))) mask = kBase | Variant(acl_[k]) | (*cache.extra_held ? kExtra : 0);
    }
    cache.masks[key] = mask;
    return mask;
  }
  void Flush(SEC_Token token) { caches_[token] = Cache{}; }
  void Store(const Operation& op) {
    if (op.kind == Operation::kACLUpdate) acl_[op.object] = op.value;
    if (op.kind == Operation::kACDUpdate) extra_ = op.value != 0;
  }
  int acl(int k) const { return acl_[k]; }
  bool extra() const { return extra_; }

 private:
  struct Cache {
    std::map<std::string, SEC_AccessMask> masks;
    std::optional<bool> extra_held;
  };
  std::vector<int> acl_;
  bool extra_ = false;
  std::map<SEC_Token, Cache> caches_;
};

class ConcurrencyTest : public ComponentTest {
 protected:
  ConcurrencyTest() : ComponentTest({.directory = true}) {}
  void SetUp() override {
    ComponentTest::SetUp();
    if (HasFatalFailure()) return;
    policy_ = std::make_unique<Policy>(host());
    admin_ = policy_->Token(kAdmin);
    ASSERT_EQ(policy_->Initialize(admin_), 0);
    ASSERT_EQ(
        policy_->PutACD(admin_, u"Shared",
                        {RoleSpec{u"Worker", {}, {kWorkers}, {}, {}}, RoleSpec{u"Extra", {}, {}, {}, {}}}),
        0);
    ASSERT_EQ(policy_->PutACL(admin_, kACDObject, u"Shared", kAdmin,
                              {{u"Zelto Administrator", SEC_ACCESS_ALL},
                               {u"Worker", SEC_ACCESS_READ | SEC_ACCESS_UPDATE | SEC_ACCESS_ACL_READ}}),
              0);
    for (int k = 0; k < kObjects; ++k) {
      ASSERT_EQ(
          policy_->PutACL(admin_, Object(k), u"Shared", kAdmin, {{u"Worker", kBase}, {u"Extra", kExtra}}), 0);
    }
    ASSERT_EQ(policy_->SetSwitches(admin_, 1, 0, 0), 0);
    host().SetTraceSink(&sink_);
    host().SetDefaultTraceFlags(SEC_TRACE_DETAIL);  // the lines that give the order
  }
  void TearDown() override {
    host().SetTraceSink(nullptr);
    ComponentTest::TearDown();
  }

  SEC_RC Check(Worker& w, int object, SEC_AccessMask* mask) {
    return policy_->Mask(w.token, Object(object), mask);
  }

  SEC_RC UpdateACL(Worker& w, int object, int variant) {
    SEC_ACLData record = Policy::Record(Object(object));
    SEC_Handle handle = 0;
    SEC_RC rc = policy_->Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(w.token, &record, &handle);
    if (rc != 0) return rc;
    SEC_ACEData entry{};
    entry.Length = sizeof entry;
    entry.Type = SEC_ACE_GRANT;
    entry.Mask = kBase | Variant(variant);
    PutWide(entry.Role, u"Worker");
    rc = policy_->Call<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE)(handle, &entry);
    // The record as read carries what the write expects to replace.
    if (rc == 0) rc = policy_->Call<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(handle, &record);
    policy_->Close(handle);
    return rc;
  }

  // Maps the workers into Extra when they are not, and out of it when they are.
  SEC_RC ToggleExtra(Worker& w, int* now_held) {
    SEC_ACDData acd{};
    acd.Length = sizeof acd;
    PutWide(acd.Name, u"Shared");
    SEC_Handle handle = 0;
    SEC_RC rc = policy_->Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(w.token, &acd, &handle);
    if (rc != 0) return rc;
    SEC_RoleData role{};
    role.Length = sizeof role;
    PutWide(role.Name, u"Extra");
    SEC_Handle role_handle = 0;
    rc = policy_->Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(handle, &role, &role_handle);
    if (rc == 0) {
      SEC_PrincipalRoleData mapping{};
      mapping.Length = sizeof mapping;
      PutWide(mapping.Name, kWorkers);
      const bool held = policy_->Call<SecGetPrincipalToRoleMappingFn>(SEC_SLOT_SecGetPrincipalToRoleMapping)(
                            role_handle, &mapping) == 0;
      rc = held ? policy_->Call<SecDeletePrincipalToRoleMappingFn>(SEC_SLOT_SecDeletePrincipalToRoleMapping)(
                      role_handle, &mapping)
                : policy_->Call<SecUpdatePrincipalToRoleMappingFn>(SEC_SLOT_SecUpdatePrincipalToRoleMapping)(
                      role_handle, &mapping);
      *now_held = held ? 0 : 1;
    }
    if (rc == 0) rc = policy_->Call<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole)(role_handle, &role);
    if (rc == 0) rc = policy_->Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, &acd);
    policy_->Close(handle);  // and the role handle with it
    return rc;
  }

  void Run(Worker& w, unsigned seed) {
    auto scope = host().AttachThread();
    w.thread = std::this_thread::get_id();
    w.token = policy_->Token(u"DOM\\w" + std::u16string(1, char16_t(u'0' + seed)), {kWorkers});
    std::mt19937 random(seed);
    for (int n = 0; n < kOperations && w.token != 0; ++n) {
      Operation op;
      const unsigned pick = random() % 20;
      op.kind = pick < 12 ? Operation::kCheck : pick < 17 ? Operation::kACLUpdate : Operation::kACDUpdate;
      op.object = static_cast<int>(random() % kObjects);
      switch (op.kind) {
        case Operation::kCheck:
          op.rc = Check(w, op.object, &op.mask);
          break;
        case Operation::kACLUpdate:
          op.value = static_cast<int>(random() % 4);
          op.rc = UpdateACL(w, op.object, op.value);
          break;
        case Operation::kACDUpdate:
          op.rc = ToggleExtra(w, &op.value);
          break;
      }
      w.log.push_back(op);
    }
  }

  std::unique_ptr<Policy> policy_;
  SEC_Token admin_ = 0;
  RecordingSink sink_;
};

TEST_F(ConcurrencyTest, EveryAnswerIsOneASerialOrderGives) {
  std::vector<Worker> workers(kThreads);
  std::vector<std::future<void>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(std::async(std::launch::async, [this, &workers, t] { Run(workers[t], 11u + t); }));
  }
  for (auto& f : done) {
    if (f.wait_for(std::chrono::minutes(4)) != std::future_status::ready) {
      ADD_FAILURE() << "the threads did not finish: deadlock";
      std::abort();  // joining would hang
    }
    f.get();
  }

  // Every operation completed; updates may lose a race against another writer, nothing else.
  std::map<std::thread::id, Worker*> by_thread;
  for (Worker& w : workers) {
    ASSERT_NE(w.token, 0u);
    ASSERT_EQ(w.log.size(), static_cast<std::size_t>(kOperations));
    by_thread[w.thread] = &w;
    for (const Operation& op : w.log) {
      if (op.kind == Operation::kCheck) {
        ASSERT_EQ(op.rc, 0);
      } else {
        ASSERT_TRUE(op.rc == 0 || op.rc == kStale) << op.rc;
      }
    }
  }

  // Each thread's traced events, matched with the operations it made: a query per check, two
  // per update (opening and storing are both checked), and one flush per update.
  struct Cursor {
    std::size_t op = 0;
    int queries_left = 0;     // of the current operation
    std::size_t updates = 0;  // flushes seen
  };
  std::map<std::thread::id, Cursor> cursors;
  std::vector<std::string> object_keys;
  for (int k = 0; k < kObjects; ++k)
    object_keys.push_back(std::string("Object type=").append(Key(Object(k))));
  const std::string acd_key = std::string("Object type=").append(Key(kACDObject));

  auto queries_of = [](const Operation& op) { return op.kind == Operation::kCheck ? 1 : 2; };
  Model model;
  int answers = 0;
  for (const RecordingSink::Line& line : sink_.Lines()) {
    auto owner = by_thread.find(line.thread);
    if (owner == by_thread.end()) continue;  // set-up and checks on this thread
    Worker& w = *owner->second;
    Cursor& at = cursors[line.thread];
    if (line.operation == "SecGetAccessMask" && line.text.rfind("Object type=", 0) == 0) {
      const bool on_object =
          std::find(object_keys.begin(), object_keys.end(), line.text) != object_keys.end();
      ASSERT_TRUE(on_object || line.text == acd_key) << line.text;
      while (at.queries_left == 0) {
        ASSERT_LT(at.op, w.log.size()) << "more queries than operations";
        at.queries_left = queries_of(w.log[at.op++]);
      }
      --at.queries_left;
      const Operation& op = w.log[at.op - 1];
      const SEC_AccessMask mask = model.Query(w.token, line.text.substr(12));
      if (op.kind == Operation::kCheck) {
        SCOPED_TRACE(line.text);
        EXPECT_EQ(op.mask, mask);
        ++answers;
      }
      ASSERT_EQ(on_object, op.kind != Operation::kACDUpdate) << line.text;
    } else if (line.operation == "SecIntInvalidateCache" && line.text.rfind("Cache of TOKEN", 0) == 0) {
      // The write follows the flush within the same hold of the gate.
      ASSERT_GT(at.op, 0u);
      const Operation& op = w.log[at.op - 1];
      ASSERT_NE(op.kind, Operation::kCheck);
      ++at.updates;
      model.Flush(w.token);
      if (op.rc == 0) model.Store(op);
    }
  }
  int checks = 0;
  for (Worker& w : workers) {
    std::size_t updates = 0;
    for (const Operation& op : w.log) {
      checks += op.kind == Operation::kCheck ? 1 : 0;
      updates += op.kind == Operation::kCheck ? 0 : 1;
    }
    EXPECT_EQ(cursors[w.thread].op, w.log.size());
    EXPECT_EQ(cursors[w.thread].queries_left, 0);
    EXPECT_EQ(cursors[w.thread].updates, updates);
  }
  EXPECT_EQ(answers, checks);

  // The directory holds what the replay ends with.
  host().SetTraceFlags(0);
  ASSERT_EQ(Entry<SecResetFn>(SEC_SLOT_SecReset)(), 0);
  const SEC_Token fresh = policy_->Token(u"DOM\\late", {kWorkers});
  for (int k = 0; k < kObjects; ++k) {
    SCOPED_TRACE(k);
    SEC_AccessMask mask = 0;
    ASSERT_EQ(policy_->Mask(fresh, Object(k), &mask), 0);
    EXPECT_EQ(mask, kBase | Variant(model.acl(k)) | (model.extra() ? kExtra : 0));
  }
}

}  // namespace
}  // namespace qx7sec::testing
