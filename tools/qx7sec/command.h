// The tool's commands: each is a path of words ("acd create"), its operands, its options and a
// function that runs it. Every command file contributes a table (commands.h); the dispatcher,
// the help texts and `run` all work from the same tables, so a command documents itself.
#ifndef QX7SEC_TOOLS_QX7SEC_COMMAND_H_
#define QX7SEC_TOOLS_QX7SEC_COMMAND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/qx7sec/errors.h"

namespace qx7cli {

class Context;

// The value word of an option (or an operand word) that is free text, a description: unlike a
// name it may be made only of blanks.
inline constexpr std::string_view kFreeText = "TEXT";

struct Option {
  std::string_view name;   // "--desc"
  std::string_view value;  // what the value is ("TEXT", kFreeText); empty for a flag
  std::string_view help;
  bool repeatable = false;
};

class Args;

struct Command {
  std::string_view path;      // "acd create"
  std::string_view operands;  // "NAME [TEXT]"; a trailing "..." takes any number
  std::string_view summary;   // one line for the command lists
  std::vector<Option> options;
  int (*run)(Context& context, const Args& args) = nullptr;
  std::string_view details;  // further paragraphs for `--help`, may be empty
  // A command that changes nothing. After any other command the kept tokens are dropped, so
  // that the next lines of a script see the change (a token's caches only follow its own).
  bool read_only = false;
  // The one command that may make a new directory file; every other refuses a path without one.
  bool creates_directory = false;
};

// "qx7sec PATH OPERANDS [--option VALUE]...": the usage line of a command.
std::string Usage(const Command& command);

// The option of `command` named `name` ("--desc"), or nullptr.
const Option* FindOption(const Command& command, std::string_view name);

// One option word as given: "--name=value" carries its value, any other word is a name alone.
struct OptionWord {
  std::string name;
  std::optional<std::string> value;  // what follows the first '=' of a word that starts with "--"
};
OptionWord SplitOptionWord(const std::string& word);

// What the command's options and the tool's global options share: the value of the option that
// `given` names, whose value is described by `value_name` ("TEXT"; empty for a flag). That is the
// value the word carries, else the next word, words[*next] (advancing *next past it); nullopt for
// a flag. Throws UsageError, naming no command, for a flag given a value ("--x takes no value"),
// and for a value that is missing or, unless `may_be_empty`, empty ("--x needs a value (TEXT)").
std::optional<std::string> OptionValue(const OptionWord& given, std::string_view value_name,
                                       const std::vector<std::string>& words, size_t* next,
                                       bool may_be_empty);

// A command's words after its path, checked against its operands and options. Options may stand
// before, between or after the operands; "--name=value" and "--name value" are the same; "--"
// ends the options. Throws UsageError (naming the command) for anything the command does not
// take, and for any operand or option value that CheckInput (text.h) refuses: no command ever
// sees a word with a control character or invalid UTF-8, or a name made only of blanks.
class Args {
 public:
  Args(const Command& command, const std::vector<std::string>& words);

  size_t operand_count() const { return operands_.size(); }
  // REQUIRES: i < operand_count() (required operands are always there).
  const std::string& operand(size_t i) const { return operands_[i]; }
  // The operand at i, or nullopt when an optional operand was left out.
  std::optional<std::string> OptionalOperand(size_t i) const;
  const std::vector<std::string>& operands() const { return operands_; }

  bool Has(std::string_view option) const;
  // The (last) value of an option that takes one.
  std::optional<std::string> Value(std::string_view option) const;
  // Every value of a repeatable option, in order.
  std::vector<std::string> Values(std::string_view option) const;
  // An on/off option: on, yes, true, 1 or off, no, false, 0 in any case (masks.h).
  std::optional<bool> Switch(std::string_view option) const;
  // A whole number option; throws UsageError when it does not parse or exceeds `max`.
  std::optional<uint64_t> Number(std::string_view option, uint64_t max) const;

  // A UsageError that names this command.
  UsageError Error(const std::string& message) const;

 private:
  const Command& command_;
  std::vector<std::string> operands_;
  std::vector<std::pair<std::string, std::string>> options_;  // name, value ("" for flags)
};

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_COMMAND_H_
