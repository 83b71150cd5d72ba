// Host heaps as arenas. See arena.h.
#include "host/arena.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <new>

namespace {

// Blocks that closed heaps left, for the next heaps to take. Most operations open and close a few
// heaps, and reading a large record (an ACD of a thousand roles builds megabytes of fixed-size
// records) fills many blocks at once; handing each block back to the C library makes it return
// the memory to the system and take it again, at the cost of a page fault per page and a flush
// of every processor's address translations. What is kept is bounded: at most kMaxKeptBytes in
// all, and a large block only up to kMaxKeptLarge. Thread-safe.
class SpareBlocks {
 public:
  static constexpr std::size_t kMaxKeptBytes = std::size_t{8} << 20;
  static constexpr std::size_t kMaxKeptLarge = std::size_t{1} << 20;

  // A block of at least `size` bytes and its true size in *capacity, or nullptr. A kept block is
  // taken only when it is at most twice the size asked for, so that a small request does not
  // hold on to a large block.
  std::byte* Take(std::size_t size, std::size_t* capacity) {
    {
      std::lock_guard lock(mutex_);
      const auto smallest = kept_.lower_bound(size);
      if (smallest != kept_.end() && smallest->first / 2 <= size) {
        *capacity = smallest->first;
        std::byte* block = smallest->second.release();
        kept_bytes_ -= smallest->first;
        kept_.erase(smallest);
        return block;
      }
    }
    *capacity = size;
    return new (std::nothrow) std::byte[size];
  }

  // Keeps `block` of `size` bytes while there is room, else frees it.
  void Give(std::unique_ptr<std::byte[]> block, std::size_t size) {
    if (size > kMaxKeptLarge) return;
    std::lock_guard lock(mutex_);
    if (kMaxKeptBytes - kept_bytes_ < size) return;
    try {
      kept_.emplace(size, std::move(block));
    } catch (const std::bad_alloc&) {
      return;  // no room for the entry: the block is freed all the same
    }
    kept_bytes_ += size;
  }

 private:
  std::mutex mutex_;
  std::multimap<std::size_t, std::unique_ptr<std::byte[]>> kept_;  // by size; guarded by mutex_
  std::size_t kept_bytes_ = 0;                                     // the sizes in kept_; guarded by mutex_
};

// Never destroyed: heaps may still close while the process exits.
SpareBlocks& Spares() {
  static auto* spares = new SpareBlocks;
  return *spares;
}

}  // namespace

QX7HeapImpl::~QX7HeapImpl() {
  for (std::vector<Block>* list : {&blocks_, &large_}) {
    for (Block& block : *list) Spares().Give(std::move(block.memory), block.size);
  }
}

void* QX7HeapImpl::Allocate(std::size_t size) {
  constexpr std::size_t kAlign = 16;
  if (size > limit_) return nullptr;
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + kAlign - 1) & ~(kAlign - 1);
  std::lock_guard lock(mutex_);
  if (rounded > limit_ - std::min(total_, limit_)) return nullptr;
  if (rounded > kBlockSize / 4) {
    // Large requests get a block of their own so that the shared block is not wasted.
    std::size_t capacity = 0;
    std::byte* memory = Spares().Take(rounded, &capacity);
    if (memory == nullptr) return nullptr;
    large_.push_back(Block{std::unique_ptr<std::byte[]>(memory), capacity});
    total_ += rounded;
    return memory;
  }
  if (blocks_.empty() || blocks_.back().size - used_ < rounded) {
    std::size_t capacity = 0;
    std::byte* memory = Spares().Take(kBlockSize, &capacity);
    if (memory == nullptr) return nullptr;
    blocks_.push_back(Block{std::unique_ptr<std::byte[]>(memory), capacity});
    used_ = 0;
  }
  void* result = blocks_.back().memory.get() + used_;
  used_ += rounded;
  total_ += rounded;
  return result;
}

std::size_t QX7HeapImpl::bytes_allocated() const {
  std::lock_guard lock(mutex_);
  return total_;
}

namespace qx7host {
namespace {
std::atomic<long> live_heaps{0};
}  // namespace

QX7Heap NewHeap() {
  auto* heap = new (std::nothrow) QX7HeapImpl();
  if (heap != nullptr) live_heaps.fetch_add(1);
  return heap;
}

void DeleteHeap(QX7Heap heap) {
  if (heap == nullptr) return;
  live_heaps.fetch_sub(1);
  delete heap;
}

long LiveHeapCount() { return live_heaps.load(); }
}  // namespace qx7host
