// Caches and other writers of the directory: the change stamp decides when this process drops
// what it cached (the security state, the ACD name map, every token's caches), a write that lands
// while the state reloads is seen by the next call, tokens are emptied lazily on their next use;
// and with a second process on the same file, a stale cache never grants what the stored records
// do not: switches turned on, an ACD deleted and made again, a grant revoked over there are all
// in force here at the next call.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/access.h"
#include "access/token_cache.h"
#include "host/arena.h"
#include "host/faults.h"
#include "testing/policy.h"
#include "tests/access/change_stamp.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using policy::ObjectName;
using policy::Policy;
using policy::RoleSpec;

constexpr char16_t kAdmin[] = u"DOM\\admin";
constexpr SEC_AccessMask kRd = SEC_ACCESS_READ, kUp = SEC_ACCESS_UPDATE;
const ObjectName kDoc1{'T', u"APP", u"Doc1"};
const ObjectName kDoc2{'T', u"APP", u"Doc2"};
const ObjectName kDoc3{'T', u"APP", u"Doc3"};

// The policy both kinds of test start from: the ACD Sales, where alice is a Clerk, governs three
// documents on which Clerks may read and update.
SEC_RC BuildPolicy(const Policy& policy, SEC_Token admin) {
  if (const SEC_RC rc = policy.Initialize(admin); rc != 0) return rc;
  if (const SEC_RC rc = policy.PutACD(admin, u"Sales", {RoleSpec{u"Clerk", {u"DOM\\alice"}, {}, {}, {}}});
      rc != 0) {
    return rc;
  }
  for (const ObjectName* object : {&kDoc1, &kDoc2, &kDoc3}) {
    if (const SEC_RC rc = policy.PutACL(admin, *object, u"Sales", kAdmin, {{u"Clerk", kRd | kUp}}); rc != 0) {
      return rc;
    }
  }
  return 0;
}

class ChangeTestBase : public ComponentTest {
 protected:
  ChangeTestBase() : ComponentTest({.directory = true}) {}
  uint32_t Granted(SEC_Token token, const ObjectName& object, SEC_AccessMask required) {
    uint32_t granted = 0xDEAD;
    policy_->Check(token, object, required, &granted);
    return granted;
  }
  SEC_AccessMask MaskOf(SEC_Token token, const ObjectName& object) {
    SEC_AccessMask mask = 0xDEAD;
    EXPECT_EQ(policy_->Mask(token, object, &mask), 0);
    return mask;
  }
  // What a process without caches answers: the same check after SecReset.
  uint32_t GrantedCold(SEC_Token token, const ObjectName& object, SEC_AccessMask required) {
    EXPECT_EQ(Entry<SecResetFn>(SEC_SLOT_SecReset)(), 0);
    return Granted(token, object, required);
  }
  TokenData* Data(SEC_Token token) {
    return static_cast<TokenData*>(process_block()->handles[token >> 16].data);
  }
  std::string CachedSwitches() {
    std::string text;
    for (char16_t c : process_block()->state) text += c == 0 ? '.' : static_cast<char>(c);
    return text;
  }
  // Records are read one by one (slot 92) or with their generation (slot 94).
  static uint64_t DirectoryReads() {
    return qx7host::Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_GET_SEC) +
           qx7host::Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_APPLY);
  }

  std::unique_ptr<Policy> policy_;
  SEC_Token admin_ = 0, alice_ = 0, nobody_ = 0;
};

// ---- One process, a stamp the test moves ----

// Slot 95 as the test sets it: the directory "changed" exactly when the test says so, and writes
// behind the component's back stand for another process's.
std::atomic<uint64_t> g_test_stamp{1};
uint64_t TestStamp() { return g_test_stamp.load(); }

// Writes the state text straight into the directory, as another process's SecSetState would.
void WriteStateRecord(QX7Slot* directory, std::u16string_view text) {
  DSSSecurityBlock record{};
  record.type = '+';
  policy::PutWide(record.prefix, u"(Default)");
  policy::PutWide(record.name, u"*");
  RDB_MEM_HANDLE heap = nullptr;
  ASSERT_EQ(reinterpret_cast<DSS_GetSecFn>(directory[DSS_SLOT_GET_SEC])(&record, &heap), DSS_OK);
  policy::PutWide(record.acd_id, text);
  EXPECT_EQ(reinterpret_cast<DSS_UpdSecFn>(directory[DSS_SLOT_UPD_SEC])(&record, nullptr, nullptr), DSS_OK);
  qx7host::DeleteHeap(heap);
}

class ChangeStampTest : public ChangeTestBase {
 protected:
  void SetUp() override {
    ChangeTestBase::SetUp();
    if (HasFatalFailure()) return;
    directory_ = host().vector(QX7_VEC_DIRECTORY);
    host_stamp_ = directory_[DSS_SLOT_CHANGE_STAMP];
    directory_[DSS_SLOT_CHANGE_STAMP] = reinterpret_cast<QX7Slot>(&TestStamp);
    policy_ = std::make_unique<Policy>(host());
    admin_ = policy_->Token(kAdmin);
    ASSERT_NE(admin_, 0u);
    ASSERT_EQ(BuildPolicy(*policy_, admin_), 0);
    ASSERT_EQ(policy_->SetSwitches(admin_, 1, 0, 0), 0);
    alice_ = policy_->Token(u"DOM\\alice");
    nobody_ = policy_->Token(u"DOM\\nobody");
    ASSERT_NE(alice_ * nobody_, 0u);
    Move();  // the writes above are this process's own
    ASSERT_EQ(MaskOf(alice_, kDoc1), kRd | kUp);
  }
  void TearDown() override {
    if (directory_ != nullptr) directory_[DSS_SLOT_CHANGE_STAMP] = host_stamp_;
    ChangeTestBase::TearDown();
  }

  static void Move() { ++g_test_stamp; }
  void WriteStateText(std::u16string_view text) { WriteStateRecord(directory_, text); }

  QX7Slot* directory_ = nullptr;
  QX7Slot host_stamp_ = nullptr;
};

TEST_F(ChangeStampTest, TheStampDecidesWhenTheCachesAreDropped) {
  struct Case {
    const char* what;
    bool slot;   // slot 95 filled
    bool moved;  // the stamp moved after the write
    bool dropped;
  };
  const Case cases[] = {
      {"a host that cannot tell keeps the caches as they were", false, true, false},
      {"an unchanged stamp keeps them", true, false, false},
      {"a moved stamp drops them", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Security on and alice's mask cached, then switched off behind the component's back.
    WriteStateText(u"+---0000000000000000");
    ASSERT_EQ(Entry<SecResetFn>(SEC_SLOT_SecReset)(), 0);
    ASSERT_EQ(MaskOf(alice_, kDoc1), kRd | kUp);
    ASSERT_FALSE(Data(alice_)->prefixes.first == nullptr);
    WriteStateText(u"----0000000000000000");
    directory_[DSS_SLOT_CHANGE_STAMP] = c.slot ? reinterpret_cast<QX7Slot>(&TestStamp) : nullptr;
    if (c.moved) Move();

    const uint64_t reads = DirectoryReads();
    EXPECT_EQ(MaskOf(alice_, kDoc1), c.dropped ? SEC_ACCESS_ALL : kRd | kUp);
    EXPECT_EQ(CachedSwitches(), c.dropped ? "----" : "+---");
    EXPECT_EQ(DirectoryReads() > reads, c.dropped);
    EXPECT_EQ(
        Data(alice_)->prefixes.first == nullptr || Data(alice_)->prefixes.first->objects.first == nullptr,
        c.dropped);
    directory_[DSS_SLOT_CHANGE_STAMP] = reinterpret_cast<QX7Slot>(&TestStamp);
  }
}

// A write that lands while the state is read again: the stamp was taken before the read, so the
// next call sees it moved and reads the state once more.
struct WriteDuringReload {
  static inline QX7Slot* directory = nullptr;
  static inline DSS_GetSecFn original = nullptr;
  static inline bool armed = false;
  static int32_t Get(DSSSecurityBlock* record, RDB_MEM_HANDLE* heap) {
    const int32_t rc = original(record, heap);
    if (armed && std::u16string_view(record->prefix) == u"(Default)") {
      armed = false;
      directory[DSS_SLOT_GET_SEC] = reinterpret_cast<QX7Slot>(original);
      WriteStateRecord(directory, u"----0000000000000000");
      ++g_test_stamp;
    }
    return rc;
  }
};

TEST_F(ChangeStampTest, AWriteDuringTheReloadIsSeenByTheNextCall) {
  WriteDuringReload::directory = directory_;
  WriteDuringReload::original = reinterpret_cast<DSS_GetSecFn>(directory_[DSS_SLOT_GET_SEC]);
  WriteDuringReload::armed = true;
  directory_[DSS_SLOT_GET_SEC] = reinterpret_cast<QX7Slot>(&WriteDuringReload::Get);
  Move();
  // This call reloads the state as it was read ("+---"); the write lands after the read.
  EXPECT_EQ(Granted(nobody_, kDoc1, kRd), 0u);
  directory_[DSS_SLOT_GET_SEC] = reinterpret_cast<QX7Slot>(WriteDuringReload::original);
  ASSERT_FALSE(WriteDuringReload::armed);
  EXPECT_EQ(Granted(nobody_, kDoc1, kRd), 1u);
  EXPECT_EQ(CachedSwitches(), "----");
}

TEST_F(ChangeStampTest, TokensAreEmptiedOnTheirNextUseWithoutAWalk) {
  const SEC_Token bob = policy_->Token(u"DOM\\bob");
  ASSERT_NE(bob, 0u);
  EXPECT_EQ(MaskOf(bob, kDoc2), 0u);
  const uint64_t epoch = process_block()->cache_epoch;

  Move();
  EXPECT_EQ(MaskOf(bob, kDoc2), 0u);
  EXPECT_EQ(process_block()->cache_epoch, epoch + 1);
  EXPECT_EQ(Data(bob)->indexes->epoch, epoch + 1);
  // Alice's caches were not touched: they hold what they held, marked with the old epoch...
  EXPECT_EQ(Data(alice_)->indexes->epoch, epoch);
  EXPECT_EQ(Data(alice_)->indexes->objects.size(), 1u);
  // ...until her next use, which empties them before anything reads them.
  const uint64_t reads = DirectoryReads();
  EXPECT_EQ(MaskOf(alice_, kDoc2), kRd | kUp);
  EXPECT_GT(DirectoryReads(), reads);
  EXPECT_EQ(Data(alice_)->indexes->epoch, epoch + 1);
  // Doc2 only: Doc1 went with the flush.
  ASSERT_NE(Data(alice_)->prefixes.first, nullptr);
  EXPECT_EQ(Data(alice_)->prefixes.first->objects.count, 1u);
  EXPECT_EQ(std::u16string_view(Data(alice_)->prefixes.first->objects.first->name), u"Doc2");
  EXPECT_EQ(Data(alice_)->indexes->objects.size(), 1u);
}

// ---- Two processes on one file ----

// The other process: forked before this one starts its host, it starts its own on the same file
// when told and then runs one step per request, answering with the step's result (0: success).
enum Step : char { kStart = 1, kSwitchesOn, kRecreateSales, kRevokeDoc2, kInitializeAsRival };

constexpr char16_t kRival[] = u"DOM\\rival";

int RunStep(Step step, std::unique_ptr<qx7host::HostSession>& session, std::unique_ptr<Policy>& policy,
            SEC_Token& admin, const std::string& path) {
  switch (step) {
    case kStart: {
      qx7host::HostOptions options;
      options.directory_path = path;
      std::string error;
      session = qx7host::HostSession::Start(options, &error);
      if (session == nullptr) return 1;
      stand_in_stamp::Install(session->host().vector(QX7_VEC_DIRECTORY));
      policy = std::make_unique<Policy>(session->host());
      admin = policy->Token(kAdmin);
      return admin != 0 ? 0 : 2;
    }
    case kSwitchesOn:
      return policy->SetSwitches(admin, 1, 0, 0) == 0 ? 0 : 3;
    case kRecreateSales: {
      SEC_ACDData acd{};
      acd.Length = sizeof acd;
      policy::PutWide(acd.Name, u"Sales");
      if (policy->Call<SecDeleteACDFn>(SEC_SLOT_SecDeleteACD)(admin, &acd) != 0) return 4;
      // An ACD's identifier is the second of its creation: the new one gets another.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      return policy->PutACD(admin, u"Sales", {RoleSpec{u"Clerk", {u"DOM\\alice"}, {}, {}, {}}}) == 0 ? 0 : 5;
    }
    case kRevokeDoc2:
      return policy->PutACL(admin, kDoc2, u"Sales", kAdmin, {{u"Clerk", kRd}}) == 0 ? 0 : 6;
    case kInitializeAsRival: {
      const SEC_Token rival = policy->Token(kRival);
      const SEC_RC rc = rival != 0 ? policy->Initialize(rival) : SEC_RC{1};
      policy->DestroyToken(rival);
      return rc == 0 ? 0 : 7;
    }
  }
  return 99;
}

class OtherProcessBase : public ChangeTestBase {
 protected:
  void Configure(qx7host::HostOptions& options) override {
    ChangeTestBase::Configure(options);
    stand_in_stamp::Counter();  // shared with the child
    int requests[2];
    int answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(requests[1]);
      close(answers[0]);
      std::unique_ptr<qx7host::HostSession> session;
      std::unique_ptr<Policy> policy;
      SEC_Token admin = 0;
      char step = 0;
      while (read(requests[0], &step, 1) == 1) {
        const char result = static_cast<char>(
            RunStep(static_cast<Step>(step), session, policy, admin, options.directory_path));
        if (write(answers[1], &result, 1) != 1) break;
      }
      policy.reset();
      session.reset();
      _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    to_child_ = requests[1];
    from_child_ = answers[0];
  }

  void SetUp() override {
    ChangeTestBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GT(child_, 0);
    stamp_ = std::make_unique<stand_in_stamp::Scoped>(host().vector(QX7_VEC_DIRECTORY));
    policy_ = std::make_unique<Policy>(host());
    admin_ = policy_->Token(kAdmin);
    ASSERT_NE(admin_, 0u);
  }

  void TearDown() override {
    if (child_ > 0) {
      close(to_child_);
      int status = 0;
      waitpid(child_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      close(from_child_);
    }
    stamp_.reset();
    ChangeTestBase::TearDown();
  }

 public:
  // Runs `step` in the other process and returns its result once it is committed there.
  int Other(Step step) {
    const char request = step;
    if (write(to_child_, &request, 1) != 1) return -1;
    pollfd entry{from_child_, POLLIN, 0};
    if (poll(&entry, 1, 30000) != 1) return -2;
    char result = 0;
    return read(from_child_, &result, 1) == 1 ? result : -3;
  }

 protected:
  pid_t child_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::unique_ptr<stand_in_stamp::Scoped> stamp_;
};

class OtherProcessTest : public OtherProcessBase {
 protected:
  void SetUp() override {
    OtherProcessBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(BuildPolicy(*policy_, admin_), 0);
    alice_ = policy_->Token(u"DOM\\alice");
    nobody_ = policy_->Token(u"DOM\\nobody");
    ASSERT_NE(alice_ * nobody_, 0u);
    ASSERT_EQ(Other(kStart), 0);
  }

  // The identifier that the process's ACD name map holds for `name`, empty when none.
  std::u16string MappedIdentifier(std::u16string_view name) {
    for (const auto* node = ACDNameCache(process_block())->first; node != nullptr; node = node->next) {
      if (std::u16string_view(node->name) == name) return node->identifier;
    }
    return {};
  }
};

TEST_F(OtherProcessTest, SwitchesTurnedOnThereTakeEffectHereAtTheNextCall) {
  EXPECT_EQ(Granted(nobody_, kDoc1, kRd), 1u);  // security is off, and cached so
  EXPECT_EQ(CachedSwitches(), "----");
  ASSERT_EQ(Other(kSwitchesOn), 0);
  EXPECT_EQ(Granted(nobody_, kDoc1, kRd), 0u);
  EXPECT_EQ(CachedSwitches(), "+---");
  EXPECT_EQ(Granted(alice_, kDoc1, kUp), 1u);
}

TEST_F(OtherProcessTest, AGrantRevokedThereIsGoneHereAtTheNextCall) {
  ASSERT_EQ(policy_->SetSwitches(admin_, 1, 0, 0), 0);
  EXPECT_EQ(Granted(alice_, kDoc2, kUp), 1u);
  EXPECT_EQ(Granted(alice_, kDoc2, kUp), 1u);  // now from alice's cache
  ASSERT_EQ(Other(kRevokeDoc2), 0);
  EXPECT_EQ(Granted(alice_, kDoc2, kUp), 0u);
  EXPECT_EQ(Granted(alice_, kDoc2, kRd), 1u);
  EXPECT_EQ(GrantedCold(alice_, kDoc2, kUp), 0u);
}

TEST_F(OtherProcessTest, AnACDMadeAgainThereIsNeverEvaluatedThroughTheOldIdentifier) {
  ASSERT_EQ(policy_->SetSwitches(admin_, 1, 0, 0), 0);
  // Doc1 brings Sales into the name map and alice's caches; Doc3 is not asked about yet.
  EXPECT_EQ(Granted(alice_, kDoc1, kUp), 1u);
  const std::u16string old_identifier = MappedIdentifier(u"Sales");
  ASSERT_FALSE(old_identifier.empty());

  ASSERT_EQ(Other(kRecreateSales), 0);
  // The documents' ACLs still name the old Sales, which is gone: the new ACD of that name gives
  // alice nothing on them, whatever this process had cached.
  EXPECT_EQ(Granted(alice_, kDoc3, kRd), 0u);
  EXPECT_EQ(Granted(alice_, kDoc1, kRd), 0u);
  const std::u16string mapped = MappedIdentifier(u"Sales");
  EXPECT_NE(mapped, old_identifier);
  EXPECT_EQ(GrantedCold(alice_, kDoc3, kRd), 0u);
  EXPECT_EQ(GrantedCold(alice_, kDoc1, kRd), 0u);
}

// Two processes initializing one directory at once: the one that finds the default ACD stored
// while it initializes reports "already initialized" and leaves the other's ACD and state as they
// are, instead of rewriting them and reporting a second success.
using RacingInitTest = OtherProcessBase;

OtherProcessBase* g_racing = nullptr;
SecUpdateACDFn g_update_acd = nullptr;

// SecUpdateACD as the vector holds it during the test: the other process initializes first.
SEC_RC UpdateAfterTheRival(SEC_Handle acd, SEC_ACDData* data) {
  if (g_racing != nullptr) {
    EXPECT_EQ(g_racing->Other(kInitializeAsRival), 0);
    g_racing = nullptr;
  }
  return g_update_acd(acd, data);
}

TEST_F(RacingInitTest, TheLaterInitializationFailsAndLeavesTheFirst) {
  ASSERT_EQ(Other(kStart), 0);
  QX7Slot* vector = host().vector(QX7_VEC_COMPONENT);
  g_update_acd = reinterpret_cast<SecUpdateACDFn>(vector[SEC_SLOT_SecUpdateACD]);
  vector[SEC_SLOT_SecUpdateACD] = reinterpret_cast<QX7Slot>(&UpdateAfterTheRival);
  g_racing = this;
  const SEC_RC rc = policy_->Initialize(admin_);
  vector[SEC_SLOT_SecUpdateACD] = reinterpret_cast<QX7Slot>(g_update_acd);
  ASSERT_EQ(g_racing, nullptr) << "the rival never initialized";
  EXPECT_EQ(rc, SECERR_INVALID_STATE);

  DSSSecurityBlock record{};
  ASSERT_TRUE(policy_->Stored('+', u"(Default)", u"*", &record));
  EXPECT_EQ(std::u16string_view(record.updated_by), std::u16string_view(kRival));
  SEC_StateData state{};
  state.Length = sizeof state;
  ASSERT_EQ(policy_->GetState(admin_, &state), 0);
  EXPECT_EQ(state.Initialized, 1u);
  EXPECT_EQ(state.Switch1, 0u);
  EXPECT_EQ(std::u16string_view(state.Owner), std::u16string_view(kRival));
  EXPECT_EQ(policy_->Initialize(admin_), SECERR_INVALID_STATE);
}

}  // namespace
}  // namespace qx7sec::testing
