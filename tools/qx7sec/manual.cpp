// The manual page and the completion script, written from the command tables. See manual.h.
#include "tools/qx7sec/manual.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/errors.h"

namespace qx7cli {
namespace {

// Writes the bytes as they are, so a '%' in command text is never read as a printf directive the
// way the fprintf format strings below are.
void Put(std::FILE* file, std::string_view text) { std::fwrite(text.data(), 1, text.size(), file); }

// ---- The manual page ----

// Text for roff: a backslash is written \e and a minus \- (so that options copy as typed), and a
// line that would start with a control character ('.' or '\'') is protected by \&.
std::string Roff(std::string_view text) {
  // Escaping works per character. For example "-x" becomes "\-x", and ".TP" at the start of a line
  // becomes "\&.TP". A backslash at the start of a line gets "\e" with no "\&", because only '.'
  // and '\'' are guarded.
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // The guard goes in before the character's own escape. A leading quote is still written as is
    // after "\&", because only backslash and minus are rewritten.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    // Only a newline starts a new line, so a '.' that follows spaces is not guarded.
    line_start = c == '\n';
  }
  return out;
}

// Both close with \fR, which returns to roman rather than to the font before. Text after them is
// therefore roman, and nesting one inside the other ends both at the inner close.
std::string Bold(std::string_view text) { return "\\fB" + Roff(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + Roff(text) + "\\fR"; }

// "--name VALUE" with the name bold and the value italic.
std::string OptionTerm(std::string_view name, std::string_view value) {
  std::string term = Bold(name);
  // An empty value leaves the bold name alone, as for a flag that takes nothing.
  if (!value.empty()) term.append(" ").append(Italic(value));
  return term;
}

// Lines of running text: blank lines become paragraph breaks.
void PutParagraphs(std::FILE* file, std::string_view text) {
  // Each source line becomes one output line. For example "a\n\nb" gives "a", ".PP", "b". A
  // trailing newline adds no blank line: "a\n" gives only "a", because the loop stops once the
  // text is empty.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // With no newline left, end is npos: substr(0, npos) took the whole rest, and the text is
    // emptied so the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    Put(file, line.empty() ? ".PP" : Roff(line));
    Put(file, "\n");
  }
}

// Builds a .TP tag line of the bold path, the italic operands and each option in brackets, with
// "..." when repeatable. The summary then becomes the tag's body. Details and the option list go
// in an indented .RS/.RE block.
void PutCommand(std::FILE* file, const Command& command) {
  Put(file, ".TP\n" + Bold(command.path));
  if (!command.operands.empty()) Put(file, std::string(" ").append(Italic(command.operands)));
  for (const Option& option : command.options) {
    Put(file, " [" + OptionTerm(option.name, option.value) + "]" + (option.repeatable ? "..." : ""));
  }
  Put(file, "\n");
  PutParagraphs(file, command.summary);
  // A command with neither options nor details gets no empty .RS/.RE block.
  if (command.options.empty() && command.details.empty()) return;
  Put(file, ".RS\n");
  if (!command.details.empty()) {
    // The .PP sets the details apart from the summary paragraph above.
    Put(file, ".PP\n");
    PutParagraphs(file, command.details);
  }
  for (const Option& option : command.options) {
    Put(file, ".TP\n" + OptionTerm(option.name, option.value) + "\n");
    PutParagraphs(file, option.help);
    if (option.repeatable) Put(file, "Repeatable.\n");
  }
  Put(file, ".RE\n");
}

struct ExitStatus {
  int code;
  std::string_view meaning;
};
// The manual lists exit statuses in this table's order. The codes themselves come from errors.h.
constexpr ExitStatus kExitStatuses[] = {
    {kExitOk, "success; for check, the mask is granted"},
    {kExitDenied, "check: the mask is denied"},
    {kExitUsage, "usage error: an unknown command or option, a bad operand"},
    {kExitComponentError, "the component refused or failed, or the host could not start"},
};

// ---- The bash completion ----

// The words that may follow the command words `path` ("" before any): the next words of longer
// paths, then, when `path` is a command, its options.
std::vector<std::string> NextWords(const std::string& path) {
  // For a hypothetical table with "state set" and "state show", NextWords("state") gives "set",
  // "show" in table order. NextWords("") gives "state" once, because seen drops repeats.
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (const Command& command : AllCommands()) {
    const std::string_view full = command.path;
    // The character after the prefix must be a space. So "stat" matches nothing, and "state" does
    // not match a command whose path is exactly "state".
    if (!path.empty() && !(full.starts_with(path) && full.size() > path.size() && full[path.size()] == ' '))
      continue;
    std::string_view rest = path.empty() ? full : full.substr(path.size() + 1);
    std::string next(rest.substr(0, rest.find(' ')));
    if (seen.insert(next).second) words.push_back(next);
  }
  // "help" is offered at the top level whether or not a table lists it; seen keeps it from
  // appearing twice.
  if (path.empty() && seen.insert("help").second) words.push_back("help");
  // Only a command whose path equals `path` adds its options, followed by --help.
  for (const Command& command : AllCommands()) {
    if (command.path != path) continue;
    for (const Option& option : command.options) words.emplace_back(option.name);
    words.emplace_back("--help");
  }
  return words;
}

// Space-separated; an empty list gives "".
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

void PrintBashCompletion(std::FILE* file) {
  // Every path that leads somewhere: the commands and the groups above them, longest first so
  // that a case arm for "state set" comes before the one for "state".
  std::map<std::string, bool, std::greater<>> paths;  // path, is a command
  for (const Command& command : AllCommands()) {
    std::string_view full = command.path;
    // Each prefix that ends at a space becomes a group: "a b c" adds "a" and "a b".
    for (size_t space = full.find(' '); space != std::string_view::npos; space = full.find(' ', space + 1)) {
      // emplace does not overwrite, and the assignment below always marks a command. So a path
      // that is both a group and a command ends up true, whatever the table order.
      paths.emplace(std::string(full.substr(0, space)), false);
    }
    paths[std::string(full)] = true;
  }
  std::vector<std::string> valued;  // options that take a value, global and of commands
  std::vector<std::string> globals;
  std::vector<std::string> files;  // the global options whose value is a file
  for (const GlobalOption& option : GlobalOptions()) {
    globals.emplace_back(option.name);
    if (!option.value.empty()) valued.emplace_back(option.name);
    if (option.value == "PATH") files.emplace_back(option.name);
  }
  for (const Command& command : AllCommands()) {
    for (const Option& option : command.options) {
      if (!option.value.empty()) valued.emplace_back(option.name);
    }
  }
  // The set drops names that several commands share, so each case pattern lists an option once, in
  // sorted order.
  std::set<std::string> unique_valued(valued.begin(), valued.end());
  std::string valued_pattern;
  for (const std::string& name : unique_valued) valued_pattern += (valued_pattern.empty() ? "" : "|") + name;
  std::string file_pattern;
  for (const std::string& name : files) file_pattern += (file_pattern.empty() ? "" : "|") + name;

  // The file options are also in the valued pattern, since "PATH" is not empty. bash takes the
  // first matching arm, so file completion must come before the arm that offers nothing after a
  // valued option. The valued pattern is used a second time so the path loop skips the value word
  // with ((i++)).
  std::fprintf(
      file,
      "# bash completion for qx7sec, written by 'qx7sec --completion bash' from its command tables.\n"
      "_qx7sec() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\"\n"
      "  ((COMP_CWORD > 0)) && prev=\"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
      "  COMPREPLY=()\n"
      "  case \"$prev\" in\n"
      "    %s) COMPREPLY=($(compgen -f -- \"$cur\")); return 0 ;;\n"
      "    --completion) COMPREPLY=($(compgen -W \"bash\" -- \"$cur\")); return 0 ;;\n"
      "    %s) return 0 ;;\n"
      "  esac\n"
      "  # The command words so far: every word before the cursor but options and their values.\n"
      "  local path=\"\" i word\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=\"${COMP_WORDS[i]}\"\n"
      "    case \"$word\" in\n"
      "      --*=*) ;;\n"
      "      %s) ((i++)) ;;\n"
      "      -*) ;;\n"
      "      *) path=\"${path:+$path }$word\" ;;\n"
      "    esac\n"
      "  done\n"
      "  local words\n"
      "  case \"$path\" in\n",
      file_pattern.c_str(), valued_pattern.c_str(), valued_pattern.c_str());
  // Two arms are written per command. The exact path offers both subcommands and options, while
  // "path "* (operands already typed) offers only options. The std::greater order puts "state set"
  // before "state", so "state set "* is tested before "state "*.
  for (const auto& [path, is_command] : paths) {
    std::fprintf(file, "    \"%s\") words=\"%s\" ;;\n", path.c_str(), Joined(NextWords(path)).c_str());
    if (is_command) {
      std::vector<std::string> options = NextWords(path);
      // Keeps only the words that start with "-", which are the options from NextWords.
      std::erase_if(options, [](const std::string& word) { return !word.starts_with("-"); });
      std::fprintf(file, "    \"%s \"*) words=\"%s\" ;;\n", path.c_str(), Joined(options).c_str());
    }
  }
  // The empty path offers the top-level words plus the global options. After "help", the same
  // top-level words are offered as topics.
  std::fprintf(file,
               "    \"\") words=\"%s %s\" ;;\n"
               "    help | \"help \"*) words=\"%s\" ;;\n"
               "    *) words=\"\" ;;\n"
               "  esac\n"
               "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
               "  return 0\n"
               "}\n"
               "complete -F _qx7sec qx7sec\n",
               Joined(NextWords("")).c_str(), Joined(globals).c_str(), Joined(NextWords("")).c_str());
}

}  // namespace

void PrintManPage(std::FILE* file, std::string_view version) {
  // The version goes through Roff so that a '-' in it is written as \-. The date field is left
  // empty.
  Put(file, ".TH QX7SEC 1 \"\" \"qx7sec " + Roff(version) + "\" \"User Commands\"\n");
  Put(file, ".SH NAME\nqx7sec \\- administer the security component on one directory\n");
  Put(file, ".SH SYNOPSIS\n" + Bold("qx7sec") + " [" + Italic("GLOBAL OPTIONS") + "] " + Italic("COMMAND") +
                " [" + Italic("OPERANDS") + "] [" + Italic("OPTIONS") + "]\n.br\n" + Bold("qx7sec") + " " +
                Italic("COMMAND") + " " + Bold("--help") + "\n");
  Put(file, ".SH DESCRIPTION\n");
  PutParagraphs(file, kToolDescription);
  PutParagraphs(file,
                "\nEvery change and every answer goes through the acting principal's token, so the "
                "component's own access checks decide what the tool may do.\n"
                "\nMasks are letters (Rd,Up,De,Ex,AR,AU,AD), all, none, or a number up to 127.\n");
  Put(file, ".SH COMMANDS\n");
  // Commands appear in table order, and "help" is written by hand after them.
  for (const Command& command : AllCommands()) PutCommand(file, command);
  Put(file,
      ".TP\n" + Bold("help") + " [" + Italic("COMMAND") + "]\nThe help of the tool, or of a command.\n");
  Put(file, ".SH OPTIONS\nGlobal options stand before the command. All but " + Bold("--help") + ", " +
                Bold("--version") + ", " + Bold("--man") + " and " + Bold("--completion") +
                " may also follow it, where the command has no option of that name and before " + Bold("--") +
                ". Each is given once, but " + Bold("--group") + "; none takes an empty value.\n");
  for (const GlobalOption& option : GlobalOptions()) {
    Put(file, ".TP\n" + OptionTerm(option.name, option.value) + "\n");
    PutParagraphs(file, option.help);
    // Only options marked per_line get the note about run scripts.
    if (option.per_line)
      Put(file, "Also taken on a line of a " + Bold("run") + " script, before or after its command.\n");
  }
  Put(file, ".SH EXIT STATUS\n");
  for (const ExitStatus& status : kExitStatuses) {
    Put(file, ".TP\n" + Bold(std::to_string(status.code)) + "\n");
    PutParagraphs(file, std::string(status.meaning) + ".\n");
  }
}

bool PrintCompletion(std::FILE* file, std::string_view shell) {
  // Any shell other than "bash" returns before anything is written.
  if (shell != "bash") return false;
  PrintBashCompletion(file);
  return true;
}

}  // namespace qx7cli
