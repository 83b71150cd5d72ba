// libFuzzer target for the portable-text reader. The first byte picks the layout ("ACD 1.0 ",
// "ACL 1.0 ", "FADS1.0 " by its value modulo 3); the rest is the text, handed over as one piece of
// exactly that length. Any text the reader accepts must write back, and the written text must read
// back and write again to the same bytes; anything it refuses must get one of its refusal codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "component/layouts.h"
#include "host/arena.h"
#include "host/portable.h"

namespace {

struct HeapCloser {
  void operator()(QX7HeapImpl* heap) const { qx7host::DeleteHeap(heap); }
};
using HeapPtr = std::unique_ptr<QX7HeapImpl, HeapCloser>;

int32_t ReadText(const QX7LayoutDescription* layout, const char* text, std::size_t length, QX7Heap heap,
                 void** root) {
  const std::size_t size = offsetof(QX7PortPiece, bytes) + length;
  std::unique_ptr<std::byte[]> memory(
      new std::byte[size < sizeof(QX7PortPiece) ? sizeof(QX7PortPiece) : size]);
  auto* piece = reinterpret_cast<QX7PortPiece*>(memory.get());
  piece->next = nullptr;
  piece->length = static_cast<uint32_t>(length);
  if (length > 0) std::memcpy(memory.get() + offsetof(QX7PortPiece, bytes), text, length);
  return qx7host::PortStrToStruct(layout, piece, heap, root);
}

std::string WriteText(const qx7sec::StructureLayout& structure, const void* root, QX7Heap heap) {
  QX7PortPiece* chain = nullptr;
  uint32_t total = 0;
  if (qx7host::StructToPortStr(structure.description, structure.root_kind, root, 0, heap, &chain, &total) !=
      qx7host::kPortOk) {
    std::abort();  // a tree the reader built must be writable
  }
  std::string text;
  for (const QX7PortPiece* piece = chain; piece != nullptr; piece = piece->next) {
    text.append(reinterpret_cast<const char*>(piece) + offsetof(QX7PortPiece, bytes), piece->length);
  }
  if (text.size() != total) std::abort();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto structures = qx7sec::StructureLayouts();
  const qx7sec::StructureLayout& structure = structures[data[0] % structures.size()];
  const char* text = reinterpret_cast<const char*>(data + 1);

  HeapPtr heap(qx7host::NewHeap());
  void* root = nullptr;
  const int32_t rc = ReadText(structure.description, text, size - 1, heap.get(), &root);
  if (rc != qx7host::kPortOk) {
    if (rc != qx7host::kPortMalformed && rc != qx7host::kPortTooLarge && rc != qx7host::kPortNoMemory) {
      std::abort();
    }
    return 0;
  }
  const std::string written = WriteText(structure, root, heap.get());
  HeapPtr again(qx7host::NewHeap());
  void* reread = nullptr;
  if (ReadText(structure.description, written.data(), written.size(), again.get(), &reread) !=
      qx7host::kPortOk) {
    std::abort();
  }
  if (WriteText(structure, reread, again.get()) != written) std::abort();
  return 0;
}
