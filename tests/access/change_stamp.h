// A stand-in for the directory's change stamp (directory slot 95) under a host that offers none:
// every successful write through the host's directory slots raises a counter, and slot 95 reads
// it. The counter lies in memory that forked children share, so it moves for the writes of every
// process on the file, as the host's own stamp does. Under a host that fills slot 95 itself,
// nothing is replaced and the host's stamp is the one tested.
//
// Test code only. The counter is atomic; Install and Remove change a host's vector and must run
// while no thread calls the component.
#ifndef QX7SEC_TESTS_ACCESS_CHANGE_STAMP_H_
#define QX7SEC_TESTS_ACCESS_CHANGE_STAMP_H_

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "qx7sec/directory.h"
#include "qx7sec/host_services.h"

namespace qx7sec::testing::stand_in_stamp {

inline constexpr std::array<int, 7> kWriteSlots = {DSS_SLOT_CRE_OBJ, DSS_SLOT_UPD_OBJ, DSS_SLOT_DEL_OBJ,
                                                   DSS_SLOT_CRE_SEC, DSS_SLOT_UPD_SEC, DSS_SLOT_DEL_SEC,
                                                   DSS_SLOT_APPLY};

// The shared counter, mapped once per test process (before any fork, so children share it).
inline std::atomic<uint64_t>& Counter() {
  static auto* counter = [] {
    void* memory = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (memory) std::atomic<uint64_t>(1);
  }();
  return *counter;
}

inline std::array<QX7Slot, QX7_DIRECTORY_SLOTS>& Originals() {
  static std::array<QX7Slot, QX7_DIRECTORY_SLOTS> originals{};
  return originals;
}

inline uint64_t Read() { return Counter().load(std::memory_order_acquire); }

// A write service that counts its successes.
template <int Slot, class Fn>
struct Counted;
template <int Slot, class... Args>
struct Counted<Slot, int32_t (*)(Args...)> {
  static int32_t Call(Args... args) {
    const int32_t rc = reinterpret_cast<int32_t (*)(Args...)>(Originals()[Slot])(args...);
    if (rc == DSS_OK) Counter().fetch_add(1, std::memory_order_acq_rel);
    return rc;
  }
};

// Slot 94 writes only when one of its operations does: a batch of gets is a read.
struct CountedApply {
  static int32_t Call(DSSOperation* operations, uint32_t count, uint32_t* failed, RDB_MEM_HANDLE* heap) {
    const int32_t rc =
        reinterpret_cast<DSS_ApplyFn>(Originals()[DSS_SLOT_APPLY])(operations, count, failed, heap);
    bool writes = false;
    for (uint32_t k = 0; operations != nullptr && k < count; ++k) {
      writes = writes || (operations[k].action != DSS_OP_GET && operations[k].action != DSS_OP_ABSENT);
    }
    if (rc == DSS_OK && writes) Counter().fetch_add(1, std::memory_order_acq_rel);
    return rc;
  }
};

// Replaces the write slots and fills slot 95 of `directory` (host vector 6); false, and nothing
// changed, when the host fills slot 95 itself or has no directory service.
inline bool Install(QX7Slot* directory) {
  if (directory == nullptr || directory[DSS_SLOT_CHANGE_STAMP] != nullptr ||
      directory[DSS_SLOT_GET_SEC] == nullptr) {
    return false;
  }
  Counter();
  for (int slot : kWriteSlots) Originals()[slot] = directory[slot];
  auto put = [&](int slot, QX7Slot counted) {
    if (Originals()[slot] != nullptr) directory[slot] = counted;
  };
  put(DSS_SLOT_CRE_OBJ, reinterpret_cast<QX7Slot>(&Counted<DSS_SLOT_CRE_OBJ, DSS_CreObjFn>::Call));
  put(DSS_SLOT_UPD_OBJ, reinterpret_cast<QX7Slot>(&Counted<DSS_SLOT_UPD_OBJ, DSS_UpdObjFn>::Call));
  put(DSS_SLOT_DEL_OBJ, reinterpret_cast<QX7Slot>(&Counted<DSS_SLOT_DEL_OBJ, DSS_DelObjFn>::Call));
  put(DSS_SLOT_CRE_SEC, reinterpret_cast<QX7Slot>(&Counted<DSS_SLOT_CRE_SEC, DSS_CreSecFn>::Call));
  put(DSS_SLOT_UPD_SEC, reinterpret_cast<QX7Slot>(&Counted<DSS_SLOT_UPD_SEC, DSS_UpdSecFn>::Call));
  put(DSS_SLOT_DEL_SEC, reinterpret_cast<QX7Slot>(&Counted<DSS_SLOT_DEL_SEC, DSS_DelSecFn>::Call));
  put(DSS_SLOT_APPLY, reinterpret_cast<QX7Slot>(&CountedApply::Call));
  directory[DSS_SLOT_CHANGE_STAMP] = reinterpret_cast<QX7Slot>(&Read);
  return true;
}

// Puts back what Install replaced.
inline void Remove(QX7Slot* directory) {
  for (int slot : kWriteSlots) directory[slot] = Originals()[slot];
  directory[DSS_SLOT_CHANGE_STAMP] = nullptr;
}

// The stand-in for as long as the scope lasts (nothing, under a host with its own stamp).
class Scoped {
 public:
  explicit Scoped(QX7Slot* directory) : directory_(directory), installed_(Install(directory)) {}
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  ~Scoped() {
    if (installed_) Remove(directory_);
  }

 private:
  QX7Slot* directory_;
  bool installed_;
};

}  // namespace qx7sec::testing::stand_in_stamp

#endif  // QX7SEC_TESTS_ACCESS_CHANGE_STAMP_H_
