// The access mask of a token on an object: the object's ACL read under the privileged token,
// the token's roles in the ACL's ACD, and the rules that combine them.
//
// SecIntGetAM runs inside the gate that its caller (the mask query) holds; SecIntBuildMask is a
// walk over two lists (each entry that counts traced under bit 4). Neither caches anything: the
// mask cache is the query's.
//
// The rules, in the order they apply:
//  1. No ACL: every right (127), answered as SECERR_NOT_FOUND so the query does not cache it.
//  2. The template ACL ("S_QRX_DFLT"."(Default)") gives AR to everyone; its entries are ignored.
//  3. Otherwise the ACL's mask (ACLMask, also the rule of the ACLs held in a FADS): the grant
//     mask is the OR of the grant entries of the roles the token holds, replaced by the default
//     role access mask when it comes out 0; the deny mask is the OR of their deny entries; the
//     grant mask loses what the deny mask names, and keeps the seven rights.
//  4. Then, past any denial: a privileged token gains Rd and AR; the ACL's owner gains Rd, AR,
//     AU and AD; the owner of the default ACD holds every right.
#include <string_view>

#include "access/access.h"
#include "access/acl_support.h"
#include "component/entry_points.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "trace/secctrac.h"

namespace {

using qx7sec::Frame;
using qx7sec::Reported;
using qx7sec::View;
using qx7sec::acl::kSource;

constexpr SEC_AccessMask kTemplateMask = SEC_ACCESS_ACL_READ;
constexpr SEC_AccessMask kPrivilegedMask = SEC_ACCESS_READ | SEC_ACCESS_ACL_READ;
constexpr SEC_AccessMask kOwnerMask =
    SEC_ACCESS_READ | SEC_ACCESS_ACL_READ | SEC_ACCESS_ACL_UPDATE | SEC_ACCESS_ACL_DELETE;
// The owner's line in the mask trace shows the three ACL rights, not the Rd that comes with them.
constexpr SEC_AccessMask kOwnerTracedMask =
    SEC_ACCESS_ACL_READ | SEC_ACCESS_ACL_UPDATE | SEC_ACCESS_ACL_DELETE;

// The mask that the entries of `aces` give to the roles in `roles`, each entry that counts traced
// into `trace`. An empty list gives 0 without a walk.
Reported BuildMask(Frame& f, const qx7sec::ListHeader<qx7sec::MatchedRoleNode>* roles,
                   qx7sec::ListHeader<qx7sec::ACENode>& aces, qx7sec::MaskTrace& trace,
                   SEC_AccessMask* out_mask) {
  *out_mask = 0;
  if (aces.first == nullptr) return f.Done();
  if (const SEC_RC rc =
          SecIntBuildMask(f.thread(), f.process(), roles, &aces, out_mask, trace.buffer(), trace.position());
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntBuildMask");
  }
  return f.Done();
}

}  // namespace

namespace qx7sec {

Reported ACLMask(Frame& f, const ListHeader<MatchedRoleNode>* roles, ACLBody& acl, MaskTrace& trace,
                 SEC_AccessMask* out_mask) {
  SEC_AccessMask deny = 0;
  SEC_AccessMask grant = 0;
  if (const Reported rc = BuildMask(f, roles, acl.denials, trace, &deny)) return rc;
  if (const Reported rc = BuildMask(f, roles, acl.grants, trace, &grant)) return rc;
  // A grant mask of 0, whether nothing matched or what matched grants nothing, gives way to the
  // default role access mask; the denials still apply to it.
  if (grant == 0) {
    grant = acl.default_role_mask;
    if (f.Traces(SEC_TRACE_DETAIL)) trace.PseudoEntry(u"default role access mask", grant);
  }
  // Stored masks keep seven bits; a record written past this component cannot widen them.
  *out_mask = grant & ~deny & acl::kAllRights;
  return f.Done();
}

}  // namespace qx7sec

SEC_RC SecIntGetAM(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                   SEC_AccessMask* out_mask) {
  return qx7sec::RunPublic(
      {"SecIntGetAM", kSource, qx7sec::Gate::kSkip, qx7sec::StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_mask == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Mask invalid");
        // A key longer than an ACL's key fields is refused, never cut: a cut key could name the ACL of
        // another object.
        if (View(prefix).size() >= std::size(SEC_ACLData{}.Prefix)) {
          return f.Fail(SECERR_INVALID_PREFIX, "Invalid prefix");
        }
        if (View(name).size() >= std::size(SEC_ACLData{}.Name))
          return f.Fail(SECERR_INVALID_NAME, "Invalid name");
        // The ACL is read under the privileged token: reading it for an evaluation needs no right.
        SEC_ACLData request{};
        request.Length = sizeof(SEC_ACLData);
        request.ObjectType = type;
        qx7sec::CopyField(request.Prefix, View(prefix));
        qx7sec::CopyField(request.Name, View(name));
        qx7sec::HeldHandle acl_handle(f);
        const SEC_RC opened = qx7sec::CallOwn<SecOpenACLFn>(SEC_SLOT_SecOpenACL, SEC_PRIVILEGED_TOKEN,
                                                            &request, acl_handle.Receive());
        if (opened == SECERR_NOT_FOUND) {
          *out_mask = qx7sec::acl::kAllRights;
          if (f.Traces(SEC_TRACE_DETAIL)) {
            f.TraceFormat("SL05", qx7sec::Where::current(), "%s - all permissions allowed", "No ACL");
          }
          return f.Result(SECERR_NOT_FOUND);
        }
        if (opened != 0) return f.CalleeFailed(opened, "SEC_OpenACL");

        qx7sec::ValidHandle<qx7sec::TokenData> token_handle;
        if (const Reported rc = qx7sec::ValidateToken(f, token, &token_handle)) return rc;
        qx7sec::ValidHandle<qx7sec::ACLHandleData> open_acl;
        if (const Reported rc = qx7sec::ValidateHandle(f, SEC_HANDLE_ACL, acl_handle.get(), &open_acl))
          return rc;
        const qx7sec::TokenData* token_data = token_handle.data;
        qx7sec::ACLHandleData* acl = open_acl.data;
        if (token_data == nullptr || acl == nullptr || acl->body == nullptr) {
          return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
        }
        acl->token = token;
        acl->long_principal = token_data->long_principal;
        // One trace block runs from this header to the composite mask; a failure on the way releases it.
        const bool traced = f.Traces(SEC_TRACE_DETAIL);
        qx7sec::MaskTrace trace(f.thread(), f.process());
        if (traced) trace.Begin(*acl);

        qx7sec::ACDEntry* roles = nullptr;
        if (const SEC_RC rc = SecIntFindACDs(token, acl->copy.ACDName, &roles); rc != 0) {
          return f.CalleeFailed(rc, "SecIntFindACDs");
        }
        if (roles == nullptr) return f.CalleeFailed(SECERR_ACD_NOT_FOUND, "SecIntFindACDs");

        const std::u16string_view object_prefix = View(prefix);
        const std::u16string_view object_name = View(name);
        SEC_AccessMask mask = 0;
        if (object_prefix == qx7sec::kTemplatePrefix && object_name == qx7sec::kDefaultACDName) {
          mask = kTemplateMask;
          if (traced) trace.PseudoEntry(u"template ACL", kTemplateMask);
        } else if (const Reported rc = qx7sec::ACLMask(f, &roles->roles, *acl->body, trace, &mask)) {
          return rc;
        }
        *out_mask = mask;

        // Nothing below can be denied: it is added after the denials.
        if (token_data->privileged != 0) mask |= kPrivilegedMask;
        // An ACL without owner names no one: an empty principal does not match it.
        const char16_t* owner = acl->body->owner;
        if (!qx7sec::IsEmpty(owner) && qx7sec::CompareWide(owner, token_data->long_principal) == 0) {
          mask |= kOwnerMask;
          if (traced) trace.PseudoEntry(u"owner", kOwnerTracedMask);
          if (object_prefix == qx7sec::kACDPrefix && object_name == qx7sec::kDefaultACDName) {
            mask |= qx7sec::acl::kAllRights;
          }
        }
        *out_mask = mask;
        if (traced) trace.Finish(mask);
        return f.Done();
      });
}

SEC_RC SecIntBuildMask(QX7HostThreadBlock* thread, SECProcessBlock* process,
                       const qx7sec::ListHeader<qx7sec::MatchedRoleNode>* roles,
                       qx7sec::ListHeader<qx7sec::ACENode>* aces, SEC_AccessMask* out_mask,
                       char* trace_buffer, char** trace_position) {
  return qx7sec::RunInternal("SecIntBuildMask", kSource, thread, process, [&](Frame& f) -> Reported {
    // The lists are only read; the search takes a mutable header.
    auto* held = const_cast<qx7sec::ListHeader<qx7sec::MatchedRoleNode>*>(roles);
    const bool traced = f.Traces(SEC_TRACE_DETAIL) && trace_position != nullptr;
    SEC_AccessMask mask = 0;
    qx7sec::ACENode* first = aces != nullptr ? aces->first : nullptr;
    for (qx7sec::ACENode* node = first; node != nullptr; node = node->next) {
      if (SecIntLLFind(held, node->entry.role, MaskCompare) == nullptr) continue;
      mask |= node->entry.mask;
      if (traced) SecIntTraceACE(f.thread(), f.process(), &node->entry, trace_buffer, trace_position);
    }
    if (out_mask != nullptr) *out_mask = mask;
    return f.Done();
  });
}

int32_t MaskCompare(const void* key, const qx7sec::MatchedRoleNode* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->role);
}
