// The object-access check of public operations. See access_check.h.
#include "component/access_check.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "component/binding.h"
#include "component/entry_points.h"
#include "component/security_state.h"
#include "component/well_known.h"

namespace qx7sec {
namespace {

// The letters of the rights 0x1 to 0x40: a pair and a blank each.
constexpr std::string_view kLetters[] = {"Rd", "Up", "De", "Ex", "AR", "AU", "AD"};
constexpr std::size_t kLetterStep = 3;
static_assert(std::ranges::all_of(kLetters,
                                  [](std::string_view pair) { return pair.size() + 1 == kLetterStep; }));

// Operations without a state test (the deletes and updates) may be the first call of a process:
// the switch that turns the checks off is only known once the state is read, so it is read here,
// and a state that cannot be read refuses rather than grants.
Reported EnsureState(Frame& f) {
  const SecurityState state(*f.process());
  if (state.loaded() || state.initializing()) return f.Done();
  auto get_state = OwnEntry<SecGetStateFn>(SEC_SLOT_SecGetState);
  const SEC_RC rc = get_state != nullptr ? get_state(SEC_PRIVILEGED_TOKEN, nullptr) : SECERR_NDEFSERV;
  if (rc != 0) return f.CalleeFailed(rc, "SecGetState");
  return f.Done();
}

// The privileged token holds every right: its check through the function vector grants, and
// leaves on the thread only the mark that a check ran there. That answer is given here when the
// check and the mask query in the vector are this component's own and their frames would show
// nothing (StandInForNestedFrame).
bool QuietPrivilegedGrant(Frame& f, SEC_Token token, const char16_t* prefix, SEC_AccessMask mask) {
  if (token != SEC_PRIVILEGED_TOKEN || prefix == nullptr || mask == 0) return false;
  if (OwnEntry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess) != &SecCheckAccess ||
      OwnEntry<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask) != &SecGetAccessMask) {
    return false;
  }
  // The privileged token holds every right, and only those: a mask beyond them is refused.
  if (!Grants(SEC_ACCESS_ALL, mask)) return false;
  if (!StandInForNestedFrame(f)) return false;
  MarkCheckRan(f.thread());
  return true;
}

// The text of the request, "<letters> access request for ...", into `request`; returns its length.
int32_t FormatRequest(char (&request)[QX7_TRACE_TEXT_CAPACITY], char type, const char16_t* prefix,
                      const char16_t* name, SEC_AccessMask mask, bool default_acd) {
  char letters[21];
  AccessLetters(mask, letters);
  return default_acd ? HostFormat(request, sizeof request, "%s access request for default ACD", letters)
                     : HostFormat(request, sizeof request, "%s access request for object type=%c %S.%S",
                                  letters, static_cast<int>(type), prefix, name);
}

// Whether `token` administers the default ACD: holds Up on it.
bool IsAdministrator(SEC_Token token) {
  return HoldsAccess(token, kDefaultACDACL.type, kDefaultACDACL.prefix, kDefaultACDACL.name,
                     SEC_ACCESS_UPDATE);
}

// Who passes a check besides the holders of its rights.
enum class Also : bool { kNobody, kAdministrator };

Reported Check(Frame& f, SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
               SEC_AccessMask mask, bool default_acd, Also also = Also::kNobody) {
  if (const Reported rc = EnsureState(f)) return rc;
  if (f.process()->internal_checks == 0) {
    constexpr std::string_view kText = "Internal checks disabled";
    if (f.Traces(SEC_TRACE_DETAIL)) f.TracePoint("SL05", kText.data(), kText.size());
    return f.Done();
  }
  if (QuietPrivilegedGrant(f, token, prefix, mask)) return f.Done();
  // The request's text is made only for the trace: the detail line before the check, the line
  // of a refusal after it.
  char request[QX7_TRACE_TEXT_CAPACITY];
  const bool detail = f.Traces(SEC_TRACE_DETAIL);
  int32_t length = 0;
  if (detail) {
    length = FormatRequest(request, type, prefix, name, mask, default_acd);
    f.TracePoint("SL05", request, static_cast<std::size_t>(length));
  }

  uint32_t granted = 0;
  auto check = OwnEntry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess);
  const SEC_RC rc = check != nullptr ? check(token, type, prefix, name, mask, &granted) : SECERR_NDEFSERV;
  if (rc == 0 && granted != 0) return f.Done();
  // Asked only once the object's own check refused or could not be made (an ACL that cannot be
  // read); without that way past it, the first answer stands.
  if (also == Also::kAdministrator && IsAdministrator(token)) {
    constexpr std::string_view kText = "Granted to an administrator of the default ACD";
    if (detail) f.TracePoint("SL05", kText.data(), kText.size());
    return f.Done();
  }
  if (rc != 0) return f.CalleeFailed(rc, "SecCheckAccess");

  // A refusal is always traced.
  if (!detail) length = FormatRequest(request, type, prefix, name, mask, default_acd);
  f.TracePoint("EXCP", request, static_cast<std::size_t>(length));
  char16_t principal[kPrincipalCapacity] = {};
  if (auto long_name = OwnEntry<SecGetLongPrincipalNameFn>(SEC_SLOT_SecGetLongPrincipalName)) {
    long_name(token, principal);
  }
  if (default_acd) {
    return f.FailFormat(SECERR_ACCESS_DENIED, Where::current(), "Obj=Default ACD; Principal=%S", principal);
  }
  return f.FailFormat(SECERR_ACCESS_DENIED, Where::current(), "Obj=%S; Principal=%S", name, principal);
}

}  // namespace

void AccessLetters(SEC_AccessMask mask, char (&text)[21]) {
  constexpr std::size_t kLength = sizeof text - 1;
  static_assert(kLength == std::size(kLetters) * kLetterStep - 1);
  std::memset(text, ' ', kLength);
  text[kLength] = '\0';
  for (std::size_t bit = 0; bit < std::size(kLetters); ++bit) {
    if ((mask & (1u << bit)) != 0) kLetters[bit].copy(text + kLetterStep * bit, kLetters[bit].size());
  }
}

Reported CheckAccess(Frame& frame, SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                     SEC_AccessMask mask) {
  return Check(frame, token, type, prefix, name, mask, false);
}

bool HoldsAccess(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                 SEC_AccessMask mask) {
  SEC_AccessMask held = 0;
  const SEC_RC rc = CallOwn<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask, token, type, prefix, name, &held);
  return rc == 0 && mask != 0 && (held & mask) == mask;
}

Reported CheckAccessOrAdministrator(Frame& frame, SEC_Token token, char type, const char16_t* prefix,
                                    const char16_t* name, SEC_AccessMask mask) {
  return Check(frame, token, type, prefix, name, mask, false, Also::kAdministrator);
}

Reported CheckDefaultACDAccess(Frame& frame, SEC_Token token, SEC_AccessMask mask) {
  return Check(frame, token, kDefaultACDACL.type, kDefaultACDACL.prefix, kDefaultACDACL.name, mask, true);
}

}  // namespace qx7sec
