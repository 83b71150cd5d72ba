// Export and import of a FADS through a password-fingerprinted archive, and the reading of an
// archive's descriptive values.
//
// The archive carries the stored FADS string in plain UTF-8; the password encrypts nothing. It
// enters two fingerprints, so that an import with another password, or of an altered archive, is
// refused:
//
//   FADS fingerprint  SHA-1 of the FADS string in UTF-8, then the password in UTF-8
//   GUID fingerprint  SHA-1 of the password in UTF-8, then the 38 characters of the GUID
//
// each written as 40 upper-case hexadecimal digits. Nothing else of the archive is covered: its
// description, source file, server and FADS name can be changed without the fingerprints showing
// it, so import stores none of them (the caller gets the source file and server back, to show). The
// FADS's directory ACL is not exported: an import that creates a FADS gives it a fresh initial ACL
// owned by the importer, and one that replaces a FADS keeps the ACL in place.
//
// Export reads the FADS as opening it does (Rd on the FADS) and writes the archive whole or not
// at all. Import changes the directory in one step: it rewrites an existing FADS at the
// generation it read (Up on the FADS, as updating it), or stores a new one together with its ACL
// (Up on type '+', as creating one). A failed import leaves the directory as it was.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "access/access.h"
#include "archive/seccshs.h"
#include "archive/seccxhlp.h"
#include "archive/seccxml.h"
#include "component/access_check.h"
#include "component/entry_points.h"
#include "component/reported.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "component/wide_text.h"
#include "definitions/definitions.h"
#include "directory/seccdsso.h"
#include "directory/seccdsss.h"
#include "fads/fads.h"
#include "fads/fads_validate.h"

namespace {

using qx7sec::CopyField;
using qx7sec::FieldView;
using qx7sec::Frame;
using qx7sec::Gate;
using qx7sec::Reported;
using qx7sec::StateTest;
using qx7sec::TemporaryHeap;
using qx7sec::View;
using qx7sec::archive::ArchiveRecord;

constexpr const char* kSource = "SECCEXIM.c";
constexpr uint32_t kInfoLength = sizeof(SEC_FADSInfo);
constexpr uint32_t kGuidLength = 38;
constexpr uint32_t kFingerprintLength = 2 * qx7sec::archive::kDigestBytes;
// The largest archive that is read. A FADS string is a few kilobytes for a wide table; this bound
// keeps a hostile or mistaken file from taking the host's memory.
constexpr uint32_t kMaxArchiveBytes = 64u << 20;
constexpr uint32_t kReadPiece = 32750;
constexpr uint32_t kFormatProbe = 256;

// Where a qualified name "PREFIX.NAME" splits: at its first ".".
struct QualifiedName {
  char16_t prefix[std::size(SEC_FADSData{}.Prefix) + 1] = {};
  char16_t name[std::size(SEC_FADSData{}.Name) + 1] = {};

  static bool Split(std::u16string_view qualified, QualifiedName* out) {
    const std::size_t dot = qualified.find(u'.');
    if (dot == std::u16string_view::npos) return false;
    const std::u16string_view prefix = qualified.substr(0, dot);
    const std::u16string_view name = qualified.substr(dot + 1);
    // A key one character too long stays too long, so that the directory layer refuses it.
    CopyField(out->prefix, prefix);
    CopyField(out->name, name);
    return true;
  }
};

// Heap bytes that held the password, cleared when the holder goes (declared after the heap, so
// before the heap is let go): a closed heap gives its blocks, as they are, to the next heaps the
// process opens.
class Cleared {
 public:
  Cleared() = default;
  Cleared(const Cleared&) = delete;
  Cleared& operator=(const Cleared&) = delete;
  ~Cleared() {
    for (int i = 0; i < count_; ++i) {
      volatile char* bytes = spans_[i].first;
      for (uint32_t k = 0; k < spans_[i].second; ++k) bytes[k] = 0;
    }
  }
  void Add(char* bytes, uint32_t size) { spans_[count_++] = {bytes, size}; }

 private:
  std::pair<char*, uint32_t> spans_[2];
  int count_ = 0;
};

// Converts `length` characters of wide text to UTF-8 on `heap` through the host, length first;
// with `cleared`, the bytes are cleared when it goes. Failures are the frame's: class 4 under the
// failing service's name.
Reported ToUtf8(Frame& f, QX7Heap heap, const char16_t* text, uint32_t length, char** out,
                uint32_t* out_bytes, Cleared* cleared = nullptr) {
  auto length_of = qx7sec::HostService<ENVX_WcharToCharLenFn>(QX7_VEC_ENV, ENV_SLOT_WCHAR_TO_CHAR_LEN);
  auto convert = qx7sec::HostService<ENVX_WcharToCharFn>(QX7_VEC_ENV, ENV_SLOT_WCHAR_TO_CHAR);
  const int32_t source_bytes = static_cast<int32_t>(length * sizeof(char16_t));
  uint32_t size = 0;
  int32_t host_rc = length_of == nullptr ? SEC_RC_FAILED
                                         : length_of(f.thread(), QX7_CODE_PAGE_UTF8, QX7_CONVERT_OPTION, text,
                                                     source_bytes, &size);
  if (host_rc != 0) {
    f.NoteHostFailure("ENVX_WCHAR_TO_CHAR_LEN_DB", host_rc);
    return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_WCHAR_TO_CHAR_LEN_DB");
  }
  if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap, "SecExportFADS", out, size + 1); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  if (cleared != nullptr) cleared->Add(*out, size + 1);
  host_rc = convert == nullptr ? SEC_RC_FAILED
                               : convert(f.thread(), QX7_CODE_PAGE_UTF8, QX7_CONVERT_OPTION, text,
                                         source_bytes, *out, size + 1, out_bytes);
  if (host_rc != 0) {
    f.NoteHostFailure("ENVX_WCHAR_TO_CHAR_DB", host_rc);
    return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_WCHAR_TO_CHAR_DB");
  }
  return f.Done();
}

// The fingerprint of `length` bytes as 40 upper-case hexadecimal digits and a terminator.
void Fingerprint(Frame& f, const char* bytes, uint32_t length, char (&out)[kFingerprintLength + 1]) {
  uint8_t digest[qx7sec::archive::kDigestBytes];
  qx7sec::archive::GetSHS(bytes, length, digest, qx7sec::archive::HostByteOrder(f.thread()));
  SecIntHexToChar(digest, out, qx7sec::archive::kDigestBytes);
}

// Whether the archive's fingerprint is the one computed. Every digit is compared whatever differs
// first, so that the time an import takes tells a forger nothing of how near a guess came.
bool SameFingerprint(const char (&computed)[kFingerprintLength + 1], const char16_t* recorded) {
  const std::u16string_view r = View(recorded);
  uint32_t differ = r.size() == kFingerprintLength ? 0 : 1;
  for (uint32_t i = 0; i < kFingerprintLength; ++i) {
    const uint32_t digit = i < r.size() ? r[i] : 0;
    differ |= digit ^ static_cast<unsigned char>(computed[i]);
  }
  return differ == 0;
}

// The bytes of UTF-8 that one UTF-16 code unit stands for (a surrogate pair: 2 + 2).
uint32_t Utf8Width(char16_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 2;
  return 3;
}

bool Holds(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

// The reader drops the blanks that open a text or CDATA value.
bool OpensWithBlank(std::u16string_view value) {
  return !value.empty() && Holds(u" \t\r\n", value.substr(0, 1));
}

// Why a CDATA value would not read back as written, or nullptr: the data ends at the first "]]",
// so a "]" at its end joins the closer.
const char* CDataFault(std::u16string_view value) {
  if (Holds(value, u"]]")) return "holds ]]";
  if (!value.empty() && value.back() == u']') return "ends in ]";
  if (OpensWithBlank(value)) return "opens with a blank";
  return nullptr;
}

// The archive is written without escaping: a value that would end its element early, or that
// would read back as another value, is refused before anything is written.
Reported CheckWritable(Frame& f, const SEC_FADSInfo& info, std::u16string_view description) {
  const std::string_view guid(info.GUID, kGuidLength);
  for (const char c : guid) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '"' ||
        static_cast<unsigned char>(c) > 0x7E) {
      return f.Fail(SECERR_INVALID_PARM, "GUID invalid character");
    }
  }
  if (guid.front() == ' ') return f.Fail(SECERR_INVALID_PARM, "GUID invalid character");
  if (const char* fault = CDataFault(FieldView(info.SourceFile))) {
    return f.FailFormat(SECERR_INVALID_PARM, qx7sec::Where::current(), "Source file name %s", fault);
  }
  const std::u16string_view server = FieldView(info.Server);
  if (Holds(server, u"<")) return f.Fail(SECERR_INVALID_PARM, "Server holds <");
  if (OpensWithBlank(server)) return f.Fail(SECERR_INVALID_PARM, "Server opens with a blank");
  if (Holds(FieldView(info.FADSName), u"\"")) return f.Fail(SECERR_INVALID_NAME, "FADS name holds \"");
  if (const char* fault = CDataFault(description)) {
    return f.FailFormat(SECERR_INVALID_PARM, qx7sec::Where::current(), "FADS description %s", fault);
  }
  return f.Done();
}

// An archive file open for writing: discarded, with whatever was written, unless it was closed.
class ArchiveOut {
 public:
  explicit ArchiveOut(Frame& f) : frame_(f) {}
  ArchiveOut(const ArchiveOut&) = delete;
  ArchiveOut& operator=(const ArchiveOut&) = delete;
  ~ArchiveOut() {
    if (handle_ != nullptr) frame_.Exit([&] { qx7sec::archive::SEC_DiskDiscard(handle_); });
  }
  void** Receive() { return &handle_; }
  void* get() const { return handle_; }
  SEC_RC Close() { return qx7sec::archive::SEC_DiskClose(std::exchange(handle_, nullptr)); }

 private:
  Frame& frame_;
  void* handle_ = nullptr;
};

// An archive file open for reading: closed when the holder goes.
class ArchiveIn {
 public:
  explicit ArchiveIn(Frame& f) : frame_(f) {}
  ArchiveIn(const ArchiveIn&) = delete;
  ArchiveIn& operator=(const ArchiveIn&) = delete;
  ~ArchiveIn() { Close(); }
  void** Receive() { return &handle_; }
  void* get() const { return handle_; }
  void Close() {
    if (void* handle = std::exchange(handle_, nullptr)) {
      frame_.Exit([&] { qx7sec::archive::SEC_DiskClose(handle); });
    }
  }

 private:
  Frame& frame_;
  void* handle_ = nullptr;
};

// Copies a value read from the archive into a fixed field, cut to the field as CopyField does, but
// never between the two halves of a surrogate pair: a lone half is text that no conversion takes.
template <std::size_t N>
void CopyWhole(char16_t (&field)[N], std::u16string_view value) {
  if (value.size() > N - 1) {
    value = value.substr(0, N - 1);
    if (value.back() >= 0xD800 && value.back() <= 0xDBFF) value.remove_suffix(1);
  }
  CopyField(field, value);
}

// The checks that open all three operations: the descriptor and the file name.
Reported CheckInfo(Frame& f, const SEC_FADSInfo* info, const char16_t* file_name) {
  if (info == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_FADSInfo invalid");
  if (info->Length != kInfoLength) return f.Fail(SECERR_INVALID_PARM, "Invalid SEC_FADSInfo structure");
  if (file_name == nullptr) return f.Fail(SECERR_INVALID_PARM, "null FileName invalid");
  return f.Done();
}

// The archive's guid in UTF-8 into the descriptor's GUID field, and its file name and server.
Reported FillInfo(Frame& f, const ArchiveRecord& record, SEC_FADSInfo& info) {
  auto convert = qx7sec::HostService<ENVX_WcharToCharFn>(QX7_VEC_ENV, ENV_SLOT_WCHAR_TO_CHAR);
  uint32_t written = 0;
  std::memset(info.GUID, 0, sizeof info.GUID);
  const int32_t host_rc = convert == nullptr
                              ? SEC_RC_FAILED
                              : convert(f.thread(), QX7_CODE_PAGE_UTF8, QX7_CONVERT_OPTION, record.guid.wide,
                                        -1, info.GUID, sizeof info.GUID, &written);
  if (host_rc != 0) {
    f.NoteHostFailure("ENVX_WCHAR_TO_CHAR_DB", host_rc);
    return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_WCHAR_TO_CHAR_DB");
  }
  CopyWhole(info.SourceFile, View(record.file_name));
  CopyWhole(info.Server, View(record.server));
  return f.Done();
}

// Reads the archive `file_name` into `record`: the format test on its first bytes, then the whole
// file (at most kMaxArchiveBytes), converted to UTF-16 on `heap`, where every value of the record
// points. Failures: class 4 under the failing routine's name, SECERR_INVALID_FORMAT for an empty
// or oversized file, and the reader's code (class 3).
SEC_RC SecIntProcessImportFile(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                               ArchiveRecord& record, const char16_t* file_name) {
  return qx7sec::RunInternal("SecIntProcessImportFile", kSource, thread, process, [&](Frame& f) -> Reported {
    record = ArchiveRecord{};
    ArchiveIn file(f);
    if (const SEC_RC rc = qx7sec::archive::SEC_DiskOpen(file_name, qx7sec::archive::kOpenForReading,
                                                        file.Receive(), nullptr);
        rc != 0) {
      return f.CalleeFailed(rc, "SEC_DiskOpen");
    }
    char probe[kFormatProbe];
    uint32_t probed = 0;
    if (const SEC_RC rc = qx7sec::archive::SEC_DiskRead(file.get(), probe, sizeof probe, &probed); rc != 0) {
      return f.CalleeFailed(rc, "SEC_DiskRead");
    }
    if (const SEC_RC rc = qx7sec::archive::SecCheckXmlFileData(f.thread(), f.process(), probe, probed);
        rc != 0) {
      return f.CalleeFailed(rc, "SecCheckXmlFileData");
    }

    file.Close();
    uint32_t size = 0;
    if (const SEC_RC rc =
            qx7sec::archive::SEC_DiskOpen(file_name, qx7sec::archive::kOpenForReading, file.Receive(), &size);
        rc != 0) {
      return f.CalleeFailed(rc, "SEC_DiskOpen");
    }
    if (size == 0) return f.Result(SECERR_INVALID_FORMAT);
    if (size > kMaxArchiveBytes) return f.Fail(SECERR_INVALID_FORMAT, "Archive larger than 64 MiB");

    TemporaryHeap bytes_heap(f, "SecIntProcessImportFile");
    if (const SEC_RC rc = bytes_heap.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");
    char* bytes = nullptr;
    if (qx7sec::HeapAllocate(f, bytes_heap.get(), "SecIntProcessImportFile", &bytes, size + 1) != 0) {
      return f.Fail(SECERR_HEAP_ALLOC_FAILED, "Failure allocating file buffer");
    }
    // A file that shrank since its size was taken is read as far as it goes.
    uint32_t total = 0;
    while (total < size) {
      uint32_t read = 0;
      const uint32_t piece = std::min(kReadPiece, size - total);
      if (const SEC_RC rc = qx7sec::archive::SEC_DiskRead(file.get(), bytes + total, piece, &read); rc != 0) {
        return f.CalleeFailed(rc, "SEC_DiskRead");
      }
      if (total == 0) {
        if (const SEC_RC rc = qx7sec::archive::SecCheckXmlFileData(f.thread(), f.process(), bytes, read);
            rc != 0) {
          return f.CalleeFailed(rc, "SecCheckXmlFileData");
        }
      }
      if (read == 0) break;
      total += read;
    }
    bytes[total] = '\0';

    auto length_of = qx7sec::HostService<ENVX_CharToWcharLenFn>(QX7_VEC_ENV, ENV_SLOT_CHAR_TO_WCHAR_LEN);
    auto convert = qx7sec::HostService<ENVX_CharToWcharFn>(QX7_VEC_ENV, ENV_SLOT_CHAR_TO_WCHAR);
    const int32_t source_bytes = static_cast<int32_t>(total + 1);  // the terminator too
    uint32_t wide_bytes = 0;
    int32_t host_rc = length_of == nullptr ? SEC_RC_FAILED
                                           : length_of(f.thread(), QX7_CODE_PAGE_UTF8, QX7_CONVERT_OPTION,
                                                       bytes, source_bytes, &wide_bytes);
    if (host_rc != 0) {
      f.NoteHostFailure("ENVX_CHAR_TO_WCHAR_LEN_DB", host_rc);
      return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_CHAR_TO_WCHAR_LEN_DB");
    }
    char16_t* text = nullptr;
    if (qx7sec::HeapAllocate(f, heap, "SecIntProcessImportFile", &text, wide_bytes + sizeof(char16_t)) != 0) {
      return f.Fail(SECERR_HEAP_ALLOC_FAILED, "Failure allocating conversion buffer");
    }
    uint32_t converted = 0;
    host_rc = convert == nullptr ? SEC_RC_FAILED
                                 : convert(f.thread(), QX7_CODE_PAGE_UTF8, QX7_CONVERT_OPTION, bytes,
                                           source_bytes, text, wide_bytes + sizeof(char16_t), &converted);
    if (host_rc != 0) {
      f.NoteHostFailure("ENVX_CHAR_TO_WCHAR_DB", host_rc);
      return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_CHAR_TO_WCHAR_DB");
    }
    record.text = text;
    record.text_length = converted / sizeof(char16_t);
    if (const SEC_RC rc = qx7sec::archive::SecGetXmlFileData(f.thread(), f.process(), record); rc != 0) {
      return f.Result(rc);
    }
    return f.Done();
  });
}

// What import stores: the FADS tree rebuilt from the archive's FADS string, so that only a FADS
// is ever stored, and the importer's names. The description is never the archive's, which no
// fingerprint covers: anyone could change it in an archive that still verifies, and see it stored
// as if the exporter had written it. A new FADS gets none; a replaced one keeps its own.
struct Import {
  QualifiedName target;
  void* root = nullptr;
  char16_t description[std::size(SEC_FADSData{}.Description)] = {};
  char16_t updated_by[std::size(SEC_FADSData{}.UpdatedBy)] = {};
  const char16_t* owner = nullptr;
};

// Rewrites the FADS that is stored under the target at the generation that was read: its ACL
// stays as it is.
Reported Replace(Frame& f, SEC_Token token, Import& import, uint64_t generation) {
  if (const Reported rc = qx7sec::CheckAccess(f, token, qx7sec::kFADSType, import.target.prefix,
                                              import.target.name, SEC_ACCESS_UPDATE)) {
    return rc;
  }
  qx7sec::DSSExpected expected;
  expected.generation = generation;
  char timestamp[20] = {};
  if (const SEC_RC rc = SecIntUpdDSSObject(f.thread(), f.process(), qx7sec::kFADSType, import.target.prefix,
                                           import.target.name, import.root, import.updated_by, timestamp,
                                           import.description, qx7sec::kFADSStructId, expected);
      rc != 0) {
    return f.CalleeFailed(rc, "SecIntImportFADSObject");
  }
  return f.Done();
}

// Stores the archive's FADS as a new one, with an initial ACL owned by the importer.
Reported Create(Frame& f, SEC_Token token, Import& import) {
  if (const Reported rc = qx7sec::CheckAccess(f, token, qx7sec::kACDType, import.target.prefix,
                                              import.target.name, SEC_ACCESS_UPDATE)) {
    return rc;
  }
  const qx7sec::NewFADS fads{import.target.prefix,
                             import.target.name,
                             static_cast<qx7sec::FADSContents*>(import.root),
                             import.owner,
                             u"",
                             import.updated_by,
                             import.description,
                             "SecImportFADS",
                             "SecIntImportFADSObject",
                             token};
  qx7sec::StoredFADS stored{};
  return qx7sec::StoreNewFADS(f, fads, &stored);
}

// Stores the archive's FADS under the target: replaced when one is stored there, with the
// description of the generation it replaces, else created.
Reported Store(Frame& f, SEC_Token token, Import& import) {
  uint64_t generation = 0;
  TemporaryHeap heap(f, "SecImportFADS");
  if (const SEC_RC rc = heap.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");
  const SEC_RC found =
      SecIntGetDSSObject(f.thread(), f.process(), heap.get(), qx7sec::kFADSType, import.target.prefix,
                         import.target.name, nullptr, {}, {}, import.description, nullptr, &generation);
  if (found == 0) return Replace(f, token, import, generation);
  if (found != SECERR_NOT_FOUND) return f.CalleeFailed(found, "SecIntGetDSSObject");
  return Create(f, token, import);
}

}  // namespace

SEC_RC SecExportFADS(SEC_Token token, SEC_FADSInfo* info, const char16_t* file_name,
                     const char16_t* password) {
  return qx7sec::RunPublic({"SecExportFADS", kSource}, [&](Frame& f) -> Reported {
    if (const Reported rc = CheckInfo(f, info, file_name)) return rc;
    if (password == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Password invalid");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
    if (info->GUID[0] == '\0') return f.Fail(SECERR_INVALID_PARM, "Missing GUID");
    if (strnlen(info->GUID, sizeof info->GUID) != kGuidLength) {
      return f.Fail(SECERR_INVALID_PARM, "GUID invalid length");
    }
    const std::u16string_view qualified = FieldView(info->FADSName);
    if (qualified.empty()) return f.Fail(SECERR_INVALID_NAME, "Missing FADS name");
    QualifiedName key;
    if (!QualifiedName::Split(qualified, &key)) return f.Fail(SECERR_INVALID_PREFIX, "Missing prefix");
    if (*password == u'\0') return f.Fail(SECERR_INVALID_PARM, "Zero length password");
    if (const Reported rc =
            qx7sec::CheckAccess(f, token, qx7sec::kFADSType, key.prefix, key.name, SEC_ACCESS_READ)) {
      return rc;
    }

    char16_t description[std::size(DSSObjectBlock{}.description)] = {};
    char16_t* fads = nullptr;
    uint32_t fads_length = 0;
    qx7sec::ReturnHeap stored(f);
    if (const SEC_RC rc = SecIntGetFADSString(f.thread(), f.process(), key.prefix, key.name, description,
                                              &fads, &fads_length, stored.Receive());
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntGetFADSString");
    }
    while (fads_length > 0 && fads[fads_length - 1] == u'\0') --fads_length;
    // Only a FADS is exported: any other structure under this key is refused, as opening it is.
    if (fads_length < 8 || std::u16string_view(fads, 8) != u"FADS1.0 ") {
      return f.Fail(SECERR_INVALID_STRUCT_ID, "Invalid Structure Identifier");
    }
    if (const Reported rc = CheckWritable(f, *info, View(description))) return rc;

    // One buffer: the FADS string, the password and the GUID, so that each fingerprint is the
    // digest of a run of it.
    TemporaryHeap heap(f, "SecExportFADS");
    if (const SEC_RC rc = heap.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");
    char* fads_bytes = nullptr;
    char* password_bytes = nullptr;
    uint32_t fads_size = 0, password_size = 0;
    if (const Reported rc = ToUtf8(f, heap.get(), fads, fads_length, &fads_bytes, &fads_size)) return rc;
    Cleared cleared;
    if (const Reported rc = ToUtf8(f, heap.get(), password, static_cast<uint32_t>(View(password).size()),
                                   &password_bytes, &password_size, &cleared)) {
      return rc;
    }
    char* digested = nullptr;
    if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap.get(), "SecExportFADS", &digested,
                                               fads_size + password_size + kGuidLength);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    cleared.Add(digested + fads_size, password_size);
    std::memcpy(digested, fads_bytes, fads_size);
    std::memcpy(digested + fads_size, password_bytes, password_size);
    std::memcpy(digested + fads_size + password_size, info->GUID, kGuidLength);
    char ps_fp[kFingerprintLength + 1];
    char guid_fp[kFingerprintLength + 1];
    Fingerprint(f, digested, fads_size + password_size, ps_fp);
    Fingerprint(f, digested + fads_size, password_size + kGuidLength, guid_fp);
    char16_t ps_length[11] = {};
    {
      char digits[11] = {};
      const int n = std::snprintf(digits, sizeof digits, "%u", fads_size);
      std::copy(digits, digits + n, ps_length);
    }

    ArchiveOut file(f);
    if (const SEC_RC rc = qx7sec::archive::SEC_DiskOpen(file_name, qx7sec::archive::kOpenForWriting,
                                                        file.Receive(), nullptr);
        rc != 0) {
      return f.CalleeFailed(rc, "SEC_DiskOpen");
    }
    char16_t source_file[std::size(SEC_FADSInfo{}.SourceFile)] = {};
    char16_t server[std::size(SEC_FADSInfo{}.Server)] = {};
    char16_t fads_name[std::size(SEC_FADSInfo{}.FADSName)] = {};
    char guid[kGuidLength + 1] = {};
    CopyField(source_file, FieldView(info->SourceFile));
    CopyField(server, FieldView(info->Server));
    CopyField(fads_name, qualified);
    std::memcpy(guid, info->GUID, kGuidLength);
    ArchiveRecord record;
    record.context = f.thread();
    record.file_name = source_file;
    record.server = server;
    record.guid.narrow = guid;
    record.guid_fp.narrow = guid_fp;
    record.fads_name = fads_name;
    record.description = description;
    record.ps_length = ps_length;
    record.ps_fp.narrow = ps_fp;
    record.ps.narrow = fads_bytes;
    if (const SEC_RC rc = qx7sec::archive::SecPutXmlFileData(f.thread(), f.process(), file.get(), record);
        rc != 0) {
      return f.Result(rc);
    }
    if (const SEC_RC rc = file.Close(); rc != 0) return f.CalleeFailed(rc, "SEC_DiskClose");
    return f.Done();
  });
}

SEC_RC SecImportFADS(SEC_Token token, SEC_FADSInfo* info, const char16_t* file_name,
                     const char16_t* password) {
  return qx7sec::RunPublic({"SecImportFADS", kSource}, [&](Frame& f) -> Reported {
    if (const Reported rc = CheckInfo(f, info, file_name)) return rc;
    if (password == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Password invalid");
    if (const Reported rc = qx7sec::CheckToken(f, token)) return rc;
    if (*password == u'\0') return f.Fail(SECERR_INVALID_PARM, "Zero length password");
    const std::u16string_view qualified = FieldView(info->FADSName);
    Import import;
    if (!qualified.empty()) {
      if (!QualifiedName::Split(qualified, &import.target))
        return f.Fail(SECERR_INVALID_PREFIX, "Missing prefix");
      // The directory reads an empty key as "%", any: refused as an update of a FADS refuses it.
      if (import.target.prefix[0] == u'\0') return f.Fail(SECERR_INVALID_PREFIX, "Prefix not specified");
      if (import.target.name[0] == u'\0') return f.Fail(SECERR_INVALID_NAME, "FADS name not specified");
    }

    TemporaryHeap heap(f, "SecImportFADS");
    if (const SEC_RC rc = heap.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");
    ArchiveRecord record;
    if (const SEC_RC rc = SecIntProcessImportFile(f.thread(), f.process(), heap.get(), record, file_name);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntProcessImportFile");
    }

    // "len" counts bytes of UTF-8: the FADS string is the run of characters of the ps data whose
    // UTF-8 form is exactly that long.
    uint32_t ps_bytes = 0;
    bool digits = record.ps_length != nullptr && *record.ps_length != 0;
    for (const char16_t* p = record.ps_length; digits && *p != 0; ++p) {
      digits = *p >= u'0' && *p <= u'9' && ps_bytes <= (UINT32_MAX - 9) / 10;
      if (digits) ps_bytes = ps_bytes * 10 + static_cast<uint32_t>(*p - u'0');
    }
    const char16_t* const text_end = record.text + record.text_length;
    const char16_t* const ps = record.ps.wide;
    uint32_t ps_chars = 0;
    uint32_t counted = 0;
    while (digits && counted < ps_bytes && ps + ps_chars < text_end && ps[ps_chars] != u'\0') {
      counted += Utf8Width(ps[ps_chars]);
      ++ps_chars;
    }
    // The data ends where the CDATA section ends: a file cut short, or a len that stops inside
    // the data, is refused here.
    const bool closed = ps + ps_chars + 1 < text_end && ps[ps_chars] == u']' && ps[ps_chars + 1] == u']';
    if (!digits || ps_bytes == 0 || counted != ps_bytes || !closed) {
      return f.Fail(SECERR_INVALID_FORMAT, "PS length invalid");
    }

    if (const Reported rc = FillInfo(f, record, *info)) return rc;

    char* fads_bytes = nullptr;
    char* password_bytes = nullptr;
    uint32_t fads_size = 0, password_size = 0;
    if (const Reported rc = ToUtf8(f, heap.get(), ps, ps_chars, &fads_bytes, &fads_size)) return rc;
    Cleared cleared;
    if (const Reported rc = ToUtf8(f, heap.get(), password, static_cast<uint32_t>(View(password).size()),
                                   &password_bytes, &password_size, &cleared)) {
      return rc;
    }
    char* digested = nullptr;
    if (const SEC_RC rc = qx7sec::HeapAllocate(f, heap.get(), "SecImportFADS", &digested,
                                               fads_size + password_size + kGuidLength);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntHeapAlloc");
    }
    cleared.Add(digested + fads_size, password_size);
    const uint32_t guid_size = static_cast<uint32_t>(strnlen(info->GUID, sizeof info->GUID));
    std::memcpy(digested, fads_bytes, fads_size);
    std::memcpy(digested + fads_size, password_bytes, password_size);
    std::memcpy(digested + fads_size + password_size, info->GUID, std::min(guid_size, kGuidLength));
    char ps_fp[kFingerprintLength + 1];
    char guid_fp[kFingerprintLength + 1];
    Fingerprint(f, digested, fads_size + password_size, ps_fp);
    Fingerprint(f, digested + fads_size, password_size + guid_size, guid_fp);
    const bool guid_ok = SameFingerprint(guid_fp, record.guid_fp.wide) & (guid_size == kGuidLength);
    const bool fads_ok = SameFingerprint(ps_fp, record.ps_fp.wide);
    if (!guid_ok && !fads_ok) return f.Fail(SECERR_INVALID_PASSWORD, "Incorrect password");
    if (!guid_ok) return f.Fail(SECERR_INVALID_FORMAT, "GUID corrupted");
    if (!fads_ok) return f.Fail(SECERR_INVALID_FORMAT, "PS corrupted");

    // Verifying alone reads the FADS too, so that an archive it passes is one an import takes.
    char struct_id[9] = {};
    if (const SEC_RC rc = SecIntPortStringToStruct(f.thread(), f.process(), "SecImportFADS", heap.get(),
                                                   fads_bytes, fads_size, &import.root, struct_id);
        rc != 0) {
      return f.CalleeFailed(rc, "SecIntImportFADSObject");
    }
    if (std::memcmp(struct_id, qx7sec::kFADSStructId, 8) != 0) {
      return f.Fail(SECERR_INVALID_STRUCT_ID, "Invalid Structure Identifier");
    }
    // The fingerprints say only who wrote the FADS string, not that the component could have
    // built it: a table in ACL state 0, or two tables of one name, is refused here.
    if (const Reported rc =
            qx7sec::ValidateFADSTree(f, *static_cast<const qx7sec::FADSContents*>(import.root))) {
      return rc;
    }
    if (qualified.empty()) return f.Done();

    const char16_t* short_name = u"";
    if (const SEC_RC rc = SecIntGetShortPrincipalPtr(token, &short_name); rc != 0) {
      return f.CalleeFailed(rc, "SecIntGetShortPrincipalPtr");
    }
    if (const SEC_RC rc = SecIntGetLongPrincipalPtr(token, &import.owner); rc != 0) {
      return f.CalleeFailed(rc, "SecGetLongPrincipalName");
    }
    CopyField(import.updated_by, View(short_name));
    return Store(f, token, import);
  });
}

SEC_RC SecGetFADSInfo(SEC_FADSInfo* info, const char16_t* file_name) {
  return qx7sec::RunPublic(
      {"SecGetFADSInfo", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (const Reported rc = CheckInfo(f, info, file_name)) return rc;
        TemporaryHeap heap(f, "SecGetFADSInfo");
        if (const SEC_RC rc = heap.Open(); rc != 0) return f.CalleeFailed(rc, "SecIntHeapOpen failed");
        ArchiveRecord record;
        if (const SEC_RC rc = SecIntProcessImportFile(f.thread(), f.process(), heap.get(), record, file_name);
            rc != 0) {
          return f.CalleeFailed(rc, "SecIntProcessImportFile");
        }
        if (const Reported rc = FillInfo(f, record, *info)) return rc;
        CopyWhole(info->FADSName, View(record.fads_name));
        return f.Done();
      });
}
