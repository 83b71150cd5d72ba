#include "archive/seccxml.h"

#include <cstring>
#include <string>

#include "archive/seccxhlp.h"
#include "component/frame.h"
#include "component/reported.h"

namespace qx7sec::archive {
namespace {

constexpr const char* kSource = "SECCXML.c";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool Equal(const char16_t* a, const char16_t* b) {
  for (; *a == *b; ++a, ++b) {
    if (*a == 0) return true;
  }
  return false;
}

// The first character of `set` in [from, end), or nullptr.
char16_t* FindAny(char16_t* from, char16_t* end, std::u16string_view set) {
  for (char16_t* p = from; p < end; ++p) {
    if (set.find(*p) != std::u16string_view::npos) return p;
  }
  return nullptr;
}

char16_t* SkipBlanks(char16_t* p, char16_t* end) {
  while (p < end && IsBlank(*p)) ++p;
  return p;
}

// ---- Writer ----

// The UTF-8 form of a wide value, made by the host's conversion; sized first, so that no value is
// cut and nothing is written past a buffer.
class Utf8 {
 public:
  Reported Convert(Frame& f, const char16_t* text) {
    bytes_.clear();
    if (text == nullptr || *text == 0) return f.Done();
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

bool IsEmpty(const char16_t* text) { return text == nullptr || *text == 0; }

// The decimal value of a wide text of digits; false for anything else or a value past 32 bits.
bool DecimalValue(const char16_t* text, uint32_t* value) {
  if (text == nullptr || *text == 0) return false;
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

bool tokenizer(char16_t** cursor, char16_t* end, int* kind) {
  char16_t* p = *cursor;
  if (p >= end) return false;
  char16_t* stop = nullptr;
  int next = 0;
  switch (*kind) {
    case kElementName: {
      stop = FindAny(p, end, u" \n\r\t>[");
      if (stop == nullptr) return false;
      if (IsBlank(*stop)) {
        next = kAttributeName;
        *stop = 0;
        p = stop + 1;
      } else if (*stop == u'>') {
        *stop = 0;
        p = SkipBlanks(stop + 1, end);
        if (p < end && *p == u'<') {
          ++p;
          next = kElementName;
        } else {
          next = kText;
        }
      } else {  // "[": "<![CDATA[" gives the name "![CDATA" and the cursor at the data
        char16_t* second = FindAny(stop + 1, end, u"[");
        if (second == nullptr) return false;
        *second = 0;
        p = second + 1;
        next = kCDataOpened;
      }
      break;
    }
    case kAttributeName: {
      stop = FindAny(p, end, u"=/>");
      if (stop == nullptr) return false;
      const char16_t found = *stop;
      *stop = 0;
      p = stop + 1;
      if (found == u'=') {
        p = SkipBlanks(p, end);
        if (p < end && *p == u'"') ++p;
        next = kAttributeValue;
      } else if (found == u'/') {
        while (p < end && (IsBlank(*p) || *p == u'<' || *p == u'>')) ++p;
        next = kElementName;
      } else {
        next = kText;
      }
      break;
    }
    case kAttributeValue: {
      stop = FindAny(p, end, u"\"");
      if (stop == nullptr) return false;
      *stop = 0;
      p = SkipBlanks(stop + 1, end);
      if (p < end && *p == u'>') {
        while (p < end && (IsBlank(*p) || *p == u'>')) ++p;
        if (p < end && *p == u'<') {
          ++p;
          next = kElementName;
        } else {
          next = kText;
        }
      } else {
        next = kAttributeName;
      }
      break;
    }
    case kText: {
      stop = FindAny(p, end, u"<");
      if (stop == nullptr) return false;
      *stop = 0;
      p = stop + 1;
      next = kElementName;
      break;
    }
    case kCDataData: {
      for (stop = p; stop + 1 < end && !(stop[0] == u']' && stop[1] == u']'); ++stop) {
      }
      if (stop + 1 >= end) return false;
      *stop = 0;
      char16_t* opener = FindAny(stop + 2, end, u"<");
      if (opener == nullptr) return false;
      p = opener + 1;
      next = kElementName;
      break;
    }
    case kCDataOpened:
      *kind = kCDataData;
      return p < end;
    default:
      return false;
  }
  p = SkipBlanks(p, end);
  *cursor = p;
  *kind = next;
  return p < end;
}

namespace {

enum Element { kXml, kArchiveData, kFileName, kServer, kGuid, kFads, kDescription, kPs, kElements };

struct Attribute {
  const char16_t* name;
  const char16_t** value;
  bool found = false;
};

}  // namespace

SEC_RC SecGetXmlFileData(QX7HostThreadBlock* thread, SECProcessBlock* process, ArchiveRecord& record) {
  return RunInternal("SecGetXmlFileData", kSource, thread, process, [&](Frame& f) -> Reported {
    if (record.text == nullptr || record.text_length < 2)
      return f.Fail(SECERR_INVALID_FORMAT, "Missing element");
    char16_t* const end = record.text + record.text_length;
    char16_t* const empty = record.text;
    *empty = 0;

    const char16_t* archive_version = nullptr;
    const char16_t* fads_version = nullptr;
    record.file_name = record.server = record.description = empty;
    record.guid.wide = record.guid_fp.wide = record.fads_name = record.ps_length = record.ps_fp.wide =
        nullptr;
    record.ps.wide = nullptr;

    struct ElementState {
      const char16_t* name;
      const char16_t** value;  // where its text or CDATA goes, or nullptr
      Attribute attributes[2];
      int attribute_count;
      bool matched = false;
      bool value_found = false;
    };
    ElementState elements[kElements] = {
        {u"?xml", nullptr, {}, 0},
        {u"archive-data", nullptr, {{u"version", &archive_version}}, 1},
        {u"file-name", &record.file_name, {}, 0},
        {u"server", &record.server, {}, 0},
        {u"guid", &record.guid.wide, {{u"fp", &record.guid_fp.wide}}, 1},
        {u"fads", nullptr, {{u"version", &fads_version}, {u"name", &record.fads_name}}, 2},
        {u"description", &record.description, {}, 0},
        {u"ps", nullptr, {{u"len", &record.ps_length}, {u"fp", &record.ps_fp.wide}}, 2},
    };
    elements[kFileName].value_found = elements[kServer].value_found = elements[kDescription].value_found =
        true;

    ElementState* current = nullptr;
    Attribute* attribute = nullptr;
    char16_t* cursor = record.text + 1;
    int kind = kElementName;
    for (;;) {
      char16_t* token = cursor;
      const int taken = kind;
      if (taken == kCDataOpened && current == &elements[kPs]) {
        record.ps.wide = cursor;
        current->value_found = true;
        break;
      }
      if (!tokenizer(&cursor, end, &kind)) break;
      switch (taken) {
        case kElementName:
          for (ElementState& e : elements) {
            if (!e.matched && Equal(e.name, token)) {
              e.matched = true;
              current = &e;
              attribute = nullptr;
              break;
            }
          }
          break;
        case kAttributeName:
          attribute = nullptr;
          if (current == nullptr) break;
          for (int i = 0; i < current->attribute_count; ++i) {
            Attribute& a = current->attributes[i];
            if (!a.found && Equal(a.name, token)) {
              attribute = &a;
              break;
            }
          }
          break;
        case kAttributeValue:
          if (attribute != nullptr) {
            *attribute->value = token;
            attribute->found = true;
            attribute = nullptr;
          }
          break;
        case kText:
        case kCDataData:
          if (current != nullptr && current->value != nullptr) {
            *current->value = token;
            current->value_found = true;
          }
          break;
        default:
          break;
      }
    }

    for (Element e : {kFileName, kServer, kGuid, kDescription, kPs}) {
      if (!elements[e].value_found) return f.Fail(SECERR_INVALID_FORMAT, "Missing element");
    }
    if (!elements[kArchiveData].attributes[0].found) {
      return f.Fail(SECERR_INVALID_FORMAT, "Missing archive-data attribute");
    }
    if (!elements[kFads].attributes[0].found || !elements[kFads].attributes[1].found) {
      return f.Fail(SECERR_INVALID_FORMAT, "Missing fads attribute");
    }
    if (!elements[kPs].attributes[0].found || !elements[kPs].attributes[1].found) {
      return f.Fail(SECERR_INVALID_FORMAT, "Missing ps attribute");
    }
    if (!Equal(archive_version, u"1.0")) return f.Fail(SECERR_INVALID_FORMAT, "Unsupported file version");
    if (!Equal(fads_version, u"1.0")) return f.Fail(SECERR_INVALID_FORMAT, "Unsupported FADS version");
    return f.Done();
  });
}

}  // namespace qx7sec::archive
