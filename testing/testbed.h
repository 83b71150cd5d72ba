// What a program that drives the component for a test, a benchmark or a fuzz target needs under
// its policy: a directory file of its own that goes with its side files, the component's units
// linked into the program bound to a running host with a function vector of their own (so that
// the program can call the internal operations and frames directly), and a holder for the return
// heaps that calls hand out.
//
// Both belong to the thread that made them; LinkedComponent binds process-wide, one at a time.
#ifndef QX7SEC_TESTING_TESTBED_H_
#define QX7SEC_TESTING_TESTBED_H_

#include <array>
#include <filesystem>
#include <string>

#include "component/binding.h"
#include "host/arena.h"
#include "host/host.h"
#include "qx7sec/function_vector.h"

namespace qx7sec::testbed {

// A return heap handed out by a call, released when this goes; `&guard` is where the call puts it.
class HeapGuard {
 public:
  HeapGuard() = default;
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;
  ~HeapGuard() { qx7host::DeleteHeap(heap_); }
  RDB_MEM_HANDLE* operator&() { return &heap_; }
  RDB_MEM_HANDLE get() const { return heap_; }

 private:
  RDB_MEM_HANDLE heap_ = nullptr;
};

// Removes a directory file and the files the directory keeps beside it; missing ones are fine.
void RemoveDirectoryFiles(const std::filesystem::path& path);

// A directory file path of this process's own, "qx7sec-NAME-PID.db" in `folder` (the system's
// temporary folder when empty; '/' in NAME becomes '-'). The file and its side files are removed
// when this is made and when it goes.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& name, const std::filesystem::path& folder = {});
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The component units linked into the program, bound to `host` with a vector of their own; the
// binding is undone when this goes. REQUIRES: `host` outlives this.
class LinkedComponent {
 public:
  explicit LinkedComponent(qx7host::Host& host) {
    for (int k = 0; k < QX7_HOST_VECTOR_COUNT; ++k) {
      cells_[k] = k == QX7_VEC_COMPONENT ? vector_.data() : host.vector(k);
      first_[k] = &cells_[k];
    }
    BindModule(first_.data(), second_.data(), nullptr, 0, 1);
  }
  ~LinkedComponent() { BindModule(nullptr, nullptr, nullptr, 0, 0); }
  LinkedComponent(const LinkedComponent&) = delete;
  LinkedComponent& operator=(const LinkedComponent&) = delete;

  // The linked units' function vector (their entry points by slot).
  QX7Slot* vector() { return vector_.data(); }

 private:
  std::array<QX7Slot, QX7_COMPONENT_SLOTS> vector_{};
  std::array<QX7Slot*, QX7_HOST_VECTOR_COUNT> cells_{};
  std::array<void*, QX7_HOST_VECTOR_COUNT> first_{};
  std::array<void*, QX7_SECONDARY_VECTOR_COUNT> second_{};
};

}  // namespace qx7sec::testbed

#endif  // QX7SEC_TESTING_TESTBED_H_
