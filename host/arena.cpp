// Host heaps as arenas. See arena.h.
#include "host/arena.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace {

// Shared blocks that closed heaps left, for the next heaps to take. Most operations open and close
// a few heaps; handing each block back to the C library makes it return the memory to the system
// and take it again, at the cost of a page fault per page and a flush of every processor's
// address translations. Thread-safe.
class SpareBlocks {
 public:
  static constexpr std::size_t kMaxKept = 32;

  std::byte* Take(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        std::byte* block = kept_.back().release();
        kept_.pop_back();
        return block;
      }
    }
    return new (std::nothrow) std::byte[size];
  }
  void Give(std::unique_ptr<std::byte[]> block) {
    std::lock_guard lock(mutex_);
    if (kept_.size() < kMaxKept) kept_.push_back(std::move(block));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::byte[]>> kept_;  // guarded by mutex_
};

// Never destroyed: heaps may still close while the process exits.
SpareBlocks& Spares() {
  static auto* spares = new SpareBlocks;
  return *spares;
}

}  // namespace

QX7HeapImpl::~QX7HeapImpl() {
  for (Block& block : blocks_) Spares().Give(std::move(block.memory));
}

void* QX7HeapImpl::Allocate(std::size_t size) {
  constexpr std::size_t kAlign = 16;
  if (size > limit_) return nullptr;
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + kAlign - 1) & ~(kAlign - 1);
  std::lock_guard lock(mutex_);
  if (rounded > limit_ - std::min(total_, limit_)) return nullptr;
  if (rounded > kBlockSize / 4) {
    // Large requests get a block of their own so that the shared block is not wasted.
    auto* memory = new (std::nothrow) std::byte[rounded];
    if (memory == nullptr) return nullptr;
    large_.push_back(Block{std::unique_ptr<std::byte[]>(memory), rounded});
    total_ += rounded;
    return memory;
  }
  if (blocks_.empty() || blocks_.back().size - used_ < rounded) {
    std::byte* memory = Spares().Take(kBlockSize);
    if (memory == nullptr) return nullptr;
    blocks_.push_back(Block{std::unique_ptr<std::byte[]>(memory), kBlockSize});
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
