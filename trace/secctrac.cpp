// The trace operations. See secctrac.h; the block mechanism is in trace_block.h.
//
// They run inside the caller's hold of the component gate, write only the calling thread's trace
// buffer and block buffers of their own, and report nothing but a token that does not validate.
#include "trace/secctrac.h"

#include <array>

#include "component/access_check.h"
#include "component/frame.h"
#include "component/secchtbl.h"
#include "trace/trace_block.h"

namespace {

using qx7sec::Frame;
using qx7sec::trace::BlockWriter;
using qx7sec::trace::HeldBlockBuffer;
using qx7sec::trace::kSource;

constexpr uint8_t kAllowed = 1;
constexpr uint32_t kRoleSource = 1;
constexpr uint32_t kPlainSource = 0;
constexpr int kRoleColumn = 30;  // the role names of a token's ACD entries are padded to this

// A fixed field of a record (or of a tree the host rebuilt), terminated even when the field is
// full, so that the formatter never reads past it.
template <class Char, std::size_t N>
std::array<Char, N + 1> Terminated(const Char (&field)[N]) {
  std::array<Char, N + 1> copy{};
  for (std::size_t k = 0; k < N && field[k] != Char{}; ++k) copy[k] = field[k];
  return copy;
}

const char16_t* OrEmpty(const char16_t* text) { return text != nullptr ? text : u""; }

const char* FADSACLWord(uint8_t sub_kind) { return sub_kind == qx7sec::kACLOfTable ? "table" : "column"; }

// An ACE as the ACL and mask traces show it: a grant is allowed, anything else denied, and the
// source is the entry's role.
void EntryMask(BlockWriter& block, const qx7sec::ACERecord& ace) {
  const auto role = Terminated(ace.role);
  block.Mask(ace.mask, ace.type == SEC_ACE_GRANT ? kAllowed : 0, role.data(), kRoleSource);
}

// The default role access mask, the deny entries and the grant entries of an ACL body.
void BodyLines(BlockWriter& block, const qx7sec::ACLBody* body) {
  if (body == nullptr) return;
  block.Mask(body->default_role_mask, kAllowed, u"default mask", kPlainSource);
  for (const qx7sec::ACENode* node = body->denials.first; node != nullptr; node = node->next) {
    EntryMask(block, node->entry);
  }
  for (const qx7sec::ACENode* node = body->grants.first; node != nullptr; node = node->next) {
    EntryMask(block, node->entry);
  }
}

void MappingLines(BlockWriter& block, const qx7sec::ListHeader<qx7sec::MappingNode>& list, const char* title,
                  const char* empty) {
  if (list.first == nullptr) {
    block.Line("%s", empty);
    return;
  }
  block.Line("%s", title);
  for (const qx7sec::MappingNode* node = list.first; node != nullptr; node = node->next) {
    const auto name = Terminated(node->name);
    block.Line("    %S", name.data());
  }
}

// The header of a mask computation's block for an ACL described by `header`, then the buffer and
// position handed to the caller. `header(block)` writes the first line.
template <class Header>
int16_t OpenMaskBlock(Frame& f, char** out_buffer, char** out_position, Header&& header) {
  if (out_buffer == nullptr || out_position == nullptr) return f.Done();
  *out_buffer = nullptr;
  *out_position = nullptr;
  HeldBlockBuffer buffer;
  if (buffer.get() == nullptr) return f.Done();
  BlockWriter block(f, buffer.get(), qx7sec::kTraceBlockSize, nullptr);
  header(block);
  *out_position = block.position();
  *out_buffer = buffer.HandOn();
  return f.Done();
}

}  // namespace

namespace qx7sec {

const char* HandleKindName(uint32_t kind) {
  switch (kind) {
    case SEC_HANDLE_TOKEN:
      return "TOKEN";
    case SEC_HANDLE_FADS:
      return "FADS";
    case SEC_HANDLE_ACL:
      return "ACL";
    case SEC_HANDLE_ACD:
      return "ACD";
    case SEC_HANDLE_ROLE:
      return "ROLE";
    default:
      return "Unknown";
  }
}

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

int32_t SecIntTraslateMask(char* place, std::size_t size, uint32_t mask, uint8_t allowed,
                           const char16_t* source, uint32_t role) {
  const char* role_word = role != 0 ? "role " : "";
  if (mask == 0)
    return qx7sec::HostFormat(place, size, "No permissions allowed by %s%S", role_word, OrEmpty(source));
  char letters[21];
  qx7sec::AccessLetters(mask, letters);
  return qx7sec::HostFormat(place, size, "%s %s by %s%S", letters,
                            allowed == kAllowed ? "allowed" : "denied ", role_word, OrEmpty(source));
}

SEC_RC SecIntTraceToken(QX7HostThreadBlock* thread, SECProcessBlock* process, SEC_Token token) {
  return qx7sec::RunInternal("SecIntTraceToken", kSource, thread, process, [&](Frame& f) -> int16_t {
    void* memory = nullptr;
    if (const SEC_RC rc =
            SecIntValidateHandle(f.thread(), f.process(), SEC_HANDLE_TOKEN, token, nullptr, &memory);
        rc != 0) {
      return f.CalleeFailed(rc, "Access Token validation failed");
    }
    auto* data = static_cast<qx7sec::TokenData*>(memory);
    // A token is printed in full once after each evaluation that changed it.
    if (data == nullptr || data->trace_pending == 0) return f.Done();
    data->trace_pending = 0;

    HeldBlockBuffer buffer;
    BlockWriter block(f, buffer.get(), qx7sec::kTraceBlockSize, nullptr);
    if (!block.active()) return f.Done();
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
    return f.Done();
  });
}

SEC_RC SecIntTraceACD(QX7HostThreadBlock* thread, SECProcessBlock* process,
                      const qx7sec::ACDHandleData* acd) {
  return qx7sec::RunInternal("SecIntTraceACD", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (acd == nullptr) return f.Done();
    HeldBlockBuffer buffer;
    BlockWriter block(f, buffer.get(), qx7sec::kTraceBlockSize, nullptr);
    if (!block.active()) return f.Done();
    const auto name = Terminated(acd->copy.Name);
    const auto timestamp = Terminated(acd->copy.UpdateTimestamp);
    const auto updated_by = Terminated(acd->copy.UpdatedBy);
    const auto description = Terminated(acd->copy.Description);
    block.Header("ACD  - %S %s %S %S", name.data(), timestamp.data(), updated_by.data(), description.data());
    const qx7sec::RoleNode* first = acd->content != nullptr ? acd->content->roles.first : nullptr;
    if (first == nullptr) block.Line("Empty Role list");
    for (const qx7sec::RoleNode* role = first; role != nullptr; role = role->next) {
      const auto role_name = Terminated(role->name);
      block.Line("Role - %S", role_name.data());
      MappingLines(block, role->principals, "  Principal list", "  Empty Principal list");
      MappingLines(block, role->groups, "  Group list", "  Empty Group list");
    }
    return f.Done();
  });
}

SEC_RC SecIntTraceACL(QX7HostThreadBlock* thread, SECProcessBlock* process,
                      const qx7sec::ACLHandleData* acl) {
  return qx7sec::RunInternal("SecIntTraceACL", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (acl == nullptr) return f.Done();
    HeldBlockBuffer buffer;
    BlockWriter block(f, buffer.get(), qx7sec::kTraceBlockSize, nullptr);
    if (!block.active()) return f.Done();
    const SEC_ACLData& copy = acl->copy;
    const auto prefix = Terminated(copy.Prefix);
    const auto name = Terminated(copy.Name);
    const auto owner = Terminated(copy.Owner);
    const auto timestamp = Terminated(copy.UpdateTimestamp);
    const auto updated_by = Terminated(copy.UpdatedBy);
    const auto description = Terminated(copy.Description);
    block.Header("ACL for type=%c %S.%S Owner=%S %s %S %S", static_cast<int>(copy.ObjectType), prefix.data(),
                 name.data(), owner.data(), timestamp.data(), updated_by.data(), description.data());
    BodyLines(block, acl->body);
    return f.Done();
  });
}

SEC_RC SecIntTraceACL(QX7HostThreadBlock* thread, SECProcessBlock* process, const qx7sec::FADSACLTrace* acl) {
  return qx7sec::RunInternal("SecIntTraceACL", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (acl == nullptr) return f.Done();
    HeldBlockBuffer buffer;
    BlockWriter block(f, buffer.get(), qx7sec::kTraceBlockSize, nullptr);
    if (!block.active()) return f.Done();
    block.Header("ACL for %s %S.%S", FADSACLWord(acl->sub_kind), OrEmpty(acl->first_name),
                 OrEmpty(acl->second_name));
    BodyLines(block, acl->body);
    return f.Done();
  });
}

namespace {

// The words of the FADS trace for an ACL state of a table or column.
const char* ACLKindWords(uint8_t kind) {
  if (kind == qx7sec::kACLKindUnique) return "has a unique";
  if (kind == qx7sec::kACLKindDefault) return "uses the default";
  return "has no";
}

void TraceFADSACL(Frame& f, uint8_t sub_kind, const char16_t* first, const char16_t* second,
                  const qx7sec::ACLBody* body) {
  const qx7sec::FADSACLTrace acl{sub_kind, first, second, body};
  SecIntTraceACL(f.thread(), f.process(), &acl);
}

}  // namespace

SEC_RC SecIntTraceFADS(QX7HostThreadBlock* thread, SECProcessBlock* process,
                       const qx7sec::FADSHandleData* fads) {
  return qx7sec::RunInternal("SecIntTraceFADS", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (fads == nullptr) return f.Done();
    const qx7sec::FADSTableEntry* first_table =
        fads->contents != nullptr ? fads->contents->tables.first : nullptr;
    {
      HeldBlockBuffer buffer;
      BlockWriter block(f, buffer.get(), qx7sec::kTraceBlockSize, nullptr);
      const auto prefix = Terminated(fads->copy.Prefix);
      const auto name = Terminated(fads->copy.Name);
      const auto timestamp = Terminated(fads->copy.UpdateTimestamp);
      const auto updated_by = Terminated(fads->copy.UpdatedBy);
      const auto description = Terminated(fads->copy.Description);
      block.Header("FADS - %S.%S %s %S %S", prefix.data(), name.data(), timestamp.data(), updated_by.data(),
                   description.data());
      for (const qx7sec::FADSTableEntry* table = first_table; table != nullptr; table = table->next) {
        block.Line("Table %S %s ACL", OrEmpty(table->name), ACLKindWords(table->acl_kind));
        for (const qx7sec::FADSColumnEntry* column = table->columns.first; column != nullptr;
             column = column->next) {
          block.Line("  Column %S %s ACL", OrEmpty(column->name), ACLKindWords(column->acl_kind));
        }
      }
    }
    const qx7sec::ACLBody* table_default =
        fads->contents != nullptr ? fads->contents->table_default_acl : nullptr;
    if (table_default != nullptr) {
      TraceFADSACL(f, qx7sec::kACLOfTable, u"default", u"", table_default);
    } else if (f.Traces(SEC_TRACE_DETAIL)) {
      f.TracePoint("SL05", "No table default ACL", 20);
    }
    if (first_table != nullptr) {
      if (first_table->column_default_acl != nullptr) {
        TraceFADSACL(f, qx7sec::kACLOfColumn, u"default", u"", first_table->column_default_acl);
      } else if (f.Traces(SEC_TRACE_DETAIL)) {
        f.TraceFormat("SL05", qx7sec::Where::current(), "No column default ACL for table %S",
                      OrEmpty(first_table->name));
      }
    }
    for (const qx7sec::FADSTableEntry* table = first_table; table != nullptr; table = table->next) {
      if (table->acl_kind == qx7sec::kACLKindUnique && table->acl != nullptr) {
        TraceFADSACL(f, qx7sec::kACLOfTable, table->name, u"", table->acl);
      }
      for (const qx7sec::FADSColumnEntry* column = table->columns.first; column != nullptr;
           column = column->next) {
        if (column->acl_kind == qx7sec::kACLKindUnique && column->acl != nullptr) {
          TraceFADSACL(f, qx7sec::kACLOfColumn, table->name, column->name, column->acl);
        }
      }
    }
    return f.Done();
  });
}

SEC_RC SecIntTraceAMInit(QX7HostThreadBlock* thread, SECProcessBlock* process,
                         const qx7sec::ACLHandleData* acl, char** out_buffer, char** out_position) {
  return qx7sec::RunInternal("SecIntTraceAMInit", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (acl == nullptr) return f.Done();
    const auto prefix = Terminated(acl->copy.Prefix);
    const auto name = Terminated(acl->copy.Name);
    return OpenMaskBlock(f, out_buffer, out_position, [&](BlockWriter& block) {
      block.Line("Using ACL of type=%c %S.%S", static_cast<int>(acl->copy.ObjectType), prefix.data(),
                 name.data());
    });
  });
}

SEC_RC SecIntTraceAMInit(QX7HostThreadBlock* thread, SECProcessBlock* process,
                         const qx7sec::FADSACLTrace* acl, char** out_buffer, char** out_position) {
  return qx7sec::RunInternal("SecIntTraceAMInit", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (acl == nullptr) return f.Done();
    return OpenMaskBlock(f, out_buffer, out_position, [&](BlockWriter& block) {
      block.Line("Using ACL of %s %S.%S", FADSACLWord(acl->sub_kind), OrEmpty(acl->first_name),
                 OrEmpty(acl->second_name));
    });
  });
}

SEC_RC SecIntTraceACE(QX7HostThreadBlock* thread, SECProcessBlock* process, qx7sec::ACERecord* ace,
                      char* buffer, char** position) {
  return qx7sec::RunInternal("SecIntTraceACE", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (ace == nullptr || buffer == nullptr || position == nullptr || *position == nullptr) return f.Done();
    BlockWriter block(f, buffer, qx7sec::kTraceBlockSize, *position);
    if (ace->type == 0) {
      // A step of the computation dressed as an entry: it allows, and names no role.
      const auto label = Terminated(ace->role);
      block.Mask(ace->mask, kAllowed, label.data(), kPlainSource);
      ace->type = SEC_ACE_GRANT;
    } else {
      EntryMask(block, *ace);
    }
    *position = block.position();
    return f.Done();
  });
}

SEC_RC SecIntTraceAM(QX7HostThreadBlock* thread, SECProcessBlock* process, uint32_t mask, char* buffer,
                     char* position) {
  return qx7sec::RunInternal("SecIntTraceAM", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (buffer == nullptr) return f.Done();
    // The block ends here: the buffer goes back with this frame.
    const HeldBlockBuffer held(buffer);
    BlockWriter block(f, held.get(), qx7sec::kTraceBlockSize, position);
    block.Mask(mask, kAllowed, u"composite mask", kPlainSource, qx7sec::trace::kFirstTag);
    return f.Done();
  });
}

SEC_RC SecIntTraceCacheMask(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                            const qx7sec::ObjectCacheNode* node) {
  return qx7sec::RunInternal("SecIntTraceCacheMask", kSource, thread, process, [&](Frame& f) -> int16_t {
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

SEC_RC SecIntTraceHandle(QX7HostThreadBlock* thread, SECProcessBlock* process, uint32_t handle,
                         uint32_t allocated) {
  return qx7sec::RunInternal("SecIntTraceHandle", kSource, thread, process, [&](Frame& f) -> int16_t {
    if (!f.Traces(SEC_TRACE_HANDLES)) return f.Done();
    f.TraceFormat("SL06", qx7sec::Where::current(), "%s handle %#.8x %sallocated",
                  qx7sec::HandleKindName(handle & 0xFFu), handle, allocated != 0 ? "" : "de");
    return f.Done();
  });
}
