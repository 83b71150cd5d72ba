// Access checks and the mask cache: what SecGetAccessMask and SecCheckAccess answer for the
// privileged token, under each switch, for objects with and without an ACL; what the cache keeps,
// in which order, and who sees an ACL change when; the traced
// second look at a first denial; and the flushes of SecReset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/access.h"
#include "access/token_cache.h"
#include "host/faults.h"
#include "testing/policy.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using policy::AceSpec;
using policy::ObjectName;
using policy::Policy;
using policy::RoleSpec;
using qx7host::Faults;

constexpr char16_t kAdmin[] = u"DOM\\admin";
constexpr SEC_AccessMask kRd = SEC_ACCESS_READ, kUp = SEC_ACCESS_UPDATE, kDe = SEC_ACCESS_DELETE;
constexpr SEC_AccessMask kOwnerRights =
    SEC_ACCESS_READ | SEC_ACCESS_ACL_READ | SEC_ACCESS_ACL_UPDATE | SEC_ACCESS_ACL_DELETE;

const ObjectName kDoc1{'T', u"APP", u"Doc1"};
const ObjectName kDoc2{'T', u"APP", u"Doc2"};
const ObjectName kBook{'T', u"LIB", u"Book"};
const ObjectName kNoACL{'T', u"APP", u"NoACL"};

class CheckTest : public ComponentTest {
 protected:
  CheckTest() : ComponentTest({.directory = true}) {}
  void SetUp() override {
    ComponentTest::SetUp();
    if (HasFatalFailure()) return;
    policy_ = std::make_unique<Policy>(host());
    admin_ = policy_->Token(kAdmin);
    ASSERT_NE(admin_, 0u);
    ASSERT_EQ(policy_->Initialize(admin_), 0);
    ASSERT_EQ(policy_->PutACD(admin_, u"Sales",
                              {RoleSpec{u"Clerk", {u"DOM\\alice", u"DOM\\bob"}, {}, {}, {}},
                               RoleSpec{u"Reader", {}, {u"GRP\\readers"}, {}, {}}}),
              0);
    for (const ObjectName* object : {&kDoc1, &kDoc2, &kBook}) {
      ASSERT_EQ(policy_->PutACL(admin_, *object, u"Sales", kAdmin, {{u"Clerk", kRd | kUp}, {u"Reader", kRd}}),
                0);
    }
    ASSERT_EQ(policy_->SetSwitches(admin_, 1, 0, 0), 0);
    alice_ = policy_->Token(u"DOM\\alice");
    reader_ = policy_->Token(u"DOM\\carol", {u"GRP\\readers"});
    nobody_ = policy_->Token(u"DOM\\nobody");
    ASSERT_NE(alice_ * reader_ * nobody_, 0u);
    host().ClearReports();
    trace_.Clear();
  }

  SEC_RC Mask(SEC_Token token, const ObjectName& object, SEC_AccessMask* mask) {
    return policy_->Mask(token, object, mask);
  }
  SEC_AccessMask MaskOf(SEC_Token token, const ObjectName& object) {
    SEC_AccessMask mask = 0xDEAD;
    EXPECT_EQ(Mask(token, object, &mask), 0);
    return mask;
  }
  uint32_t Granted(SEC_Token token, const ObjectName& object, SEC_AccessMask required,
                   SEC_RC expected_rc = 0) {
    uint32_t granted = 0xDEAD;
    EXPECT_EQ(policy_->Check(token, object, required, &granted), expected_rc);
    return granted;
  }
  TokenData* Data(SEC_Token token) {
    return static_cast<TokenData*>(process_block()->handles[token >> 16].data);
  }
  // The cached objects of a token, newest prefix first and newest object first within it.
  std::vector<std::string> Cached(SEC_Token token) {
    std::vector<std::string> keys;
    for (const PrefixCacheNode* p = Data(token)->prefixes.first; p != nullptr; p = p->next) {
      keys.push_back(policy::Narrow(p->prefix) + ":");
      for (const ObjectCacheNode* o = p->objects.first; o != nullptr; o = o->next) {
        std::string& key = keys.back();
        key.push_back(' ');
        key.push_back(static_cast<char>(o->type));
        key.push_back('.');
        key.append(policy::Narrow(o->name));
      }
    }
    return keys;
  }
  std::vector<std::string> DetailTexts() {
    std::vector<std::string> texts;
    for (const auto& line : trace_.LinesWithTag("SL05")) {
      if (!line.text.empty()) texts.push_back(line.text);
    }
    return texts;
  }
  static bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // Records are read one by one (slot 92) or, where a later write is checked against the
  // reading, with their generation (slot 94).
  static uint64_t DirectoryReads() {
    return Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_GET_SEC) +
           Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_APPLY);
  }
  std::string FlushedLine(SEC_Token token) {
    char text[64];
    std::snprintf(text, sizeof text, "Cache of TOKEN 0X%08X flushed", token);
    return text;
  }
  // Runs `work` on a new attached thread, whose trace flags start at 0.
  void OnNewThread(const std::function<void()>& work) {
    std::thread thread([&] {
      auto scope = host().AttachThread();
      work();
    });
    thread.join();
  }

  std::unique_ptr<Policy> policy_;

 public:
  SEC_Token admin_ = 0, alice_ = 0, reader_ = 0, nobody_ = 0;
};

TEST_F(CheckTest, MasksFollowTheACL) {
  struct Case {
    const char* who;
    SEC_Token CheckTest::*token;
    SEC_AccessMask mask;
  };
  const Case cases[] = {
      {"a role's principal", &CheckTest::alice_, kRd | kUp},
      {"a role's group", &CheckTest::reader_, kRd},
      {"no role", &CheckTest::nobody_, 0},
      {"the owner", &CheckTest::admin_, kOwnerRights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const SEC_Token token = this->*c.token;
    EXPECT_EQ(MaskOf(token, kDoc1), c.mask);
    for (SEC_AccessMask required : {kRd, kUp, kRd | kUp, kDe, SEC_ACCESS_ACL_UPDATE}) {
      SCOPED_TRACE(required);
      EXPECT_EQ(Granted(token, kDoc1, required), (c.mask & required) == required ? 1u : 0u);
    }
  }
}

TEST_F(CheckTest, ThePrivilegedTokenHoldsEverySevenBitMask) {
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  EXPECT_EQ(MaskOf(SEC_PRIVILEGED_TOKEN, kNoACL), SEC_ACCESS_ALL);
  EXPECT_TRUE(Contains(DetailTexts(), "SEC_PRIVILEGED_TOKEN - all permissions allowed"));
  for (SEC_AccessMask required : {1u, 0x40u, 0x7Fu})
    EXPECT_EQ(Granted(SEC_PRIVILEGED_TOKEN, kDoc1, required), 1u);
  // 127 AND 128 is 0: refused, and still no error.
  EXPECT_EQ(Granted(SEC_PRIVILEGED_TOKEN, kDoc1, 0x80), 0u);
  EXPECT_EQ(Granted(SEC_PRIVILEGED_TOKEN, kDoc1, 0xFF), 0u);
}

TEST_F(CheckTest, ArgumentsAreChecked) {
  uint32_t granted = 0;
  SEC_AccessMask mask = 0;
  auto check = Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess);
  auto get_mask = Entry<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask);
  const SEC_Token stale = alice_ + 0x100;
  struct Case {
    const char* operation;
    std::function<SEC_RC()> call;
    uint32_t outcome_class;
    int16_t code;
    const char* message;
  };
  const Case cases[] = {
      {"SecCheckAccess", [&] { return check(alice_, 'T', nullptr, u"Doc1", kRd, &granted); }, 2,
       SECERR_INVALID_PARM, "null Prefix invalid"},
      {"SecCheckAccess", [&] { return check(alice_, 'T', u"APP", u"Doc1", 0, &granted); }, 2,
       SECERR_INVALID_PARM, "null Mask invalid"},
      {"SecCheckAccess", [&] { return check(alice_, 'T', u"APP", u"Doc1", kRd, nullptr); }, 2,
       SECERR_INVALID_PARM, "null HasAccess invalid"},
      {"SecGetAccessMask", [&] { return get_mask(alice_, 0, u"APP", u"Doc1", &mask); }, 2,
       SECERR_INVALID_PARM, "null Type invalid"},
      {"SecGetAccessMask", [&] { return get_mask(alice_, 'T', u"APP", u"Doc1", nullptr); }, 2,
       SECERR_INVALID_PARM, "null Mask invalid"},
      {"SecGetAccessMask", [&] { return get_mask(alice_, 'T', u"APP", nullptr, &mask); }, 2,
       SECERR_INVALID_PARM, "null Name invalid"},
      {"SecGetAccessMask", [&] { return get_mask(stale, 'T', u"APP", u"Doc1", &mask); }, 4,
       SECERR_INVALID_HANDLE, "Access Token validation failed"},
      // A query that fails refuses; the check reports the query's code as its result.
      {"SecCheckAccess", [&] { return check(stale, 'T', u"APP", u"Doc1", kRd, &granted); }, 3,
       SECERR_INVALID_HANDLE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + ": " + c.message);
    host().ClearReports();
    granted = 0xDEAD;
    EXPECT_EQ(c.call(), c.code);
    ExpectLastReport(c.outcome_class, c.code, c.message, c.operation);
    if (c.outcome_class == 3) {
      EXPECT_EQ(granted, 0u);
    }
  }
}

TEST_F(CheckTest, SwitchesDecideWhetherMasksAreComputed) {
  struct Case {
    const char* what;
    uint32_t switch1, switch3, trace_flags;
    SEC_RC rc;
    SEC_AccessMask mask;
    bool disabled_line;
  };
  const Case cases[] = {
      {"both off", 0, 0, SEC_TRACE_DETAIL, 0, SEC_ACCESS_ALL, true},
      {"both off, queries refuse", 0, 0, SEC_TRACE_SECURITY_OFF, SEC_RC_FAILED, SEC_ACCESS_ALL, false},
      {"switch 3 on", 0, 1, SEC_TRACE_SECURITY_OFF | SEC_TRACE_DETAIL, 0, 0, false},
      {"switch 1 on", 1, 0, SEC_TRACE_SECURITY_OFF | SEC_TRACE_DETAIL, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(policy_->SetSwitches(admin_, c.switch1, 0, c.switch3), 0);
    host().SetTraceFlags(c.trace_flags);
    trace_.Clear();
    host().ClearReports();
    SEC_AccessMask mask = 0xDEAD;
    EXPECT_EQ(Mask(nobody_, kDoc1, &mask), c.rc);
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(Contains(DetailTexts(), "Access Security disabled - all permissions allowed"), c.disabled_line);
    if (c.rc != 0) {
      ExpectLastReport(2, SEC_RC_FAILED, "Security Disabled", "SecGetAccessMask");
      // The check grants on the mask the query wrote and passes its code on.
      EXPECT_EQ(Granted(nobody_, kDoc1, kRd | kUp, SEC_RC_FAILED), 1u);
    }
    host().SetTraceFlags(0);
  }
}

TEST_F(CheckTest, AnObjectWithoutAnACLIsGrantedAndNotCached) {
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const uint64_t reads = DirectoryReads();
    EXPECT_EQ(MaskOf(nobody_, kNoACL), SEC_ACCESS_ALL);
    EXPECT_GT(DirectoryReads(), reads);  // every query asks the directory again
    EXPECT_EQ(Cached(nobody_), std::vector<std::string>{"APP:"});
  }
  EXPECT_EQ(Granted(nobody_, kNoACL, SEC_ACCESS_ALL), 1u);
  EXPECT_EQ(Data(nobody_)->indexes->objects.size(), 0u);
}

TEST_F(CheckTest, ACachedMaskIsAnsweredWithoutTheDirectory) {
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  EXPECT_EQ(MaskOf(alice_, kDoc1), kRd | kUp);
  std::vector<std::string> texts = DetailTexts();
  EXPECT_TRUE(Contains(texts, "Object type=T APP.Doc1"));
  EXPECT_TRUE(Contains(texts, "Prefix APP added to cache"));

  trace_.Clear();
  const uint64_t reads = DirectoryReads();
  EXPECT_EQ(MaskOf(alice_, kDoc1), kRd | kUp);
  EXPECT_EQ(Granted(alice_, kDoc1, kUp), 1u);
  EXPECT_EQ(DirectoryReads(), reads);
  EXPECT_TRUE(Contains(DetailTexts(), "Prefix APP found in cache"));

  // Newest first, prefixes and objects alike; the type is part of the key.
  EXPECT_EQ(MaskOf(alice_, kBook), kRd | kUp);
  EXPECT_EQ(MaskOf(alice_, kDoc2), kRd | kUp);
  EXPECT_EQ(MaskOf(alice_, ObjectName{'U', u"APP", u"Doc1"}), SEC_ACCESS_ALL);  // no ACL for that type
  EXPECT_EQ(Cached(alice_), (std::vector<std::string>{"LIB: T.Book", "APP: T.Doc2 T.Doc1"}));
  EXPECT_EQ(Data(alice_)->indexes->objects.size(), 3u);
  EXPECT_EQ(Data(alice_)->indexes->prefixes.size(), 2u);
  host().SetTraceFlags(0);
}

TEST_F(CheckTest, ManyObjectsAndLongNamesAreKeptApart) {
  // Names that agree in their first 16 characters and differ after, and enough objects to make
  // the index grow several times; each keeps its own mask.
  const std::u16string stem = u"ADocumentWithALongName";
  const ObjectName long_a{'T', u"APP", stem + u"-A"};
  const ObjectName long_b{'T', u"APP", stem + u"-B"};
  ASSERT_EQ(policy_->PutACL(admin_, long_a, u"Sales", kAdmin, {{u"Clerk", kRd}}), 0);
  ASSERT_EQ(policy_->PutACL(admin_, long_b, u"Sales", kAdmin, {{u"Clerk", kUp | kDe}}), 0);
  std::vector<ObjectName> many;
  for (int k = 0; k < 40; ++k) {
    many.push_back(ObjectName{
        'T', u"MANY",
        u"Obj" + std::u16string(1, char16_t(u'A' + k % 26)) + std::u16string(1, char16_t(u'0' + k / 26))});
    ASSERT_EQ(policy_->PutACL(admin_, many.back(), u"Sales", kAdmin,
                              {{u"Clerk", SEC_AccessMask(k % 2 ? kRd : kUp)}}),
              0);
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "computed" : "cached");
    const uint64_t reads = DirectoryReads();
    EXPECT_EQ(MaskOf(alice_, long_a), kRd);
    EXPECT_EQ(MaskOf(alice_, long_b), kUp | kDe);
    EXPECT_EQ(MaskOf(alice_, ObjectName{'T', u"APP", stem + u"-C"}), SEC_ACCESS_ALL);  // no ACL
    for (int k = 0; k < 40; ++k) EXPECT_EQ(MaskOf(alice_, many[k]), k % 2 ? kRd : kUp) << k;
    if (pass == 1) {
      EXPECT_EQ(DirectoryReads() - reads, 1u);  // only the object without an ACL
    }
  }
  EXPECT_EQ(Data(alice_)->indexes->objects.size(), 42u);
}

TEST_F(CheckTest, AnEmptyACDKeyAnswersForTheDefaultACD) {
  struct Case {
    const char16_t* prefix;
    const char16_t* name;
  };
  for (SEC_Token token : {admin_, alice_}) {
    SEC_AccessMask expected = 0;
    ASSERT_EQ(policy_->Mask(token, ObjectName{'+', u"S_QRX_ACD", u"(Default)"}, &expected), 0);
    EXPECT_EQ(expected, token == admin_ ? SEC_ACCESS_ALL : 0u);
    for (const Case& c : {Case{u"", u""}, Case{nullptr, nullptr}, Case{u"", u"(Default)"}}) {
      SEC_AccessMask mask = 0xDEAD;
      EXPECT_EQ(Entry<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(token, '+', c.prefix, c.name, &mask), 0);
      EXPECT_EQ(mask, expected);
    }
    EXPECT_EQ(Cached(token), std::vector<std::string>{"S_QRX_ACD: +.(Default)"});
  }
}

// Within a process a token sees its own changes at once and another token's at its own flush
// (the changes of other processes reach every token at its next call; see
// directory_change_test.cpp).
TEST_F(CheckTest, AnACLUpdateIsSeenAtOnceByItsWriterOnly) {
  const ObjectName shared{'T', u"APP", u"Shared"};
  ASSERT_EQ(policy_->PutACL(admin_, shared, u"Sales", u"DOM\\alice", {{u"Clerk", kRd}}), 0);
  const SEC_Token bob = policy_->Token(u"DOM\\bob");
  EXPECT_EQ(MaskOf(alice_, shared), kOwnerRights);
  EXPECT_EQ(MaskOf(bob, shared), kRd);

  // The owner may update the ACL; the update flushes the owner's caches only.
  ASSERT_EQ(policy_->PutACL(alice_, shared, u"Sales", u"DOM\\alice", {{u"Clerk", kRd | kUp | kDe}}), 0);
  EXPECT_TRUE(Cached(alice_).empty());
  EXPECT_EQ(MaskOf(alice_, shared), kOwnerRights | kUp | kDe);
  const uint64_t reads = DirectoryReads();
  EXPECT_EQ(MaskOf(bob, shared), kRd);  // from bob's cache
  EXPECT_EQ(DirectoryReads(), reads);
  // Bob's own flush: the second look at the first denial on a fresh thread.
  OnNewThread([&] { EXPECT_EQ(Granted(bob, shared, kUp), 0u); });
  EXPECT_EQ(MaskOf(bob, shared), kRd | kUp | kDe);
  EXPECT_EQ(MaskOf(alice_, shared), kOwnerRights | kUp | kDe);

  // SecReset flushes every token and keeps it.
  ASSERT_EQ(policy_->PutACL(alice_, shared, u"Sales", u"DOM\\alice", {{u"Clerk", kRd}}), 0);
  EXPECT_EQ(MaskOf(bob, shared), kRd | kUp | kDe);
  ASSERT_EQ(Entry<SecResetFn>(SEC_SLOT_SecReset)(), 0);
  EXPECT_TRUE(Cached(bob).empty());
  EXPECT_TRUE(Cached(alice_).empty());
  EXPECT_EQ(MaskOf(bob, shared), kRd);
}

TEST_F(CheckTest, TheFirstDenialOnAThreadIsEvaluatedAgainUnderTheDetailTrace) {
  // Any check marks the thread, also one nested in a mask query (reading an ACL is checked), so
  // the query that fills the cache runs on another thread.
  ASSERT_EQ(MaskOf(nobody_, kDoc2), 0u);
  OnNewThread([&] {
    ASSERT_EQ(host().TraceFlags(), 0u);
    trace_.Clear();
    EXPECT_EQ(Granted(nobody_, kDoc1, kRd), 0u);
    EXPECT_EQ(host().TraceFlags(), SEC_TRACE_DENIAL_SEEN);  // bit 4 back off, bit 31 stays
    // The caches are flushed before the detail trace is turned on; the evaluation is traced.
    const std::vector<std::string> texts = DetailTexts();
    EXPECT_FALSE(Contains(texts, FlushedLine(nobody_)));
    EXPECT_TRUE(Contains(texts, "Object type=T APP.Doc1"));
    EXPECT_TRUE(Contains(texts, "Prefix APP added to cache"));
    // The flush dropped Doc2; the second evaluation cached Doc1 again.
    EXPECT_EQ(Cached(nobody_), std::vector<std::string>{"APP: T.Doc1"});
    EXPECT_TRUE(host().Reports().empty());  // a refusal is no error

    // A later denial on the same thread is answered as it is.
    trace_.Clear();
    EXPECT_EQ(Granted(nobody_, kDoc2, kRd), 0u);
    EXPECT_TRUE(DetailTexts().empty());
    EXPECT_EQ(Cached(nobody_), std::vector<std::string>{"APP: T.Doc2 T.Doc1"});
  });

  // A granted check marks the thread too.
  OnNewThread([&] {
    EXPECT_EQ(Granted(alice_, kDoc1, kRd), 1u);
    EXPECT_EQ(host().TraceFlags(), SEC_TRACE_DENIAL_SEEN);
    trace_.Clear();
    EXPECT_EQ(Granted(nobody_, kBook, kRd), 0u);
    EXPECT_TRUE(DetailTexts().empty());
  });

  // Under the detail trace the denial is traced as it happens, without a second look.
  OnNewThread([&] {
    host().SetTraceFlags(SEC_TRACE_DETAIL);
    trace_.Clear();
    EXPECT_EQ(Granted(nobody_, kDoc1, kUp), 0u);
    EXPECT_EQ(host().TraceFlags(), SEC_TRACE_DETAIL | SEC_TRACE_DENIAL_SEEN);
    EXPECT_FALSE(Contains(DetailTexts(), FlushedLine(nobody_)));
    EXPECT_EQ(Cached(nobody_), (std::vector<std::string>{"LIB: T.Book", "APP: T.Doc2 T.Doc1"}));
  });
}

// The check that the host finds in the vector, counting who is checked before it asks the
// component's own.
struct CountingCheck {
  static inline SecCheckAccessFn own = nullptr;
  static inline std::vector<SEC_Token> tokens;
  static SEC_RC Check(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                      SEC_AccessMask required, uint32_t* granted) {
    tokens.push_back(token);
    return own(token, type, prefix, name, required, granted);
  }
};

TEST_F(CheckTest, ReadingTheACLOfAMaskIsACheckOfItsOwn) {
  // The ACL behind a mask is read under the privileged token, and that read is checked like any
  // other: it marks the thread as one where a check ran.
  OnNewThread([&] {
    ASSERT_EQ(host().TraceFlags(), 0u);
    EXPECT_EQ(MaskOf(alice_, kDoc1), kRd | kUp);
    EXPECT_EQ(host().TraceFlags(), SEC_TRACE_DENIAL_SEEN);
  });
  // Under the entry trace its frame shows, and that of the mask it asks for.
  OnNewThread([&] {
    host().SetTraceFlags(SEC_TRACE_ENTRY);
    trace_.Clear();
    EXPECT_EQ(MaskOf(alice_, kBook), kRd | kUp);
    std::vector<std::string> entered;
    for (const auto& line : trace_.LinesWithTag("STDE")) entered.push_back(line.operation);
    for (const char* operation : {"SecOpenACL", "SecCheckAccess"}) {
      EXPECT_EQ(std::count(entered.begin(), entered.end(), operation), 1) << operation;
    }
    EXPECT_EQ(std::count(entered.begin(), entered.end(), "SecGetAccessMask"),
              2);  // the query and the check's
  });

  // A check that the host put in the vector is asked about that read, and its answer counts.
  QX7Slot* vector = host().component_vector();
  CountingCheck::own = reinterpret_cast<SecCheckAccessFn>(vector[SEC_SLOT_SecCheckAccess]);
  CountingCheck::tokens.clear();
  vector[SEC_SLOT_SecCheckAccess] = reinterpret_cast<QX7Slot>(&CountingCheck::Check);
  const SEC_AccessMask mask = MaskOf(alice_, kDoc2);
  vector[SEC_SLOT_SecCheckAccess] = reinterpret_cast<QX7Slot>(CountingCheck::own);
  EXPECT_EQ(mask, kRd | kUp);
  EXPECT_EQ(CountingCheck::tokens, std::vector<SEC_Token>{SEC_PRIVILEGED_TOKEN});
}

TEST_F(CheckTest, AFlushEmptiesTheListsAndTheIndexTogether) {
  for (const ObjectName* object : {&kDoc1, &kDoc2, &kBook}) MaskOf(alice_, *object);
  ASSERT_EQ(Data(alice_)->indexes->objects.size(), 3u);
  ASSERT_EQ(Entry<SecResetFn>(SEC_SLOT_SecReset)(), 0);
  const TokenData* data = Data(alice_);
  EXPECT_EQ(data->prefixes.count + data->acds.count, 0u);
  EXPECT_EQ(data->prefixes.first, nullptr);
  EXPECT_EQ(data->indexes->objects.size() + data->indexes->prefixes.size() + data->indexes->acds.size(), 0u);
  // Answered anew, and cached again.
  const uint64_t reads = DirectoryReads();
  EXPECT_EQ(MaskOf(alice_, kDoc1), kRd | kUp);
  EXPECT_GT(DirectoryReads(), reads);
  EXPECT_EQ(Cached(alice_), std::vector<std::string>{"APP: T.Doc1"});
  EXPECT_EQ(data->indexes->acds.size(), 1u);
}

}  // namespace
}  // namespace qx7sec::testing
