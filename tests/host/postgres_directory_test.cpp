// What the PostgreSQL directory does with what it finds at a location that it did not make: a URI
// that libpq cannot use, and a database whose tables are not the directory's. Built only with the
// PostgreSQL store; the tests that need a server skip without one.
#include <gtest/gtest.h>

#include <string>

#include "host/directory/directory_service.h"

namespace qx7sec::testing {
namespace {

// libpq quotes the piece of a URI it cannot use, or the whole URI; the message never shows a
// password, in the user part or as a parameter.
TEST(PostgresLocationTest, AnUnusableUriIsRefusedWithoutItsPassword) {
  const struct {
    const char* uri;
    const char* password;
  } kCases[] = {
      {"postgresql://admin:100%sure@/qx7?host=/nonexistent", "100%sure"},
      {"postgresql://admin:ab%00cd@/qx7?host=/nonexistent", "ab%00cd"},
      {"postgresql://admin:s3cret@[::1/qx7", "s3cret"},
      {"postgresql://admin:s3cret@[::1]x/qx7", "s3cret"},
      {"postgresql:///qx7?host=/nonexistent&password=100%sure", "100%sure"},
      {"postgresql:///qx7?password=ab%00cd&host=/nonexistent", "ab%00cd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    std::string error;
    EXPECT_EQ(qx7host::OpenDirectory(c.uri, /*create=*/false, &error), nullptr);
    EXPECT_NE(error.find("cannot connect to the directory server: "), std::string::npos) << error;
    EXPECT_EQ(error.find(c.password), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qx7sec::testing
