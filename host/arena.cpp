// Host heaps as arenas. See arena.h.
#include "host/arena.h"

#include <algorithm>
#include <atomic>
#include <new>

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
    auto* memory = new (std::nothrow) std::byte[kBlockSize];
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
