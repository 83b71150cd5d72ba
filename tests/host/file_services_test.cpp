// The host's file services: reading regular files only, writing through a private file that
// replaces the named one whole on close and vanishes on discard, the size through two pointer
// moves, short reads, full disks, and handles the host never gave.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace qx7host {
namespace {

namespace fs = std::filesystem;

class FileServicesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    char pattern[] = "/tmp/qx7files.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    create_ = Env<ENVCtlCreateTmpFileFn>(ENV_SLOT_CREATE_TMP_FILE);
    seek_ = Env<ENVCtlSetFilePtrFn>(ENV_SLOT_SET_FILE_PTR);
    close_ = Env<ENVCtlCloseFileFn>(ENV_SLOT_CLOSE_FILE);
    read_ = Env<ENVCtlReadFileFn>(ENV_SLOT_READ_FILE);
    write_ = Env<ENVCtlWriteFileFn>(ENV_SLOT_WRITE_FILE);
    discard_ = Env<ENVCtlDiscardFileFn>(ENV_SLOT_DISCARD_FILE);
  }
  void TearDown() override {
    fs::remove_all(folder_);
    ServiceTest::TearDown();
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  static std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The names in the folder, so that a test sees every file left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  void* Open(const std::string& name, uint32_t mode) {
    void* handle = nullptr;
    const std::u16string path = Wide(Path(name));
    EXPECT_EQ(create_(path.c_str(), mode, 1, mode == QX7_FILE_MODE_READ ? 3 : 2, &handle), 0) << name;
    return handle;
  }
  int16_t Write(void* handle, const std::string& bytes, uint32_t* written = nullptr) {
    uint32_t count = 0;
    const int16_t rc = write_(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &count);
    if (written != nullptr) *written = count;
    return rc;
  }

  std::string folder_;
  ENVCtlCreateTmpFileFn create_ = nullptr;
  ENVCtlSetFilePtrFn seek_ = nullptr;
  ENVCtlCloseFileFn close_ = nullptr;
  ENVCtlReadFileFn read_ = nullptr;
  ENVCtlWriteFileFn write_ = nullptr;
  ENVCtlDiscardFileFn discard_ = nullptr;
};

TEST_F(FileServicesTest, AWrittenFileAppearsWholeOnCloseWithOwnerOnlyMode) {
  Put(Path("a.xml"), "old archive");
  void* handle = Open("a.xml", QX7_FILE_MODE_WRITE);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Write(handle, "new "), 0);
  ASSERT_EQ(Write(handle, "archive"), 0);
  EXPECT_EQ(Contents(Path("a.xml")), "old archive") << "the old file stays until the close";
  ASSERT_EQ(close_(handle), 0);
  EXPECT_EQ(Contents(Path("a.xml")), "new archive");
  EXPECT_EQ(Names(), std::vector<std::string>{"a.xml"}) << "no temporary file is left";
  struct stat info;
  ASSERT_EQ(stat(Path("a.xml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileServicesTest, ADiscardedFileLeavesTheNamedFileAsItWas) {
  Put(Path("a.xml"), "old archive");
  void* handle = Open("a.xml", QX7_FILE_MODE_WRITE);
  ASSERT_EQ(Write(handle, "half of a new one"), 0);
  ASSERT_EQ(discard_(handle), 0);
  EXPECT_EQ(Contents(Path("a.xml")), "old archive");
  EXPECT_EQ(Names(), std::vector<std::string>{"a.xml"});

  handle = Open("b.xml", QX7_FILE_MODE_WRITE);
  ASSERT_EQ(discard_(handle), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"a.xml"}) << "nothing appears under a new name";
}

// The kinds of file that an archive must never take the place of, each made under `path`; false
// when this machine does not let the test make one (a device needs root).
struct NodeKind {
  const char* name;
  mode_t type;
  std::function<bool(const std::string&)> make;
};

bool MakeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// A character device as /dev/null is one, made in the test's folder: never the system's own.
const NodeKind kNodeKinds[] = {
    {"a pipe", S_IFIFO, [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }},
    {"a character device", S_IFCHR,
     [](const std::string& path) { return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
    {"a socket", S_IFSOCK, MakeSocket},
    {"a folder", S_IFDIR, [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }},
};

mode_t TypeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

// Written archives take the place of a regular file or a link only: anything else under the name
// is refused at the open and left as it was.
TEST_F(FileServicesTest, OnlyARegularFileOrALinkIsReplaced) {
  for (const NodeKind& kind : kNodeKinds) {
    SCOPED_TRACE(kind.name);
    const std::string path = Path("node");
    if (!kind.make(path)) {
      EXPECT_NE(geteuid(), 0u) << "only a device needs root";
      continue;
    }
    void* handle = nullptr;
    EXPECT_EQ(create_(Wide(path).c_str(), QX7_FILE_MODE_WRITE, 1, 2, &handle), -1);
    EXPECT_EQ(TypeOf(path), kind.type);
    EXPECT_EQ(Names(), std::vector<std::string>{"node"}) << "no temporary file is left";
    fs::remove(path);
  }
  // A link is replaced as a link; the file it named stays.
  Put(Path("kept.xml"), "kept");
  fs::create_symlink("kept.xml", Path("link.xml"));
  void* handle = Open("link.xml", QX7_FILE_MODE_WRITE);
  ASSERT_EQ(Write(handle, "archive"), 0);
  ASSERT_EQ(close_(handle), 0);
  EXPECT_EQ(TypeOf(Path("link.xml")), S_IFREG);
  EXPECT_EQ(Contents(Path("link.xml")), "archive");
  EXPECT_EQ(Contents(Path("kept.xml")), "kept");
}

// What appears under the name between the open and the close is looked at when the archive is put
// in place: a regular file is replaced, anything else stays, and the close fails.
TEST_F(FileServicesTest, WhatAppearsBeforeTheCloseIsReplacedOnlyWhenItIsARegularFile) {
  for (const NodeKind& kind : kNodeKinds) {
    SCOPED_TRACE(kind.name);
    const std::string path = Path("late.xml");
    void* handle = Open("late.xml", QX7_FILE_MODE_WRITE);
    ASSERT_EQ(Write(handle, "archive"), 0);
    if (!kind.make(path)) {
      EXPECT_EQ(discard_(handle), 0);
      EXPECT_NE(geteuid(), 0u) << "only a device needs root";
      continue;
    }
    EXPECT_EQ(close_(handle), -1);
    EXPECT_EQ(TypeOf(path), kind.type);
    EXPECT_EQ(Names(), std::vector<std::string>{"late.xml"}) << "no temporary file is left";
    fs::remove(path);
  }
  void* handle = Open("late.xml", QX7_FILE_MODE_WRITE);
  ASSERT_EQ(Write(handle, "archive"), 0);
  Put(Path("late.xml"), "someone else's");
  ASSERT_EQ(close_(handle), 0);
  EXPECT_EQ(Contents(Path("late.xml")), "archive");
  EXPECT_EQ(Names(), std::vector<std::string>{"late.xml"});
}

TEST_F(FileServicesTest, TheSizeComesFromTwoPointerMovesAndTheReadIsBackAtTheStart) {
  for (const std::string& bytes :
       {std::string(), std::string("<?xml archive-data"), std::string(70000, 'x')}) {
    Put(Path("in.xml"), bytes);
    void* handle = Open("in.xml", QX7_FILE_MODE_READ);
    ASSERT_NE(handle, nullptr);
    uint32_t position = 99;
    ASSERT_EQ(seek_(handle, 0, QX7_FILE_ORIGIN_END, &position), 0);
    EXPECT_EQ(position, 0u) << "the position before moving to the end";
    ASSERT_EQ(seek_(handle, 0, QX7_FILE_ORIGIN_START, &position), 0);
    EXPECT_EQ(position, bytes.size()) << "the position before moving back: the size";

    std::string back(bytes.size() + 10, '\0');
    uint32_t read = 0;
    ASSERT_EQ(read_(handle, back.data(), static_cast<uint32_t>(back.size()), &read), 0)
        << "a read past the end is a success";
    EXPECT_EQ(read, bytes.size());
    back.resize(read);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(close_(handle), 0);
  }
}

TEST_F(FileServicesTest, OnlyRegularFilesThatExistAreOpenedForReading) {
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));
  for (const std::string name : {"missing.xml", "pipe", "folder"}) {
    void* handle = nullptr;
    const std::u16string path = Wide(Path(name));
    EXPECT_EQ(create_(path.c_str(), QX7_FILE_MODE_READ, 1, 3, &handle), -1) << name;
  }
  void* handle = nullptr;
  EXPECT_EQ(create_(u"", QX7_FILE_MODE_READ, 1, 3, &handle), -1) << "an empty name";
  EXPECT_EQ(create_(Wide(Path("x")).c_str(), 7, 1, 2, &handle), -1) << "an unknown mode";
  const char16_t lone_surrogate[] = {u'/', 0xD800, 0};
  EXPECT_EQ(create_(lone_surrogate, QX7_FILE_MODE_READ, 1, 3, &handle), -1) << "a name that isn't UTF-16";
  EXPECT_EQ(create_(Wide(Path("no/such/folder/a.xml")).c_str(), QX7_FILE_MODE_WRITE, 1, 2, &handle), -1);
}

TEST_F(FileServicesTest, HandlesTheHostNeverGaveOrAlreadyClosedAreFailedCalls) {
  int forged = 0;
  char byte = 0;
  uint32_t count = 0;
  EXPECT_EQ(read_(&forged, &byte, 1, &count), -1);
  EXPECT_EQ(write_(&forged, &byte, 1, &count), -1);
  EXPECT_EQ(seek_(&forged, 0, 0, &count), -1);
  EXPECT_EQ(close_(&forged), -1);
  EXPECT_EQ(discard_(&forged), -1);

  Put(Path("in.xml"), "x");
  void* handle = Open("in.xml", QX7_FILE_MODE_READ);
  EXPECT_EQ(write_(handle, &byte, 1, &count), -1) << "a read handle is not written";
  ASSERT_EQ(close_(handle), 0);
  EXPECT_EQ(read_(handle, &byte, 1, &count), -1) << "a closed handle";
  EXPECT_EQ(close_(handle), -1);
}

TEST_F(FileServicesTest, AFullDiskWritesWhatFitsAndSaysSoInTheErrorArea) {
  void* handle = Open("a.xml", QX7_FILE_MODE_WRITE);
  QX7HostThreadBlock* block = host_->CurrentThreadBlock();
  ASSERT_NE(block, nullptr);
  block->error_code = 0;
  Faults::Arm({QX7_VEC_ENV, ENV_SLOT_WRITE_FILE, 1, QX7_FILE_DISK_FULL});
  uint32_t written = 99;
  EXPECT_NE(Write(handle, "0123456789", &written), 0);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(block->error_code, QX7_FILE_DISK_FULL);

  block->error_code = 0;
  Faults::Arm({QX7_VEC_ENV, ENV_SLOT_WRITE_FILE, 1, 5});
  EXPECT_EQ(Write(handle, "0123456789", &written), 5) << "another failure is an input or output error";
  EXPECT_EQ(block->error_code, 0);
  EXPECT_EQ(discard_(handle), 0);
}

// Every service has its fault point, so the component's handling of each failure can be tested.
TEST_F(FileServicesTest, EveryServiceCanBeMadeToFail) {
  Put(Path("in.xml"), "x");
  for (const int slot : {ENV_SLOT_CREATE_TMP_FILE, ENV_SLOT_SET_FILE_PTR, ENV_SLOT_READ_FILE,
                         ENV_SLOT_CLOSE_FILE, ENV_SLOT_DISCARD_FILE}) {
    void* handle = slot == ENV_SLOT_CREATE_TMP_FILE ? nullptr : Open("in.xml", QX7_FILE_MODE_READ);
    Faults::Arm({QX7_VEC_ENV, slot, 1, -1});
    char byte = 0;
    uint32_t count = 0;
    int16_t rc = 0;
    switch (slot) {
      case ENV_SLOT_CREATE_TMP_FILE:
        rc = create_(Wide(Path("in.xml")).c_str(), QX7_FILE_MODE_READ, 1, 3, &handle);
        break;
      case ENV_SLOT_SET_FILE_PTR:
        rc = seek_(handle, 0, 0, &count);
        break;
      case ENV_SLOT_READ_FILE:
        rc = read_(handle, &byte, 1, &count);
        break;
      case ENV_SLOT_CLOSE_FILE:
        rc = close_(handle);
        break;
      case ENV_SLOT_DISCARD_FILE:
        rc = discard_(handle);
        break;
    }
    EXPECT_EQ(rc, -1) << "slot " << slot;
    Faults::Reset();
    if (handle != nullptr) {
      EXPECT_EQ(close_(handle), 0) << "slot " << slot << ": the handle stays usable";
    }
  }
}

}  // namespace
}  // namespace qx7host
