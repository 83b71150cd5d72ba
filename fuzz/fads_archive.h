// The archives that the intruder of the operation-sequence target writes by hand: a FADS string
// (a FADS tree as portable text behind its structure identifier, docs/portable-format.md) edited
// by the input, inside an archive whose two fingerprints match the password. Anyone who knows the
// password can write such an archive (docs/archive.md), so an import must trust nothing in it
// beyond what its fingerprints prove: that whoever wrote it knew the password.
//
// The fingerprints use the component's own digest (archive/seccshs.cpp, linked into the target).
#ifndef QX7SEC_FUZZ_FADS_ARCHIVE_H_
#define QX7SEC_FUZZ_FADS_ARCHIVE_H_

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/seccshs.h"

namespace qx7fuzz {

inline constexpr char kArchiveGuid[] = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";

// 40 upper-case hexadecimal digits of the SHA-1 of `bytes`, as the archive writes a fingerprint.
inline std::string Fingerprint(std::string_view bytes) {
  uint8_t digest[qx7sec::archive::kDigestBytes];
  qx7sec::archive::GetSHS(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, 0);
  std::string hex;
  for (const uint8_t byte : digest) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

// An archive of the FADS string `ps` (UTF-8) named `fads_name`, laid out as archive/seccxml.h
// says, with the fingerprints that `password` gives.
inline std::string ArchiveText(std::string_view fads_name, std::string_view ps, std::string_view password) {
  const std::string pw(password);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<archive-data version=\"1.0\">\r\n  <guid fp=\"" +
         Fingerprint(pw + kArchiveGuid) + "\">" + kArchiveGuid +
         "</guid>\r\n  <fads version=\"1.0\" name=\"" + std::string(fads_name) + "\">\r\n    <ps len=\"" +
         std::to_string(ps.size()) + "\" fp=\"" + Fingerprint(std::string(ps) + pw) +
         "\">\r\n      <![CDATA[" + std::string(ps) + "]]>\r\n    </ps>\r\n  </fads>\r\n</archive-data>\r\n";
}

// The FADS string of an archive that the component wrote; empty when there is none.
inline std::string FADSStringOf(std::string_view archive) {
  const std::size_t ps = archive.find("<ps ");
  const std::size_t open = ps == std::string_view::npos ? ps : archive.find("<![CDATA[", ps);
  if (open == std::string_view::npos) return {};
  const std::size_t from = open + 9;
  const std::size_t close = archive.find("]]>", from);
  return close == std::string_view::npos ? std::string() : std::string(archive.substr(from, close - from));
}

// A FADS string cut into its structure identifier and its records, edited record by record, so
// that most edits keep the text well-formed and reach the meaning of the tree: ACL states and
// options out of range, names past their limits, lists that lie, records of another kind.
class FADSString {
 public:
  explicit FADSString(std::string_view text) {
    // "FADS1.0 QXP1;COUNT;RECORD;RECORD;..."
    const std::size_t version = text.find("QXP1;");
    const std::size_t count = version == std::string_view::npos ? version : text.find(';', version + 5);
    if (count == std::string_view::npos) {
      records_.emplace_back(text);  // not portable text: edited as one piece
      return;
    }
    head_ = text.substr(0, version + 5);
    for (std::size_t at = count + 1; at < text.size();) {
      std::size_t end = text.find(';', at);
      if (end == std::string_view::npos) end = text.size();
      records_.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
  }

  // The text again, its record count made to match the records.
  std::string Text() const {
    if (head_.empty()) return records_.empty() ? std::string() : records_.front();
    char count[16];
    std::snprintf(count, sizeof count, "%zx", records_.size());
    std::string text = head_ + count + ";";
    for (const std::string& record : records_) text += record + ";";
    return text;
  }

  // One edit, decoded from `in` (anything with a Byte()).
  template <class Bytes>
  void Edit(Bytes& in) {
    if (records_.empty()) return;
    std::string& record = records_[in.Byte() % records_.size()];
    switch (in.Byte() % 6) {
      case 0: {
        const uint8_t field = in.Byte();
        const uint8_t pick = in.Byte();
        SetField(record, field, Value(pick, in.Byte()));
        break;
      }
      case 1:
        if (!record.empty() && record[0] == 'S') record = "S:" + Name(in.Byte());
        break;
      case 2:
        records_.erase(records_.begin() + (&record - records_.data()));
        break;
      case 3:
        records_.insert(records_.begin() + in.Byte() % records_.size(), record);
        break;
      case 4:
        std::swap(record, records_[in.Byte() % records_.size()]);
        break;
      case 5: {
        const uint8_t at = in.Byte();
        const char character = kCharacters[in.Byte() % (std::size(kCharacters) - 1)];
        if (!record.empty()) record[at % record.size()] = character;
        break;
      }
    }
  }

 private:
  // What a field may be set to: ACL states and options around their range, masks, counts and
  // record numbers, all bits, and texts for the text fields (an owner among them).
  static std::string Value(uint8_t pick, uint8_t number) {
    constexpr const char* kValues[] = {
        "0", "1", "2", "3", "4", "5", "7f", "80", "ff", "ffffffff", "100000", "DOM\\mallory", "DOM\\admin"};
    if (pick < 2 * std::size(kValues)) return kValues[pick % std::size(kValues)];
    if (pick < 0xF0) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%x", number);
      return hex;
    }
    return std::string(250 + number, 'A');  // past the 276 characters of an ACL's owner, or not
  }

  // A table or column name: around the limits of each (209 and 129 characters), or short ones
  // that stand for the administrator's, or escaped characters.
  static std::string Name(uint8_t pick) {
    constexpr std::size_t kLengths[] = {128, 129, 130, 131, 208, 209, 210, 211, 400};
    constexpr const char* kNames[] = {"salaries", "amount", "", "%0025", "%005f", "x%0000y"};
    if (pick < std::size(kLengths)) return std::string(kLengths[pick], 'n');
    return kNames[pick % std::size(kNames)];
  }

  // Sets the field `which` (counted among the record's fields) of a record "R4:a,b,c".
  static void SetField(std::string& record, uint8_t which, const std::string& value) {
    const std::size_t colon = record.find(':');
    if (colon == std::string::npos || record[0] == 'S') return;
    std::vector<std::size_t> starts{colon + 1};
    for (std::size_t k = colon + 1; k < record.size(); ++k) {
      if (record[k] == ',') starts.push_back(k + 1);
    }
    const std::size_t begin = starts[which % starts.size()];
    std::size_t end = record.find(',', begin);
    if (end == std::string::npos) end = record.size();
    record.replace(begin, end - begin, value);
  }

  static constexpr char kCharacters[] = "0123456789abcdef,:RLS%x";
  std::string head_;
  std::vector<std::string> records_;
};

}  // namespace qx7fuzz

#endif  // QX7SEC_FUZZ_FADS_ARCHIVE_H_
