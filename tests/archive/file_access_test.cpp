// The archive's file routines: sizes, short reads, the failure records of a host call that failed
// and of one that completed badly, the full-disk distinction, and the traces of each.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/seccxhlp.h"
#include "tests/archive/archive_fixture.h"

namespace qx7sec::testing {
namespace {

using archive::kHostCallFailed;
using archive::kOpenForReading;
using archive::kOpenForWriting;
using archive::SEC_DiskClose;
using archive::SEC_DiskDiscard;
using archive::SEC_DiskOpen;
using archive::SEC_DiskRead;
using archive::SEC_DiskWrite;
using qx7host::Fault;
using qx7host::Faults;

using FileAccessTest = ArchiveFilesTest;

TEST_F(FileAccessTest, SizesAndShortReads) {
  // Two cases: an empty file and a 40000-byte one, so the size and read checks cover zero as well
  // as a multi-kilobyte length.
  for (const std::string& bytes : {std::string(), std::string(40000, 'a')}) {
    Put("in.xml", bytes);
    void* handle = nullptr;
    // Starting at 77 rather than 0 proves that open writes the size, including a size of 0 for the
    // empty file.
    uint32_t size = 77;
    ASSERT_EQ(SEC_DiskOpen(WidePath("in.xml").c_str(), kOpenForReading, &handle, &size), 0);
    EXPECT_EQ(size, bytes.size());
    // The buffer is 100 bytes longer than the file, so each read asks past the end. For the empty
    // file, 100 bytes are asked for and 0 come back.
    std::string back(bytes.size() + 100, '\0');
    uint32_t read = 0;
    ASSERT_EQ(SEC_DiskRead(handle, back.data(), static_cast<uint32_t>(back.size()), &read), 0)
        << "fewer bytes than asked at the end is a success";
    EXPECT_EQ(read, bytes.size());
    EXPECT_EQ(back.substr(0, read), bytes);
    EXPECT_EQ(SEC_DiskClose(handle), 0);
  }
}

TEST_F(FileAccessTest, WritesAppearOnCloseAndNotAtAllOnDiscard) {
  void* handle = nullptr;
  ASSERT_EQ(SEC_DiskOpen(WidePath("out.xml").c_str(), kOpenForWriting, &handle, nullptr), 0);
  ASSERT_EQ(SEC_DiskWrite(handle, "<?xml", 5), 0);
  ASSERT_EQ(SEC_DiskClose(handle), 0);
  EXPECT_EQ(Contents("out.xml"), "<?xml");

  // Reopening the existing `out.xml` for writing and then discarding must leave the first file's
  // five bytes untouched.
  ASSERT_EQ(SEC_DiskOpen(WidePath("out.xml").c_str(), kOpenForWriting, &handle, nullptr), 0);
  ASSERT_EQ(SEC_DiskWrite(handle, "half", 4), 0);
  ASSERT_EQ(SEC_DiskDiscard(handle), 0);
  EXPECT_EQ(Contents("out.xml"), "<?xml") << "a discarded write leaves the old file";
}

// A host call that fails: 0xFFFF, the function, the line and the host result in the thread
// block, component 23 and 0xFFFF in the error area, and the message traced as an exception.
TEST_F(FileAccessTest, AHostCallThatFailsIsRecordedAndTraced) {
  void* handle = nullptr;
  // Opening a file that doesn't exist for reading is the failed host call here; the recorded
  // function name is fixed by the test, not taken from the path.
  EXPECT_EQ(SEC_DiskOpen(WidePath("missing.xml").c_str(), kOpenForReading, &handle, nullptr),
            kHostCallFailed);
  QX7HostThreadBlock* thread = thread_block();
  EXPECT_STREQ(thread->file_function, "ENVCtlCreateTmpFile");
  EXPECT_EQ(thread->file_host_result, -1);
  EXPECT_EQ(thread->error_component, QX7_COMPONENT_ID);
  EXPECT_EQ(thread->error_word, 0xFFFF);
  // Building the message from the recorded `file_position` keeps the test independent of where in
  // the source the failure is raised.
  const std::string expected =
      "Unexpected RC Func=ENVCtlCreateTmpFile at Line=" + std::to_string(thread->file_position);
  EXPECT_EQ(thread->file_message, expected);
  // Exactly one exception trace line is expected, and it carries the same text as the thread
  // block's message and names `SEC_DiskOpen` as its operation.
  const auto traced = trace_.LinesWithTag("EXCP");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].text, expected);
  EXPECT_EQ(traced[0].operation, "SEC_DiskOpen");
}

// `expected` is both the return code and, for a write that completed badly, the value expected in
// `file_host_result`. `function` is what `file_function` should hold, which for those cases is the
// error code's name.
struct WriteCase {
  const char* name;
  int32_t injected;  // the host's result for the write
  SEC_RC expected;
  const char* function;
};

TEST_F(FileAccessTest, AWriteThatCompletesBadlyIsAFullDiskOnlyWhenTheHostSaysSo) {
  const WriteCase cases[] = {
      {"a full disk", QX7_FILE_DISK_FULL, SECERR_DISKFULL, "SECERR_DISKFULL"},
      {"another error", 5, SECERR_IOERROR, "SECERR_IOERROR"},
      {"the call failed", -1, kHostCallFailed, "ENVCtlWriteFile"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    void* handle = nullptr;
    ASSERT_EQ(SEC_DiskOpen(WidePath("out.xml").c_str(), kOpenForWriting, &handle, nullptr), 0);
    // Each case starts with a cleared error code, so nothing left by the previous case is seen.
    thread_block()->error_code = 0;
    Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_WRITE_FILE, 1, c.injected});
    EXPECT_EQ(SEC_DiskWrite(handle, "0123456789", 10), c.expected);
    EXPECT_STREQ(thread_block()->file_function, c.function);
    // Only a write that completed badly records a host result and a "Return Error" message; a
    // failed call is checked by its function name alone.
    if (c.expected != kHostCallFailed) {
      // The recorded result is the mapped code, not the host's value: an injected 5 is recorded as
      // `SECERR_IOERROR`.
      EXPECT_EQ(thread_block()->file_host_result, c.expected);
      EXPECT_EQ(std::string(thread_block()->file_message),
                "Return Error at line=" + std::to_string(thread_block()->file_position));
    }
    // The fault is reset before discarding so no armed fault stays in place for the discard's own
    // host calls.
    Faults::Reset();
    // Discarding each case's file means no partial `out.xml` carries over to the next case.
    EXPECT_EQ(SEC_DiskDiscard(handle), 0);
  }
}

TEST_F(FileAccessTest, AReadErrorIsAnInputOutputError) {
  Put("in.xml", "<?xml");
  void* handle = nullptr;
  ASSERT_EQ(SEC_DiskOpen(WidePath("in.xml").c_str(), kOpenForReading, &handle, nullptr), 0);
  char buffer[8];
  uint32_t read = 0;
  // A host result of 5 maps to an input/output error, while -1 below is a failed call. The same
  // handle stays usable and closes with success afterwards.
  Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_READ_FILE, 1, 5});
  EXPECT_EQ(SEC_DiskRead(handle, buffer, sizeof buffer, &read), SECERR_IOERROR);
  Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_READ_FILE, 1, -1});
  EXPECT_EQ(SEC_DiskRead(handle, buffer, sizeof buffer, &read), kHostCallFailed);
  EXPECT_STREQ(thread_block()->file_function, "ENVCtlReadFile");
  EXPECT_EQ(SEC_DiskClose(handle), 0);
}

// A size that can't be learnt leaves no open file behind: the caller gets no handle.
TEST_F(FileAccessTest, AFailedSizeQueryLetsTheFileGo) {
  Put("in.xml", "<?xml");
  void* handle = nullptr;
  uint32_t size = 0;
  Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_SET_FILE_PTR, 2, -1});
  EXPECT_EQ(SEC_DiskOpen(WidePath("in.xml").c_str(), kOpenForReading, &handle, &size), kHostCallFailed);
  // A failed open leaves the handle null, so the caller has nothing to close.
  EXPECT_EQ(handle, nullptr);
  EXPECT_STREQ(thread_block()->file_function, "ENVCtlSetFilePtr");
}

TEST_F(FileAccessTest, EntryAndExitTracesFollowTheFlags) {
  Put("in.xml", "<?xml");
  // With both flags set, the open and the close each write one entry line and one exit line,
  // giving two of each.
  host().SetTraceFlags(SEC_TRACE_ENTRY | SEC_TRACE_EXIT);
  void* handle = nullptr;
  ASSERT_EQ(SEC_DiskOpen(WidePath("in.xml").c_str(), kOpenForReading, &handle, nullptr), 0);
  ASSERT_EQ(SEC_DiskClose(handle), 0);
  const auto entries = trace_.LinesWithTag("STDE");
  const auto exits = trace_.LinesWithTag("STDX");
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(entries[0].operation, "SEC_DiskOpen");
  EXPECT_EQ(exits[1].operation, "SEC_DiskClose");
  // The exit text names the return code and the position recorded on that trace line.
  EXPECT_EQ(exits[0].text, "rc=QRX_SUCCESS, Line=" + std::to_string(exits[0].position));

  trace_.Clear();
  // With the flags cleared, the same open and close must write no entry or exit lines.
  host().SetTraceFlags(0);
  ASSERT_EQ(SEC_DiskOpen(WidePath("in.xml").c_str(), kOpenForReading, &handle, nullptr), 0);
  ASSERT_EQ(SEC_DiskClose(handle), 0);
  EXPECT_TRUE(trace_.LinesWithTag("STDE").empty());
  EXPECT_TRUE(trace_.LinesWithTag("STDX").empty());
}

}  // namespace
}  // namespace qx7sec::testing
