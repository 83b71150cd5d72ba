// Parsing a command's words. See command.h.
#include "tools/qx7sec/command.h"

#include <charconv>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

// Counts the required operands of an operands text ("NAME [TEXT]") and whether any number may
// follow ("PATTERN...").
struct OperandShape {
  // For "NAME [TEXT]" this is 1, with `optional` 1 and `names` {"NAME", "TEXT"}.
  size_t required = 0;
  size_t optional = 0;
  bool variadic = false;
  std::vector<std::string_view> names;  // "NAME", "TEXT": the words without brackets or dots
};

// Splits on blanks, and runs of blanks are skipped, so no word is empty when its first character
// is looked at. "PATTERN..." gives required 1 and variadic; "" gives an empty shape.
OperandShape ShapeOf(std::string_view operands) {
  OperandShape shape;
  size_t pos = 0;
  while (pos < operands.size()) {
    while (pos < operands.size() && operands[pos] == ' ') ++pos;
    if (pos >= operands.size()) break;
    size_t end = operands.find(' ', pos);
    if (end == std::string_view::npos) end = operands.size();
    const std::string_view word = operands.substr(pos, end - pos);
    std::string_view name = word;
    // The dots are stripped before the bracket test, so "[NAME]..." counts as both optional and
    // variadic.
    if (name.ends_with("...")) {
      shape.variadic = true;
      name.remove_suffix(3);
    }
    if (name.front() == '[') {
      ++shape.optional;
      // For "[TEXT]" the ']' is at 5, so substr(1, 4) yields "TEXT".
      name = name.substr(1, name.find(']') - 1);
    } else {
      ++shape.required;
    }
    shape.names.push_back(name);
    pos = end;
  }
  return shape;
}

}  // namespace

const Option* FindOption(const Command& command, std::string_view name) {
  for (const Option& option : command.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Only a word starting with "--" is split, at its first '=': "--desc=a=b" gives "--desc" and
// "a=b", while "-x=1" stays a name alone.
OptionWord SplitOptionWord(const std::string& word) {
  if (const size_t equals = word.find('='); equals != std::string::npos && word.starts_with("--")) {
    return {word.substr(0, equals), word.substr(equals + 1)};
  }
  return {word, std::nullopt};
}

std::optional<std::string> OptionValue(const OptionWord& given, std::string_view value_name,
                                       const std::vector<std::string>& words, size_t* next,
                                       bool may_be_empty) {
  const auto missing = [&] {
    return UsageError(given.name + " needs a value (" + std::string(value_name) + ")");
  };
  // A flag refuses "--flag=value"; it never consumes the following word.
  if (value_name.empty()) {
    if (given.value) throw UsageError(given.name + " takes no value");
    return std::nullopt;
  }
  std::optional<std::string> value = given.value;
  // The following word is taken whatever it looks like, so "--desc --x" gives --desc the value
  // "--x".
  if (!value) {
    if (*next >= words.size()) throw missing();
    value = words[(*next)++];
  }
  // "--desc=" carries an empty value, which is refused unless `may_be_empty`.
  if (value->empty() && !may_be_empty) throw missing();
  return value;
}

Args::Args(const Command& command, const std::vector<std::string>& words) : command_(command) {
  bool options_ended = false;
  for (size_t i = 0; i < words.size();) {
    const std::string& word = words[i++];
    // Words of one character and any word after "--" are operands, so "-" (standard input for run)
    // reaches the command as an operand.
    if (options_ended || word.size() < 2 || word[0] != '-' || word == "-") {
      operands_.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    const OptionWord given = SplitOptionWord(word);
    const std::string& name = given.name;
    const Option* option = FindOption(command, name);
    if (option == nullptr) {
      // The suggestion draws on both the command's options and the global ones.
      std::vector<std::string_view> known;
      for (const Option& candidate : command.options) known.push_back(candidate.name);
      for (const GlobalOption& global : GlobalOptions()) known.push_back(global.name);
      throw Error("unknown option " + name + DidYouMean(name, known));
    }
    std::optional<std::string> value;
    try {
      value = OptionValue(given, option->value, words, &i, /*may_be_empty=*/true);
    } catch (const UsageError& error) {
      // Rethrown through Error so that the message names this command.
      throw Error(error.what());
    }
    // Checked before the option is stored, so a second non-repeatable use is refused.
    if (!option->repeatable && Has(name)) throw Error(name + " is given twice");
    options_.emplace_back(name, value.value_or(""));
  }
  const OperandShape shape = ShapeOf(command.operands);
  if (operands_.size() < shape.required) {
    // For operands "NAME [TEXT]" with none given this reads "missing operand NAME [TEXT]"; for "A
    // B" with one given, "missing operands: expected A B".
    throw Error(shape.required - operands_.size() == 1 && shape.required == 1
                    ? "missing operand " + std::string(command.operands)
                    : "missing operands: expected " + std::string(command.operands));
  }
  if (!shape.variadic && operands_.size() > shape.required + shape.optional) {
    // Names the first surplus operand; a variadic command has no upper bound.
    throw Error("unexpected operand '" + operands_[shape.required + shape.optional] + "'");
  }
  // Every word a command takes is checked here, once, before any command sees it.
  try {
    for (size_t i = 0; i < operands_.size(); ++i) {
      // A variadic command's further operands are of its last kind.
      const std::string_view name = shape.names[std::min(i, shape.names.size() - 1)];
      CheckInput(operands_[i], name, name == kFreeText);
    }
    for (const auto& [name, value] : options_) {
      // Flags are stored with "" and checked as such; FindOption finds every stored name, as each
      // was looked up on the way in.
      CheckInput(value, name, FindOption(command, name)->value == kFreeText);
    }
  } catch (const UsageError& error) {
    throw Error(error.what());
  }
}

std::optional<std::string> Args::OptionalOperand(size_t i) const {
  if (i >= operands_.size()) return std::nullopt;
  return operands_[i];
}

bool Args::Has(std::string_view option) const {
  for (const auto& [name, value] : options_) {
    if (name == option) return true;
  }
  return false;
}

// The last value wins: "--x a --x b" gives "b".
std::optional<std::string> Args::Value(std::string_view option) const {
  std::optional<std::string> found;
  for (const auto& [name, value] : options_) {
    if (name == option) found = value;
  }
  return found;
}

std::vector<std::string> Args::Values(std::string_view option) const {
  std::vector<std::string> found;
  for (const auto& [name, value] : options_) {
    if (name == option) found.push_back(value);
  }
  return found;
}

std::optional<bool> Args::Switch(std::string_view option) const {
  const std::optional<std::string> value = Value(option);
  if (!value) return std::nullopt;
  try {
    return ParseOnOff(*value, option);
  } catch (const UsageError& error) {
    throw Error(error.what());
  }
}

// "0xFF" parses as 255 in base 16. "0x" alone keeps base 10 and fails, because from_chars stops at
// the 'x'. A sign, trailing text, overflow or a value above `max` all give the same error.
std::optional<uint64_t> Args::Number(std::string_view option, uint64_t max) const {
  const std::optional<std::string> value = Value(option);
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || number > max) {
    throw Error(std::string(option) + " takes a whole number up to " + std::to_string(max) + ", not '" +
                *value + "'");
  }
  return number;
}

UsageError Args::Error(const std::string& message) const {
  return UsageError(message, std::string(command_.path));
}

// With path "acd create", operands "NAME [TEXT]" and an option --desc TEXT this yields "qx7sec acd
// create NAME [TEXT] [--desc TEXT]"; a repeatable option gains "...".
std::string Usage(const Command& command) {
  std::string usage = "qx7sec ";
  usage.append(command.path);
  if (!command.operands.empty()) usage.append(" ").append(command.operands);
  for (const Option& option : command.options) {
    usage.append(" [").append(option.name);
    if (!option.value.empty()) usage.append(" ").append(option.value);
    usage += "]";
    if (option.repeatable) usage += "...";
  }
  return usage;
}

}  // namespace qx7cli
