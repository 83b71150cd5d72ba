// The trace services (host vector 1) and the exception filter (host vector 2, slot 12).
//
// Each trace call becomes one TraceLine handed to the running host's sink. The text of a trace
// point is the calling thread's trace buffer, read up to its terminator; the buffer's length
// field is passed along as the line's buffer_length. Everything here touches only the calling
// thread's block, so the services need no lock of their own (the sink locks itself).
#include <cstring>
#include <string>

#include "host/faults.h"
#include "host/format.h"
#include "host/host_codes.h"
#include "host/runtime.h"

namespace qx7host {
namespace {

constexpr int kTrace = QX7_VEC_TRACE;
constexpr uint32_t kSendingBit = 0x400;
constexpr size_t kDumpLimit = 64 * 1024;  // bytes of a dump that are shown

std::string Text(const char* text) { return text != nullptr ? text : ""; }

TraceLine MakeLine(TraceLine::Kind kind, uint32_t component, const char* tag, const char* source,
                   const char* operation, int32_t position) {
  TraceLine line;
  line.kind = kind;
  line.component = static_cast<uint16_t>(component & 0xFFFF);
  line.tag = Text(tag);
  line.source = Text(source);
  line.operation = Text(operation);
  line.position = position;
  if (const QX7HostThreadBlock* block = CurrentThreadBlock()) {
    line.sending_bit = (block->trace_sending & kSendingBit) != 0;
    if (const QX7TraceBuffer* buffer = block->trace_buffer) line.buffer_length = buffer->length;
  }
  return line;
}

// The calling thread's trace buffer text, up to its terminator (never past the buffer).
std::string BufferText() {
  const QX7HostThreadBlock* block = CurrentThreadBlock();
  if (block == nullptr || block->trace_buffer == nullptr) return {};
  const char* text = block->trace_buffer->text;
  return std::string(text, strnlen(text, QX7_TRACE_TEXT_CAPACITY));
}

std::string HexDump(const void* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return {};
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const size_t shown = length < kDumpLimit ? length : kDumpLimit;
  std::string dump;
  char line[96];
  for (size_t offset = 0; offset < shown; offset += 16) {
    int used = FormatText(line, sizeof line, "%.8X ", static_cast<unsigned>(offset));
    for (size_t k = 0; k < 16; ++k) {
      if (offset + k < shown) {
        used += FormatText(line + used, sizeof line - used, " %02X", bytes[offset + k]);
      } else {
        used += FormatText(line + used, sizeof line - used, "   ");
      }
    }
    used += FormatText(line + used, sizeof line - used, "  ");
    for (size_t k = 0; k < 16 && offset + k < shown; ++k) {
      const unsigned char c = bytes[offset + k];
      line[used++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    if (!dump.empty()) dump += '\n';
    dump.append(line, static_cast<size_t>(used));
  }
  if (shown < length) dump += "\n(" + std::to_string(length - shown) + " more bytes)";
  return dump;
}

int32_t Send(TraceLine line) {
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  runtime->Trace(line);
  return kHostOk;
}

int32_t TracePoint(uint32_t component, uint32_t /*zero*/, const char* tag, const char* source,
                   const char* operation, int32_t position) {
  QX7_HOST_FAULT_POINT(kTrace, TRC_SLOT_POINT);
  TraceLine line = MakeLine(TraceLine::Kind::kPoint, component, tag, source, operation, position);
  line.text = BufferText();
  return Send(std::move(line));
}

int32_t LevelTrace(uint32_t component_bits, uint32_t /*zero*/, const char* tag, const char* source,
                   const char* operation, int32_t position, const char* text) {
  QX7_HOST_FAULT_POINT(kTrace, TRC_SLOT_LEVEL);
  TraceLine line = MakeLine(TraceLine::Kind::kLevel, component_bits, tag, source, operation, position);
  line.text = Text(text);
  return Send(std::move(line));
}

int32_t DumpTrace(uint32_t component, uint32_t /*zero*/, const char* tag, const char* source,
                  const char* operation, int32_t position, uint32_t length, const void* buffer) {
  QX7_HOST_FAULT_POINT(kTrace, TRC_SLOT_DUMP);
  TraceLine line = MakeLine(TraceLine::Kind::kDump, component, tag, source, operation, position);
  line.text = BufferText();
  line.dump = HexDump(buffer, length);
  return Send(std::move(line));
}

int32_t ExceptionTracePoint(uint32_t component, uint32_t /*zero*/, const char* tag, const char* source,
                            const char* operation, int32_t position) {
  QX7_HOST_FAULT_POINT(kTrace, TRC_SLOT_EXCEPTION_POINT);
  TraceLine line = MakeLine(TraceLine::Kind::kException, component, tag, source, operation, position);
  line.text = BufferText();
  return Send(std::move(line));
}

// Records the exception and lets the guarded section's handler run.
int32_t ExceptionFilter(const QX7ExceptionInfo* info, void* /*exception_area*/) {
  QX7_HOST_FAULT_POINT(QX7_VEC_EXCEPTION, EXC_SLOT_FILTER);
  if (Runtime* runtime = CurrentRuntime()) {
    runtime->RecordException(info != nullptr && info->what != nullptr ? info->what : "(unknown exception)");
  }
  return QX7_EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void FillTraceVector(QX7Slot* vector) {
  PutService<TRC_PointFn>(vector, TRC_SLOT_POINT, TracePoint);
  PutService<TRC_LevelFn>(vector, TRC_SLOT_LEVEL, LevelTrace);
  PutService<TRC_DumpFn>(vector, TRC_SLOT_DUMP, DumpTrace);
  PutService<TRC_FormatFn>(vector, TRC_SLOT_FORMAT, FormatService<kTrace, TRC_SLOT_FORMAT, char>);
  PutService<TRC_PointFn>(vector, TRC_SLOT_EXCEPTION_POINT, ExceptionTracePoint);
}

void FillExceptionVector(QX7Slot* vector) {
  PutService<EXC_FilterFn>(vector, EXC_SLOT_FILTER, ExceptionFilter);
}

}  // namespace qx7host
