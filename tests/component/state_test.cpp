// The security state: loading it from the default ACD's record, initializing it once, setting
// switches, values and owner (and what the directory then holds), the internal-checks switch, and
// who may change the state.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "host/arena.h"
#include "host/faults.h"
#include "testing/policy.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using policy::Policy;
using qx7host::Fault;
using qx7host::Faults;

constexpr char16_t kAdmin[] = u"DOM\\admin";

class StateTest : public ComponentTest {
 protected:
  StateTest() : ComponentTest({.directory = true}) {}
  void SetUp() override {
    ComponentTest::SetUp();
    if (HasFatalFailure()) return;
    policy_ = std::make_unique<Policy>(host());
    admin_ = policy_->Token(kAdmin);
    ASSERT_NE(admin_, 0u);
  }

  void Initialize() {
    ASSERT_EQ(policy_->Initialize(admin_), 0);
    host().ClearReports();
  }
  SEC_RC Get(SEC_Token token, SEC_StateData* state) { return policy_->GetState(token, state); }
  SEC_RC Set(SEC_Token token, SEC_StateData* state) {
    return Entry<SecSetStateFn>(SEC_SLOT_SecSetState)(token, state);
  }
  SEC_RC Reset() { return Entry<SecResetFn>(SEC_SLOT_SecReset)(); }

  // The cached state characters, '.' for 0.
  std::string CachedSwitches() {
    std::string text;
    for (char16_t c : process_block()->state) text += c == 0 ? '.' : static_cast<char>(c);
    return text;
  }
  std::u16string CachedDigits() { return process_block()->state_digits; }
  std::u16string StoredStateText() {
    DSSSecurityBlock record;
    EXPECT_TRUE(policy_->Stored('+', u"(Default)", u"*", &record));
    return record.acd_id;
  }

  std::unique_ptr<Policy> policy_;
  SEC_Token admin_ = 0;
};

// The default ACD's record is born holding a whole state (every switch off, both values 0): when
// initialization stops before it stores the state, the record still reads "off", never damage.
TEST_F(StateTest, TheDefaultACDIsBornWithAWholeState) {
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_UPD_SEC, 1, 6100, Fault::Action::kReturnCode, 100});
  Entry<SecInitializeFn>(SEC_SLOT_SecInitialize)(admin_);
  Faults::Reset();
  EXPECT_EQ(StoredStateText(), u"----0000000000000000");
  ASSERT_EQ(Reset(), 0);
  SEC_StateData state{};
  ASSERT_EQ(Get(admin_, &state), 0);
  EXPECT_EQ(state.Initialized, 1u);
  EXPECT_EQ(state.Switch1 + state.Switch2 + state.Switch3 + state.Switch4, 0u);
}

TEST_F(StateTest, WithoutTheDefaultACDNothingIsInitialized) {
  SEC_StateData state{};
  state.Switch1 = state.Value1 = 7;  // overwritten
  ASSERT_EQ(Get(admin_, &state), 0);
  EXPECT_EQ(state.Initialized, 0u);
  EXPECT_EQ(state.Switch1 + state.Switch2 + state.Switch3 + state.Switch4, 0u);
  EXPECT_EQ(state.Value1 + state.Value2, 0u);
  EXPECT_EQ(CachedSwitches(), "....");

  // Operations that need the state are refused until it exists.
  SEC_AccessMask mask = 0;
  EXPECT_EQ(Entry<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(admin_, 'T', u"APP", u"X", &mask),
            SECERR_INVALID_STATE);
  ExpectLastReport(2, SECERR_INVALID_STATE, "Security not initialized", "SecGetAccessMask");
}

TEST_F(StateTest, InitializeCreatesTheStateOnce) {
  Initialize();
  SEC_StateData state{};
  ASSERT_EQ(Get(admin_, &state), 0);
  EXPECT_EQ(state.Initialized, 1u);
  EXPECT_EQ(state.Switch1 + state.Switch2 + state.Switch3 + state.Switch4, 0u);
  EXPECT_EQ(state.Value1 + state.Value2, 0u);
  EXPECT_EQ(std::u16string(state.Owner), kAdmin);  // the creator owns the default ACD
  EXPECT_EQ(CachedSwitches(), "----");
  EXPECT_EQ(CachedDigits(), u"0000000000000000");
  EXPECT_EQ(process_block()->internal_checks, 0u);
  EXPECT_EQ(StoredStateText(), u"----0000000000000000");

  EXPECT_EQ(policy_->Initialize(admin_), SECERR_INVALID_STATE);
  ExpectLastReport(2, SECERR_INVALID_STATE, "Security already initialized", "SecInitialize");
  // Also when the state comes from the directory again.
  ASSERT_EQ(Reset(), 0);
  EXPECT_EQ(CachedSwitches(), "....");
  EXPECT_EQ(policy_->Initialize(SEC_PRIVILEGED_TOKEN), SECERR_INVALID_STATE);
  EXPECT_EQ(CachedSwitches(), "----");
}

TEST_F(StateTest, InitializeChecksItsToken) {
  EXPECT_EQ(policy_->Initialize(admin_ + 0x100), SECERR_INVALID_HANDLE);
  ExpectLastReport(4, SECERR_INVALID_HANDLE, "Access Token validation failed", "SecInitialize");
  EXPECT_EQ(CachedSwitches(), "....");
}

TEST_F(StateTest, RecordsAreChecked) {
  Initialize();
  SEC_StateData short_record{};
  short_record.Length = sizeof(SEC_StateData) - 1;  // 595
  struct Case {
    const char* operation;
    bool set;
    SEC_StateData* record;
    const char* message;
  };
  const Case cases[] = {
      {"SecGetState", false, nullptr, "null SEC_StateData invalid"},
      {"SecGetState", false, &short_record, "Invalid SEC_StateData structure"},
      {"SecSetState", true, nullptr, "null SEC_StateData invalid"},
      {"SecSetState", true, &short_record, "Invalid SEC_StateData structure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + ": " + c.message);
    host().ClearReports();
    const SEC_RC rc =
        c.set ? Set(admin_, c.record) : Entry<SecGetStateFn>(SEC_SLOT_SecGetState)(admin_, c.record);
    EXPECT_EQ(rc, 0x600C);
    ExpectLastReport(2, SECERR_INVALID_PARM, c.message, c.operation);
  }
  EXPECT_EQ(CachedSwitches(), "----");
}

TEST_F(StateTest, SetStateRoundTripsThroughTheDirectory) {
  Initialize();
  struct Case {
    uint32_t switches[4];
    uint32_t values[2];
    const char* cached;
    const char16_t* digits;
    uint32_t internal_checks;
  };
  const Case cases[] = {
      {{0, 1, 0, 0}, {0, 0}, "-+--", u"0000000000000000", 1},
      {{0, 0, 0, 1}, {0x1A2B, 0}, "---+", u"00001A2B00000000", 0},
      {{0, 0, 1, 0}, {0, 0xFFFFFFFF}, "--+-", u"00000000FFFFFFFF", 1},
      {{1, 1, 1, 1}, {0xDEADBEEF, 0x12}, "++++", u"DEADBEEF00000012", 1},
      {{0, 0, 0, 0}, {1, 2}, "----", u"0000000100000002", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cached);
    ASSERT_EQ(policy_->SetSwitches(admin_, c.switches[0], c.switches[1], c.switches[2], c.switches[3],
                                   c.values[0], c.values[1]),
              0);
    EXPECT_EQ(CachedSwitches(), c.cached);
    EXPECT_EQ(CachedDigits(), c.digits);
    EXPECT_EQ(process_block()->internal_checks, c.internal_checks);
    std::u16string stored(c.cached, c.cached + 4);
    EXPECT_EQ(StoredStateText(), stored + c.digits);

    // Read back from the cache, then from the directory after the cache was dropped.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "cached" : "reloaded");
      SEC_StateData state{};
      ASSERT_EQ(Get(admin_, &state), 0);
      EXPECT_EQ(state.Initialized, 1u);
      EXPECT_EQ(state.Switch1, c.switches[0]);
      EXPECT_EQ(state.Switch2, c.switches[1]);
      EXPECT_EQ(state.Switch3, c.switches[2]);
      EXPECT_EQ(state.Switch4, c.switches[3]);
      EXPECT_EQ(state.Value1, c.values[0]);
      EXPECT_EQ(state.Value2, c.values[1]);
      EXPECT_EQ(std::u16string(state.Owner), kAdmin);
      EXPECT_EQ(process_block()->internal_checks, c.internal_checks);
      ASSERT_EQ(Reset(), 0);
    }
  }
}

TEST_F(StateTest, TraceBit30KeepsInternalChecksOff) {
  Initialize();
  host().SetTraceFlags(SEC_TRACE_NO_INTERNAL);
  ASSERT_EQ(policy_->SetSwitches(admin_, 0, 1, 0), 0);
  EXPECT_EQ(process_block()->internal_checks, 0u);
  // Loaded again by a call without the bit, the same state turns them on.
  host().SetTraceFlags(0);
  ASSERT_EQ(Reset(), 0);
  SEC_StateData state{};
  ASSERT_EQ(Get(admin_, &state), 0);
  EXPECT_EQ(CachedSwitches(), "-+--");
  EXPECT_EQ(process_block()->internal_checks, 1u);
}

TEST_F(StateTest, OwnerIsBoundedByWhatTheStateHolds) {
  Initialize();
  const std::u16string longest = std::u16string(20, u'D') + u"\\" + std::u16string(255, u'u');  // 276
  ASSERT_EQ(longest.size(), 276u);

  SEC_StateData state{};
  ASSERT_EQ(Get(admin_, &state), 0);
  policy::PutWide(state.Owner, longest + u"x");
  EXPECT_EQ(Set(admin_, &state), SECERR_INVALID_OWNER);
  ExpectLastReport(2, SECERR_INVALID_OWNER, "Invalid owner", "SecSetState");
  EXPECT_EQ(std::u16string(process_block()->owner), kAdmin);

  // No terminator anywhere in the field is refused the same way.
  std::fill(std::begin(state.Owner), std::end(state.Owner), u'x');
  EXPECT_EQ(Set(admin_, &state), SECERR_INVALID_OWNER);

  policy::PutWide(state.Owner, longest);
  ASSERT_EQ(Set(admin_, &state), 0);
  EXPECT_EQ(std::u16string(process_block()->owner), longest);
  DSSSecurityBlock acl;
  ASSERT_TRUE(policy_->Stored('+', u"S_QRX_ACD", u"(Default)", &acl));
  EXPECT_EQ(std::u16string(acl.owner_domain), longest.substr(0, 20));
  EXPECT_EQ(std::u16string(acl.owner_user), longest.substr(21));
  DSSSecurityBlock record;
  ASSERT_TRUE(policy_->Stored('+', u"(Default)", u"*", &record));
  EXPECT_EQ(std::u16string(record.updated_by), longest);

  // A new process state reads the owner back from the default ACD's ACL.
  ASSERT_EQ(Reset(), 0);
  ASSERT_EQ(Get(admin_, &state), 0);
  EXPECT_EQ(std::u16string(state.Owner), longest);
}

TEST_F(StateTest, ChangingTheStateTakesUpOnTheDefaultACD) {
  Initialize();
  const SEC_Token other = policy_->Token(u"DOM\\other");
  ASSERT_NE(other, 0u);
  // Internal checks are off while every switch is: anybody may turn access security on.
  ASSERT_EQ(policy_->SetSwitches(other, 1, 0, 0), 0);
  ASSERT_EQ(process_block()->internal_checks, 1u);

  host().ClearReports();
  EXPECT_EQ(policy_->SetSwitches(other, 0, 0, 0), SECERR_ACCESS_DENIED);
  ExpectLastReport(2, SECERR_ACCESS_DENIED, "Obj=Default ACD; Principal=DOM\\other", "SecSetState");
  EXPECT_EQ(CachedSwitches(), "+---");
  const std::string request = std::string("   Up").append(15, ' ').append(" access request for default ACD");
  bool denial_traced = false;
  for (const auto& line : trace_.LinesWithTag("EXCP")) denial_traced |= line.text == request;
  EXPECT_TRUE(denial_traced);

  // The owner of the default ACD holds every right on it; the privileged token needs none.
  EXPECT_EQ(policy_->SetSwitches(admin_, 1, 0, 0, 0, 5, 0), 0);
  EXPECT_EQ(policy_->SetSwitches(SEC_PRIVILEGED_TOKEN, 1, 0, 0, 0, 6, 0), 0);
  EXPECT_EQ(CachedDigits(), u"0000000600000000");

  // With internal checks off (trace bit 30 when the state is set) nothing is checked.
  host().SetTraceFlags(SEC_TRACE_NO_INTERNAL);
  ASSERT_EQ(policy_->SetSwitches(admin_, 1, 0, 0), 0);
  ASSERT_EQ(process_block()->internal_checks, 0u);
  EXPECT_EQ(policy_->SetSwitches(other, 1, 0, 0, 0, 7, 0), 0);
  EXPECT_EQ(CachedDigits(), u"0000000700000000");
}

TEST_F(StateTest, ALoadNeedsTheThreadsDirectoryConnection) {
  void* connection = thread_block()->directory_connection;
  thread_block()->directory_connection = nullptr;
  SEC_StateData state{};
  const SEC_RC rc = Get(admin_, &state);
  thread_block()->directory_connection = connection;
  EXPECT_EQ(rc, SECERR_NULL_THREAD_BLK);
  ExpectLastReport(4, SECERR_NULL_THREAD_BLK, "No QRX Directory connection", "SecGetState");
  EXPECT_EQ(CachedSwitches(), "....");
}

TEST_F(StateTest, ADirectoryFailureWhileLoadingIsReported) {
  Initialize();
  ASSERT_EQ(Reset(), 0);
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_GET_SEC, 1, 42});
  SEC_StateData state{};
  EXPECT_EQ(Get(admin_, &state), 42);
  ExpectLastReport(4, 42, "SecIntGetDSSSec", "SecGetState");
  EXPECT_EQ(CachedSwitches(), "....");
  // The next operation loads it.
  ASSERT_EQ(Get(admin_, &state), 0);
  EXPECT_EQ(CachedSwitches(), "----");
}

TEST_F(StateTest, TheStateTestLoadsTheStateOnFirstUse) {
  Initialize();
  ASSERT_EQ(policy_->SetSwitches(admin_, 0, 0, 1, 0, 0x10, 0), 0);
  ASSERT_EQ(Reset(), 0);
  SEC_AccessMask mask = 0;
  ASSERT_EQ(Entry<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(admin_, '+', u"", u"", &mask), 0);
  EXPECT_EQ(CachedSwitches(), "--+-");
  EXPECT_EQ(CachedDigits(), u"0000001000000000");
  EXPECT_EQ(std::u16string(process_block()->owner), kAdmin);
  EXPECT_EQ(mask, SEC_ACCESS_ALL);  // the owner of the default ACD
}

// A state record changed behind the component's back, as a hand edit or a damaged file leaves it.
class DamagedStateTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    if (HasFatalFailure()) return;
    Initialize();
    // Access security on, and an object that `nobody_` may not read: a damaged record read as
    // "security off" would grant it.
    ASSERT_EQ(policy_->PutACD(admin_, u"Sales", {policy::RoleSpec{u"Clerk", {u"DOM\\alice"}, {}, {}, {}}}),
              0);
    ASSERT_EQ(policy_->PutACL(admin_, kDoc, u"Sales", kAdmin, {{u"Clerk", SEC_ACCESS_READ}}), 0);
    ASSERT_EQ(policy_->SetSwitches(admin_, 1, 0, 0), 0);
    nobody_ = policy_->Token(u"DOM\\nobody");
    ASSERT_NE(nobody_, 0u);
    Rewrite([&](DSSSecurityBlock& record) {
      intact_text_ = record.acd_id;
      intact_data_.assign(record.data, record.data_length);
    });
  }

  // Reads the state's record with its data, lets `edit` change it and writes it back through the
  // host's directory service.
  template <class Edit>
  void Rewrite(Edit edit) {
    DSSSecurityBlock record{};
    record.type = '+';
    policy::PutWide(record.prefix, u"(Default)");
    policy::PutWide(record.name, u"*");
    RDB_MEM_HANDLE heap = nullptr;
    QX7Slot* directory = host().vector(QX7_VEC_DIRECTORY);
    ASSERT_EQ(reinterpret_cast<DSS_GetSecFn>(directory[DSS_SLOT_GET_SEC])(&record, &heap), DSS_OK);
    edit(record);
    EXPECT_EQ(reinterpret_cast<DSS_UpdSecFn>(directory[DSS_SLOT_UPD_SEC])(&record, nullptr, nullptr), DSS_OK);
    qx7host::DeleteHeap(heap);
  }

  static inline const policy::ObjectName kDoc{'T', u"APP", u"Doc"};
  SEC_Token nobody_ = 0;
  std::u16string intact_text_;
  std::string intact_data_;
};

// Each damage fails closed: no operation that needs the state runs, no check is granted, nothing
// of the record is cached and nothing overwrites it; the repaired record is read at once.
TEST_F(DamagedStateTest, ADamagedRecordFailsClosed) {
  std::string acl_data;  // the data of an ACL record, to put where the state's ACD data belongs
  {
    DSSSecurityBlock acl{};
    acl.type = '+';
    policy::PutWide(acl.prefix, u"S_QRX_ACD");
    policy::PutWide(acl.name, u"(Default)");
    RDB_MEM_HANDLE heap = nullptr;
    ASSERT_EQ(reinterpret_cast<DSS_GetSecFn>(host().vector(QX7_VEC_DIRECTORY)[DSS_SLOT_GET_SEC])(&acl, &heap),
              DSS_OK);
    acl_data.assign(acl.data, acl.data_length);
    qx7host::DeleteHeap(heap);
  }
  struct Case {
    const char* what;
    std::u16string text;
    int data;  // 0: the ACD's own, 1: none, 2: an ACL's
  };
  const Case cases[] = {
      {"empty text", u"", 0},
      {"garbage", u"garbage", 0},
      {"a switch that is neither on nor off", u"+x--0000000000000000", 0},
      {"a value digit that is no hexadecimal digit", u"+---00000000000G0000", 0},
      {"lower-case digits, which SecSetState never writes", u"+---00000000deadbeef", 0},
      {"switches without values", u"+---", 0},
      {"one digit short", u"+---000000000000000", 0},
      {"one digit too many", u"+---00000000000000000", 0},
      {"the creation mark of a default ACD whose state was never written", u"*", 0},
      {"a record without data", u"+---0000000000000000", 1},
      {"an ACL record in the state's place", u"+---0000000000000000", 2},
  };
  const SEC_AccessMask read = SEC_ACCESS_READ;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rewrite([&](DSSSecurityBlock& record) {
      policy::PutWide(record.acd_id, c.text);
      if (c.data == 1) {
        static char none = 0;  // an empty text: a null pointer would keep the stored data
        record.data = &none;
        record.data_length = 0;
      } else if (c.data == 2) {
        record.data = acl_data.data();
        record.data_length = static_cast<uint32_t>(acl_data.size());
      }
    });
    ASSERT_EQ(Reset(), 0);  // the next operation reads the record

    SEC_StateData state{};
    EXPECT_EQ(Get(admin_, &state), SECERR_DSS_DAMAGED);
    ExpectLastReport(2, SECERR_DSS_DAMAGED, "Security state record damaged", "SecGetState");
    SEC_AccessMask mask = 0;
    EXPECT_EQ(policy_->Mask(nobody_, kDoc, &mask), SECERR_DSS_DAMAGED);
    ExpectLastReport(2, SECERR_DSS_DAMAGED, "Security state record damaged", "SecGetAccessMask");
    uint32_t granted = 0xDEAD;
    EXPECT_EQ(policy_->Check(nobody_, kDoc, read, &granted), SECERR_DSS_DAMAGED);
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(policy_->SetSwitches(admin_, 0, 0, 0), SECERR_DSS_DAMAGED);
    EXPECT_EQ(Set(SEC_PRIVILEGED_TOKEN, &state), SECERR_DSS_DAMAGED);
    // A damaged state is not taken for "not initialized".
    EXPECT_EQ(policy_->Initialize(admin_), SECERR_DSS_DAMAGED);
    EXPECT_EQ(CachedSwitches(), "....");
    DSSSecurityBlock stored;
    ASSERT_TRUE(policy_->Stored('+', u"(Default)", u"*", &stored));
    EXPECT_EQ(std::u16string(stored.acd_id), c.text);
  }

  Rewrite([&](DSSSecurityBlock& record) {
    policy::PutWide(record.acd_id, intact_text_);
    record.data = intact_data_.data();
    record.data_length = static_cast<uint32_t>(intact_data_.size());
  });
  ASSERT_EQ(Reset(), 0);
  uint32_t granted = 0xDEAD;
  ASSERT_EQ(policy_->Check(nobody_, kDoc, read, &granted), 0);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(CachedSwitches(), "+---");
}

// A directory read that calls back into the component while the state loads (a host service
// that asks for the state) meets the load in progress: the inner load is refused, the outer one
// finishes, and the calls stay bounded.
struct ReenteringRead {
  static inline DSS_GetSecFn original = nullptr;
  static inline SecGetStateFn get_state = nullptr;
  static inline int depth = 0;
  static inline int deepest = 0;
  static inline std::vector<SEC_RC> inner;

  static int32_t Get(DSSSecurityBlock* record, RDB_MEM_HANDLE* heap) {
    const bool state_record = std::u16string_view(record->prefix) == u"(Default)";
    if (state_record && depth < 8) {  // bounded here too, so that a missing guard fails, not crashes
      ++depth;
      deepest = std::max(deepest, depth);
      inner.push_back(get_state(SEC_PRIVILEGED_TOKEN, nullptr));
      --depth;
    }
    return original(record, heap);
  }
};

TEST_F(StateTest, ALoadThatComesBackToItselfIsRefused) {
  Initialize();
  ASSERT_EQ(policy_->SetSwitches(admin_, 1, 0, 0), 0);
  ASSERT_EQ(Reset(), 0);
  QX7Slot* directory = host().vector(QX7_VEC_DIRECTORY);
  ReenteringRead::original = reinterpret_cast<DSS_GetSecFn>(directory[DSS_SLOT_GET_SEC]);
  ReenteringRead::get_state = Entry<SecGetStateFn>(SEC_SLOT_SecGetState);
  directory[DSS_SLOT_GET_SEC] = reinterpret_cast<QX7Slot>(&ReenteringRead::Get);
  SEC_StateData state{};
  const SEC_RC rc = Get(admin_, &state);
  directory[DSS_SLOT_GET_SEC] = reinterpret_cast<QX7Slot>(ReenteringRead::original);

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(state.Switch1, 1u);
  EXPECT_EQ(ReenteringRead::deepest, 1);
  EXPECT_EQ(ReenteringRead::inner, std::vector<SEC_RC>{SECERR_DSS_DAMAGED});
  EXPECT_EQ(CachedSwitches(), "+---");
  EXPECT_EQ(process_block()->state_loader, nullptr);
}

}  // namespace
}  // namespace qx7sec::testing
