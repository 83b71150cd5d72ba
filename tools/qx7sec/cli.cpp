// The tool's main, its dispatcher and its help. See cli.h and commands.h.
#include "tools/qx7sec/cli.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/errors.h"
#include "tools/qx7sec/manual.h"
#include "tools/qx7sec/session.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

// The global options in the order the tool help lists them; the last field marks the options a
// script line may also give (read by GlobalReader::Take), which here are --as, --group and
// --privileged-token, the ones that only change the identity.
constexpr GlobalOption kGlobalOptions[] = {
    {"--dir", "PATH|URI",
     "directory: a file (default $QX7SEC_DIR, else ./qx7sec.db; only init creates one, with mode 0600) or a "
     "PostgreSQL URI postgresql://... (only init makes its tables)",
     false},
    {"--as", "PRINCIPAL", "the principal to act as (default: the operating-system user)", true},
    {"--group", "NAME", "a group of that principal (repeatable)", true},
    {"--privileged-token", "", "act with a privileged token (always adds Rd and AR)", true},
    {"--json", "", "print each result as one JSON document (the same as --format json)", false},
    {"--format", "FORMAT", "text (aligned tables, the default), tsv (tab-separated tables) or json", false},
    {"--no-headers", "", "tables without their heading line (text and tsv)", false},
    {"--trace", "", "the component's trace lines on standard error, all detail bits on", false},
    {"--module", "PATH",
     "the component module to load (default: QX7SEC_MODULE, else the one beside the tool or installed with "
     "it)",
     false},
    {"--help", "", "this text; after a command, that command's help", false},
    {"--version", "", "print the tool's version", false},
    {"--man", "", "print the manual page (roff) on standard output", false},
    {"--completion", "SHELL", "print the completion script for SHELL (bash) on standard output", false},
};

// A linear search on the exact name, so callers must first strip any "=value" from the word;
// nullptr for a name the table lacks.
const GlobalOption* FindGlobal(std::string_view name) {
  for (const GlobalOption& option : kGlobalOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

bool IsHelp(std::string_view word) { return word == "--help" || word == "-h"; }

constexpr std::string_view kHelpEntry = "help [COMMAND]";

// The width of the longest command path, but never less than that of "help [COMMAND]", so that the
// help entry printed after the list lines up with it.
size_t CommandColumnWidth() {
  size_t width = kHelpEntry.size();
  for (const Command& command : AllCommands()) width = std::max(width, command.path.size());
  return width;
}

// An empty group lists every command. Otherwise it lists the command whose path is the group
// itself and those whose path starts with the group and a space, so a group "acl" does not match a
// path "aclx".
void PrintCommandList(std::FILE* file, std::string_view group) {
  const size_t width = CommandColumnWidth();
  for (const Command& command : AllCommands()) {
    if (!group.empty() && command.path != group && !command.path.starts_with(std::string(group) + " "))
      continue;
    // The summary is a string_view, so it is printed with a length instead of being taken as
    // null-terminated.
    std::fprintf(file, "  %-*s  %.*s\n", static_cast<int>(width), std::string(command.path).c_str(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
}

void PrintToolHelp(std::FILE* file) {
  std::fputs(
      "usage: qx7sec [GLOBAL OPTIONS] COMMAND [OPERANDS] [OPTIONS]\n"
      "\n",
      file);
  std::fwrite(kToolDescription.data(), 1, kToolDescription.size(), file);
  std::fputs("\nCommands:\n", file);
  PrintCommandList(file, "");
  // The "help [COMMAND]" entry goes after the list, padded to the same column width.
  std::fprintf(file,
               "  %-*s  this text, or a command's\n\n"
               "Global options (before the command; all but --help, --version, --man and --completion\n"
               "may also follow it where the command has no option of that name):\n",
               static_cast<int>(CommandColumnWidth()), std::string(kHelpEntry).c_str());
  for (const GlobalOption& option : kGlobalOptions) {
    std::string name(option.name);
    if (!option.value.empty()) name.append(" ").append(option.value);
    std::fprintf(file, "  %-24s %.*s\n", name.c_str(), static_cast<int>(option.help.size()),
                 option.help.data());
  }
  std::fputs(
      "\n"
      "Masks are letters (Rd,Up,De,Ex,AR,AU,AD), all, none, or a number up to 127.\n"
      "Exit codes: 0 success (and check granted), 1 check denied, 2 usage, 3 component error.\n"
      "Run 'qx7sec COMMAND --help' for a command's operands and options.\n",
      file);
}

// Option names with their value words are padded to 22 columns; repeatable options get
// "(repeatable)" after their help text.
void PrintCommandHelp(std::FILE* file, const Command& command) {
  std::fprintf(file, "usage: %s\n\n%.*s\n", Usage(command).c_str(), static_cast<int>(command.summary.size()),
               command.summary.data());
  if (!command.options.empty()) {
    std::fputs("\nOptions:\n", file);
    for (const Option& option : command.options) {
      std::string name(option.name);
      if (!option.value.empty()) name.append(" ").append(option.value);
      std::fprintf(file, "  %-22s %.*s%s\n", name.c_str(), static_cast<int>(option.help.size()),
                   option.help.data(), option.repeatable ? " (repeatable)" : "");
    }
  }
  if (!command.details.empty()) {
    std::fprintf(file, "\n%.*s\n", static_cast<int>(command.details.size()), command.details.data());
  }
}

// Looks for the command whose path equals the error's exact command name. When there is none (no
// name, or an unknown one), the generic tool usage and "qx7sec --help" are shown instead.
void ReportUsage(Output& out, const UsageError& error) {
  const Command* command = nullptr;
  for (const Command& candidate : AllCommands()) {
    if (candidate.path == error.command()) command = &candidate;
  }
  const std::string usage = command != nullptr ? Usage(*command) : "qx7sec [GLOBAL OPTIONS] COMMAND ...";
  const std::string help = command != nullptr ? "qx7sec " + error.command() + " --help" : "qx7sec --help";
  if (out.json()) {
    Json document = Json::MakeObject();
    Json& body = document.Set("error", Json::MakeObject());
    body.Set("kind", "usage");
    if (!error.command().empty()) body.Set("command", error.command());
    body.Set("message", error.what());
    body.Set("usage", usage);
    // In JSON mode the whole report is the document, so the text printer given to Emit does
    // nothing.
    out.Emit(document, [](std::FILE*) {});
    return;
  }
  // The command name and its ": " are left out when the error names no command, e.g. "qx7sec: no
  // command given" against "qx7sec: acl set: ...".
  Print(out.errors(), "qx7sec: %s%s%s\nusage: %s\nTry '%s'.\n", error.command().c_str(),
        error.command().empty() ? "" : ": ", error.what(), usage.c_str(), help.c_str());
}

// Reports a failed component call, as one JSON document in JSON mode or as text lines on the error
// stream.
void ReportComponentError(Output& out, const ComponentError& error) {
  if (out.json()) {
    Json document = Json::MakeObject();
    Json& body = document.Set("error", Json::MakeObject());
    body.Set("kind", "component");
    body.Set("operation", error.operation);
    // The code is taken as its unsigned 16-bit value before it is widened, so the JSON number
    // matches the hex form beside it.
    body.Set("code", static_cast<int64_t>(static_cast<uint16_t>(error.code)));
    body.Set("hex", HexCode(error.code));
    body.Set("name", error.name);
    body.Set("message", error.message);
    if (!error.cause.empty()) body.Set("cause", error.cause);
    if (!error.explanation.empty()) body.Set("explanation", error.explanation);
    if (!error.hint.empty()) body.Set("hint", error.hint);
    // Each key of a details object is copied onto the error body itself, beside the fixed fields;
    // details of any other kind are left out.
    if (error.details.is_object()) {
      for (const auto& [key, value] : error.details.as_object()) body.Set(key, value);
    }
    out.Emit(document, [](std::FILE*) {});
    return;
  }
  // The explanation leads; the component's own code and message follow it.
  if (!error.explanation.empty()) Print(out.errors(), "qx7sec: %s\n", error.explanation.c_str());
  // With an explanation line already printed, this line is indented as its continuation; without
  // one, it carries the "qx7sec: " prefix itself.
  Print(out.errors(), "%s%s failed: %s %s: %s\n", error.explanation.empty() ? "qx7sec: " : "  ",
        error.operation.c_str(), HexCode(error.code).c_str(),
        error.name.empty() ? "(unknown code)" : error.name.c_str(), error.message.c_str());
  if (!error.cause.empty()) Print(out.errors(), "  caused by %s\n", error.cause.c_str());
  if (!error.hint.empty()) Print(out.errors(), "  hint: %s\n", error.hint.c_str());
}

void ReportStartFailure(Output& out, const std::string& message) {
  if (out.json()) {
    Json document = Json::MakeObject();
    Json& body = document.Set("error", Json::MakeObject());
    body.Set("kind", "start");
    body.Set("message", message);
    out.Emit(document, [](std::FILE*) {});
    return;
  }
  Print(out.errors(), "qx7sec: %s\n", message.c_str());
}

// Only a session already started is told to forget its tokens, so this never starts one.
void ForgetTokens(LazySession& session) {
  if (session.started()) session.Get().ForgetTokens();
}

// The directory when --dir does not name one: QX7SEC_DIR, else the file in the working folder.
std::string DefaultDirectory() {
  // An empty QX7SEC_DIR counts as unset.
  const char* named = std::getenv("QX7SEC_DIR");
  return named != nullptr && *named != '\0' ? named : "./qx7sec.db";
}

// What the global options asked for.
struct Globals {
  // The session options start with the default directory; --dir, --module and --trace overwrite
  // their parts.
  SessionOptions session{.directory_path = DefaultDirectory()};
  // Left empty unless asked for, so that a clash between --json and --format can be found; an
  // empty format means text when the output is made.
  std::optional<Format> format;  // --format, or json from --json
  bool headers = true;
  bool help = false;
  bool version = false;
  bool man = false;
  std::optional<std::string> completion;  // the shell
};

// Reads global options into `globals` (the whole tool's) and `identity`; without `globals` (a
// script line) only the identity options may be given. Each option that cannot repeat may be
// given once, wherever it stands, and no option's value may be empty.
class GlobalReader {
 public:
  // A null `globals` means a script line: only the identity is changed then, and only the options
  // marked for script lines are taken.
  GlobalReader(Globals* globals, Identity& identity) : globals_(globals), identity_(identity) {}

  // Takes the global option at words[*i] (and its value), advancing *i past them. REQUIRES:
  // FindGlobal finds its name. `after_command` is the command's path when it stands after it.
  void Take(const std::vector<std::string>& words, size_t* i, std::string_view after_command) {
    const OptionWord given = SplitOptionWord(words[*i]);
    const std::string& name = given.name;
    const GlobalOption& option = *FindGlobal(name);
    ++*i;
    // On a script line, any option not marked for script lines is refused. On the tool's command
    // line, the options that say how to run the tool are refused once the command has been given.
    // The message shows where the option belongs.
    if (globals_ == nullptr ? !option.per_line : !after_command.empty() && !AfterCommand(option)) {
      throw UsageError(name + ": global options go before the command (qx7sec " + name + " " +
                       (globals_ == nullptr ? "run" : std::string(after_command)) + " ...)");
    }
    // The value comes from "--name=value" or from the next word (OptionValue may advance *i
    // again); an empty value is refused.
    const std::optional<std::string> value =
        OptionValue(given, option.value, words, i, /*may_be_empty=*/false);
    if (value) CheckInput(*value, name);
    // --group may repeat; every other name is kept in seen_, and because one reader takes both the
    // leading and the trailing options, "--as a CMD --as b" is refused too.
    if (name != "--group") {
      for (const std::string& seen : seen_) {
        if (seen == name) throw UsageError(name + " is given twice; it can be given once");
      }
      seen_.push_back(name);
    }
    Apply(name, value.value_or(""));
  }

 private:
  // The options that may also stand after the command: those that only say how to run it.
  static bool AfterCommand(const GlobalOption& option) {
    for (std::string_view name : {"--version", "--man", "--completion", "--help"}) {
      if (option.name == name) return false;
    }
    return true;
  }

  // The identity options apply in both modes; the rest return early on a script line because there
  // are no globals to set.
  void Apply(const std::string& name, const std::string& value) {
    if (name == "--as") identity_.principal = value;
    if (name == "--group") identity_.groups.push_back(value);
    if (name == "--privileged-token") identity_.privileged = true;
    if (globals_ == nullptr) return;
    Globals& globals = *globals_;
    if (name == "--dir") globals.session.directory_path = value;
    if (name == "--module") globals.session.module_path = value;
    if (name == "--trace") globals.session.trace = true;
    if (name == "--version") globals.version = true;
    if (name == "--man") globals.man = true;
    if (name == "--completion") globals.completion = value;
    if (name == "--no-headers") globals.headers = false;
    // --json and --format both set the one format. Giving both is accepted when they agree (--json
    // --format json) and refused when they differ; an unknown format word is refused first.
    if (name == "--json" || name == "--format") {
      const std::optional<Format> format = name == "--json" ? Format::kJson : ParseFormat(value);
      if (!format) throw UsageError("--format takes text, tsv or json, not '" + value + "'");
      if (globals.format && *globals.format != *format) {
        throw UsageError("--json and --format " + value + " ask for two formats; give one");
      }
      globals.format = format;
    }
  }

  static std::optional<Format> ParseFormat(std::string_view word) {
    if (word == "text") return Format::kText;
    if (word == "tsv") return Format::kTsv;
    if (word == "json") return Format::kJson;
    return std::nullopt;
  }

  Globals* globals_;
  Identity& identity_;
  std::vector<std::string> seen_;
};

std::vector<std::string_view> GlobalNames() {
  std::vector<std::string_view> names;
  for (const GlobalOption& option : kGlobalOptions) names.push_back(option.name);
  return names;
}

// Only the part before "=" is named and matched for a suggestion, e.g. "--dri=x" is reported as
// "--dri".
UsageError UnknownGlobal(const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  return UsageError("unknown global option " + name + DidYouMean(name, GlobalNames()));
}

// Takes the global options at the start of `words`: those of the tool, "--help" too, or, without
// `globals`, those of a script line.
void TakeLeadingOptions(std::vector<std::string>& words, GlobalReader& reader, Globals* globals) {
  // Stops at the first word that does not start with "-", which should be the command path.
  size_t i = 0;
  while (i < words.size() && words[i].starts_with("-")) {
    // -h and --help are read here only for the tool itself; they set the help flag instead of
    // going through the reader.
    if (globals != nullptr && IsHelp(words[i])) {
      globals->help = true;
      ++i;
      continue;
    }
    if (FindGlobal(words[i].substr(0, words[i].find('='))) == nullptr) throw UnknownGlobal(words[i]);
    reader.Take(words, &i, "");
  }
  // The taken words are removed, so `words` now starts with the command path.
  words.erase(words.begin(), words.begin() + static_cast<long>(i));
}

// Takes the global options that stand after the command's path, up to "--": those the command
// has no option of that name for (its own options win: `map add ... --group` is the mapping's).
void TakeTrailingOptions(std::vector<std::string>& words, GlobalReader& reader) {
  // Without a command, the words are left as they are, and ResolveCommand reports the unknown
  // command later.
  size_t path_words = 0;
  const Command* command = FindCommand(words, &path_words);
  if (command == nullptr) return;
  // The command path words are kept; everything from "--" onward is kept as it is.
  std::vector<std::string> kept(words.begin(), words.begin() + static_cast<long>(path_words));
  for (size_t i = path_words; i < words.size();) {
    const std::string& word = words[i];
    if (word == "--") {
      kept.insert(kept.end(), words.begin() + static_cast<long>(i), words.end());
      break;
    }
    const std::string name = word.substr(0, word.find('='));
    const Option* own = FindOption(*command, name);
    // A word is taken as a global option only when it starts with "--", the command has no option
    // of that name, and it is a global name; so `map add ... --group` stays with the command.
    if (word.starts_with("--") && own == nullptr && FindGlobal(name) != nullptr) {
      try {
        reader.Take(words, &i, command->path);
      } catch (UsageError& error) {
        // A usage error here is tied to the command, so the report shows that command's usage.
        error.set_command(std::string(command->path));
        throw;
      }
      continue;
    }
    kept.push_back(word);
    ++i;
    // The value of the command's own option is not read as an option.
    if (own != nullptr && !own->value.empty() && name == word && i < words.size()) kept.push_back(words[i++]);
  }
  words = std::move(kept);
}

}  // namespace

// Built once, on the first call, by moving each table's commands in the order listed; this order
// is the order of the help list, and on ties FindCommand keeps the earlier command.
const std::vector<Command>& AllCommands() {
  static const std::vector<Command> commands = [] {
    std::vector<Command> all;
    for (auto table : {StateCommands, AcdCommands, RoleCommands, MapCommands, PrivCommands, AclCommands,
                       CheckCommands, ReviewCommands, FadsCommands, ArchiveCommands, RunCommands}) {
      for (Command& command : table()) all.push_back(std::move(command));
    }
    return all;
  }();
  return commands;
}

// Picks the command whose whole path matches the leading words for the most words. For "state set
// x", "state" matches one word and "state set" two, so "state set" wins and *path_words is 2. Null
// with 0 when nothing matches.
const Command* FindCommand(const std::vector<std::string>& words, size_t* path_words) {
  const Command* best = nullptr;
  size_t best_words = 0;
  for (const Command& command : AllCommands()) {
    size_t count = 0;
    std::string_view path = command.path;
    bool matches = true;
    while (!path.empty()) {
      const size_t space = path.find(' ');
      const std::string_view word = path.substr(0, space);
      if (count >= words.size() || words[count] != word) {
        matches = false;
        break;
      }
      ++count;
      path = space == std::string_view::npos ? std::string_view() : path.substr(space + 1);
    }
    if (matches && count > best_words) {
      best = &command;
      best_words = count;
    }
  }
  if (path_words != nullptr) *path_words = best_words;
  return best;
}

const Command* ResolveCommand(const std::vector<std::string>& words, size_t* path_words) {
  if (words.empty()) throw UsageError("no command given");
  if (const Command* command = FindCommand(words, path_words)) return command;
  // The first word may be a group, i.e. the first word of longer paths, that is not itself a
  // command.
  const std::string& group = words.front();
  // The words that may stand where the unknown one does: the group's commands, or the first
  // words of every command.
  std::vector<std::string_view> known;
  bool is_group = false;
  for (const Command& candidate : AllCommands()) {
    // For a group, each of its commands adds its next word as a suggestion; the same word may be
    // added more than once.
    if (candidate.path.starts_with(group + " ")) {
      is_group = true;
      const std::string_view rest = candidate.path.substr(group.size() + 1);
      known.push_back(rest.substr(0, rest.find(' ')));
    }
  }
  if (is_group) {
    // A group name alone asks which of its commands was meant; with a second word, that word is
    // the unknown one.
    if (words.size() == 1) throw UsageError("which " + group + " command? (qx7sec " + group + " --help)");
    throw UsageError("unknown " + group + " command '" + words[1] + "'" + DidYouMean(words[1], known));
  }
  // Otherwise the first word is matched against the first word of every command and against
  // "help".
  for (const Command& candidate : AllCommands())
    known.push_back(candidate.path.substr(0, candidate.path.find(' ')));
  known.push_back("help");
  throw UsageError("unknown command '" + words.front() + "'" + DidYouMean(words.front(), known));
}

// Returns false only when `command` is neither an exact command path nor the start of any command
// path followed by a space.
bool PrintHelp(std::FILE* file, const std::string& command) {
  if (command.empty()) {
    PrintToolHelp(file);
    return true;
  }
  for (const Command& candidate : AllCommands()) {
    if (candidate.path == command) {
      PrintCommandHelp(file, candidate);
      // A command that is also a group ("state" and "state set") lists the rest of its group.
      bool group = false;
      // A command that is also the start of longer paths is a group as well.
      for (const Command& other : AllCommands()) group |= other.path.starts_with(command + " ");
      if (group) {
        std::fputs("\nMore commands:\n", file);
        for (const Command& other : AllCommands()) {
          if (other.path.starts_with(command + " ")) {
            std::fprintf(file, "  %-20s  %.*s\n", std::string(other.path).c_str(),
                         static_cast<int>(other.summary.size()), other.summary.data());
          }
        }
      }
      return true;
    }
  }
  // A name that is only a group prints that group's list under a SUBCOMMAND usage line.
  bool any = false;
  for (const Command& candidate : AllCommands()) any |= candidate.path.starts_with(command + " ");
  if (!any) return false;
  std::fprintf(file, "usage: qx7sec %s SUBCOMMAND ...\n\nCommands:\n", command.c_str());
  PrintCommandList(file, command);
  std::fprintf(file, "\nRun 'qx7sec %s SUBCOMMAND --help' for its operands and options.\n", command.c_str());
  return true;
}

// Runs one line (the tool's own command line or a script line) on a copy of the context's
// identity, so identity options on one line change only that line.
int Execute(Context& context, std::vector<std::string> words) {
  Identity identity = context.identity();
  // A script line may start or end with the identity options; the rest belong to the run.
  GlobalReader reader(nullptr, identity);
  TakeLeadingOptions(words, reader, nullptr);
  TakeTrailingOptions(words, reader);
  // Without --as, the operating-system user: looked up only then, and once.
  if (identity.principal.empty()) {
    // The static means the operating-system user is looked up at most once per process, and only
    // the first time a line lacks --as.
    static const std::string user = OperatingSystemUser();
    identity.principal = user;
  }
  size_t path_words = 0;
  const Command* command = ResolveCommand(words, &path_words);
  const std::vector<std::string> rest(words.begin() + static_cast<long>(path_words), words.end());
  // The line shares the session and output of the context, but acts with this line's identity.
  Context line(context.lazy_session(), context.out(), identity);
  try {
    const Args args(*command, rest);
    if (line.identity().principal.empty()) {
      throw UsageError("no principal to act as: the operating-system user has no name; give --as");
    }
    // Directory creation is allowed only for commands marked as creating one, and this is set
    // again before each command runs.
    context.lazy_session().AllowCreate(command->creates_directory);
    const int code = command->run(line, args);
    // After any command that is not read-only, tokens are forgotten, both on return and (below) on
    // an exception other than a usage error, so a later line in the same session does not reuse
    // them.
    if (!command->read_only) ForgetTokens(context.lazy_session());
    return code;
  } catch (UsageError& error) {
    // A usage error that names no command is tied to the one being run.
    if (error.command().empty()) error.set_command(std::string(command->path));
    throw;
  } catch (...) {
    if (!command->read_only) ForgetTokens(context.lazy_session());
    throw;
  }
}

// Maps the thrown failure to its report and exit code: usage errors to kExitUsage, component and
// start failures to kExitComponentError. An exception of any other type is thrown again from here.
int ReportFailure(Output& out, const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const UsageError& error) {
    ReportUsage(out, error);
    return kExitUsage;
  } catch (const ComponentFailure& failure) {
    ReportComponentError(out, failure.error());
    return kExitComponentError;
  } catch (const StartFailure& failure) {
    ReportStartFailure(out, failure.what());
    return kExitComponentError;
  }
}

// Each exception derived from std::exception is reported through ReportFailure; other exceptions
// pass through.
int Dispatch(Context& context, std::vector<std::string> words) {
  try {
    return Execute(context, std::move(words));
  } catch (const std::exception&) {
    return ReportFailure(context.out(), std::current_exception());
  }
}

std::span<const GlobalOption> GlobalOptions() { return kGlobalOptions; }

// The order matters: leading options; then version, manual page and completion, which need no
// session; then help; then trailing options; and only then the session and the command.
int Main(int argc, char** argv, std::string_view version) {
  std::vector<std::string> words(argv + 1, argv + argc);
  Identity identity;  // the principal stays empty until --as names one (see Execute)
  Globals globals;
  // Usage errors found before the format is known are reported as text.
  Output usage_out(Format::kText, stdout);
  try {
    GlobalReader reader(&globals, identity);
    try {
      TakeLeadingOptions(words, reader, &globals);
    } catch (const UsageError&) {
      // A usage error in the options is a document when --json came before it.
      usage_out = Output(globals.format.value_or(Format::kText), stdout);
      throw;
    }
    usage_out = Output(globals.format.value_or(Format::kText), stdout);
    // The version, the manual page and the completion script need no session either.
    if (globals.version) {
      std::printf("qx7sec %.*s\n", static_cast<int>(version.size()), version.data());
      return kExitOk;
    }
    if (globals.man) {
      PrintManPage(stdout, version);
      return kExitOk;
    }
    if (globals.completion) {
      if (!PrintCompletion(stdout, *globals.completion)) {
        throw UsageError("--completion: no completion script for '" + *globals.completion + "' (bash)");
      }
      return kExitOk;
    }
    // Help needs no session: "--help" anywhere before "--" asks for the help of the words
    // before it; "help X Y" for that of X Y.
    std::vector<std::string> path;
    bool help = globals.help;
    // The scan stops at "--" and at the first other word starting with "-". "help" counts only as
    // the first word, so "help acl set" and "acl set --help" both give the path "acl set".
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "--") break;
      if (IsHelp(words[i])) {
        help = true;
        break;
      }
      if (i == 0 && words[i] == "help") {
        help = true;
        continue;
      }
      if (words[i].starts_with("-")) break;
      path.push_back(words[i]);
    }
    if (help) {
      std::string name;
      size_t path_words = 0;
      // The command's own path is used only when every word matched it; otherwise the joined words
      // are tried as a group, and a name that is neither a command nor a group is a usage error.
      if (const Command* command = FindCommand(path, &path_words);
          command != nullptr && path_words == path.size()) {
        name = std::string(command->path);
      } else {
        for (const std::string& word : path) name += (name.empty() ? "" : " ") + word;
      }
      if (!PrintHelp(stdout, name)) throw UsageError("no command '" + name + "'");
      return kExitOk;
    }
    // No command at all prints the tool help on standard error and exits with the usage code.
    if (words.empty()) {
      PrintToolHelp(stderr);
      return kExitUsage;
    }
    // Trailing options may add --json or --format, so the usage output is made again from the
    // format now known.
    TakeTrailingOptions(words, reader);
    usage_out = Output(globals.format.value_or(Format::kText), stdout);
  } catch (const UsageError& error) {
    ReportUsage(usage_out, error);
    return kExitUsage;
  }
  LazySession session(globals.session);
  Output out(globals.format.value_or(Format::kText), stdout);
  // The table layout is set once, for every table printed in this run.
  Table::SetLayout({.tsv = globals.format == Format::kTsv, .headers = globals.headers});
  Context context(session, out, identity);
  return Dispatch(context, std::move(words));
}

}  // namespace qx7cli
