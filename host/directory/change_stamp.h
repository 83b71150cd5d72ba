// The change stamp of a directory file: a 64-bit counter in a small side file (`<db>-stamp`) that
// every process opening the directory maps shared, so that a write committed by any process or
// connection is seen by all of them at the cost of one memory load.
//
// Concurrency: the counter is only touched through atomic operations (lock-free on the shared
// mapping), so any thread of any process may read or bump it at any time. A ChangeStamp is shared
// by a directory and its connections and unmapped when the last of them goes.
#ifndef QX7HOST_DIRECTORY_CHANGE_STAMP_H_
#define QX7HOST_DIRECTORY_CHANGE_STAMP_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qx7host {

class ChangeStamp {
 public:
  // Maps the side file at `path`, creating it with mode 0600 when missing. Never fails: when the
  // file cannot be made or mapped the stamp has no word (word() is nullptr, Bump does nothing)
  // and *error says why.
  static std::shared_ptr<ChangeStamp> Open(const std::string& path, std::string* error);
  // A stamp of this process alone, for a store that learns of other writers another way (a
  // server's notifications) and counts them with CountOther. Never fails; word() is nullptr only
  // when the memory cannot be mapped.
  static std::shared_ptr<ChangeStamp> Private();

  ~ChangeStamp();
  ChangeStamp(const ChangeStamp&) = delete;
  ChangeStamp& operator=(const ChangeStamp&) = delete;

  // The shared counter, or nullptr. Valid while this object lives; read it with ReadChangeStamp.
  uint64_t* word() const { return word_; }

  // Counts one write. A writer bumps once before its commit and once after it: the bump after
  // the commit makes a reader that sees the new value and then reads see the committed data; the
  // one before lets a reader that cached earlier notice the write even when the writer dies
  // between its commit and the second bump.
  void Bump();

  // Counts one write of another directory object: it moves ChangesByOthers.
  void CountOther();

  // The shared count less the bumps of this object's own writers: it moves only when another
  // directory object (another process, or another open of the file) writes. The component that
  // works through this directory sees its own writes as it makes them; only the writes of others
  // must empty its caches. FreshChangeStamp() when there is no word.
  uint64_t ChangesByOthers() const;

 private:
  explicit ChangeStamp(uint64_t* word) : word_(word) {}
  uint64_t* word_;
  // Bumped after the shared word, read before it: a reading never counts an own bump that the
  // shared word does not hold yet, so a write of another is never hidden by one of ours.
  std::atomic<uint64_t> own_{0};
};

// A value never returned before, so that a caller always sees "changed". It has the top bit set
// and never equals a counter's value.
uint64_t FreshChangeStamp();

// The current value of `word` (acquire: a reader that sees a value and then reads the directory
// sees every write counted before it), or FreshChangeStamp() when there is no word.
inline uint64_t ReadChangeStamp(uint64_t* word) {
  if (word != nullptr) [[likely]] {
    return std::atomic_ref<uint64_t>(*word).load(std::memory_order_acquire);
  }
  return FreshChangeStamp();
}

}  // namespace qx7host

#endif  // QX7HOST_DIRECTORY_CHANGE_STAMP_H_
