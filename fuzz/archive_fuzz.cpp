// libFuzzer target: the archive's reading path. The input is the bytes of an archive file; the
// component reads it through the host's file services, as `qx7sec info` and `qx7sec import` do:
// the descriptive values without a password, then a verification with the password "pw", then
// an import under a name.
//
// Nothing may crash, trip a sanitizer or hang, and each call ends in success or a clear code:
//   - a successful info leaves every field of the descriptor terminated within it;
//   - an import stores a FADS only when the archive verifies with the password (the seeds are
//     real exports made with it, so the fuzzer starts from archives that do).
//
// With QX7_ARCHIVE_SEEDS=FOLDER set, the target writes its seed archives there and stops: run it
// so to renew fuzz/corpus/archive after the archive's layout changes. Fuzzer thread only.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/host.h"
#include "qx7sec/function_vector.h"

namespace {

constexpr char16_t kPassword[] = u"pw";

[[noreturn]] void Fail(const char* what, long code = 0) {
  std::fprintf(stderr, "archive_fuzz: %s (%ld)\n", what, code);
  std::abort();
}

template <std::size_t N>
void PutWide(char16_t (&field)[N], std::u16string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), n, field);
  field[n] = 0;
}

template <std::size_t N>
bool Terminated(const char16_t (&field)[N]) {
  return std::find(field, field + N, u'\0') != field + N;
}

class Bench {
 public:
  Bench() {
    base_ =
        (std::filesystem::temp_directory_path() / "qx7fuzz-archive-").string() + std::to_string(::getpid());
    Remove();
    // Kept loaded, the module stays where the fuzzer's coverage counters found it.
    if (dlopen(QX7SEC_MODULE_PATH, RTLD_NOW | RTLD_NODELETE) == nullptr) Fail(dlerror());
    qx7host::HostOptions options;
    options.directory_path = base_ + ".db";
    options.module_path = QX7SEC_MODULE_PATH;
    std::string error;
    session_ = qx7host::HostSession::Start(options, &error);
    if (session_ == nullptr) Fail(error.c_str());
    if (Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(u"DOM\\admin", nullptr, &admin_, 0u) != 0) {
      Fail("no token");
    }
    if (Entry<SecInitializeFn>(SEC_SLOT_SecInitialize)(admin_) != 0) Fail("no security");
    // PAY.F1 with a table and a column, each with an ACL of its own.
    SEC_Handle fads = 0;
    if (Entry<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(admin_, nullptr, &fads) != 0) Fail("no FADS");
    Entry<SecCreateFADSTableFn>(SEC_SLOT_SecCreateFADSTable)(fads, u"salaries", uint8_t{3});
    Entry<SecCreateFADSTableColumnFn>(SEC_SLOT_SecCreateFADSTableColumn)(fads, u"salaries", u"amount",
                                                                         uint8_t{3});
    SEC_FADSData record{};
    record.Length = sizeof record;
    PutWide(record.Prefix, u"PAY");
    PutWide(record.Name, u"F1");
    PutWide(record.Description, u"payroll ]tables[");
    if (Entry<SecUpdateFADSFn>(SEC_SLOT_SecUpdateFADS)(fads, &record) != 0) Fail("FADS not stored");
    Entry<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle)(fads);
  }
  ~Bench() {
    session_.reset();
    Remove();
  }

  template <class Fn>
  Fn Entry(int slot) {
    return session_->host().Entry<Fn>(slot);
  }
  std::string file() const { return base_ + ".xml"; }
  std::u16string wide_file() const {
    const std::string f = file();
    return std::u16string(f.begin(), f.end());
  }
  SEC_Token admin() const { return admin_; }

  // Writes the seed archives into `folder`.
  void WriteSeeds(const std::string& folder) {
    for (int k = 0; k < 2; ++k) {
      SEC_FADSInfo info{};
      info.Length = sizeof info;
      PutWide(info.FADSName, u"PAY.F1");
      std::memcpy(info.GUID, "{0F8FAD5B-D9CB-469F-A165-70867728950E}", 38);
      if (k == 1) {
        PutWide(info.SourceFile, u"/data/payroll.fads");
        PutWide(info.Server, u"SRV1");
      }
      const std::u16string path = std::u16string(folder.begin(), folder.end()) + u"/export" +
                                  static_cast<char16_t>(u'1' + k) + u".xml";
      const SEC_RC rc =
          Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(admin_, &info, path.c_str(), kPassword);
      if (rc != 0) Fail("the seed cannot be exported", rc);
    }
  }

 private:
  void Remove() {
    for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-stamp", ".xml"}) {
      std::error_code ignored;
      std::filesystem::remove(base_ + suffix, ignored);
    }
  }

  std::string base_;
  std::unique_ptr<qx7host::HostSession> session_;
  SEC_Token admin_ = 0;
};

Bench* bench = nullptr;

bool IsClear(SEC_RC rc) {
  return rc == 0 || rc == SEC_RC_FAILED || (rc >= 0x6000 && rc <= 0x63FF) || (rc >= 4000 && rc < 4200);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bench = new Bench();
  if (const char* folder = std::getenv("QX7_ARCHIVE_SEEDS")) {
    bench->WriteSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::ofstream(bench->file(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), size);
  const std::u16string file = bench->wide_file();

  SEC_FADSInfo info{};
  info.Length = sizeof info;
  const SEC_RC read = bench->Entry<SecGetFADSInfoFn>(SEC_SLOT_SecGetFADSInfo)(&info, file.c_str());
  if (!IsClear(read)) Fail("info answered an unknown code", read);
  if (read == 0 && (!Terminated(info.SourceFile) || !Terminated(info.Server) || !Terminated(info.FADSName) ||
                    std::memchr(info.GUID, 0, sizeof info.GUID) == nullptr)) {
    Fail("info left a field unterminated");
  }

  SEC_FADSInfo verify{};
  verify.Length = sizeof verify;
  const SEC_RC verified =
      bench->Entry<SecImportFADSFn>(SEC_SLOT_SecImportFADS)(bench->admin(), &verify, file.c_str(), kPassword);
  if (!IsClear(verified)) Fail("the verification answered an unknown code", verified);

  SEC_FADSInfo target{};
  target.Length = sizeof target;
  PutWide(target.FADSName, u"PAY.F9");
  const SEC_RC imported =
      bench->Entry<SecImportFADSFn>(SEC_SLOT_SecImportFADS)(bench->admin(), &target, file.c_str(), kPassword);
  if (!IsClear(imported)) Fail("the import answered an unknown code", imported);
  if (imported == 0 && verified != 0) Fail("an archive that does not verify was imported", verified);
  if (imported == 0) {
    SEC_FADSData stored{};
    stored.Length = sizeof stored;
    PutWide(stored.Prefix, u"PAY");
    PutWide(stored.Name, u"F9");
    bench->Entry<SecDeleteFADSFn>(SEC_SLOT_SecDeleteFADS)(bench->admin(), &stored);
  }
  return 0;
}
