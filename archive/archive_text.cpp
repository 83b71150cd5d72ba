// The archive reader's work without a frame: the tokenizer and the reading of a whole archive
// text into its record. Pure functions over the caller's text, no host call and nothing shared:
// the component's reader (SecGetXmlFileData) runs them inside its frame, and a program that shows
// what an archive holds (the tool) runs the same ones, so that both find the same values.
#include <string_view>

#include "archive/seccxml.h"

namespace qx7sec::archive {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// True only when both zero-terminated strings hold the same code units and end at the same place.
bool Equal(const char16_t* a, const char16_t* b) {
  for (; *a == *b; ++a, ++b) {
    if (*a == 0) return true;
  }
  return false;
}

// The first character of `set` in [from, end), or nullptr.
char16_t* FindAny(char16_t* from, char16_t* end, std::u16string_view set) {
  // The search is bounded by `end`, not by a terminator, because the tokenizer zeroes delimiters
  // behind the cursor as it goes.
  for (char16_t* p = from; p < end; ++p) {
    if (set.find(*p) != std::u16string_view::npos) return p;
  }
  return nullptr;
}

char16_t* SkipBlanks(char16_t* p, char16_t* end) {
  while (p < end && IsBlank(*p)) ++p;
  return p;
}

}  // namespace

// Reads one token at *cursor, cutting it off in place by writing 0 over its delimiter, and moves
// *cursor to the next token and *kind to that token's kind. It returns false when a needed
// delimiter is missing or the text runs out. For example, on guid fp="x">v</guid> it yields the
// element name "guid", attribute name "fp", value "x", text "v", then the element name "/guid". A
// closing tag comes through as a name with a leading slash.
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
        // A '<' right after '>' means the next element starts at once; anything else is the
        // element's text.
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
        // The opening quote is skipped here; the closing one is what kAttributeValue searches for.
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
      // CDATA data ends at the first "]]"; without one before `end`, tokenizing stops.
      for (stop = p; stop + 1 < end && !(stop[0] == u']' && stop[1] == u']'); ++stop) {
      }
      if (stop + 1 >= end) return false;
      *stop = 0;
      // The rest of the "]]>" closer is skipped by searching for the next '<'.
      char16_t* opener = FindAny(stop + 2, end, u"<");
      if (opener == nullptr) return false;
      p = opener + 1;
      next = kElementName;
      break;
    }
    // It only switches to kCDataData without moving the cursor, so the next call reads the data
    // that starts here.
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

const char* ReadArchiveText(ArchiveRecord& record) {
  // At least two code units are needed: the first is overwritten below, and reading starts after
  // it.
  if (record.text == nullptr || record.text_length < 2) return "Missing element";
  char16_t* const end = record.text + record.text_length;
  char16_t* const empty = record.text;
  *empty = 0;

  const char16_t* archive_version = nullptr;
  const char16_t* fads_version = nullptr;
  record.file_name = record.server = record.description = empty;
  record.guid.wide = record.guid_fp.wide = record.fads_name = record.ps_length = record.ps_fp.wide = nullptr;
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
  // These three may be absent; marking them found in advance lets them stay empty instead of
  // failing the check below.
  elements[kFileName].value_found = elements[kServer].value_found = elements[kDescription].value_found = true;

  ElementState* current = nullptr;
  Attribute* attribute = nullptr;
  char16_t* cursor = record.text + 1;
  int kind = kElementName;
  for (;;) {
    char16_t* token = cursor;
    const int taken = kind;
    // The ps CDATA is taken as all the text from the cursor on. Reading stops here, so it is not
    // zero-terminated and no element after it is read.
    if (taken == kCDataOpened && current == &elements[kPs]) {
      record.ps.wide = cursor;
      current->value_found = true;
      break;
    }
    // A failing tokenizer ends the reading; whatever has been found so far is then checked below.
    if (!tokenizer(&cursor, end, &kind)) break;
    switch (taken) {
      case kElementName:
        for (ElementState& e : elements) {
          // Each known element is taken at its first occurrence only; a later element of the same
          // name, or a closing "/name", matches nothing.
          if (!e.matched && Equal(e.name, token)) {
            e.matched = true;
            current = &e;
            attribute = nullptr;
            break;
          }
        }
        break;
      case kAttributeName:
        // The attribute is cleared first, so a value after an unknown or repeated attribute name
        // is dropped.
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
        // Text goes only to an element that has a value slot, so text inside elements such as fads
        // or ps is ignored.
        if (current != nullptr && current->value != nullptr) {
          *current->value = token;
          current->value_found = true;
        }
        break;
      default:
        break;
    }
  }

  // Checks run in a fixed order: elements, then attributes, then versions. The first failure's
  // message is returned, and nullptr means the record is complete.
  for (Element e : {kFileName, kServer, kGuid, kDescription, kPs}) {
    if (!elements[e].value_found) return "Missing element";
  }
  if (!elements[kArchiveData].attributes[0].found) {
    return "Missing archive-data attribute";
  }
  if (!elements[kFads].attributes[0].found || !elements[kFads].attributes[1].found) {
    return "Missing fads attribute";
  }
  if (!elements[kPs].attributes[0].found || !elements[kPs].attributes[1].found) {
    return "Missing ps attribute";
  }
  // Both versions must be exactly "1.0", compared code unit by code unit.
  if (!Equal(archive_version, u"1.0")) return "Unsupported file version";
  if (!Equal(fads_version, u"1.0")) return "Unsupported FADS version";
  return nullptr;
}

}  // namespace qx7sec::archive
