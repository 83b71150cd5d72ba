// The memory services (host vector 3) and the return-heap services (host vector 4).
//
// Heaps of both kinds are arenas (host/arena.h) made with NewHeap and freed whole with
// DeleteHeap; an arena serializes its own allocations. Trace-block buffers are tracked by the
// running host so that a test can see that every buffer was given back.
#include "host/arena.h"
#include "host/faults.h"
#include "host/host_codes.h"
#include "host/portable.h"
#include "host/runtime.h"

namespace qx7host {
namespace {

constexpr int kMemory = QX7_VEC_MEMORY;
constexpr int kReturnHeap = QX7_VEC_RETURN_HEAP;

void* TraceBufferGet(uint32_t size, uint32_t /*zero*/) {
  if (Faults::Hit(kMemory, MEM_SLOT_TRACE_BUFFER_GET)) return nullptr;
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return nullptr;
  return runtime->GetTraceBuffer(size);
}

int32_t TraceBufferRelease(void* buffer, uint32_t /*size*/, uint32_t /*zero*/) {
  QX7_HOST_FAULT_POINT(kMemory, MEM_SLOT_TRACE_BUFFER_RELEASE);
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kHostNotRunning;
  return runtime->ReleaseTraceBuffer(buffer);
}

int32_t HeapOpen(QX7Heap* out_heap, uint32_t option, uint32_t /*zero*/) {
  QX7_HOST_FAULT_POINT(kMemory, MEM_SLOT_HEAP_OPEN);
  if (out_heap == nullptr || option != QX7_HEAP_OPTION) return kHostBadArgument;
  QX7Heap heap = NewHeap();
  if (heap == nullptr) return kHostNoMemory;
  *out_heap = heap;
  return kHostOk;
}

int32_t HeapClose(QX7Heap heap) {
  QX7_HOST_FAULT_POINT(kMemory, MEM_SLOT_HEAP_CLOSE);
  if (heap == nullptr) return kHostBadArgument;
  DeleteHeap(heap);
  return kHostOk;
}

int32_t HeapAlloc(QX7Heap heap, uint32_t size, void** out) {
  QX7_HOST_FAULT_POINT(kMemory, MEM_SLOT_HEAP_ALLOC);
  if (heap == nullptr || out == nullptr) return kHostBadArgument;
  void* memory = heap->Allocate(size);
  if (memory == nullptr) return kHostNoMemory;
  *out = memory;
  return kHostOk;
}

int32_t OpenReturnHeap(uint32_t option, void* /*parameters*/, RDB_MEM_HANDLE* out_heap) {
  QX7_HOST_FAULT_POINT(kReturnHeap, RDB_SLOT_OPEN);
  if (out_heap == nullptr || option != QX7_HEAP_OPTION) return kHostBadArgument;
  QX7Heap heap = NewHeap();
  if (heap == nullptr) return kHostNoMemory;
  *out_heap = heap;
  return kHostOk;
}

int32_t ReleaseReturnHeap(RDB_MEM_HANDLE heap) {
  QX7_HOST_FAULT_POINT(kReturnHeap, RDB_SLOT_RELEASE);
  if (heap == nullptr) return kHostBadArgument;
  DeleteHeap(heap);
  return kHostOk;
}

}  // namespace

void FillMemoryVector(QX7Slot* vector) {
  PutService<MEM_TraceBufferGetFn>(vector, MEM_SLOT_TRACE_BUFFER_GET, TraceBufferGet);
  PutService<MEM_TraceBufferReleaseFn>(vector, MEM_SLOT_TRACE_BUFFER_RELEASE, TraceBufferRelease);
  PutService<Mem_HeapOpenFn>(vector, MEM_SLOT_HEAP_OPEN, HeapOpen);
  PutService<Mem_HeapCloseFn>(vector, MEM_SLOT_HEAP_CLOSE, HeapClose);
  PutService<Mem_HeapAllocFn>(vector, MEM_SLOT_HEAP_ALLOC, HeapAlloc);
  // The portable-string conversion has its own fault points.
  PutService<Mem_StructToPortStrFn>(vector, MEM_SLOT_STRUCT_TO_PORT, StructToPortStr);
  PutService<Mem_PortStrToStructFn>(vector, MEM_SLOT_PORT_TO_STRUCT, PortStrToStruct);
}

void FillReturnHeapVector(QX7Slot* vector) {
  PutService<RDB_OpenRtnHeapFn>(vector, RDB_SLOT_OPEN, OpenReturnHeap);
  PutService<RDB_ReleaseRtnHeapFn>(vector, RDB_SLOT_RELEASE, ReleaseReturnHeap);
}

}  // namespace qx7host
