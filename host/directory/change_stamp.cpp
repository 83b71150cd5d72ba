// The change stamp's side file and its shared mapping. See change_stamp.h. Lock-free atomics on
// the mapping; nothing else is shared.
#include "host/directory/change_stamp.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qx7host {
namespace {

constexpr std::size_t kWordSize = sizeof(uint64_t);
// Values handed out when there is no shared word: far above anything a counter reaches.
constexpr uint64_t kFreshBit = uint64_t{1} << 63;

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "the counter is shared between processes, so its atomics must not use a lock");

// Opens the side file as a regular file of at least one word; -1 and *error set otherwise.
int OpenSideFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = path + " is not a regular file";
    ::close(fd);
    return -1;
  }
  // Growing from 0 fills zeros; a process that comes second finds the word there and leaves it,
  // so two processes creating the file at once cannot lose a count.
  if (info.st_size < static_cast<off_t>(kWordSize) && ::ftruncate(fd, kWordSize) != 0) {
    *error = "cannot size " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::shared_ptr<ChangeStamp> ChangeStamp::Open(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  uint64_t* word = nullptr;
  const int fd = OpenSideFile(path, error);
  if (fd >= 0) {
    void* mapped = ::mmap(nullptr, kWordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      *error = "cannot map " + path + ": " + std::strerror(errno);
    } else {
      word = static_cast<uint64_t*>(mapped);
    }
    ::close(fd);  // the mapping stays valid without the descriptor
  }
  return std::shared_ptr<ChangeStamp>(new ChangeStamp(word));
}

std::shared_ptr<ChangeStamp> ChangeStamp::Private() {
  void* mapped = ::mmap(nullptr, kWordSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return std::shared_ptr<ChangeStamp>(
      new ChangeStamp(mapped == MAP_FAILED ? nullptr : static_cast<uint64_t*>(mapped)));
}

ChangeStamp::~ChangeStamp() {
  if (word_ != nullptr) ::munmap(word_, kWordSize);
}

void ChangeStamp::Bump() {
  if (word_ == nullptr) return;
  std::atomic_ref<uint64_t>(*word_).fetch_add(1, std::memory_order_acq_rel);
  own_.fetch_add(1, std::memory_order_release);
}

void ChangeStamp::CountOther() {
  if (word_ != nullptr) std::atomic_ref<uint64_t>(*word_).fetch_add(1, std::memory_order_acq_rel);
}

uint64_t ChangeStamp::ChangesByOthers() const {
  const uint64_t own = own_.load(std::memory_order_acquire);
  return ReadChangeStamp(word_) - (word_ != nullptr ? own : 0);
}

uint64_t FreshChangeStamp() {
  static std::atomic<uint64_t> fresh{0};
  return kFreshBit | fresh.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qx7host
