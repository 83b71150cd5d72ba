// The tool's connection to the component: a started host on one directory, the tokens of
// the identities a command acts as, and typed calls of the entry points that turn a failing code
// into a ComponentFailure with the component's own name and message for it.
//
// One Session per process, used from the thread that started it (the tool is single-threaded).
// Tokens are made once per identity and kept to the end, so that all commands of a `run` script
// share each identity's mask cache.
#ifndef QX7SEC_TOOLS_QX7SEC_SESSION_H_
#define QX7SEC_TOOLS_QX7SEC_SESSION_H_

#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/trace_sink.h"
#include "qx7sec/function_vector.h"
#include "tools/qx7sec/errors.h"

namespace qx7cli {

// An entry point of the component: its slot and its name (api::SecOpenACD, ...).
template <class Fn>
struct EntryPoint {
  int slot;
  const char* name;
};

namespace api {
#define QX7CLI_DECLARE_ENTRY(slot, name, ret, params) inline constexpr EntryPoint<name##Fn> name{slot, #name};
QX7SEC_ENTRY_POINTS(QX7CLI_DECLARE_ENTRY)
#undef QX7CLI_DECLARE_ENTRY
}  // namespace api

// A record to hand to an entry point: zero-filled, with its Length set to its size, as the
// component requires of every record it is given.
template <class Record>
Record Blank() {
  Record record{};
  record.Length = sizeof record;
  return record;
}

// Who a command acts as.
struct Identity {
  std::string principal;            // UTF-8
  std::vector<std::string> groups;  // UTF-8, in the order given
  bool privileged = false;          // the token's privileged flag
  auto operator<=>(const Identity&) const = default;
};

struct SessionOptions {
  std::string directory_path;  // a SQLite file or a PostgreSQL URI
  // Whether starting may make a new directory file or the tables of a PostgreSQL directory (only
  // `init` does); otherwise a location without a directory is refused and nothing is created.
  bool create_directory = false;
  std::string module_path;  // empty: QX7SEC_MODULE, else found by the search in session.cpp
  bool trace = false;       // the component's trace lines on standard error, all detail bits
};

class Session {
 public:
  // How many tokens a session keeps (TokenFor).
  static constexpr size_t kTokenPool = 16;

  // Starts the host on the directory (made with mode 0600 when new, if options allow). nullptr
  // with *error set when the module or the directory cannot be opened.
  static std::unique_ptr<Session> Start(const SessionOptions& options, std::string* error);
  ~Session();  // destroys the tokens, then stops the host

  // Calls an entry point. Any code but 0 throws ComponentFailure.
  template <class Fn, class... A>
  void Call(EntryPoint<Fn> entry, A... args) {
    const int16_t code = Try(entry, args...);
    if (code != 0) throw ComponentFailure(ErrorOf(entry.name, code));
  }
  // Calls an entry point and answers its code; ErrorOf(entry.name, code) then tells more.
  template <class Fn, class... A>
  int16_t Try(EntryPoint<Fn> entry, A... args) {
    host_->ClearReports();
    return host_->Entry<Fn>(entry.slot)(args...);
  }
  // What the component reported for the failing call of `operation` that answered `code`.
  ComponentError ErrorOf(const std::string& operation, int16_t code) const;

  // The token of `identity`, made on first use. Throws ComponentFailure (SecCreateToken) or
  // UsageError (a name that is not valid UTF-8).
  SEC_Token TokenFor(const Identity& identity);
  // Destroys the kept tokens, so that the next commands see what is stored now: a token keeps the
  // roles, privileges and masks it evaluated until it changes something itself.
  void ForgetTokens();
  // Forgets the tokens when another process changed the directory since the last look (the
  // host's change signal); true when it did.
  bool ForgetTokensIfChanged();
  // What `work_out` answers of `token` and `question`, worked out once per kept token: the answer
  // is forgotten with the token, when the directory changed. A token the session does not keep (a
  // FreshToken) works it out every time.
  std::string RememberedOfToken(SEC_Token token, const std::u16string& question,
                                const std::function<std::string()>& work_out);

  // Gives a return heap back to the host (null is allowed).
  void ReleaseReturnHeap(RDB_MEM_HANDLE heap);

  // Collects the trace lines of the calling thread while a Capture lives, with every detail bit
  // on; with --trace they go on to standard error as well.
  class Capture {
   public:
    explicit Capture(Session& session);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<qx7host::TraceLine> Lines() const { return sink_.Lines(); }

   private:
    Session& session_;
    uint32_t saved_flags_;
    qx7host::MemoryTraceSink sink_;
    class Tee;
    std::unique_ptr<Tee> tee_;
  };

  qx7host::Host& host() { return *host_; }
  const SessionOptions& options() const { return options_; }

 private:
  Session() = default;
  friend class FreshToken;
  SEC_Token MakeToken(const Identity& identity);
  void DestroyToken(SEC_Token token);

  SessionOptions options_;
  qx7host::StderrTraceSink stderr_sink_;
  std::unique_ptr<qx7host::HostSession> session_;
  qx7host::Host* host_ = nullptr;
  // The kept tokens, the most recently used first. Every token holds an entry of the component's
  // handle table, which also holds the handles that commands open (32 in all), so only
  // kTokenPool of them are kept: the one unused the longest goes first.
  struct KeptToken {
    Identity identity;
    SEC_Token token;
    std::unordered_map<std::u16string, std::string> answers;  // RememberedOfToken
  };
  std::list<KeptToken> tokens_;
  uint64_t changes_seen_ = 0;  // the host's change signal when the tokens were last checked
};

// A token made for one question and destroyed after it: nothing it answers comes from a cache.
class FreshToken {
 public:
  FreshToken(Session& session, const Identity& identity)
      : session_(session), token_(session.MakeToken(identity)) {}
  ~FreshToken() { session_.DestroyToken(token_); }
  FreshToken(const FreshToken&) = delete;
  FreshToken& operator=(const FreshToken&) = delete;
  SEC_Token get() const { return token_; }

 private:
  Session& session_;
  SEC_Token token_;
};

// The session, started on first use: help texts and usage errors never open (or create) the
// directory.
class LazySession {
 public:
  explicit LazySession(SessionOptions options) : options_(std::move(options)) {}
  // Throws StartFailure when the host cannot start; for a path without a directory, "no directory
  // at PATH (qx7sec init creates one)".
  Session& Get();
  bool started() const { return session_ != nullptr; }
  // The directory file or URI the session starts on.
  const std::string& directory_path() const { return options_.directory_path; }
  // The started session, or nullptr: never starts one.
  Session* IfStarted() { return session_.get(); }
  // Whether a start from now on may make a new directory file (SessionOptions::create_directory).
  void AllowCreate(bool allow) { options_.create_directory = allow; }

 private:
  SessionOptions options_;
  std::unique_ptr<Session> session_;
};

class StartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Closes a handle of the component when it goes out of scope.
class HandleGuard {
 public:
  HandleGuard(Session& session, SEC_Handle handle = 0) : session_(session), handle_(handle) {}
  ~HandleGuard();
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  SEC_Handle* out() { return &handle_; }
  SEC_Handle get() const { return handle_; }

 private:
  Session& session_;
  SEC_Handle handle_;
};

// Gives a return heap (the memory of a list the component answered) back when it goes out of
// scope.
class ReturnHeapGuard {
 public:
  explicit ReturnHeapGuard(Session& session) : session_(session) {}
  ~ReturnHeapGuard() { session_.ReleaseReturnHeap(heap_); }
  ReturnHeapGuard(const ReturnHeapGuard&) = delete;
  ReturnHeapGuard& operator=(const ReturnHeapGuard&) = delete;
  RDB_MEM_HANDLE* out() { return &heap_; }

 private:
  Session& session_;
  RDB_MEM_HANDLE heap_ = nullptr;
};

// The operating-system user's name, as the default principal; empty when it has none.
std::string OperatingSystemUser();

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_SESSION_H_
