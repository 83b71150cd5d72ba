// The object-access check that public operations make before their work: skipped while internal
// checks are off, otherwise asked of SecCheckAccess through the function vector; a refusal is
// traced with "EXCP" and ends the operation with SECERR_ACCESS_DENIED.
//
// Runs inside the caller's frame, under the gate the caller holds.
#ifndef QX7SEC_COMPONENT_ACCESS_CHECK_H_
#define QX7SEC_COMPONENT_ACCESS_CHECK_H_

#include "component/frame.h"
#include "qx7sec/codes.h"

namespace qx7sec {

// Room for a long principal name and its terminator.
inline constexpr std::size_t kPrincipalCapacity = 277;

// Whether a mask `held` gives every right of `required`: the one rule of a check's answer.
inline bool Grants(SEC_AccessMask held, SEC_AccessMask required) { return (held & required) == required; }

// Marks the thread's own word of the trace flags: a check ran on this thread (bit 31), so that
// its first denial is asked again under the detail trace.
inline void MarkCheckRan(QX7HostThreadBlock* thread) {
  thread->trace_flags[kComponent] |= SEC_TRACE_DENIAL_SEEN;
}

// The 20-character text of a mask: "Rd", "Up", "De", "Ex", "AR", "AU", "AD" for the bits 0x1 to
// 0x40 at 3-character steps, blanks elsewhere, and a terminator.
void AccessLetters(SEC_AccessMask mask, char (&text)[21]);

// Checks that `token` holds every right of `mask` on the object (type, prefix, name). Returns 0
// when granted (or not checked); otherwise the code it set in the frame: class 4 with
// SecCheckAccess's code, or class 2 SECERR_ACCESS_DENIED with "Obj=<name>; Principal=<long name>".
Reported CheckAccess(Frame& frame, SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                     SEC_AccessMask mask);

// As CheckAccess, with one more way past it: where `token` is refused `mask` on the object, or
// the check cannot be made (the object's ACL cannot be read), an administrator (a holder of Up
// on the default ACD, as HoldsAccess answers) passes. For an operation that an administrator must
// be able to make on any object, one whose ACL a squatter owns or one that is damaged. Otherwise
// the object's refusal or failure is reported, as CheckAccess reports it.
Reported CheckAccessOrAdministrator(Frame& frame, SEC_Token token, char type, const char16_t* prefix,
                                    const char16_t* name, SEC_AccessMask mask);

// The same for the default ACD (its ACL, kDefaultACDACL in well_known.h), with its own texts.
Reported CheckDefaultACDAccess(Frame& frame, SEC_Token token, SEC_AccessMask mask);

// Whether `token` holds every right of `mask` on the object (type, prefix, name), by the mask
// that SecGetAccessMask answers through the function vector; nothing is reported in the caller's
// frame. Unlike CheckAccess it never passes for want of an answer: a query that fails (an ACL
// that cannot be read or evaluated) answers false, and it asks even while internal checks are
// off. For a decision that a right merely allows, not for the check an operation must pass.
bool HoldsAccess(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                 SEC_AccessMask mask);

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_ACCESS_CHECK_H_
