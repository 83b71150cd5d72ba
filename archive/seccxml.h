// The archive: a small XML text that carries one FADS. The writer lays it out to the byte, the
// format test looks at the first bytes of a file, and the reader cuts the whole text, converted
// to UTF-16, into tokens in place.
//
// The layout, every line ending in CR LF:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <archive-data version="1.0">
//     <file-name>                      only when there is a file name
//       <![CDATA[file name]]>
//     </file-name>
//     <server>server</server>          only when there is a server
//     <guid fp="GUID fingerprint">GUID</guid>
//     <fads version="1.0" name="PREFIX.NAME">
//       <description>                  only when there is a description
//         <![CDATA[description]]>
//       </description>
//       <ps len="BYTES" fp="FADS fingerprint">
//         <![CDATA[the FADS string, BYTES bytes of UTF-8]]>
//       </ps>
//     </fads>
//   </archive-data>
//
// Values are written as they are, without escaping; the reader knows only this vocabulary.
#ifndef QX7SEC_ARCHIVE_SECCXML_H_
#define QX7SEC_ARCHIVE_SECCXML_H_

#include <cstdint>

#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"

namespace qx7sec::archive {

// A value that the writer takes as 8-bit text and the reader gives back as UTF-16.
struct ArchiveValue {
  const char* narrow = nullptr;
  const char16_t* wide = nullptr;
};

// What the writer writes and the reader finds. On reading, every wide value points into `text`
// and is terminated in place, an absent optional value is the empty string, and `ps` points at
// the first character of the FADS string, which is not terminated: `ps_length` says how much of
// the text that follows belongs to it.
struct ArchiveRecord {
  QX7HostThreadBlock* context = nullptr;  // writer: the thread whose conversion services it uses
  char16_t* text = nullptr;               // reader: the whole archive as UTF-16
  uint32_t text_length = 0;               // reader: its length in characters
  const char16_t* file_name = nullptr;    // may be empty
  const char16_t* server = nullptr;       // may be empty
  ArchiveValue guid_fp;                   // the reader leaves it null when the guid has no fp
  ArchiveValue guid;
  const char16_t* fads_name = nullptr;
  const char16_t* description = nullptr;  // may be empty
  const char16_t* ps_length = nullptr;    // decimal digits: the FADS string's bytes of UTF-8
  ArchiveValue ps_fp;
  ArchiveValue ps;  // writer: the FADS string in UTF-8; reader: where it begins in `text`
};

// The tokenizer's kinds: what is expected at the cursor.
enum TokenKind : int {
  kElementName = 1,
  kAttributeName = 2,
  kAttributeValue = 3,
  kText = 4,
  kCDataData = 5,
  kCDataOpened = 6,
};

// Writes the archive to the open file `file`, each piece in one write. The first failure ends it
// (class 4 "SEC_DiskWrite" or "ENVX_WCHAR_TO_CHAR_DB" with the callee's code); what was written
// stays in the file, which the caller then discards.
SEC_RC SecPutXmlFileData(QX7HostThreadBlock* thread, SECProcessBlock* process, void* file,
                         const ArchiveRecord& record);

// The quick test of a file's first `length` bytes: "<?xml" at the start and "archive-data"
// somewhere. Anything else: SECERR_INVALID_FORMAT, class 3, no message.
SEC_RC SecCheckXmlFileData(QX7HostThreadBlock* thread, SECProcessBlock* process, const char* bytes,
                           uint32_t length);

// Takes the token of kind *kind at *cursor (archive_text.cpp), cuts it with a NUL, skips the white space
// after it and stores the kind of the next token. False when the character that ends the token is missing, or
// the cursor would leave the text; the text beyond `end` is never read or written.
bool tokenizer(char16_t** cursor, char16_t* end, int* kind);

// Reads `record.text` (record.text_length characters) into the record. Missing or unsupported
// items: SECERR_INVALID_FORMAT, class 2, with "Missing element", "Missing archive-data
// attribute", "Missing fads attribute", "Missing ps attribute", "Unsupported file version" or
// "Unsupported FADS version".
SEC_RC SecGetXmlFileData(QX7HostThreadBlock* thread, SECProcessBlock* process, ArchiveRecord& record);

// The same reading without a frame (archive_text.cpp, like the tokenizer): nullptr when the
// record is whole, else the message of the first missing or unsupported item. A pure function of
// the text, for any program that shows what an archive holds.
const char* ReadArchiveText(ArchiveRecord& record);

}  // namespace qx7sec::archive

#endif  // QX7SEC_ARCHIVE_SECCXML_H_
