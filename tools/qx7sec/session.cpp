// The tool's session with the component. See session.h.
#include "tools/qx7sec/session.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/directory/directory_service.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

// Every trace bit the component takes; Start turns them all on, writing to standard error, when
// --trace is given.
constexpr uint32_t kAllTraceBits =
    SEC_TRACE_ENTRY | SEC_TRACE_EXIT | SEC_TRACE_DETAIL | SEC_TRACE_HANDLES | SEC_TRACE_PATTERNS;

// The module to load: `chosen` (--module) when given, else QX7SEC_MODULE when set, else the first
// that exists of the module beside the tool's own executable (a build tree), in the library folder
// of the installation the tool runs from (wherever its prefix was moved) and in the library folder
// it was configured for; else the bare file name, for the dynamic loader's search.
std::string ModulePath(const std::string& chosen) {
  // An explicit --module wins outright, even when no file is there; an empty or unset
  // QX7SEC_MODULE falls through to the search.
  if (!chosen.empty()) return chosen;
  if (const char* named = std::getenv("QX7SEC_MODULE"); named != nullptr && *named != '\0') return named;
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::path> candidates;
  // The resolved path of the running executable; when it cannot be read, the two candidates beside
  // it are left out and only the configured library folder is tried.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    candidates.push_back(self.parent_path() / qx7host::kModuleFileName);
    candidates.push_back(self.parent_path() / QX7SEC_BINDIR_TO_LIBDIR / qx7host::kModuleFileName);
  }
  candidates.push_back(fs::path(QX7SEC_INSTALL_LIBDIR) / qx7host::kModuleFileName);
  for (const fs::path& candidate : candidates) {
    // The error_code overload does not throw: a path that cannot be examined counts as absent and
    // the search goes on.
    if (fs::is_regular_file(candidate, error)) return candidate.lexically_normal().string();
  }
  return qx7host::kModuleFileName;
}

}  // namespace

// Hands each trace line to the Capture's memory sink and then, when one is given, to a second
// sink, so a capture under --trace still reaches standard error.
class Session::Capture::Tee final : public qx7host::TraceSink {
 public:
  Tee(qx7host::TraceSink& memory, qx7host::TraceSink* forward) : memory_(memory), forward_(forward) {}
  void Write(const qx7host::TraceLine& line) override {
    memory_.Write(line);
    if (forward_ != nullptr) forward_->Write(line);
  }

 private:
  qx7host::TraceSink& memory_;
  qx7host::TraceSink* forward_;
};

std::unique_ptr<Session> Session::Start(const SessionOptions& options, std::string* error) {
  std::unique_ptr<Session> session(new Session());
  session->options_ = options;
  qx7host::HostOptions host_options;
  host_options.directory_path = options.directory_path;
  host_options.create_directory = options.create_directory;
  host_options.module_path = ModulePath(options.module_path);
  if (options.trace) {
    host_options.trace_flags = kAllTraceBits;
    // stderr_sink_ is a member of the heap-allocated Session, so the address given to the host
    // stays valid while the session lives.
    host_options.trace_sink = &session->stderr_sink_;
  }
  session->session_ = qx7host::HostSession::Start(host_options, error);
  // On failure the half-built session is destroyed with host_ still null, so its destructor
  // destroys no tokens.
  if (!session->session_) return nullptr;
  session->host_ = &session->session_->host();
  // The count at start is the baseline: ForgetTokensIfChanged reacts only to changes after it.
  session->changes_seen_ = session->host_->DirectoryChanges();
  return session;
}

Session::~Session() {
  if (host_ != nullptr) ForgetTokens();
}

ComponentError Session::ErrorOf(const std::string& operation, int16_t code) const {
  ComponentError error;
  error.operation = operation;
  error.code = code;
  // The component's own table, keyed by its id and the code read as unsigned; a miss leaves name
  // and message empty.
  if (auto text = host_->LookupError(QX7_COMPONENT_ID, static_cast<uint16_t>(code))) {
    error.name = text->name;
    error.message = text->message;  // the report's own message, when there is one, replaces it
  }
  // The reports of this call, oldest first: the operation's own report is its last one; the
  // first failure inside it, when there is another, is the cause.
  const std::vector<qx7host::Report> reports = host_->Reports();
  const qx7host::Report* own = nullptr;
  const qx7host::Report* first = nullptr;
  // Reports with outcome_class 1 are passed over. Of the rest, first ends as the earliest and own
  // as the latest whose operation matches.
  for (const qx7host::Report& report : reports) {
    if (report.outcome_class == 1) continue;
    if (first == nullptr) first = &report;
    if (report.operation == operation) own = &report;
  }
  if (own != nullptr && !own->message.empty()) error.message = own->message;
  // A code that the component passed on from the directory has no row in its table.
  if (error.name.empty()) {
    ComponentError described;
    if (DescribeDirectoryCode(code, qx7host::LastDirectoryError(), &described)) {
      error.name = described.name;
      error.hint = described.hint;
      // The directory's description leads and any message found so far follows in parentheses: "X"
      // and "Y" give "X (Y)".
      error.message = described.message + (error.message.empty() ? "" : " (" + error.message + ")");
    }
  }
  // The earliest failing report is named as the cause only when it is not the operation's own
  // report and has a message.
  if (first != nullptr && first != own && !first->message.empty()) {
    error.cause = first->operation + ": " + first->message;
  }
  return error;
}

SEC_Token Session::MakeToken(const Identity& identity) {
  // Conversion comes first, so a name that is not UTF-8 throws UsageError before the component is
  // called.
  const std::u16string principal = Wide(identity.principal, "principal name");
  std::vector<std::u16string> names;
  names.reserve(identity.groups.size());
  for (const std::string& group : identity.groups) names.push_back(Wide(group, "group name"));
  std::vector<SEC_GroupList> groups(names.size());
  // The records are linked through Next and point into names, so both vectors must outlive the
  // call below; the pointers are taken only once names is complete.
  for (size_t i = 0; i < names.size(); ++i) {
    groups[i].Length = sizeof(SEC_GroupList);
    groups[i].Next = i + 1 < names.size() ? &groups[i + 1] : nullptr;
    groups[i].GroupName = names[i].c_str();
  }
  SEC_Token token = 0;
  Call(api::SecCreateToken, principal.c_str(), groups.empty() ? nullptr : groups.data(), &token,
       identity.privileged ? 1u : 0u);
  return token;
}

SEC_Token Session::TokenFor(const Identity& identity) {
  // Identities compare by every field, so the same principal with its groups in another order, or
  // another privileged flag, gets a token of its own.
  const auto found = std::find_if(tokens_.begin(), tokens_.end(),
                                  [&](const KeptToken& kept) { return kept.identity == identity; });
  if (found != tokens_.end()) {
    // splice moves the entry to the front without copying it and leaves the iterator valid, so
    // found->token is still read from it.
    tokens_.splice(tokens_.begin(), tokens_, found);
    return found->token;
  }
  // With 16 tokens kept, the least recently used one, at the back, is destroyed before the new one
  // is made, so the pool never grows past kTokenPool.
  if (tokens_.size() >= kTokenPool) {
    DestroyToken(tokens_.back().token);
    tokens_.pop_back();
  }
  const SEC_Token token = MakeToken(identity);
  tokens_.push_front({identity, token});
  return token;
}

void Session::ForgetTokens() {
  for (const KeptToken& kept : tokens_) DestroyToken(kept.token);
  tokens_.clear();
}

bool Session::ForgetTokensIfChanged() {
  const uint64_t changes = host_->DirectoryChanges();
  if (changes == changes_seen_) return false;
  changes_seen_ = changes;
  ForgetTokens();
  return true;
}

std::string Session::RememberedOfToken(SEC_Token token, const std::u16string& question,
                                       const std::function<std::string()>& work_out) {
  const auto kept = std::find_if(tokens_.begin(), tokens_.end(),
                                 [&](const KeptToken& candidate) { return candidate.token == token; });
  // A token not in the pool, such as a FreshToken's, gets no cache.
  if (kept == tokens_.end()) return work_out();
  if (const auto known = kept->answers.find(question); known != kept->answers.end()) return known->second;
  // When work_out throws, nothing is stored and the next call works it out again.
  std::string answer = work_out();
  kept->answers.emplace(question, answer);
  return answer;
}

void Session::DestroyToken(SEC_Token token) {
  // Called through the entry table rather than Call, so the code it answers is discarded and no
  // ComponentFailure is thrown from ~Session or ~FreshToken.
  host_->Entry<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token);
}

void Session::ReleaseReturnHeap(RDB_MEM_HANDLE heap) {
  // A guard whose out() was never filled releases nothing.
  if (heap == nullptr) return;
  reinterpret_cast<RDB_ReleaseRtnHeapFn>(host_->vector(QX7_VEC_RETURN_HEAP)[RDB_SLOT_RELEASE])(heap);
}

// The flags in force are saved in the initializer list, before the detail bit is added, so the
// destructor can put them back.
Session::Capture::Capture(Session& session) : session_(session), saved_flags_(session.host().TraceFlags()) {
  tee_ = std::make_unique<Tee>(sink_, session.options().trace ? &session.stderr_sink_ : nullptr);
  session_.host().SetTraceSink(tee_.get());
  session_.host().SetTraceFlags(saved_flags_ | SEC_TRACE_DETAIL);
}

Session::Capture::~Capture() {
  session_.host().SetTraceFlags(saved_flags_);
  // The sink goes back to standard error or to none, by --trace, not to whatever was set before;
  // tee_ is destroyed only after this body, once the host no longer points at it.
  session_.host().SetTraceSink(session_.options().trace ? &session_.stderr_sink_ : nullptr);
}

Session& LazySession::Get() {
  // A failed start leaves session_ empty, so a later Get tries again.
  if (!session_) {
    std::string error;
    session_ = Session::Start(options_, &error);
    if (!session_) {
      // A missing directory gets a pointer to init; other failures name the location and the
      // host's error.
      if (error.starts_with(qx7host::kNoDirectoryAt))
        throw StartFailure(error + " (qx7sec init creates one)");
      throw StartFailure("cannot start the security component on " +
                         qx7host::ShownLocation(options_.directory_path) + ": " + error);
    }
  }
  return *session_;
}

HandleGuard::~HandleGuard() {
  // Zero stands for no handle, so an unfilled guard closes nothing; the code SecCloseHandle
  // answers is not checked.
  if (handle_ != 0) session_.host().Entry<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle)(handle_);
}

std::string OperatingSystemUser() {
  // Looked up by the effective user id; without a password entry the USER variable is used, and
  // without that the name is empty.
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  if (const char* user = ::getenv("USER"); user != nullptr) return user;
  return "";
}

}  // namespace qx7cli
