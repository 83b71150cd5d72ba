// The trace operations of trace/. See secctrac.h; the block mechanism is in trace_block.h.
//
// They run inside the caller's hold of the component gate and write only the calling thread's
// trace buffer and block buffers of their own.
#include "trace/secctrac.h"

#include "component/access_check.h"
#include "component/frame.h"
#include "qx7sec/records.h"
#include "trace/trace_block.h"

namespace {

using qx7sec::Frame;
using qx7sec::Reported;
using qx7sec::trace::BlockWriter;
using qx7sec::trace::HeldBlockBuffer;
using qx7sec::trace::kAllowed;
using qx7sec::trace::kPlainSource;
using qx7sec::trace::kSource;
using qx7sec::trace::OrEmpty;
using qx7sec::trace::Terminated;

// Every sub kind other than kACLOfTable reads as "column".
const char* FADSACLWord(uint8_t sub_kind) { return sub_kind == qx7sec::kACLOfTable ? "table" : "column"; }

}  // namespace

// Formats one mask line into `place` and returns what HostFormat returns. A nonzero `role` puts
// "role " before the source, which is how ParseMaskLine tells entries from pseudo-entries. Mask 0
// gives the "No permissions allowed by" form whatever `allowed` says.
int32_t SecIntTraslateMask(char* place, std::size_t size, uint32_t mask, uint8_t allowed,
                           const char16_t* source, uint32_t role) {
  const char* role_word = role != 0 ? "role " : "";
  if (mask == 0)
    return qx7sec::HostFormat(place, size, "No permissions allowed by %s%S", role_word, OrEmpty(source));
  // Holds 20 characters and a terminating NUL. ParseMaskLine reads the first 20 characters of a
  // mask line as its letters.
  char letters[21];
  qx7sec::AccessLetters(mask, letters);
  return qx7sec::HostFormat(place, size, "%s %s by %s%S", letters,
                            allowed == kAllowed ? "allowed" : "denied ", role_word, OrEmpty(source));
}

SEC_RC SecIntTraceACL(QX7HostThreadBlock* thread, SECProcessBlock* process, const qx7sec::FADSACLTrace* acl) {
  return qx7sec::RunInternal("SecIntTraceACL", kSource, thread, process, [&](Frame& f) -> Reported {
    // A null ACL writes nothing and still ends the frame through Done.
    if (acl == nullptr) return f.Done();
    return qx7sec::trace::WriteBlock(f, [&](BlockWriter& block) {
      block.Header("ACL for %s %S.%S", FADSACLWord(acl->sub_kind), OrEmpty(acl->first_name),
                   OrEmpty(acl->second_name));
      qx7sec::trace::BodyLines(block, acl->body);
    });
  });
}

SEC_RC SecIntTraceAMInit(QX7HostThreadBlock* thread, SECProcessBlock* process,
                         const qx7sec::FADSACLTrace* acl, char** out_buffer, char** out_position) {
  return qx7sec::RunInternal("SecIntTraceAMInit", kSource, thread, process, [&](Frame& f) -> Reported {
    if (acl == nullptr) return f.Done();
    // OpenMaskBlock hands the block buffer and its write position back through the out parameters.
    // The caller passes them to SecIntTraceACE once per entry and then to SecIntTraceAM, which
    // ends the block.
    return qx7sec::trace::OpenMaskBlock(f, out_buffer, out_position, [&](BlockWriter& block) {
      block.Line("Using ACL of %s %S.%S", FADSACLWord(acl->sub_kind), OrEmpty(acl->first_name),
                 OrEmpty(acl->second_name));
    });
  });
}

SEC_RC SecIntTraceACE(QX7HostThreadBlock* thread, SECProcessBlock* process, qx7sec::ACERecord* ace,
                      char* buffer, char** position) {
  return qx7sec::RunInternal("SecIntTraceACE", kSource, thread, process, [&](Frame& f) -> Reported {
    // A missing buffer or position makes the call write nothing, so the entries of a block that
    // never opened are skipped.
    if (ace == nullptr || buffer == nullptr || position == nullptr || *position == nullptr) return f.Done();
    BlockWriter block(f, buffer, qx7sec::kTraceBlockSize, *position);
    if (ace->type == 0) {
      // A step of the computation dressed as an entry: it allows, and names no role.
      const auto label = Terminated(ace->role);
      block.Mask(ace->mask, kAllowed, label.data(), kPlainSource);
      // The caller's record leaves this call typed as a grant.
      ace->type = SEC_ACE_GRANT;
    } else {
      qx7sec::trace::EntryMask(block, *ace);
    }
    *position = block.position();
    return f.Done();
  });
}

SEC_RC SecIntTraceAM(QX7HostThreadBlock* thread, SECProcessBlock* process, uint32_t mask, char* buffer,
                     char* position) {
  return qx7sec::RunInternal("SecIntTraceAM", kSource, thread, process, [&](Frame& f) -> Reported {
    if (buffer == nullptr) return f.Done();
    // The block ends here: the buffer goes back with this frame.
    const HeldBlockBuffer held(buffer);
    BlockWriter block(f, held.get(), qx7sec::kTraceBlockSize, position);
    // PseudoKind maps the label "composite mask" to kComposite, so ReadEvaluation stores this line
    // as the result and not as a step.
    block.Mask(mask, kAllowed, u"composite mask", kPlainSource, qx7sec::trace::kFirstTag);
    return f.Done();
  });
}
