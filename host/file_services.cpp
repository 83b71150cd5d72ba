// The file services (environment slots 52..54, 132, 197 and 198) on POSIX files: the archive's
// only way to the file system.
//
// A file opened for reading must be a regular file; anything else (a folder, a device, a pipe
// that would block the caller) is refused before it is read. A file created for writing is a new
// private file (mode 0600) beside the named one, made with O_EXCL under a random name; closing it
// flushes it to the disk and puts it in the named file's place, so readers see the old archive or
// the new one, never half of one. Discarding it removes it and leaves the named file alone.
//
// Only a regular file, a symbolic link (replaced as a link, never followed) or nothing may stand
// under the name written: a device, a pipe, a socket or a folder is refused when the file is
// created, and again, without a window, when it is put in place (see MoveIntoPlace).
//
// Handles are the host's own: every service checks that the handle is one it gave and has not
// closed, so a stale or forged handle is a failed call (-1), never a stray file descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>

#include "host/convert.h"
#include "host/faults.h"
#include "host/runtime.h"

namespace qx7host {
namespace {

constexpr int kEnv = QX7_VEC_ENV;
constexpr int16_t kFailed = -1;
constexpr int16_t kIoError = 5;

struct HostFile {
  int fd = -1;
  bool writing = false;
  std::string target;     // the named file
  std::string temporary;  // the file being written, renamed over target on close
};

std::mutex files_mutex;
std::unordered_set<HostFile*> open_files;  // guarded by files_mutex

HostFile* Lookup(void* handle) {
  std::lock_guard<std::mutex> lock(files_mutex);
  auto* file = static_cast<HostFile*>(handle);
  return open_files.count(file) != 0 ? file : nullptr;
}

// Removes the handle from the open set; the caller owns the record afterwards.
HostFile* Release(void* handle) {
  std::lock_guard<std::mutex> lock(files_mutex);
  auto* file = static_cast<HostFile*>(handle);
  return open_files.erase(file) != 0 ? file : nullptr;
}

void SetDiskFull() {
  if (QX7HostThreadBlock* block = CurrentThreadBlock()) block->error_code = QX7_FILE_DISK_FULL;
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside `target`, created exclusively with mode 0600; -1 and errno on failure.
int CreateBeside(const std::string& target, std::string* temporary) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(random()));
    *temporary = folder + "." + base + suffix + ".tmp";
    const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Whether an archive may take the place of what stands under `path`: nothing, a regular file,
// or a symbolic link (which is replaced, not followed).
bool Replaceable(const struct stat& info) { return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode); }
bool Replaceable(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (Replaceable(info)) return true;
  errno = S_ISDIR(info.st_mode) ? EISDIR : EEXIST;
  return false;
}

int OpenForReading(const std::string& path) {
  // Not blocking on a pipe; a regular file never blocks anyway.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int16_t CreateTmpFile(const char16_t* name, uint32_t mode, uint32_t /*one*/, uint32_t /*access*/,
                      void** out_handle) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_CREATE_TMP_FILE);
  if (name == nullptr || out_handle == nullptr) return kFailed;
  std::string path;
  if (!Utf16ToUtf8(name, &path) || path.empty()) return kFailed;

  auto file = std::make_unique<HostFile>();
  if (mode == QX7_FILE_MODE_READ) {
    file->fd = OpenForReading(path);
  } else if (mode == QX7_FILE_MODE_WRITE) {
    file->writing = true;
    file->target = path;
    if (!Replaceable(path)) return kFailed;
    file->fd = CreateBeside(path, &file->temporary);
  } else {
    return kFailed;
  }
  if (file->fd < 0) return kFailed;
  std::lock_guard<std::mutex> lock(files_mutex);
  open_files.insert(file.get());
  *out_handle = file.release();
  return 0;
}

int16_t SetFilePtr(void* handle, int64_t offset, uint32_t origin, uint32_t* out_position) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_SET_FILE_PTR);
  HostFile* file = Lookup(handle);
  if (file == nullptr || origin > 2) return kFailed;
  const off_t before = lseek(file->fd, 0, SEEK_CUR);
  if (before < 0) return kIoError;
  if (before > UINT32_MAX) return kIoError;  // the position is reported in 32 bits
  const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  if (lseek(file->fd, offset, whence) < 0) return kIoError;
  if (out_position != nullptr) *out_position = static_cast<uint32_t>(before);
  return 0;
}

int16_t ReadFile(void* handle, void* buffer, uint32_t length, uint32_t* out_read) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_READ_FILE);
  HostFile* file = Lookup(handle);
  if (file == nullptr || file->writing || (buffer == nullptr && length != 0)) return kFailed;
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = read(file->fd, static_cast<char*>(buffer) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (out_read != nullptr) *out_read = done;
      return kIoError;
    }
    if (n == 0) break;  // the end of the file: a short read is a success
    done += static_cast<uint32_t>(n);
  }
  if (out_read != nullptr) *out_read = done;
  return 0;
}

int16_t WriteFile(void* handle, const void* buffer, uint32_t length, uint32_t* out_written) {
  // An injected fault of QX7_FILE_DISK_FULL behaves as a full disk: half the bytes are written.
  if (auto fault = Faults::Hit(kEnv, ENV_SLOT_WRITE_FILE)) {
    if (*fault != QX7_FILE_DISK_FULL) return static_cast<int16_t>(*fault);
    HostFile* file = Lookup(handle);
    uint32_t written = 0;
    if (file != nullptr && file->writing) {
      const ssize_t n = write(file->fd, buffer, length / 2);
      written = n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    if (out_written != nullptr) *out_written = written;
    SetDiskFull();
    return kIoError;
  }
  HostFile* file = Lookup(handle);
  if (file == nullptr || !file->writing || (buffer == nullptr && length != 0)) return kFailed;
  uint32_t done = 0;
  int16_t result = 0;
  while (done < length) {
    const ssize_t n = write(file->fd, static_cast<const char*>(buffer) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == ENOSPC || errno == EDQUOT) SetDiskFull();
      result = kIoError;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  if (out_written != nullptr) *out_written = done;
  return result;
}

// What became of a written file that was to take its target's place.
enum class Placed {
  kDone,      // it stands under the target's name; what stood there is gone
  kRefused,   // it still stands under its temporary name; the target is as it was
  kStranded,  // the target's old node stands under the temporary name and could not go back
};

// Swaps the two names in one step; false with errno when the file system cannot.
bool Exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Puts the file written under `temporary` in the place of `target`, never in the place of a
// device, pipe, socket or folder, even one that appeared after the look at the open. The names
// are swapped in one step and what came out is looked at: a regular file or a link is removed,
// anything else is swapped back. A free name is taken only while it is free. On a file system
// that cannot swap names, a look just before a plain rename stands in (a window of one call).
Placed MoveIntoPlace(const std::string& temporary, const std::string& target) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (Exchange(temporary, target)) {
      struct stat old;
      if (lstat(temporary.c_str(), &old) == 0 && Replaceable(old)) {
        unlink(temporary.c_str());
        return Placed::kDone;
      }
      if (Exchange(temporary, target) || rename(temporary.c_str(), target.c_str()) == 0) {
        return Placed::kRefused;
      }
      return Placed::kStranded;
    }
    if (errno == ENOENT) {  // nothing under the target's name: take it only while it is free
      if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return Placed::kDone;
      }
      if (errno == EEXIST) continue;  // something appeared meanwhile: look at it
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Placed::kRefused;
    if (!Replaceable(target)) return Placed::kRefused;
    return rename(temporary.c_str(), target.c_str()) == 0 ? Placed::kDone : Placed::kRefused;
  }
  return Placed::kRefused;
}

// Flushes the folder entry of the new name, so that a crash after the close leaves the whole new
// archive or the old one.
void SyncFolder(const std::string& target) {
  const int folder = open(Folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

int16_t CloseFile(void* handle) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_CLOSE_FILE);
  std::unique_ptr<HostFile> file(Release(handle));
  if (file == nullptr) return kFailed;
  if (!file->writing) return close(file->fd) == 0 ? 0 : kIoError;
  const bool flushed = fsync(file->fd) == 0;
  const bool closed = close(file->fd) == 0;
  const Placed placed = flushed && closed ? MoveIntoPlace(file->temporary, file->target) : Placed::kRefused;
  if (placed == Placed::kDone) {
    SyncFolder(file->target);
    return 0;
  }
  // A stranded node is the target's own: it keeps the temporary name rather than be removed.
  if (placed == Placed::kRefused) unlink(file->temporary.c_str());
  return kFailed;
}

int16_t DiscardFile(void* handle) {
  QX7_HOST_FAULT_POINT(kEnv, ENV_SLOT_DISCARD_FILE);
  std::unique_ptr<HostFile> file(Release(handle));
  if (file == nullptr) return kFailed;
  close(file->fd);
  if (file->writing) unlink(file->temporary.c_str());
  return 0;
}

}  // namespace

void FillFileServices(QX7Slot* vector) {
  PutService<ENVCtlCreateTmpFileFn>(vector, ENV_SLOT_CREATE_TMP_FILE, CreateTmpFile);
  PutService<ENVCtlSetFilePtrFn>(vector, ENV_SLOT_SET_FILE_PTR, SetFilePtr);
  PutService<ENVCtlCloseFileFn>(vector, ENV_SLOT_CLOSE_FILE, CloseFile);
  PutService<ENVCtlReadFileFn>(vector, ENV_SLOT_READ_FILE, ReadFile);
  PutService<ENVCtlWriteFileFn>(vector, ENV_SLOT_WRITE_FILE, WriteFile);
  PutService<ENVCtlDiscardFileFn>(vector, ENV_SLOT_DISCARD_FILE, DiscardFile);
}

}  // namespace qx7host
