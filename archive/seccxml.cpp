// The archive text in the component: its writer, which lays the archive out to the byte into an
// open file, the quick format test of a file's first bytes, and the reader's frame around
// archive_text.cpp. See seccxml.h for the layout.
//
// They run the internal frame inside the caller's hold of the component gate; the writer's file
// calls go through seccxhlp.cpp.
#include "archive/seccxml.h"

#include <cstring>
#include <string>

#include "archive/seccxhlp.h"
#include "component/frame.h"
#include "component/reported.h"
#include "component/wide_text.h"

namespace qx7sec::archive {
namespace {

constexpr const char* kSource = "SECCXML.c";

// ---- Writer ----

// The UTF-8 form of a wide value, made by the host's conversion; sized first, so that no value is
// cut and nothing is written past a buffer.
class Utf8 {
 public:
  Reported Convert(Frame& f, const char16_t* text) {
    bytes_.clear();
    if (IsEmpty(text)) return f.Done();
    auto length_of = HostService<ENVX_WcharToCharLenFn>(QX7_VEC_ENV, ENV_SLOT_WCHAR_TO_CHAR_LEN);
    auto convert = HostService<ENVX_WcharToCharFn>(QX7_VEC_ENV, ENV_SLOT_WCHAR_TO_CHAR);
    uint32_t size = 0;
    int32_t host_rc = length_of == nullptr || convert == nullptr
                          ? SEC_RC_FAILED
                          : length_of(f.thread(), QX7_CODE_PAGE_UTF8, QX7_CONVERT_OPTION, text, -1, &size);
    if (host_rc == 0) {
      bytes_.resize(size);
      uint32_t written = 0;
      host_rc = convert(f.thread(), QX7_CODE_PAGE_UTF8, QX7_CONVERT_OPTION, text, -1, bytes_.data(), size,
                        &written);
      bytes_.resize(host_rc == 0 && written > 0 ? written - 1 : 0);  // without the terminator
    }
    if (host_rc == 0) return f.Done();
    f.NoteHostFailure("ENVX_WCHAR_TO_CHAR_DB", host_rc);
    return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_WCHAR_TO_CHAR_DB");
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The decimal value of a wide text of digits; false for anything else or a value past 32 bits.
bool DecimalValue(const char16_t* text, uint32_t* value) {
  if (IsEmpty(text)) return false;
  uint64_t v = 0;
  for (; *text != 0; ++text) {
    if (*text < u'0' || *text > u'9') return false;
    v = v * 10 + static_cast<uint64_t>(*text - u'0');
    if (v > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

SEC_RC SecPutXmlFileData(QX7HostThreadBlock* thread, SECProcessBlock* process, void* file,
                         const ArchiveRecord& record) {
  return RunInternal("SecPutXmlFileData", kSource, thread, process, [&](Frame& f) -> Reported {
    auto write = [&](const std::string& piece) -> Reported {
      const SEC_RC rc = SEC_DiskWrite(file, piece.data(), static_cast<uint32_t>(piece.size()));
      return rc == 0 ? f.Done() : f.CalleeFailed(rc, "SEC_DiskWrite");
    };
    Utf8 value;
    if (const Reported rc = write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) return rc;
    if (const Reported rc = write("<archive-data version=\"1.0\">\r\n")) return rc;
    if (!IsEmpty(record.file_name)) {
      if (const Reported rc = value.Convert(f, record.file_name)) return rc;
      if (const Reported rc =
              write("  <file-name>\r\n    <![CDATA[" + value.bytes() + "]]>\r\n  </file-name>\r\n")) {
        return rc;
      }
    }
    if (!IsEmpty(record.server)) {
      if (const Reported rc = value.Convert(f, record.server)) return rc;
      if (const Reported rc = write("  <server>" + value.bytes() + "</server>\r\n")) return rc;
    }
    const std::string guid_fp = record.guid_fp.narrow != nullptr ? record.guid_fp.narrow : "";
    const std::string guid = record.guid.narrow != nullptr ? record.guid.narrow : "";
    if (const Reported rc = write("  <guid fp=\"" + guid_fp + "\">" + guid + "</guid>\r\n")) return rc;
    if (const Reported rc = value.Convert(f, record.fads_name)) return rc;
    if (const Reported rc = write("  <fads version=\"1.0\" name=\"" + value.bytes() + "\">\r\n")) return rc;
    if (!IsEmpty(record.description)) {
      if (const Reported rc = value.Convert(f, record.description)) return rc;
      if (const Reported rc = write("    <description>\r\n      <![CDATA[" + value.bytes() +
                                    "]]>\r\n    </description>\r\n")) {
        return rc;
      }
    }
    if (const Reported rc = value.Convert(f, record.ps_length)) return rc;
    const std::string ps_fp = record.ps_fp.narrow != nullptr ? record.ps_fp.narrow : "";
    if (const Reported rc =
            write("    <ps len=\"" + value.bytes() + "\" fp=\"" + ps_fp + "\">\r\n      <![CDATA[")) {
      return rc;
    }
    uint32_t ps_bytes = 0;
    if (!DecimalValue(record.ps_length, &ps_bytes) || record.ps.narrow == nullptr) {
      return f.Fail(SECERR_INVALID_PARM, "PS length invalid");
    }
    const SEC_RC rc = SEC_DiskWrite(file, record.ps.narrow, ps_bytes);
    if (rc != 0) return f.CalleeFailed(rc, "SEC_DiskWrite");
    return write("]]>\r\n    </ps>\r\n  </fads>\r\n</archive-data>\r\n");
  });
}

SEC_RC SecCheckXmlFileData(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* bytes,
                           uint32_t length) {
  return RunInternal("SecCheckXmlFileData", kSource, thread, process, [&](Frame& f) -> Reported {
    const std::string_view text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (text.size() < 5 || text.substr(0, 5) != "<?xml" ||
        text.find("archive-data") == std::string_view::npos) {
      return f.Result(SECERR_INVALID_FORMAT);
    }
    return f.Done();
  });
}

SEC_RC SecGetXmlFileData(QX7HostThreadBlock* thread, SECProcessBlock* process, ArchiveRecord& record) {
  return RunInternal("SecGetXmlFileData", kSource, thread, process, [&](Frame& f) -> Reported {
    if (const char* missing = ReadArchiveText(record)) return f.Fail(SECERR_INVALID_FORMAT, missing);
    return f.Done();
  });
}

}  // namespace qx7sec::archive
