// The trace block mechanism. See trace_block.h.
//
// Everything here touches only the calling thread's blocks and a buffer private to one operation.
#include "trace/trace_block.h"

#include <algorithm>

#include "component/binding.h"
#include "qx7sec/records.h"

namespace qx7sec::trace {
namespace {

constexpr uint32_t kSendingBit = 0x400;

// Bit 10 of the thread block's word at 636, set for as long as one line is being sent, and
// cleared even when the host's trace service throws.
class SendingBit {
 public:
  explicit SendingBit(QX7HostThreadBlock* thread) : thread_(thread) { thread_->trace_sending |= kSendingBit; }
  SendingBit(const SendingBit&) = delete;
  SendingBit& operator=(const SendingBit&) = delete;
  ~SendingBit() { thread_->trace_sending &= ~kSendingBit; }

 private:
  QX7HostThreadBlock* thread_;
};

}  // namespace

char* ObtainBlockBuffer() {
  auto get = HostService<MEM_TraceBufferGetFn>(QX7_VEC_MEMORY, MEM_SLOT_TRACE_BUFFER_GET);
  return get != nullptr ? static_cast<char*>(get(kTraceBlockSize, 0)) : nullptr;
}

void ReleaseBlockBuffer(char* buffer) {
  if (buffer == nullptr) return;
  if (auto release = HostService<MEM_TraceBufferReleaseFn>(QX7_VEC_MEMORY, MEM_SLOT_TRACE_BUFFER_RELEASE)) {
    release(buffer, kTraceBlockSize, 0);
  }
}

void SendLine(const Frame& f, const char* tag, const char* line, std::size_t length, std::size_t length_limit,
              Where where) {
  QX7HostThreadBlock* thread = f.thread();
  auto level = HostService<TRC_LevelFn>(QX7_VEC_TRACE, TRC_SLOT_LEVEL);
  if (thread == nullptr || level == nullptr) return;
  if (thread->trace_buffer != nullptr) thread->trace_buffer->length = std::min(length, length_limit);
  const SendingBit sending(thread);
  level(kComponent, 0, tag, kSource, f.name(), static_cast<int32_t>(where.line()), line);
}

void BlockWriter::Mask(uint32_t mask, uint8_t allowed, const char16_t* source, uint32_t role,
                       const char* tag) {
  Put(tag, kWholeLine, [&](char* place, std::size_t room) {
    return SecIntTraslateMask(place, room, mask, allowed, source, role);
  });
}

void EntryMask(BlockWriter& block, const ACERecord& ace) {
  const auto role = Terminated(ace.role);
  block.Mask(ace.mask, ace.type == SEC_ACE_GRANT ? kAllowed : 0, role.data(), kRoleSource);
}

void BodyLines(BlockWriter& block, const ACLBody* body) {
  if (body == nullptr) return;
  block.Mask(body->default_role_mask, kAllowed, u"default mask", kPlainSource);
  for (const ACENode* node = body->denials.first; node != nullptr; node = node->next) {
    EntryMask(block, node->entry);
  }
  for (const ACENode* node = body->grants.first; node != nullptr; node = node->next) {
    EntryMask(block, node->entry);
  }
}

}  // namespace qx7sec::trace
