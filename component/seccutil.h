// Heaps, zeroed allocations, wide-string copies, the portable-string conversion of the record
// trees, timestamps and hexadecimal text; and the holders that give back a temporary heap or a
// return heap when the operation that took it ends.
//
// The heap and conversion operations run the internal frame (host thread block and process block
// first, outcome reported, 16-bit code returned) and are used only under the component gate. The
// timestamp and hexadecimal functions have no frame and touch no shared state.
#ifndef QX7SEC_COMPONENT_SECCUTIL_H_
#define QX7SEC_COMPONENT_SECCUTIL_H_

#include <cstdint>

#include "component/frame.h"
#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"

// Every operation below leaves its out variables as they were when it fails, except
// SecIntHeapClose, which always clears its variable. `requester` names the calling operation; it
// only labels the request.

// Opens a new heap into *out_heap. Failure: class 2, SECERR_HEAP_OPEN_FAILED,
// "Mem_HeapOpen failed (rc = <host code>)", host code and "Mem_HeapOpen" in the error area.
SEC_RC SecIntHeapOpen(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* requester,
                      QX7Heap* out_heap);

// Closes the heap in *heap when there is one and clears the variable. Always succeeds.
SEC_RC SecIntHeapClose(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* requester,
                       QX7Heap* heap);

// Allocates `size` zero-filled bytes on `heap`; they live until the heap is closed. Failure:
// class 2, SECERR_HEAP_ALLOC_FAILED, "Memory Allocation for <size> bytes failed (rc = <host
// code>)", host code and "Mem_HeapAlloc" in the error area.
SEC_RC SecIntHeapAlloc(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                       const char* requester, uint32_t size, void** out);

// Copies the terminated wide string `text` (null: the empty string) onto `heap`. Failure of the
// allocation: class 4, its code, "SecIntHeapAlloc".
SEC_RC SecIntDupStringOnHeap(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                             const char* requester, const char16_t* text, char16_t** out);

// Writes the record tree under `root` as a portable string on `heap`: the eight characters of
// `id` ("ACD 1.0 ", "ACL 1.0 " or "FADS1.0 "), the host's portable text, and one zero byte that
// *out_length (identifier included) does not count. Failures: class 4 "SecIntHeapOpen failed"
// (temporary heap); class 2, SECERR_INVALID_STRUCT_ID, "Invalid Structure Identifier"; class 2,
// SECERR_STR_TO_POR_FAILED, "Mem_StructToPortStr failed" with the error area; class 4
// "SecIntHeapAlloc failed".
SEC_RC SecIntStructToPortString(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* requester,
                                QX7Heap heap, const char* id, const void* root, char** out_string,
                                uint32_t* out_length);

// Rebuilds the record tree from the `length` bytes of a portable string on `heap`; the layout
// follows from the string's first eight bytes. *out_root is the root record; when `out_id` is
// given (9 bytes) it receives the identifier and a terminator. Failures: class 2,
// SECERR_INVALID_STRUCT_ID, "Invalid Structure Identifier" (also for fewer than eight bytes);
// class 4 "SecIntHeapOpen failed" and "SecIntHeapAlloc failed" (temporary heap); class 2,
// SECERR_POR_TO_STR_FAILED, "Mem_PortStrToStruct failed" with the error area when the host
// refuses the text.
SEC_RC SecIntPortStringToStruct(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* requester,
                                QX7Heap heap, const char* string, uint32_t length, void** out_root,
                                char* out_id);

// The local time now as "%Y-%m-%d-%H.%M.%S" in `text` (at least 20 bytes); returns the number of
// characters written, 19 (0 when the clock cannot be read).
int32_t SecIntGetTS(char* text);

// The same timestamp as a wide string in `text` (at least 20 characters), converted by the host;
// returns the number of characters, or 0 with an empty text when the conversion failed.
int32_t SecIntGetWTS(char16_t* text);

// Writes each of the `count` bytes as two upper-case hexadecimal digits, high nibble first, and a
// terminator after the last pair: `text` needs 2 * count + 1 bytes.
void SecIntHexToChar(const uint8_t* bytes, char* text, uint32_t count);

namespace qx7sec {

// Zero-filled room for one T (or `size` bytes) on `heap`, through SecIntHeapAlloc on the frame's
// thread and process blocks.
template <class T>
SEC_RC HeapAllocate(Frame& frame, QX7Heap heap, const char* requester, T** out, uint32_t size = sizeof(T)) {
  void* memory = nullptr;
  const SEC_RC rc = SecIntHeapAlloc(frame.thread(), frame.process(), heap, requester, size, &memory);
  if (rc == 0) *out = static_cast<T*>(memory);
  return rc;
}

// A heap that lives for one operation: opened by Open, closed when the holder goes out of scope,
// through the frame's exit processing.
class TemporaryHeap {
 public:
  TemporaryHeap(Frame& frame, const char* requester) : frame_(frame), requester_(requester) {}
  TemporaryHeap(const TemporaryHeap&) = delete;
  TemporaryHeap& operator=(const TemporaryHeap&) = delete;
  ~TemporaryHeap();

  // SecIntHeapOpen's code; the caller reports a failure as its step says.
  SEC_RC Open();
  QX7Heap get() const { return heap_; }

 private:
  Frame& frame_;
  const char* requester_;
  QX7Heap heap_ = nullptr;
};

// A return heap that carries results to the caller: released when the holder goes out of scope
// unless it was handed to the caller first.
class ReturnHeap {
 public:
  explicit ReturnHeap(Frame& frame) : frame_(frame) {}
  ReturnHeap(const ReturnHeap&) = delete;
  ReturnHeap& operator=(const ReturnHeap&) = delete;
  ~ReturnHeap() { Drop(); }

  // Opens a return heap (RDB_OpenRtnHeap). A failure is the frame's outcome: class 2,
  // SECERR_RDB_OPENRTNHEAP_FAILED, "RDB_OpenRtnHeap failed", host code and "RDB_OpenRtnHeap" in
  // the error area.
  Reported Open();
  // The variable for a host service that hands out a return heap; any heap held before is
  // released first.
  RDB_MEM_HANDLE* Receive();
  RDB_MEM_HANDLE get() const { return heap_; }
  // Stores the heap in *out for the caller, who releases it from then on.
  void HandTo(RDB_MEM_HANDLE* out);

 private:
  void Drop();

  Frame& frame_;
  RDB_MEM_HANDLE heap_ = nullptr;
};

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_SECCUTIL_H_
