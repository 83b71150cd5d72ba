// The security state: four switches, two values and the default ACD owner, stored in the default
// ACD's directory record and cached in the process block until the directory's change stamp moves
// (component/frame.cpp); SecGetState loads and reports it, SecInitialize creates it once,
// SecSetState changes it. A record that holds no state fails closed with SECERR_DSS_DAMAGED.
//
// All of it runs under the component gate; the internal load (token 0xFFFFFFFF) runs inside the
// caller's hold and neither takes nor gives back the gate. A host that asks for the state with
// that token on a thread that holds no gate makes it the outermost operation, which takes the
// gate (component/frame.h): the load then begins after the directory's changes were followed,
// and none of the operations it calls follows them again while it runs.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "component/access_check.h"
#include "component/binding.h"
#include "component/entry_points.h"
#include "component/frame.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "component/security_state.h"
#include "component/wide_text.h"
#include "definitions/definitions.h"
#include "directory/seccdsss.h"
#include "qx7sec/directory.h"
#include "qx7sec/portable.h"

namespace {

using qx7sec::Frame;
using qx7sec::Gate;
using qx7sec::HeldHandle;
using qx7sec::OwnEntry;
using qx7sec::Reported;
using qx7sec::RunPublic;
using qx7sec::StateTest;
using qx7sec::TemporaryHeap;

constexpr const char* kSource = "SECCSTAT.c";

// The thread's directory connection is usable: a connection record, its session, and the
// session's open word.
bool HasDirectoryConnection(const QX7HostThreadBlock* thread) {
  if (thread == nullptr || thread->directory_connection == nullptr) return false;
  const auto* connection = static_cast<const QX7DirectoryConnection*>(thread->directory_connection);
  return connection->session != nullptr && connection->session->open != 0;
}

// Internal checks are on while a checking switch (1, 2 or 3) is on, unless the host turned them
// off for this call (trace bit 30).
void SetInternalChecks(Frame& f, bool any_switch_on) {
  f.process()->internal_checks = any_switch_on && !f.Traces(SEC_TRACE_NO_INTERNAL) ? 1 : 0;
}

bool StateOk(SEC_RC rc) { return rc == 0 || rc == SECERR_NOT_FOUND; }

// The stored state: every switch known (on or off), then the two values as sixteen upper-case
// hexadecimal digits, exactly as SecSetState writes it. Anything else is damage.
bool IsStateText(std::u16string_view text) {
  if (text.size() != qx7sec::kStateTextLength) return false;
  const qx7sec::SecurityState state(text);
  for (const qx7sec::Switch s : qx7sec::kSwitches) {
    if (!state.known(s)) return false;
  }
  for (const char16_t c : text.substr(qx7sec::kSwitchCharacters)) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

// Codes with which reading the record's data says that it is not an ACD's.
bool DataDamaged(SEC_RC rc) {
  return rc == SECERR_INVALID_STRUCT_ID || rc == SECERR_POR_TO_STR_FAILED || rc == SECERR_INVALID_OWNER;
}

// Marks the thread that loads the state for as long as the load runs. Reading the state's ACL
// runs the state test again; a load that comes back to itself on this thread is refused instead
// of starting another.
class StateLoad {
 public:
  explicit StateLoad(Frame& f) : process_(f.process()), previous_(process_->state_loader) {
    process_->state_loader = f.thread();
  }
  StateLoad(const StateLoad&) = delete;
  StateLoad& operator=(const StateLoad&) = delete;
  ~StateLoad() { process_->state_loader = previous_; }

  static bool Running(const Frame& f) { return f.process()->state_loader == f.thread(); }

 private:
  SECProcessBlock* process_;
  const void* previous_;
};

// Reads the default ACD's record into the cached state and its ACL's owner into the cached
// owner. A missing record leaves the state 0: security is not initialized. A damaged one (a text
// that is no state, data that is no ACD) leaves it 0 too, and fails closed.
Reported LoadState(Frame& f, HeldHandle& acl_handle) {
  SECProcessBlock* process = f.process();
  if (!HasDirectoryConnection(f.thread())) {
    return f.CalleeFailed(SECERR_NULL_THREAD_BLK, "No QRX Directory connection");
  }
  if (StateLoad::Running(f)) return f.Fail(SECERR_DSS_DAMAGED, "Security state load re-entered");
  StateLoad running(f);

  // The record's data is read only for its structure identifier; its tree goes with this heap.
  TemporaryHeap tree(f, "SecGetState");
  if (const SEC_RC rc = tree.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");
  char16_t text[std::size(DSSSecurityBlock{}.acd_id)] = {};
  char struct_id[QX7_STRUCT_ID_LENGTH + 1] = {};
  const qx7sec::SecurityRecordKey& key = qx7sec::kStateRecord;
  SEC_RC rc = SecIntGetDSSSec(f.thread(), process, tree.get(), key.type, key.prefix, key.name, text, nullptr,
                              {}, {}, {}, struct_id);
  if (rc == SECERR_NOT_FOUND) return f.Done();
  if (DataDamaged(rc)) return f.Fail(SECERR_DSS_DAMAGED, "Security state record damaged");
  if (rc != 0) return f.CalleeFailed(rc, "SecIntGetDSSSec");
  if (!IsStateText(text) || std::string_view(struct_id) != qx7sec::kACDStructId) {
    return f.Fail(SECERR_DSS_DAMAGED, "Security state record damaged");
  }

  // The four characters and the sixteen digits go in first: opening the ACL runs the state test,
  // which finds the state loaded.
  qx7sec::ReadStateText(*process, text);
  const qx7sec::SecurityState loaded(*process);
  SetInternalChecks(f, loaded.access_security() || loaded.privilege_security() || loaded.third_access());

  SEC_ACLData acl{};
  acl.Length = sizeof(SEC_ACLData);
  acl.ObjectType = qx7sec::kDefaultACDACL.type;
  qx7sec::CopyField(acl.Prefix, qx7sec::kDefaultACDACL.prefix);
  qx7sec::CopyField(acl.Name, qx7sec::kDefaultACDACL.name);
  auto open_acl = OwnEntry<SecOpenACLFn>(SEC_SLOT_SecOpenACL);
  rc = open_acl != nullptr ? open_acl(SEC_PRIVILEGED_TOKEN, &acl, acl_handle.Receive()) : SECERR_NDEFSERV;
  if (rc == 0) qx7sec::CopyField(process->owner, acl.Owner);
  if (!StateOk(rc)) return f.CalleeFailed(rc, "SecIntGetDSSSec");
  return f.Done();
}

// The state as the caller sees it.
Reported ReportState(Frame& f, SEC_StateData& state) {
  const SECProcessBlock* process = f.process();
  const qx7sec::SecurityState current(*process);
  state.Initialized = current.initialized() ? 1 : 0;
  uint32_t* switches[] = {&state.Switch1, &state.Switch2, &state.Switch3, &state.Switch4};
  for (std::size_t k = 0; k < std::size(qx7sec::kSwitches); ++k) {
    *switches[k] = current.on(qx7sec::kSwitches[k]) ? 1 : 0;
  }

  state.Value1 = 0;
  state.Value2 = 0;
  char digits[SEC_STATE_DIGITS + 1] = {};
  auto narrow = qx7sec::HostService<ENVX_WcharToCharFn>(QX7_VEC_ENV, ENV_SLOT_WCHAR_TO_CHAR);
  uint32_t written = 0;
  const int32_t host_rc =
      narrow != nullptr ? narrow(f.thread(), QX7_CODE_PAGE_DEFAULT, QX7_CONVERT_OPTION, process->state_digits,
                                 SEC_STATE_DIGITS * sizeof(char16_t), digits, SEC_STATE_DIGITS, &written)
                        : -1;
  // Digits that cannot be read (not loaded, or not converted) report the values 0.
  if (host_rc == 0) std::sscanf(digits, "%8X%8X", &state.Value1, &state.Value2);
  qx7sec::CopyField(state.Owner, process->owner);
  return f.Done();
}

// Puts `owner` into the cache and makes it the owner of the default ACD's ACL and of the
// template ACL (which may not exist).
Reported ChangeOwner(Frame& f, const char16_t* owner) {
  qx7sec::CopyField(f.process()->owner, owner);
  const qx7sec::SecurityRecordKey& acl = qx7sec::kDefaultACDACL;
  SEC_RC rc = SecIntModDSSACL(f.thread(), f.process(), acl.type, acl.prefix, acl.name);
  if (rc != 0) return f.CalleeFailed(rc, "SEC_UpdateACD");
  rc = SecIntModDSSACL(f.thread(), f.process(), qx7sec::kTemplateType, qx7sec::kTemplatePrefix,
                       qx7sec::kDefaultACDName);
  if (rc != 0 && rc != SECERR_NOT_FOUND) return f.CalleeFailed(rc, "SEC_UpdateACD");
  return f.Done();
}

SEC_RC LoadThroughVector() {
  auto get_state = OwnEntry<SecGetStateFn>(SEC_SLOT_SecGetState);
  return get_state != nullptr ? get_state(SEC_PRIVILEGED_TOKEN, nullptr)
                              : static_cast<SEC_RC>(SECERR_NDEFSERV);
}

}  // namespace

SEC_RC SecGetState(SEC_Token token, SEC_StateData* state) {
  const bool internal = token == SEC_PRIVILEGED_TOKEN;
  return RunPublic({"SecGetState", kSource, internal ? Gate::kSkip : Gate::kTake, StateTest::kSkip},
                   [&](Frame& f) -> Reported {
                     if (!internal) {
                       if (state == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_StateData invalid");
                       if (state->Length != sizeof(SEC_StateData)) {
                         return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_StateData structure");
                       }
                       if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
                     }
                     // The default ACD's ACL, opened to read its owner, is closed as the body ends.
                     HeldHandle acl_handle(f);
                     if (!qx7sec::SecurityState(*f.process()).initialized()) {
                       if (const Reported rc = LoadState(f, acl_handle)) return rc;
                     }
                     if (state != nullptr) return ReportState(f, *state);
                     return f.Done();
                   });
}

SEC_RC SecInitialize(SEC_Token token) {
  return RunPublic({"SecInitialize", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
    // A state that cannot be read is not taken for "not initialized".
    if (const SEC_RC rc = LoadThroughVector(); rc != 0) return f.CalleeFailed(rc, "SecGetState");
    SECProcessBlock* process = f.process();
    if (qx7sec::SecurityState(*process).initialized()) {
      return f.Fail(SECERR_INVALID_STATE, "Security already initialized");
    }

    // While it runs every switch reads as off; a failure from here on leaves '*' in this process.
    qx7sec::MarkInitializing(*process);

    HeldHandle acd_handle(f);
    SEC_ACDData acd{};
    acd.Length = sizeof(SEC_ACDData);
    auto open_acd = OwnEntry<SecOpenACDFn>(SEC_SLOT_SecOpenACD);
    SEC_RC rc = open_acd != nullptr ? open_acd(token, &acd, acd_handle.Receive()) : SECERR_NDEFSERV;
    if (rc != 0) return f.CalleeFailed(rc, "SEC_OpenACD");
    qx7sec::CopyField(acd.Name, qx7sec::kDefaultACDName);
    qx7sec::CopyField(acd.Description, u"Zelto system-created Default");
    auto update_acd = OwnEntry<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD);
    rc = update_acd != nullptr ? update_acd(acd_handle.get(), &acd) : SECERR_NDEFSERV;
    if (rc == SECERR_INVALID_STATE && acd.Action == 2) {
      // The update found the default ACD stored: another process initialized security meanwhile.
      // This one wrote nothing, and loads the other's state at its next operation.
      qx7sec::ForgetState(*process);
      return f.Fail(SECERR_INVALID_STATE, "Security already initialized");
    }
    if (rc != 0) return f.CalleeFailed(rc, "SEC_UpdateACD");

    // Read while the state is '*', the record has every switch off and both values 0; storing it
    // as read writes that state. Each call reports its own failure.
    SEC_StateData initial{};
    initial.Length = sizeof(SEC_StateData);
    SecGetState(token, &initial);
    SecSetState(token, &initial);
    return f.Done();
  });
}

SEC_RC SecSetState(SEC_Token token, SEC_StateData* state) {
  return RunPublic({"SecSetState", kSource, Gate::kTake, StateTest::kRun}, [&](Frame& f) -> Reported {
    if (state == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_StateData invalid");
    if (state->Length != sizeof(SEC_StateData)) {
      return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_StateData structure");
    }
    // The process state holds at most this many characters of an owner; a longer one is refused,
    // never cut into another principal's name.
    if (qx7sec::FieldView(state->Owner).size() > SEC_OWNER_CHARS) {
      return f.Fail(SECERR_INVALID_OWNER, "Invalid owner");
    }
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
    // The state can switch all security off, so changing it takes Up on the default ACD.
    if (token != SEC_PRIVILEGED_TOKEN) {
      if (const Reported rc = qx7sec::CheckDefaultACDAccess(f, token, SEC_ACCESS_UPDATE)) return rc;
    }

    LoadThroughVector();
    SECProcessBlock* process = f.process();
    if (qx7sec::CompareWide(state->Owner, process->owner) != 0) {
      if (const Reported rc = ChangeOwner(f, state->Owner)) return rc;
    }

    const uint32_t switches[] = {state->Switch1, state->Switch2, state->Switch3, state->Switch4};
    qx7sec::ForgetState(*process);
    for (std::size_t k = 0; k < std::size(qx7sec::kSwitches); ++k) {
      qx7sec::SetSwitch(*process, qx7sec::kSwitches[k], switches[k] != 0);
    }
    char digits[qx7sec::kStateTextLength] = {};
    qx7sec::HostFormat(digits, sizeof digits, "%.8X%.8X", state->Value1, state->Value2);
    for (std::size_t k = 0; k < SEC_STATE_DIGITS && digits[k] != '\0'; ++k) {
      process->state_digits[k] = static_cast<char16_t>(digits[k]);
    }

    if (const SEC_RC rc = SecIntModDSSACD(f.thread(), process); rc != 0) {
      return f.CalleeFailed(rc, "SEC_UpdateACD");
    }
    SetInternalChecks(f, state->Switch1 != 0 || state->Switch2 != 0 || state->Switch3 != 0);
    return f.Done();
  });
}
