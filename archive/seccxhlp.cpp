// The archive's file access over the host's file services: open, read, write, close and discard,
// each in a reduced frame (FileFrame) that records a failure in the thread block. See seccxhlp.h.
//
// They run inside the caller's hold of the component gate; besides the file, they write only the
// calling thread's block (its file fields, error area and trace buffer).
#include "archive/seccxhlp.h"

#include <cstring>

#include "component/frame.h"

namespace qx7sec::archive {
namespace {

constexpr const char* kSource = "SECCXHLP.c";

template <class Fn>
Fn Env(int slot) {
  return HostService<Fn>(QX7_VEC_ENV, slot);
}

// Host frame enter and exit, the entry trace, the exit trace of a success, and the failure
// record of the archive's file routines.
class FileFrame {
 public:
  explicit FileFrame(const char* name, Where where = Where::current()) : name_(name) {
    record_.operation = name;
    if (auto enter = Env<ENV_FrameEnterFn>(ENV_SLOT_FRAME_ENTER)) enter(&record_, kComponent);
    if ((record_.trace_flags & SEC_TRACE_ENTRY) != 0) Send(TRC_SLOT_POINT, "STDE", "", where);
  }
  ~FileFrame() {
    if (auto leave = Env<ENV_FrameExitFn>(ENV_SLOT_FRAME_EXIT)) leave(&record_, kComponent);
  }
  FileFrame(const FileFrame&) = delete;
  FileFrame& operator=(const FileFrame&) = delete;

  SEC_RC Succeeded(Where where = Where::current()) {
    if ((record_.trace_flags & SEC_TRACE_EXIT) != 0) {
      char text[64];
      HostFormat(text, sizeof text, "rc=QRX_SUCCESS, Line=%ld", static_cast<long>(where.line()));
      Send(TRC_SLOT_POINT, "STDX", text, where);
    }
    return 0;
  }

  // The host function `function` returned -1.
  SEC_RC HostCallFailed(const char* function, int16_t host_result, Where where = Where::current()) {
    Record(function, host_result, where);
    if (QX7HostThreadBlock* thread = record_.thread_block) {
      HostFormat(thread->file_message, sizeof thread->file_message, "Unexpected RC Func=%s at Line=%ld",
                 function, static_cast<long>(where.line()));
      Send(TRC_SLOT_EXCEPTION_POINT, "EXCP", thread->file_message, where);
      thread->error_word = 0xFFFF;
    }
    return kHostCallFailed;
  }

  // The host call completed but failed: SECERR_IOERROR or SECERR_DISKFULL under `code_name`.
  SEC_RC Failed(SEC_RC code, const char* code_name, Where where = Where::current()) {
    Record(code_name, code, where);
    if (QX7HostThreadBlock* thread = record_.thread_block) {
      HostFormat(thread->file_message, sizeof thread->file_message, "Return Error at line=%ld",
                 static_cast<long>(where.line()));
      Send(TRC_SLOT_EXCEPTION_POINT, "EXCP", thread->file_message, where);
    }
    return code;
  }

  // The error area's return code: the host sets it to 16 when the disk is full.
  bool DiskFull() const {
    return record_.thread_block != nullptr && record_.thread_block->error_code == QX7_FILE_DISK_FULL;
  }

 private:
  void Record(const char* function, int16_t result, Where where) {
    QX7HostThreadBlock* thread = record_.thread_block;
    if (thread == nullptr) return;
    thread->file_function = function;
    thread->file_position = static_cast<int32_t>(where.line());
    thread->file_host_result = result;
    thread->error_component = kComponent;
    thread->error_word = static_cast<uint16_t>(result);
  }

  void Send(int slot, const char* tag, const char* text, Where where) {
    QX7HostThreadBlock* thread = record_.thread_block;
    auto point = HostService<TRC_PointFn>(QX7_VEC_TRACE, slot);
    if (thread == nullptr || thread->trace_buffer == nullptr || point == nullptr) return;
    const std::size_t length = std::strlen(text);
    const std::size_t n = length < QX7_TRACE_TEXT_CAPACITY ? length : QX7_TRACE_TEXT_CAPACITY - 1;
    std::memcpy(thread->trace_buffer->text, text, n);
    thread->trace_buffer->text[n] = '\0';
    thread->trace_buffer->length = n;
    point(kComponent, 0, tag, kSource, name_, static_cast<int32_t>(where.line()));
  }

  const char* name_;
  QX7FrameRecord record_{};
};

constexpr int16_t kHostFailure = -1;

}  // namespace

SEC_RC SEC_DiskOpen(const char16_t* file_name, uint32_t mode, void** handle_out, uint32_t* size_out) {
  FileFrame frame("SEC_DiskOpen");
  auto create = Env<ENVCtlCreateTmpFileFn>(ENV_SLOT_CREATE_TMP_FILE);
  const uint32_t access = mode == kOpenForReading ? 3 : 2;
  const int16_t opened = create == nullptr ? kHostFailure : create(file_name, mode, 1, access, handle_out);
  if (opened == kHostFailure) return frame.HostCallFailed("ENVCtlCreateTmpFile", opened);
  if (size_out != nullptr) {
    auto move = Env<ENVCtlSetFilePtrFn>(ENV_SLOT_SET_FILE_PTR);
    uint32_t position = 0;
    int16_t moved = move == nullptr ? kHostFailure : move(*handle_out, 0, QX7_FILE_ORIGIN_END, &position);
    if (moved == 0) moved = move(*handle_out, 0, QX7_FILE_ORIGIN_START, size_out);
    if (moved != 0) {
      // The caller gets no handle to close, so the file is let go here.
      if (auto discard = Env<ENVCtlDiscardFileFn>(ENV_SLOT_DISCARD_FILE)) discard(*handle_out);
      *handle_out = nullptr;
      return moved == kHostFailure ? frame.HostCallFailed("ENVCtlSetFilePtr", moved)
                                   : frame.Failed(SECERR_IOERROR, "SECERR_IOERROR");
    }
  }
  return frame.Succeeded();
}

namespace {

// Closes or discards: one host call that ends the handle.
template <class Fn>
SEC_RC EndFile(const char* name, int slot, const char* function, void* handle,
               Where where = Where::current()) {
  FileFrame frame(name, where);
  auto end = Env<Fn>(slot);
  const int16_t ended = end == nullptr ? kHostFailure : end(handle);
  if (ended == kHostFailure) return frame.HostCallFailed(function, ended, where);
  return frame.Succeeded(where);
}

}  // namespace

SEC_RC SEC_DiskClose(void* handle) {
  return EndFile<ENVCtlCloseFileFn>("SEC_DiskClose", ENV_SLOT_CLOSE_FILE, "ENVCtlCloseFile", handle);
}

SEC_RC SEC_DiskDiscard(void* handle) {
  return EndFile<ENVCtlDiscardFileFn>("SEC_DiskDiscard", ENV_SLOT_DISCARD_FILE, "ENVCtlDiscardFile", handle);
}

SEC_RC SEC_DiskRead(void* handle, void* buffer, uint32_t length, uint32_t* bytes_read_out) {
  FileFrame frame("SEC_DiskRead");
  auto read = Env<ENVCtlReadFileFn>(ENV_SLOT_READ_FILE);
  const int16_t result = read == nullptr ? kHostFailure : read(handle, buffer, length, bytes_read_out);
  if (result == kHostFailure) return frame.HostCallFailed("ENVCtlReadFile", result);
  if (result != 0) return frame.Failed(SECERR_IOERROR, "SECERR_IOERROR");
  return frame.Succeeded();
}

SEC_RC SEC_DiskWrite(void* handle, const void* buffer, uint32_t length) {
  FileFrame frame("SEC_DiskWrite");
  auto write = Env<ENVCtlWriteFileFn>(ENV_SLOT_WRITE_FILE);
  uint32_t written = 0;
  const int16_t result = write == nullptr ? kHostFailure : write(handle, buffer, length, &written);
  if (result == kHostFailure) return frame.HostCallFailed("ENVCtlWriteFile", result);
  if (result != 0 || written != length) {
    return frame.DiskFull() ? frame.Failed(SECERR_DISKFULL, "SECERR_DISKFULL")
                            : frame.Failed(SECERR_IOERROR, "SECERR_IOERROR");
  }
  return frame.Succeeded();
}

}  // namespace qx7sec::archive
