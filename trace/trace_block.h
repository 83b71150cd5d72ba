// The trace block mechanism behind the trace operations: the block buffer from the host's memory
// services, and a writer that formats the block's lines into it and sends them.
//
// A block belongs to the operation that obtained its buffer and is used on that operation's
// thread only, inside the caller's hold of the gate.
#ifndef QX7SEC_TRACE_TRACE_BLOCK_H_
#define QX7SEC_TRACE_TRACE_BLOCK_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "component/frame.h"
#include "trace/secctrac.h"

namespace qx7sec::trace {

inline constexpr const char* kSource = "SECCTRAC.c";
inline constexpr const char* kFirstTag = "SL05";
inline constexpr const char* kNextTag = "NSEC_TRACELVL";
// No limit on the length a line gives the thread's trace buffer.
inline constexpr std::size_t kWholeLine = SIZE_MAX;

// A block buffer from the host (memory services slot 8), or null when it has none to give.
char* ObtainBlockBuffer();
// Gives a block buffer back (slot 9); null is ignored.
void ReleaseBlockBuffer(char* buffer);

// The block buffer of one trace operation, released when the holder goes unless handed on.
class HeldBlockBuffer {
 public:
  HeldBlockBuffer() : buffer_(ObtainBlockBuffer()) {}
  // Takes over a buffer that an earlier operation obtained and handed on.
  explicit HeldBlockBuffer(char* adopted) : buffer_(adopted) {}
  HeldBlockBuffer(const HeldBlockBuffer&) = delete;
  HeldBlockBuffer& operator=(const HeldBlockBuffer&) = delete;
  ~HeldBlockBuffer() { ReleaseBlockBuffer(buffer_); }
  char* get() const { return buffer_; }
  // The caller now owns the buffer.
  char* HandOn() {
    char* buffer = buffer_;
    buffer_ = nullptr;
    return buffer;
  }

 private:
  char* buffer_;
};

// Sends one line: its length (at most `length_limit`) into the thread's trace buffer, bit 10 of
// the thread block's word at 636 set while the host's level trace is called with component 23,
// the tag, the trace source name, the frame's operation name and `where`.
void SendLine(const Frame& f, const char* tag, const char* line, std::size_t length, std::size_t length_limit,
              Where where);

// Writes the lines of a block into its buffer and sends each one under trace bit 4. A line at the
// buffer's start is the block's first: it goes out with "SL05", then the first byte is cleared and
// the write position moves to the second byte, where every later line overwrites the one before
// and goes out with "NSEC_TRACELVL". A writer over no buffer does nothing. Every line of one
// writer carries the same position, so that a block reads as one piece in the host's trace.
class BlockWriter {
 public:
  BlockWriter(const Frame& f, char* buffer, std::size_t size, char* position, Where where = Where::current())
      : f_(f),
        buffer_(buffer),
        size_(size),
        position_(position != nullptr ? position : buffer),
        where_(where) {}

  bool active() const { return buffer_ != nullptr; }
  char* position() const { return position_; }

  // `render(place, room)` writes the line into `room` bytes at `place` (terminated) and returns its
  // length. `tag` replaces the block's own choice of tag when not null.
  template <class Render>
  void Put(const char* tag, std::size_t length_limit, Render&& render) {
    if (buffer_ == nullptr) return;
    const std::size_t room = size_ - static_cast<std::size_t>(position_ - buffer_);
    const int32_t written = render(position_, room);
    const std::size_t length = written < 0 ? 0 : static_cast<std::size_t>(written);
    const bool first = position_ == buffer_;
    if (f_.Traces(SEC_TRACE_DETAIL)) {
      SendLine(f_,
               tag != nullptr ? tag
               : first        ? kFirstTag
                              : kNextTag,
               position_, length, length_limit, where_);
    }
    if (first) {
      buffer_[0] = '\0';
      position_ = buffer_ + 1;
    }
  }

  template <class... Args>
  void Line(const char* format, Args... args) {
    Put(nullptr, kWholeLine,
        [&](char* place, std::size_t room) { return HostFormat(place, room, format, args...); });
  }
  // A header line: its length in the thread's trace buffer is at most kTraceHeaderLength.
  template <class... Args>
  void Header(const char* format, Args... args) {
    Put(nullptr, kTraceHeaderLength,
        [&](char* place, std::size_t room) { return HostFormat(place, room, format, args...); });
  }

  // A mask text (SecIntTraslateMask), with the block's tag or `tag`.
  void Mask(uint32_t mask, uint8_t allowed, const char16_t* source, uint32_t role, const char* tag = nullptr);

 private:
  const Frame& f_;
  char* buffer_;
  std::size_t size_;
  char* position_;
  Where where_;
};

// ---- What the traces of every folder write with ----

inline constexpr uint8_t kAllowed = 1;
inline constexpr uint32_t kRoleSource = 1;
inline constexpr uint32_t kPlainSource = 0;

// A fixed field of a record (or of a tree the host rebuilt), terminated even when the field is
// full, so that the formatter never reads past it.
template <class Char, std::size_t N>
std::array<Char, N + 1> Terminated(const Char (&field)[N]) {
  std::array<Char, N + 1> copy{};
  for (std::size_t k = 0; k < N && field[k] != Char{}; ++k) copy[k] = field[k];
  return copy;
}

inline const char16_t* OrEmpty(const char16_t* text) { return text != nullptr ? text : u""; }

// An ACE as the ACL and mask traces show it: a grant is allowed, anything else denied, and the
// source is the entry's role.
void EntryMask(BlockWriter& block, const ACERecord& ace);

// The default role access mask, the deny entries and the grant entries of an ACL body (null:
// nothing).
void BodyLines(BlockWriter& block, const ACLBody* body);

// One block in a buffer of its own: `write(block)` writes its lines, and runs only when the host
// had a buffer to give. Returns the frame's code.
template <class Write>
Reported WriteBlock(Frame& f, Write&& write) {
  HeldBlockBuffer buffer;
  BlockWriter block(f, buffer.get(), kTraceBlockSize, nullptr);
  if (block.active()) write(block);
  return f.Done();
}

// Opens the block of a mask computation: `header(block)` writes its first line, then the buffer
// and the write position go to the caller (both null when the host had no buffer; nothing when
// either variable is missing). Returns the frame's code.
template <class Header>
Reported OpenMaskBlock(Frame& f, char** out_buffer, char** out_position, Header&& header) {
  if (out_buffer == nullptr || out_position == nullptr) return f.Done();
  *out_buffer = nullptr;
  *out_position = nullptr;
  HeldBlockBuffer buffer;
  if (buffer.get() == nullptr) return f.Done();
  BlockWriter block(f, buffer.get(), kTraceBlockSize, nullptr);
  header(block);
  *out_position = block.position();
  *out_buffer = buffer.HandOn();
  return f.Done();
}

}  // namespace qx7sec::trace

#endif  // QX7SEC_TRACE_TRACE_BLOCK_H_
