// The component's units linked into the test with a folder of their own for archive files.
#ifndef QX7SEC_TESTS_ARCHIVE_ARCHIVE_FIXTURE_H_
#define QX7SEC_TESTS_ARCHIVE_ARCHIVE_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fixture.h"

namespace qx7sec::testing {

class ArchiveFilesTest : public LinkedComponentTest {
 protected:
  void SetUp() override {
    LinkedComponentTest::SetUp();
    if (HasFatalFailure()) return;
    char pattern[] = "/tmp/qx7archive.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the path of a new, empty folder
    // for this test alone.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The folder and every file in it are removed before the base fixture tears down.
    std::filesystem::remove_all(folder_);
    LinkedComponentTest::TearDown();
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string WidePath(const std::string& name) const {
    const std::string path = Path(name);
    // Each byte is widened to one char16_t unit, so this gives the right wide path only for ASCII
    // names.
    return std::u16string(path.begin(), path.end());
  }
  std::string Contents(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  void Put(const std::string& name, const std::string& bytes) const {
    // The temporary stream replaces the whole file and closes at the end of the statement.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  std::string folder_;
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_ARCHIVE_ARCHIVE_FIXTURE_H_
