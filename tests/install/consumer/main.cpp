// A program that embeds the installed host: it starts a host session with the installed module on
// a fresh directory file, initializes security as the administrator and asks the component,
// through its function vector, whether the administrator may read an object.
//   consumer DIRECTORY_FILE     exit 0 when the check is granted, 1 otherwise
#include <cstdio>
#include <memory>
#include <string>

#include "host/host.h"
#include "qx7sec/function_vector.h"

#ifndef CONSUMER_MODULE_PATH
#error "CONSUMER_MODULE_PATH names the installed module"
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer DIRECTORY_FILE\n");
    return 2;
  }
  std::string error;
  auto session =
      qx7host::HostSession::Start({.module_path = CONSUMER_MODULE_PATH, .directory_path = argv[1]}, &error);
  if (session == nullptr) {
    std::fprintf(stderr, "the host does not start: %s\n", error.c_str());
    return 1;
  }
  qx7host::Host& host = session->host();
  SEC_Token admin = 0;
  SEC_RC rc = host.Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(u"admin", nullptr, &admin, 0);
  if (rc != 0) {
    std::fprintf(stderr, "SecCreateToken: %d\n", rc);
    return 1;
  }
  rc = host.Entry<SecInitializeFn>(SEC_SLOT_SecInitialize)(admin);
  uint32_t granted = 0;
  if (rc == 0) {
    rc = host.Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess)(admin, 'T', u"APP", u"Doc1", SEC_ACCESS_READ,
                                                               &granted);
  }
  std::printf("SecCheckAccess T APP.Doc1 Rd as admin: code %d, granted %u\n", rc, granted);
  host.Entry<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(admin);
  return rc == 0 && granted == 1 ? 0 : 1;
}
