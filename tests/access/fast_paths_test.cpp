// The shortcuts of a check, each run against the path it stands in for: every case is asked twice
// from the same start, once as the host asks it (the shortcuts answer) and once with what makes the
// full path run instead (a trace bit that would show the skipped frames, or a function the host put
// in the vector), and both must end alike: the code, the report, the error area, the answer, the
// thread's flags and what the token caches.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "access/access.h"
#include "host/faults.h"
#include "testing/policy.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using policy::ObjectName;
using policy::RoleSpec;
using qx7host::Fault;
using qx7host::Faults;

constexpr SEC_AccessMask kRd = SEC_ACCESS_READ, kUp = SEC_ACCESS_UPDATE, kDe = SEC_ACCESS_DELETE;

// The shortcuts, as bits.
enum Shortcut : unsigned {
  kMask = 1,        // SecCheckAccess answers the mask query itself (QuietMask)
  kToken = 2,       // a token validated without SecIntValidateHandle's frame (TokenFromHandle)
  kRoles = 4,       // the roles of an ACD read from its handle (QuietRoleCalls)
  kPrivileged = 8,  // the privileged token's check granted in place (QuietPrivilegedGrant)
};

// A check whose function in the vector is not the component's own: it forwards to it.
struct ForwardedCheck {
  static inline SecCheckAccessFn own = nullptr;
  static SEC_RC Check(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                      SEC_AccessMask required, uint32_t* granted) {
    return own(token, type, prefix, name, required, granted);
  }
};

// What makes a full path run: `traces` set on the thread, and the check in the vector a
// forwarder when `forward_check`. `turns_off` are the shortcuts that then step aside.
struct Path {
  const char* what;
  uint32_t traces;
  bool forward_check;
  unsigned turns_off;
};

// Every frame that a shortcut stands in for would show under the entry trace; success reports
// (trace bit 1) need the token validation's frame too; the handle trace shows the role handles;
// and a check that the host put in the vector must be asked.
const Path kPaths[] = {
    {"the entry trace", SEC_TRACE_ENTRY, false, kMask | kRoles | kPrivileged},
    {"success reports", SEC_TRACE_EXIT, false, kMask | kToken | kRoles | kPrivileged},
    {"the handle trace", SEC_TRACE_HANDLES, false, kRoles},
    {"a check of the host's", 0, true, kPrivileged},
};

enum class Who { kClerk, kPrivileged, kDestroyed, kReused, kNegativeIndex, kPastTheTable, kACDHandle };
enum class Op { kCheck, kMask };
// The switches: access security on; every switch off; only the third switch on.
enum class Switches { kOn, kOff, kThird };

const ObjectName kDoc{'T', u"APP", u"Doc"};

struct Case {
  const char* what;
  Op op = Op::kCheck;
  Who who = Who::kClerk;
  char type = 'T';
  const char16_t* prefix = u"APP";
  const char16_t* name = u"Doc";
  SEC_AccessMask required = kRd;  // of a check
  bool cached = false;            // asked once before, so that the token caches the answer
  uint32_t flags = 0;             // the thread's own trace flags for the call
  Switches switches = Switches::kOn;
  bool directory_fails = false;  // the first record read fails
  unsigned answers = 0;          // the shortcuts that answer when nothing turns them off
};

constexpr uint32_t kSeen = SEC_TRACE_DENIAL_SEEN;
constexpr unsigned kFirstAnswer = kToken | kRoles | kPrivileged;

// A first answer reads the object's ACL and its ACD under the privileged token and works out the
// token's roles; the first denial on a thread is asked again, under the detail trace.
const Case kCases[] = {
    {.what = "granted, first answer", .answers = kFirstAnswer},
    {.what = "granted, cached", .required = kRd | kUp, .cached = true, .answers = kMask},
    {.what = "denied, first answer", .required = kRd | kDe, .answers = kFirstAnswer},
    {.what = "denied, cached, first denial on the thread",
     .required = kDe,
     .cached = true,
     .answers = kMask | kToken},
    {.what = "denied, cached, after a denial",
     .required = kDe,
     .cached = true,
     .flags = kSeen,
     .answers = kMask},
    {.what = "no ACL, asked again (it is never cached)",
     .name = u"NoACL",
     .cached = true,
     .answers = kToken | kPrivileged},
    {.what = "the default ACD, asked without a key",
     .type = '+',
     .prefix = u"",
     .name = nullptr,
     .cached = true,
     .flags = kSeen,
     .answers = kMask},
    {.what = "the default ACD, asked by its key after asking without",
     .type = '+',
     .prefix = u"S_QRX_ACD",
     .name = u"(Default)",
     .cached = true,
     .flags = kSeen,
     .answers = kMask},
    {.what = "switches off", .required = kDe, .switches = Switches::kOff, .answers = kMask},
    {.what = "switches off, queries refuse",
     .flags = SEC_TRACE_SECURITY_OFF,
     .switches = Switches::kOff,
     .answers = kToken},
    {.what = "only the third switch on, cached",
     .required = kDe,
     .cached = true,
     .flags = kSeen,
     .switches = Switches::kThird,
     .answers = kMask},
    {.what = "the privileged token", .who = Who::kPrivileged},
    {.what = "a destroyed token", .who = Who::kDestroyed},
    {.what = "a destroyed token whose entry holds another", .who = Who::kReused, .cached = true},
    {.what = "a token of a negative index", .who = Who::kNegativeIndex},
    {.what = "a token past the table", .who = Who::kPastTheTable},
    {.what = "an ACD handle for a token", .who = Who::kACDHandle},
    {.what = "no prefix", .prefix = nullptr},
    {.what = "no rights asked for", .required = 0},
    {.what = "no type", .type = 0},
    {.what = "no name", .name = nullptr, .answers = kToken},
    {.what = "the directory fails a first answer",
     .flags = kSeen,
     .directory_fails = true,
     .answers = kToken | kPrivileged},
    {.what = "a mask, first answer", .op = Op::kMask, .answers = kFirstAnswer},
    {.what = "a mask, cached", .op = Op::kMask, .cached = true, .answers = kToken},
    {.what = "a mask, no name", .op = Op::kMask, .name = nullptr, .answers = kToken},
};

// How a call ended, and what it left behind.
struct Observed {
  SEC_RC rc = 0;
  uint32_t outcome_class = 0;  // of the called operation's report; 1 when it reported nothing
  int16_t code = 0;
  std::string message;
  uint32_t answer = 0;  // the mask or the granted flag written, 0xDEAD when none
  std::array<unsigned char, QX7_ERROR_AREA_SIZE> error_area{};
  uint32_t flags = 0;   // the thread's trace flags afterwards, without those of the path
  std::string cache;    // what the token caches afterwards
  uint64_t frames = 0;  // frames entered by the call

  bool operator==(const Observed& other) const {
    return rc == other.rc && outcome_class == other.outcome_class && code == other.code &&
           message == other.message && answer == other.answer && error_area == other.error_area &&
           flags == other.flags && cache == other.cache;
  }
};

std::ostream& operator<<(std::ostream& out, const Observed& o) {
  int written = 0;
  for (unsigned char byte : o.error_area) written += byte != 0 ? 1 : 0;
  return out << "rc " << o.rc << ", class " << o.outcome_class << ", code " << o.code << " \"" << o.message
             << "\", answer " << o.answer << ", " << written << " bytes of the error area set, flags "
             << std::hex << o.flags << std::dec << ", cache {" << o.cache << "}, " << o.frames << " frames";
}

uint64_t FramesEntered() {
  return Faults::Calls(QX7_VEC_ENV, ENV_SLOT_FRAME_ENTER) +
         Faults::Calls(QX7_VEC_ENV, ENV_SLOT_INTERNAL_FRAME_ENTER);
}

class FastPathTest : public ComponentTest {
 protected:
  FastPathTest() : ComponentTest({.directory = true, .initialized = true}) {}
  void SetUp() override {
    ComponentTest::SetUp();
    if (HasFatalFailure()) return;
    // Roles the clerk does not hold are what the role shortcut skips.
    ASSERT_EQ(policy().PutACD(admin_, u"Sales",
                              {RoleSpec{u"Auditor", {u"DOM\\audit"}, {}, {}, {}},
                               RoleSpec{u"Clerk", {u"DOM\\clerk"}, {}, {}, {}},
                               RoleSpec{u"Reader", {}, {u"GRP\\readers"}, {}, {}}}),
              0);
    ASSERT_EQ(policy().PutACL(admin_, kDoc, u"Sales", kAdmin, {{u"Clerk", kRd | kUp}, {u"Reader", kRd}}), 0);
    SetSwitches(true, false);
  }
  void TearDown() override {
    if (ForwardedCheck::own != nullptr) UseForwardedCheck(false);
    ComponentTest::TearDown();
  }

  void UseForwardedCheck(bool on) {
    QX7Slot* vector = host().component_vector();
    if (on) {
      ForwardedCheck::own = reinterpret_cast<SecCheckAccessFn>(vector[SEC_SLOT_SecCheckAccess]);
      vector[SEC_SLOT_SecCheckAccess] = reinterpret_cast<QX7Slot>(&ForwardedCheck::Check);
    } else {
      vector[SEC_SLOT_SecCheckAccess] = reinterpret_cast<QX7Slot>(ForwardedCheck::own);
      ForwardedCheck::own = nullptr;
    }
  }

  SEC_RC Call(const Case& c, SEC_Token token, uint32_t* answer) {
    if (c.op == Op::kMask) {
      return Entry<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(token, c.type, c.prefix, c.name, answer);
    }
    return Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess)(token, c.type, c.prefix, c.name, c.required,
                                                            answer);
  }

  // The token of the case: a new one where it is a real token, so that nothing is cached yet.
  // What it opened besides (a token or an ACD handle) goes to *opened, to be closed after the call.
  SEC_Token Token(Who who, SEC_Handle* opened) {
    switch (who) {
      case Who::kClerk:
        return CreateToken(u"DOM\\clerk", {u"GRP\\readers"});
      case Who::kPrivileged:
        return SEC_PRIVILEGED_TOKEN;
      case Who::kDestroyed: {
        const SEC_Token token = CreateToken(u"DOM\\clerk");
        EXPECT_EQ(policy().DestroyToken(token), 0);
        return token;
      }
      case Who::kReused: {
        const SEC_Token token = CreateToken(u"DOM\\clerk");
        EXPECT_EQ(policy().DestroyToken(token), 0);
        *opened = CreateToken(u"DOM\\clerk");
        EXPECT_EQ(*opened >> 16, token >> 16);
        return token;
      }
      case Who::kNegativeIndex:
        return 0xFFFF0000u | SEC_HANDLE_TOKEN;
      case Who::kPastTheTable:
        return uint32_t{SEC_HANDLE_TABLE_SIZE} << 16 | SEC_HANDLE_TOKEN;
      case Who::kACDHandle: {
        SEC_ACDData acd{};
        acd.Length = sizeof acd;
        PutWide(acd.Name, u"Sales");
        EXPECT_EQ(Entry<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(admin_, &acd, opened), 0);
        return *opened;
      }
    }
    return 0;
  }

  // What a (valid) token caches: prefixes, objects with their masks, ACD entries with the roles
  // held and the name that holds each.
  std::string CacheOf(SEC_Token token) {
    const TokenData& data = *static_cast<const TokenData*>(process_block()->handles[token >> 16].data);
    std::string text;
    for (const PrefixCacheNode* p = data.prefixes.first; p != nullptr; p = p->next) {
      text += policy::Narrow(p->prefix) + ":";
      for (const ObjectCacheNode* o = p->objects.first; o != nullptr; o = o->next) {
        text += " " + policy::Narrow(o->name) + "=" + std::to_string(o->mask);
      }
      text += "; ";
    }
    for (const ACDEntry* a = data.acds.first; a != nullptr; a = a->next) {
      text += "ACD " + policy::Narrow(a->acd_name) + ":";
      for (const MatchedRoleNode* r = a->roles.first; r != nullptr; r = r->next) {
        text += " " + policy::Narrow(r->role) + " via " + policy::Narrow(r->via);
      }
      text += "; ";
    }
    return text;
  }

  // Runs the case from a fresh start: the switches it wants, every cache emptied and the state read
  // again, and a token of its own.
  Observed Run(const Case& c, const Path& path, bool full) {
    Faults::Reset();
    host().SetTraceFlags(0);
    if (c.switches != switches_) {
      SetSwitches(c.switches == Switches::kOn, false, c.switches == Switches::kThird);
      switches_ = c.switches;
    }
    EXPECT_EQ(Entry<SecResetFn>(SEC_SLOT_SecReset)(), 0);
    SEC_StateData state{};
    EXPECT_EQ(policy().GetState(admin_, &state), 0);
    SEC_Handle opened = 0;
    const SEC_Token token = Token(c.who, &opened);
    if (c.cached) {
      // The default ACD is cached by a query without its key, whichever way the case asks; a token
      // whose entry holds another finds that one's cache there.
      Case first = c;
      if (c.type == '+') first.prefix = u"", first.name = nullptr;
      uint32_t answer = 0;
      Call(first, c.who == Who::kReused ? opened : token, &answer);
    }

    host().SetTraceFlags(c.flags | (full ? path.traces : 0));
    if (full && path.forward_check) UseForwardedCheck(true);
    if (c.directory_fails) Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 1, 6100});
    unsigned char* area = reinterpret_cast<unsigned char*>(thread_block()) + QX7_ERROR_AREA_OFFSET;
    std::memset(area, 0x5A, QX7_ERROR_AREA_SIZE);  // what an earlier failure left
    host().ClearReports();

    Observed o;
    const uint64_t frames = FramesEntered();
    o.answer = 0xDEAD;
    o.rc = Call(c, token, &o.answer);
    o.frames = FramesEntered() - frames;

    // The called operation reports last, when it reports at all.
    const auto reports = host().Reports();
    const char* operation = c.op == Op::kMask ? "SecGetAccessMask" : "SecCheckAccess";
    if (!reports.empty() && reports.back().operation == operation) {
      o.outcome_class = reports.back().outcome_class;
      o.code = reports.back().code;
      o.message = reports.back().message;
    } else {
      o.outcome_class = SEC_CLASS_SUCCESS;
    }
    std::memcpy(o.error_area.data(), area, QX7_ERROR_AREA_SIZE);
    o.flags = host().TraceFlags() & ~path.traces;
    if (c.who == Who::kClerk) o.cache = CacheOf(token);

    if (full && path.forward_check) UseForwardedCheck(false);
    host().SetTraceFlags(0);
    Faults::Reset();
    if (c.who == Who::kClerk) {
      EXPECT_EQ(policy().DestroyToken(token), 0);
    }
    if (opened != 0) {
      EXPECT_EQ(c.who == Who::kReused ? policy().DestroyToken(opened) : policy().Close(opened), 0);
    }
    return o;
  }

  Switches switches_ = Switches::kOn;
};

TEST_F(FastPathTest, EachShortcutAnswersAsThePathItStandsFor) {
  for (const Path& path : kPaths) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + ", the full path under " + path.what);
      const Observed quiet = Run(c, path, false);
      const Observed full = Run(c, path, true);
      EXPECT_EQ(quiet, full);
      // The table's own check: a shortcut that answers here saves the frames it stands in for.
      if ((c.answers & path.turns_off) != 0) {
        EXPECT_LT(quiet.frames, full.frames);
      }
    }
  }
}

}  // namespace
}  // namespace qx7sec::testing
