// Heaps, allocations, portable strings, timestamps and hexadecimal text. See seccutil.h.
//
// The framed operations run under the component gate; the host's memory services are turned into
// the component's codes here and nowhere else.
#include "component/seccutil.h"

#include <cstddef>
#include <cstring>
#include <ctime>
#include <utility>

#include "component/binding.h"
#include "component/layouts.h"

namespace {

using qx7sec::Frame;
using qx7sec::HostFormat;
using qx7sec::HostService;
using qx7sec::Reported;

// Names this file's operations in the frame's reports; kIdLength is the eight-byte structure
// identifier that opens every portable string.
constexpr const char* kSource = "SECCUTIL.c";
constexpr std::size_t kIdLength = QX7_STRUCT_ID_LENGTH;

// Looks up one slot of the host's memory service vector; the result may be null, and each caller
// then treats the call as failed with host code -1.
template <class Fn>
Fn Memory(int slot) {
  return HostService<Fn>(QX7_VEC_MEMORY, slot);
}

// The structure whose identifier the host's identifier compare finds equal to `id`. An id with a
// terminator inside its first eight bytes matches none (the host compares eight bytes).
const qx7sec::StructureLayout* FindByHostCompare(const char* id) {
  // memchr reads all kIdLength bytes, so `id` must point at no fewer than eight readable bytes.
  if (id == nullptr || std::memchr(id, '\0', kIdLength) != nullptr) return nullptr;
  auto compare = HostService<ENV_CompareStructIdFn>(QX7_VEC_ENV, ENV_SLOT_COMPARE_STRUCT_ID);
  if (compare == nullptr) return nullptr;
  for (const qx7sec::StructureLayout& layout : qx7sec::StructureLayouts()) {
    if (compare(layout.id, id) == 0) return &layout;
  }
  return nullptr;
}

// The piece's data starts at the `bytes` member and runs on for `length` bytes past the declared
// record, as allocated by SecIntPortStringToStruct.
unsigned char* PieceBytes(QX7PortPiece* piece) {
  return reinterpret_cast<unsigned char*>(piece) + offsetof(QX7PortPiece, bytes);
}
const unsigned char* PieceBytes(const QX7PortPiece* piece) {
  return reinterpret_cast<const unsigned char*>(piece) + offsetof(QX7PortPiece, bytes);
}

}  // namespace

SEC_RC SecIntHeapOpen(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* /*requester*/,
                      QX7Heap* out_heap) {
  return qx7sec::RunInternal("SecIntHeapOpen", kSource, thread, process, [&](Frame& f) -> Reported {
    if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null heap variable invalid");
    auto open = Memory<Mem_HeapOpenFn>(MEM_SLOT_HEAP_OPEN);
    QX7Heap heap = nullptr;
    // A missing host service gives rc -1, so it is reported through HostFailed like a refused
    // call.
    const int32_t rc = open != nullptr ? open(&heap, QX7_HEAP_OPTION, 0) : -1;
    if (rc != 0 || heap == nullptr) {
      char message[64];
      HostFormat(message, sizeof message, "Mem_HeapOpen failed (rc = %d)", rc);
      return f.HostFailed(SECERR_HEAP_OPEN_FAILED, "Mem_HeapOpen", rc, message);
    }
    *out_heap = heap;
    return f.Done();
  });
}

SEC_RC SecIntHeapClose(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* /*requester*/,
                       QX7Heap* heap) {
  return qx7sec::RunInternal("SecIntHeapClose", kSource, thread, process, [&](Frame& f) -> Reported {
    // A null variable means nothing to close, which counts as success.
    if (heap == nullptr) return f.Done();
    // Cleared first, so that the variable is clear whatever the host does with the close.
    QX7Heap closing = std::exchange(*heap, nullptr);
    if (closing != nullptr) {
      if (auto close = Memory<Mem_HeapCloseFn>(MEM_SLOT_HEAP_CLOSE)) close(closing);
    }
    return f.Done();
  });
}

SEC_RC SecIntHeapAlloc(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                       const char* /*requester*/, uint32_t size, void** out) {
  return qx7sec::RunInternal("SecIntHeapAlloc", kSource, thread, process, [&](Frame& f) -> Reported {
    if (out == nullptr) return f.Fail(SECERR_INVALID_PARM, "null pointer variable invalid");
    auto alloc = Memory<Mem_HeapAllocFn>(MEM_SLOT_HEAP_ALLOC);
    void* memory = nullptr;
    const int32_t rc = alloc != nullptr ? alloc(heap, size, &memory) : -1;
    if (rc != 0 || memory == nullptr) {
      char message[Frame::kMessageCapacity];
      HostFormat(message, sizeof message, "Memory Allocation for %d bytes failed (rc = %d)",
                 static_cast<int32_t>(size), rc);
      return f.HostFailed(SECERR_HEAP_ALLOC_FAILED, "Mem_HeapAlloc", rc, message);
    }
    // Zero-fills every allocation; SecIntStructToPortString relies on this for the zero byte after
    // the copied text.
    std::memset(memory, 0, size);
    *out = memory;
    return f.Done();
  });
}

SEC_RC SecIntDupStringOnHeap(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                             const char* requester, const char16_t* text, char16_t** out) {
  return qx7sec::RunInternal("SecIntDupStringOnHeap", kSource, thread, process, [&](Frame& f) -> Reported {
    static constexpr char16_t kEmpty[] = u"";
    const char16_t* source = text != nullptr ? text : kEmpty;
    std::size_t chars = 0;
    while (source[chars] != u'\0') ++chars;
    // Counts the terminator too: u"abc" has 3 chars, so 4 * 2 = 8 bytes, and the memcpy below
    // copies the terminator with the text.
    const uint32_t bytes = static_cast<uint32_t>((chars + 1) * sizeof(char16_t));
    void* copy = nullptr;
    // The nested allocation runs its own internal frame; its code is passed on as a callee
    // failure.
    if (const SEC_RC rc = SecIntHeapAlloc(f.thread(), f.process(), heap, requester, bytes, &copy); rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    std::memcpy(copy, source, bytes);
    if (out != nullptr) *out = static_cast<char16_t*>(copy);
    return f.Done();
  });
}

SEC_RC SecIntStructToPortString(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* requester,
                                QX7Heap heap, const char* id, const void* root, char** out_string,
                                uint32_t* out_length) {
  return qx7sec::RunInternal("SecIntStructToPortString", kSource, thread, process, [&](Frame& f) -> Reported {
    // The host builds its pieces on this temporary heap, which is closed when the lambda returns,
    // so the chain must be copied onto the caller's heap before then.
    qx7sec::TemporaryHeap pieces(f, requester);
    if (const SEC_RC rc = pieces.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");

    const qx7sec::StructureLayout* layout = FindByHostCompare(id);
    if (layout == nullptr) return f.Fail(SECERR_INVALID_STRUCT_ID, "Invalid Structure Identifier");

    auto write = Memory<Mem_StructToPortStrFn>(MEM_SLOT_STRUCT_TO_PORT);
    QX7PortPiece* chain = nullptr;
    uint32_t total = 0;
    const int32_t rc = write != nullptr ? write(layout->description, layout->root_kind, root, 0, pieces.get(),
                                                &chain, &total)
                                        : -1;
    // Refusing totals within nine of UINT32_MAX keeps the size below from wrapping.
    if (rc != 0 || total > UINT32_MAX - (kIdLength + 1)) {
      return f.HostFailed(SECERR_STR_TO_POR_FAILED, "Mem_StructToPortStr", rc, "Mem_StructToPortStr failed");
    }

    void* buffer = nullptr;
    // Room for the identifier, the text and one zero byte: a total of 100 gives 109 bytes, and
    // *out_length becomes 108.
    const uint32_t size = total + static_cast<uint32_t>(kIdLength + 1);
    if (const SEC_RC alloc = SecIntHeapAlloc(f.thread(), f.process(), heap, requester, size, &buffer);
        alloc != 0) {
      return f.CalleeFailed(alloc, "SecIntHeapAlloc failed");
    }
    auto* text = static_cast<char*>(buffer);
    std::memcpy(text, layout->id, kIdLength);
    // The pieces in chain order; never more than the total the host announced.
    uint32_t written = 0;
    // Copies pieces in chain order, clipping at the announced total: pieces of 60 and 50 with
    // total 100 copy 60, then 40.
    for (const QX7PortPiece* piece = chain; piece != nullptr && written < total; piece = piece->next) {
      const uint32_t n = piece->length < total - written ? piece->length : total - written;
      std::memcpy(text + kIdLength + written, PieceBytes(piece), n);
      written += n;
    }
    if (out_string != nullptr) *out_string = text;
    if (out_length != nullptr) *out_length = total + static_cast<uint32_t>(kIdLength);
    return f.Done();
  });
}

SEC_RC SecIntPortStringToStruct(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* requester,
                                QX7Heap heap, const char* string, uint32_t length, void** out_root,
                                char* out_id) {
  return qx7sec::RunInternal("SecIntPortStringToStruct", kSource, thread, process, [&](Frame& f) -> Reported {
    const qx7sec::StructureLayout* layout =
        string != nullptr ? qx7sec::FindStructureLayout(std::string_view(string, length)) : nullptr;
    if (layout == nullptr) return f.Fail(SECERR_INVALID_STRUCT_ID, "Invalid Structure Identifier");

    qx7sec::TemporaryHeap scratch(f, requester);
    if (const SEC_RC rc = scratch.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");

    // The text after the identifier, as the one piece the host reads.
    const uint32_t body = length - static_cast<uint32_t>(kIdLength);
    // Guards the allocation size below against wrapping past UINT32_MAX.
    if (body > UINT32_MAX - sizeof(QX7PortPiece)) {
      return f.Fail(SECERR_POR_TO_STR_FAILED, "Mem_PortStrToStruct failed");
    }
    void* memory = nullptr;
    if (const SEC_RC rc = SecIntHeapAlloc(f.thread(), f.process(), scratch.get(), requester,
                                          body + static_cast<uint32_t>(sizeof(QX7PortPiece)), &memory);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
    }
    auto* piece = static_cast<QX7PortPiece*>(memory);
    piece->next = nullptr;
    piece->length = body;
    // The piece gets only the text after the identifier, since the host reads the body without it.
    std::memcpy(PieceBytes(piece), string + kIdLength, body);

    auto read = Memory<Mem_PortStrToStructFn>(MEM_SLOT_PORT_TO_STRUCT);
    void* root = nullptr;
    // The rebuilt tree is allocated on the caller's heap, while the piece sits on the scratch heap
    // that closes when the lambda returns.
    const int32_t rc = read != nullptr ? read(layout->description, piece, heap, &root) : -1;
    if (rc != 0 || root == nullptr) {
      return f.HostFailed(SECERR_POR_TO_STR_FAILED, "Mem_PortStrToStruct", rc, "Mem_PortStrToStruct failed");
    }
    if (out_root != nullptr) *out_root = root;
    if (out_id != nullptr) {
      std::memcpy(out_id, layout->id, kIdLength);
      // `out_id` needs kIdLength + 1 bytes for the identifier and its terminator.
      out_id[kIdLength] = '\0';
    }
    return f.Done();
  });
}

int32_t SecIntGetTS(char* text) {
  if (text == nullptr) return 0;
  // Emptied first, so every failing path below leaves an empty string.
  text[0] = '\0';
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form: the host may read the clock on other threads at the same time.
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) return 0;
  // Twenty bytes hold the 19 characters and the terminator; strftime returns 0 when the text does
  // not fit.
  return static_cast<int32_t>(std::strftime(text, 20, "%Y-%m-%d-%H.%M.%S", &local));
}

int32_t SecIntGetWTS(char16_t* text) {
  if (text == nullptr) return 0;
  text[0] = u'\0';
  char narrow[20];
  if (SecIntGetTS(narrow) == 0) return 0;
  // The current thread block is passed to the conversion when that service is available, otherwise
  // null.
  auto current = HostService<ENV_CurrentThreadBlockFn>(QX7_VEC_ENV, ENV_SLOT_CURRENT_THREAD_BLOCK);
  auto convert = HostService<ENVX_CharToWcharFn>(QX7_VEC_ENV, ENV_SLOT_CHAR_TO_WCHAR);
  if (convert == nullptr) return 0;
  uint32_t converted = 0;
  // A length of -1 lets the host find the end of the terminated narrow text; the capacity is given
  // in bytes, 20 wide characters.
  if (convert(current != nullptr ? current() : nullptr, QX7_CODE_PAGE_DEFAULT, QX7_CONVERT_OPTION, narrow, -1,
              text, 20 * sizeof(char16_t), &converted) != 0) {
    text[0] = u'\0';
    return 0;
  }
  int32_t count = 0;
  while (count < 19 && text[count] != u'\0') ++count;
  text[count] = u'\0';
  return count;
}

void SecIntHexToChar(const uint8_t* bytes, char* text, uint32_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (text == nullptr) return;
  for (uint32_t k = 0; k < count; ++k) {
    text[2 * k] = kDigits[bytes[k] >> 4];
    text[2 * k + 1] = kDigits[bytes[k] & 0x0F];
  }
  // Widening before doubling keeps the terminator index from wrapping for large counts: count 3
  // fills text[0..5] and ends at text[6].
  text[2 * std::size_t{count}] = '\0';
}

namespace qx7sec {

TemporaryHeap::~TemporaryHeap() {
  // Nothing to close when Open never succeeded.
  if (heap_ == nullptr) return;
  // The close runs through the frame's exit processing.
  frame_.Exit([&] { SecIntHeapClose(frame_.thread(), frame_.process(), requester_, &heap_); });
}

SEC_RC TemporaryHeap::Open() {
  QX7Heap heap = nullptr;
  const SEC_RC rc = SecIntHeapOpen(frame_.thread(), frame_.process(), requester_, &heap);
  if (rc == 0) {
    // An earlier heap is closed only after the new one opened, so a failed reopen keeps the heap
    // already held.
    if (heap_ != nullptr) SecIntHeapClose(frame_.thread(), frame_.process(), requester_, &heap_);
    heap_ = heap;
  }
  return rc;
}

Reported ReturnHeap::Open() {
  auto open = HostService<RDB_OpenRtnHeapFn>(QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN);
  RDB_MEM_HANDLE heap = nullptr;
  // The component passes no parameters of its own to the return-heap service.
  const int32_t rc = open != nullptr ? open(QX7_HEAP_OPTION, nullptr, &heap) : -1;
  if (rc != 0 || heap == nullptr) {
    return frame_.HostFailed(SECERR_RDB_OPENRTNHEAP_FAILED, "RDB_OpenRtnHeap", rc, "RDB_OpenRtnHeap failed");
  }
  // Drop follows a successful open, so a failure keeps any heap already held.
  Drop();
  heap_ = heap;
  return frame_.Done();
}

RDB_MEM_HANDLE* ReturnHeap::Receive() {
  // Releases any held heap before handing out the variable, so the host's new heap never
  // overwrites one still open.
  Drop();
  return &heap_;
}

void ReturnHeap::HandTo(RDB_MEM_HANDLE* out) {
  if (out == nullptr) return;
  *out = std::exchange(heap_, nullptr);
}

void ReturnHeap::Drop() {
  // The member is cleared before the release, so the holder is empty even if Drop runs again.
  RDB_MEM_HANDLE heap = std::exchange(heap_, nullptr);
  if (heap == nullptr) return;
  // The release runs through the frame's exit processing, like the temporary heap's close.
  frame_.Exit([&] {
    if (auto release = HostService<RDB_ReleaseRtnHeapFn>(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE)) {
      release(heap);
    }
  });
}

}  // namespace qx7sec
