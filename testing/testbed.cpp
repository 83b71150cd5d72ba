// Directory files of a test bed. See testbed.h.
#include "testing/testbed.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace qx7sec::testbed {

// The error_code overload keeps a missing file from throwing, so each suffix is tried in turn.
void RemoveDirectoryFiles(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal", "-stamp"}) {
    std::error_code ignored;
    std::filesystem::remove(path.string() + suffix, ignored);
  }
}

ScratchDirectory::ScratchDirectory(const std::string& name, const std::filesystem::path& folder) {
  std::string file = "qx7sec-" + name + "-" + std::to_string(::getpid()) + ".db";
  // Keeps a name such as "a/b" from naming a subfolder.
  std::replace(file.begin(), file.end(), '/', '-');
  path_ = (folder.empty() ? std::filesystem::temp_directory_path() : folder) / file;
  RemoveDirectoryFiles(path_);
}

ScratchDirectory::~ScratchDirectory() { RemoveDirectoryFiles(path_); }

}  // namespace qx7sec::testbed
