// qx7sec: the administrator's command-line tool. It starts the reference host on a directory
// file, binds and starts the component, runs one command and reports what the component said.
//
// This first version knows two commands: `status` shows that the module binds, starts and
// answers through its function vector, and the security state; `init` initializes security on
// the directory as the operating-system user.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/host.h"
#include "qx7sec/function_vector.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitComponentError = 3;

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: qx7sec [--dir PATH] [--module PATH] [--trace] COMMAND\n"
      "\n"
      "Commands:\n"
      "  status    bind and start the security component and show its state\n"
      "  init      initialize security on the directory (once), as the operating-system user\n"
      "\n"
      "Options:\n"
      "  --dir PATH      directory file (default ./qx7sec.db, created with mode 0600)\n"
      "  --module PATH   the component module to load (default: the one built with this tool)\n"
      "  --trace         show the component's trace lines on standard error\n"
      "  --help          this text\n",
      out);
}

std::string Describe(qx7host::Host& host, int16_t code) {
  if (code == 0) return "0 (success)";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(static_cast<uint16_t>(code)));
  std::string text = hex;
  if (auto error = host.LookupError(QX7_COMPONENT_ID, static_cast<uint16_t>(code))) {
    text += " " + error->name + ": " + error->message;
  }
  return text;
}

// The operating-system user as a wide principal name (ASCII names only; others are refused).
std::u16string OperatingSystemUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  const std::string name = entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
  std::u16string wide;
  for (unsigned char c : name) {
    if (c >= 0x80) return u"";
    wide += static_cast<char16_t>(c);
  }
  return wide;
}

// The component's message for the last failing report of `operation` on this thread.
std::string MessageOf(qx7host::Host& host, const std::string& operation) {
  std::string message;
  for (const qx7host::Report& report : host.Reports()) {
    if (report.operation == operation && report.outcome_class != 1) message = report.message;
  }
  return message;
}

int Init(qx7host::HostSession& session) {
  qx7host::Host& host = session.host();
  const std::u16string user = OperatingSystemUser();
  if (user.empty()) {
    std::fprintf(stderr, "qx7sec: the operating-system user has no usable name\n");
    return kExitComponentError;
  }
  host.ClearReports();
  SEC_Token token = 0;
  int16_t rc = host.Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(user.c_str(), nullptr, &token, 0);
  if (rc != 0) {
    std::fprintf(stderr, "qx7sec: cannot create a token: %s %s\n", Describe(host, rc).c_str(),
                 MessageOf(host, "SecCreateToken").c_str());
    return kExitComponentError;
  }
  rc = host.Entry<SecInitializeFn>(SEC_SLOT_SecInitialize)(token);
  const std::string message = MessageOf(host, "SecInitialize");
  host.Entry<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token);
  if (rc != 0) {
    std::fprintf(stderr, "qx7sec: init failed: %s%s%s\n", Describe(host, rc).c_str(),
                 message.empty() ? "" : " - ", message.c_str());
    return kExitComponentError;
  }
  std::string narrow(user.begin(), user.end());  // ASCII by construction
  std::printf("security initialized; %s holds the administrator role of the default ACD\n", narrow.c_str());
  return kExitOk;
}

int Status(qx7host::HostSession& session) {
  qx7host::Host& host = session.host();
  std::printf("module:    %s\n", host.options().module_path.c_str());
  std::printf("directory: %s\n", host.options().directory_path.c_str());
  std::printf("bound:     %s\n", host.bound() ? "yes" : "no");

  // A stub of the key-management family answers without any frame.
  auto key_stub = host.Entry<SecQuerySymmetricKeyFn>(SEC_SLOT_SecQuerySymmetricKey);
  std::printf("key management: %s\n", Describe(host, key_stub(0, 0, nullptr, nullptr)).c_str());

  // Any state-tested operation loads the security state on first use.
  host.ClearReports();
  auto idx_acd = host.Entry<SecIdxACDFn>(SEC_SLOT_SecIdxACD);
  SEC_ACDList* list = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  const int16_t rc = idx_acd(SEC_PRIVILEGED_TOKEN, &list, &heap);
  std::string said;
  for (const qx7host::Report& report : host.Reports()) {
    if (report.operation == "SecIdxACD") said = report.message;
  }
  if (rc == SECERR_INVALID_STATE) {
    std::printf("security:  not initialized (%s: %s)\n", Describe(host, rc).c_str(), said.c_str());
    return kExitOk;
  }
  int acds = 0;
  for (const SEC_ACDList* element = list; element != nullptr; element = element->Next) ++acds;
  if (heap != nullptr) {
    reinterpret_cast<RDB_ReleaseRtnHeapFn>(host.vector(QX7_VEC_RETURN_HEAP)[RDB_SLOT_RELEASE])(heap);
  }
  if (rc != 0) {
    std::printf("security:  %s%s%s\n", Describe(host, rc).c_str(), said.empty() ? "" : " - ", said.c_str());
    return kExitComponentError;
  }
  SEC_StateData state{};
  state.Length = sizeof state;
  const std::u16string user = OperatingSystemUser();
  SEC_Token token = 0;
  if (!user.empty() &&
      host.Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(user.c_str(), nullptr, &token, 0) == 0) {
    if (host.Entry<SecGetStateFn>(SEC_SLOT_SecGetState)(token, &state) == 0) {
      auto on = [](uint32_t value) { return value != 0 ? "on" : "off"; };
      std::printf("security:  initialized; access %s, privileges %s, switch 3 %s, switch 4 %s\n",
                  on(state.Switch1), on(state.Switch2), on(state.Switch3), on(state.Switch4));
    }
    host.Entry<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token);
  }
  std::printf("ACDs:      %d\n", acds);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  qx7host::HostOptions options;
  options.directory_path = "./qx7sec.db";
  qx7host::StderrTraceSink trace_sink;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return kExitOk;
    } else if (arg == "--dir" && i + 1 < argc) {
      options.directory_path = argv[++i];
    } else if (arg == "--module" && i + 1 < argc) {
      options.module_path = argv[++i];
    } else if (arg == "--trace") {
      options.trace_flags = SEC_TRACE_ENTRY | SEC_TRACE_EXIT | SEC_TRACE_DETAIL | SEC_TRACE_HANDLES |
                            SEC_TRACE_PATTERNS;
      options.trace_sink = &trace_sink;
    } else if (!arg.empty() && arg[0] != '-' && command.empty()) {
      command = arg;
    } else {
      std::fprintf(stderr, "qx7sec: unexpected argument '%s'\n", argv[i]);
      PrintUsage(stderr);
      return kExitUsage;
    }
  }
  if (command != "status" && command != "init") {
    std::fprintf(stderr, command.empty() ? "qx7sec: no command given\n" : "qx7sec: unknown command\n");
    PrintUsage(stderr);
    return kExitUsage;
  }

  std::string error;
  auto session = qx7host::HostSession::Start(options, &error);
  if (!session) {
    std::fprintf(stderr, "qx7sec: cannot start the security component: %s\n", error.c_str());
    return kExitComponentError;
  }
  return command == "init" ? Init(*session) : Status(*session);
}
