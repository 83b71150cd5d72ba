// Host heaps: arenas that hand out memory until they are closed, then free it all at once.
//
// One type serves the memory services' heaps (Mem_HeapOpen) and the return heaps
// (RDB_OpenRtnHeap). An arena may be used from several threads; Allocate is serialized by the
// arena's own mutex. Close (delete) must not race with any other use of the same arena.
#ifndef QX7HOST_ARENA_H_
#define QX7HOST_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qx7sec/host_blocks.h"

struct QX7HeapImpl {
 public:
  // Bytes one arena may hold in all; an allocation beyond it fails rather than exhaust memory.
  static constexpr std::size_t kDefaultLimit = std::size_t{1} << 30;

  explicit QX7HeapImpl(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  // Gives the blocks to the next heaps (up to 8 MiB of them are kept in the process, a block only
  // up to 1 MiB), the rest back to the C library.
  ~QX7HeapImpl();
  QX7HeapImpl(const QX7HeapImpl&) = delete;
  QX7HeapImpl& operator=(const QX7HeapImpl&) = delete;

  // Returns `size` bytes aligned to 16, not zero-filled, or nullptr when the limit is reached.
  // A size of 0 yields a valid, distinct pointer.
  void* Allocate(std::size_t size);

  std::size_t bytes_allocated() const;

 private:
  struct Block {
    std::unique_ptr<std::byte[]> memory;
    std::size_t size;
  };
  static constexpr std::size_t kBlockSize = 64 * 1024;

  mutable std::mutex mutex_;
  std::vector<Block> blocks_;  // shared blocks, filled in order; guarded by mutex_
  std::vector<Block> large_;   // one block per large request; guarded by mutex_
  std::size_t used_ = 0;       // bytes used in blocks_.back(); guarded by mutex_
  std::size_t total_ = 0;      // bytes handed out; guarded by mutex_
  const std::size_t limit_;
};

namespace qx7host {
using Arena = QX7HeapImpl;

// Every heap of the host, memory heaps and return heaps alike, is made and closed through these
// two, so that a test can see that nothing was left open.
QX7Heap NewHeap();              // nullptr when memory is exhausted
void DeleteHeap(QX7Heap heap);  // nullptr is ignored
long LiveHeapCount();
}  // namespace qx7host

#endif  // QX7HOST_ARENA_H_
