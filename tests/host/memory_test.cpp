// The memory services (trace-block buffers, heaps) and the return-heap services.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/arena.h"
#include "host/host_codes.h"
#include "service_fixture.h"

namespace qx7host {
namespace {

class MemoryServiceTest : public ServiceTest {
 protected:
  template <class Fn>
  Fn Memory(int slot) {
    return Service<Fn>(QX7_VEC_MEMORY, slot);
  }
  template <class Fn>
  Fn ReturnHeap(int slot) {
    return Service<Fn>(QX7_VEC_RETURN_HEAP, slot);
  }
};

TEST_F(MemoryServiceTest, TraceBlockBuffersAreTrackedUntilReleased) {
  auto get = Memory<MEM_TraceBufferGetFn>(MEM_SLOT_TRACE_BUFFER_GET);
  auto release = Memory<MEM_TraceBufferReleaseFn>(MEM_SLOT_TRACE_BUFFER_RELEASE);
  void* buffer = get(32701, 0);
  ASSERT_NE(buffer, nullptr);
  static_cast<char*>(buffer)[32700] = 'x';  // the whole size is usable
  EXPECT_EQ(host_->LiveTraceBufferCount(), 1);
  EXPECT_EQ(release(buffer, 32701, 0), 0);
  EXPECT_EQ(host_->LiveTraceBufferCount(), 0);
  EXPECT_NE(release(buffer, 32701, 0), 0) << "double release";
  int not_a_buffer = 0;
  EXPECT_NE(release(&not_a_buffer, 4, 0), 0);

  Faults::Arm({.vector = QX7_VEC_MEMORY, .slot = MEM_SLOT_TRACE_BUFFER_GET});
  EXPECT_EQ(get(32701, 0), nullptr) << "a failing get answers null";
  EXPECT_EQ(host_->LiveTraceBufferCount(), 0);
}

TEST_F(MemoryServiceTest, HeapsOpenAllocateAndClose) {
  auto open = Memory<Mem_HeapOpenFn>(MEM_SLOT_HEAP_OPEN);
  auto close = Memory<Mem_HeapCloseFn>(MEM_SLOT_HEAP_CLOSE);
  auto alloc = Memory<Mem_HeapAllocFn>(MEM_SLOT_HEAP_ALLOC);
  const long live_before = LiveHeapCount();
  QX7Heap heap = nullptr;
  ASSERT_EQ(open(&heap, QX7_HEAP_OPTION, 0), 0);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(LiveHeapCount(), live_before + 1);

  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(alloc(heap, 100, &a), 0);
  ASSERT_EQ(alloc(heap, 100, &b), 0);
  EXPECT_NE(a, b);
  void* huge = nullptr;
  EXPECT_EQ(alloc(heap, 0xFFFFFFFFu, &huge), kHostNoMemory) << "beyond the arena's limit";
  EXPECT_EQ(huge, nullptr);
  EXPECT_EQ(alloc(nullptr, 8, &a), kHostBadArgument);

  EXPECT_EQ(close(heap), 0);
  EXPECT_EQ(LiveHeapCount(), live_before);
  EXPECT_NE(close(nullptr), 0);

  QX7Heap other = nullptr;
  EXPECT_EQ(open(&other, 5, 0), kHostBadArgument) << "only option 4";
  EXPECT_EQ(open(nullptr, QX7_HEAP_OPTION, 0), kHostBadArgument);
  EXPECT_EQ(LiveHeapCount(), live_before);
}

TEST_F(MemoryServiceTest, HeapFaultsLeaveNothingOpen) {
  auto open = Memory<Mem_HeapOpenFn>(MEM_SLOT_HEAP_OPEN);
  auto alloc = Memory<Mem_HeapAllocFn>(MEM_SLOT_HEAP_ALLOC);
  auto close = Memory<Mem_HeapCloseFn>(MEM_SLOT_HEAP_CLOSE);
  const long live_before = LiveHeapCount();
  Faults::Arm({.vector = QX7_VEC_MEMORY, .slot = MEM_SLOT_HEAP_OPEN, .code = 12});
  QX7Heap heap = nullptr;
  EXPECT_EQ(open(&heap, QX7_HEAP_OPTION, 0), 12);
  EXPECT_EQ(heap, nullptr);
  EXPECT_EQ(LiveHeapCount(), live_before);

  ASSERT_EQ(open(&heap, QX7_HEAP_OPTION, 0), 0);
  Faults::Arm({.vector = QX7_VEC_MEMORY, .slot = MEM_SLOT_HEAP_ALLOC, .nth = 3, .code = 13});
  void* p = nullptr;
  EXPECT_EQ(alloc(heap, 8, &p), 0);
  EXPECT_EQ(alloc(heap, 8, &p), 0);
  EXPECT_EQ(alloc(heap, 8, &p), 13);
  EXPECT_EQ(alloc(heap, 8, &p), 0);
  EXPECT_EQ(close(heap), 0);
}

TEST_F(MemoryServiceTest, ReturnHeaps) {
  auto open = ReturnHeap<RDB_OpenRtnHeapFn>(RDB_SLOT_OPEN);
  auto release = ReturnHeap<RDB_ReleaseRtnHeapFn>(RDB_SLOT_RELEASE);
  const long live_before = LiveHeapCount();
  char parameters[16] = {};
  RDB_MEM_HANDLE heap = nullptr;
  ASSERT_EQ(open(QX7_HEAP_OPTION, parameters, &heap), 0);
  ASSERT_NE(heap, nullptr);
  EXPECT_NE(heap->Allocate(696), nullptr);
  EXPECT_EQ(LiveHeapCount(), live_before + 1);
  EXPECT_EQ(release(heap), 0);
  EXPECT_EQ(LiveHeapCount(), live_before);
  EXPECT_NE(release(nullptr), 0);
  EXPECT_NE(open(QX7_HEAP_OPTION, parameters, nullptr), 0);

  Faults::Arm({.vector = QX7_VEC_RETURN_HEAP, .slot = RDB_SLOT_OPEN, .code = 21});
  EXPECT_EQ(open(QX7_HEAP_OPTION, parameters, &heap), 21);
  EXPECT_EQ(LiveHeapCount(), live_before);
}

// Closed heaps leave their blocks to later heaps, which may ask for other sizes: every request
// gets room for all it asked, two live heaps never share memory, and a heap counts what was asked
// of it, not the size of the block it was given.
TEST(ArenaTest, BlocksLeftByClosedHeapsServeLaterRequestsOfOtherSizes) {
  constexpr std::size_t kKiB = 1024;
  // Each size in a heap of its own, one after the other: larger and smaller than the block the
  // previous heap left, shared-block and large requests, and one beyond what is kept.
  static constexpr std::size_t kSizes[] = {100 * kKiB, 200 * kKiB,  20 * kKiB,  150 * kKiB, 1000,
                                           64 * kKiB,  3072 * kKiB, 120 * kKiB, 17 * kKiB,  64 * kKiB + 1};
  const long live_before = LiveHeapCount();
  unsigned char fill = 1;
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    QX7Heap heap = NewHeap();
    QX7Heap beside = NewHeap();
    ASSERT_NE(heap, nullptr);
    ASSERT_NE(beside, nullptr);
    auto* memory = static_cast<unsigned char*>(heap->Allocate(size));
    auto* other = static_cast<unsigned char*>(beside->Allocate(size));
    ASSERT_NE(memory, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 16, 0u);
    // The whole size is usable (AddressSanitizer sees a block too small), and apart.
    std::memset(memory, fill, size);
    std::memset(other, fill + 1, size);
    EXPECT_EQ(std::count(memory, memory + size, fill), static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(heap->bytes_allocated(), (size + 15) / 16 * 16);
    fill += 2;
    DeleteHeap(beside);
    DeleteHeap(heap);
  }
  EXPECT_EQ(LiveHeapCount(), live_before);
}

}  // namespace
}  // namespace qx7host
