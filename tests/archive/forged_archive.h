// An archive written by hand, as anyone who knows its password can write one: any FADS string and
// any descriptive values, in the layout that export writes, with both fingerprints right. For the
// tests of what import does with an archive that verifies but that no export of this component
// wrote.
#ifndef QX7SEC_TESTS_ARCHIVE_FORGED_ARCHIVE_H_
#define QX7SEC_TESTS_ARCHIVE_FORGED_ARCHIVE_H_

#include <openssl/sha.h>

#include <string>

namespace qx7sec::testing {

struct ForgedArchive {
  std::string fads;  // the FADS string, "FADS1.0 QXP1;..."
  std::string password = "s3cret";
  std::string guid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  std::string fads_name = "PAY.F1";
  std::string description;  // each of these three is left out when empty
  std::string source_file;
  std::string server;

  // The archive's bytes.
  std::string Text() const {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<archive-data version=\"1.0\">\r\n";
    if (!source_file.empty())
      text += "  <file-name>\r\n    <![CDATA[" + source_file + "]]>\r\n  </file-name>\r\n";
    if (!server.empty()) text += "  <server>" + server + "</server>\r\n";
    text += "  <guid fp=\"" + Fingerprint(password + guid) + "\">" + guid + "</guid>\r\n";
    text += "  <fads version=\"1.0\" name=\"" + fads_name + "\">\r\n";
    if (!description.empty()) {
      text += "    <description>\r\n      <![CDATA[" + description + "]]>\r\n    </description>\r\n";
    }
    text += "    <ps len=\"" + std::to_string(fads.size()) + "\" fp=\"" + Fingerprint(fads + password) +
            "\">\r\n      <![CDATA[" + fads + "]]>\r\n    </ps>\r\n  </fads>\r\n</archive-data>\r\n";
    return text;
  }

  static std::string Fingerprint(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char byte : digest) {
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    return hex;
  }
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_ARCHIVE_FORGED_ARCHIVE_H_
