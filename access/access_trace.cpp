// The traces of access control: a token in full, a stand-alone ACL, the opening line of a mask
// computation on one, a mask-cache hit, and MaskTrace, which holds a computation's block. They
// write with the block writer of trace/trace_block.h and send under the trace's own source name.
//
// They run inside the caller's hold of the component gate and change nothing but a token's
// trace-pending flag.
#include "access/access.h"
#include "component/access_check.h"
#include "component/frame.h"
#include "component/secchtbl.h"
#include "trace/trace_block.h"

namespace {

using qx7sec::Frame;
using qx7sec::Reported;
using qx7sec::trace::BlockWriter;
using qx7sec::trace::kAllowed;
using qx7sec::trace::kPlainSource;
using qx7sec::trace::kSource;
using qx7sec::trace::OrEmpty;
using qx7sec::trace::Terminated;

constexpr int kRoleColumn = 30;  // the role names of a token's ACD entries are padded to this

}  // namespace

namespace qx7sec {

MaskTrace::~MaskTrace() { trace::ReleaseBlockBuffer(buffer_); }

void MaskTrace::Begin(const ACLHandleData& acl) {
  if (buffer_ != nullptr) return;
  SecIntTraceAMInit(thread_, process_, &acl, &buffer_, &position_);
}

void MaskTrace::Begin(const FADSACLTrace& acl) {
  if (buffer_ != nullptr) return;
  SecIntTraceAMInit(thread_, process_, &acl, &buffer_, &position_);
}

void MaskTrace::PseudoEntry(const char16_t* label, SEC_AccessMask mask) {
  if (buffer_ == nullptr) return;
  ACERecord pseudo{};
  pseudo.length = sizeof pseudo;
  pseudo.mask = mask;
  pseudo.type = 0;
  for (std::size_t k = 0; label != nullptr && label[k] != u'\0' && k + 1 < std::size(pseudo.role); ++k) {
    pseudo.role[k] = label[k];
  }
  SecIntTraceACE(thread_, process_, &pseudo, buffer_, &position_);
}

void MaskTrace::Finish(SEC_AccessMask mask) {
  if (buffer_ == nullptr) return;
  // SecIntTraceAM releases the buffer.
  char* buffer = buffer_;
  buffer_ = nullptr;
  SecIntTraceAM(thread_, process_, mask, buffer, position_);
  position_ = nullptr;
}

}  // namespace qx7sec

SEC_RC SecIntTraceToken(QX7HostThreadBlock* thread, SECProcessBlock* process, SEC_Token token) {
  return qx7sec::RunInternal("SecIntTraceToken", kSource, thread, process, [&](Frame& f) -> Reported {
    qx7sec::ValidHandle<qx7sec::TokenData> valid;
    if (const Reported rc = qx7sec::ValidateToken(f, token, &valid)) return rc;
    qx7sec::TokenData* data = valid.data;
    // A token is printed in full once after each evaluation that changed it.
    if (data == nullptr || data->trace_pending == 0) return f.Done();
    data->trace_pending = 0;

    return qx7sec::trace::WriteBlock(f, [&](BlockWriter& block) {
      if (data->names.first == nullptr) {
        block.Line("Empty User list");
      } else {
        block.Line("User list");
        for (const qx7sec::NameNode* name = data->names.first; name != nullptr; name = name->next) {
          // The first name is the long principal name; the groups follow.
          block.Line("  %S%s", OrEmpty(name->name), name == data->names.first ? " (Principal)" : "");
        }
      }
      for (const qx7sec::ACDEntry* entry = data->acds.first; entry != nullptr; entry = entry->next) {
        block.Line("Role list for ACD %S", OrEmpty(entry->acd_name));
        if (entry->roles.first == nullptr) block.Line("Empty Role list");
        for (const qx7sec::MatchedRoleNode* role = entry->roles.first; role != nullptr; role = role->next) {
          block.Line("  %-*S via %S", kRoleColumn, OrEmpty(role->role), OrEmpty(role->via));
        }
      }
      if (data->acds.first == nullptr) block.Line("Empty ACDs list");
    });
  });
}

SEC_RC SecIntTraceACL(QX7HostThreadBlock* thread, SECProcessBlock* process,
                      const qx7sec::ACLHandleData* acl) {
  return qx7sec::RunInternal("SecIntTraceACL", kSource, thread, process, [&](Frame& f) -> Reported {
    if (acl == nullptr) return f.Done();
    return qx7sec::trace::WriteBlock(f, [&](BlockWriter& block) {
      const SEC_ACLData& copy = acl->copy;
      const auto prefix = Terminated(copy.Prefix);
      const auto name = Terminated(copy.Name);
      const auto owner = Terminated(copy.Owner);
      const auto timestamp = Terminated(copy.UpdateTimestamp);
      const auto updated_by = Terminated(copy.UpdatedBy);
      const auto description = Terminated(copy.Description);
      block.Header("ACL for type=%c %S.%S Owner=%S %s %S %S", static_cast<int>(copy.ObjectType),
                   prefix.data(), name.data(), owner.data(), timestamp.data(), updated_by.data(),
                   description.data());
      qx7sec::trace::BodyLines(block, acl->body);
    });
  });
}

SEC_RC SecIntTraceAMInit(QX7HostThreadBlock* thread, SECProcessBlock* process,
                         const qx7sec::ACLHandleData* acl, char** out_buffer, char** out_position) {
  return qx7sec::RunInternal("SecIntTraceAMInit", kSource, thread, process, [&](Frame& f) -> Reported {
    if (acl == nullptr) return f.Done();
    const auto prefix = Terminated(acl->copy.Prefix);
    const auto name = Terminated(acl->copy.Name);
    return qx7sec::trace::OpenMaskBlock(f, out_buffer, out_position, [&](BlockWriter& block) {
      block.Line("Using ACL of type=%c %S.%S", static_cast<int>(acl->copy.ObjectType), prefix.data(),
                 name.data());
    });
  });
}

SEC_RC SecIntTraceCacheMask(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                            const qx7sec::ObjectCacheNode* node) {
  return qx7sec::RunInternal("SecIntTraceCacheMask", kSource, thread, process, [&](Frame& f) -> Reported {
    if (node == nullptr) return f.Done();
    // A hit is small: its block lives on this frame's stack, not in a buffer from the host.
    char buffer[QX7_TRACE_TEXT_CAPACITY];
    BlockWriter block(f, buffer, sizeof buffer, nullptr);
    block.Line("Object type=%c %S.%S found in cache", static_cast<int>(node->type), OrEmpty(prefix),
               OrEmpty(node->name));
    block.Mask(node->mask, kAllowed, u"cached mask", kPlainSource, qx7sec::trace::kFirstTag);
    return f.Done();
  });
}
