// The two ways a command fails: the caller's words are wrong (exit 2), or the component refused
// or failed (exit 3). Both are exceptions inside the tool and end one command, never the process:
// `run` goes on with the next line when asked to.
#ifndef QX7SEC_TOOLS_QX7SEC_ERRORS_H_
#define QX7SEC_TOOLS_QX7SEC_ERRORS_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tools/qx7sec/json.h"

namespace qx7cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitDenied = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitComponentError = 3;

// Wrong words: an unknown command or option, a missing operand, a value that does not parse.
// `command` is the command path whose usage helps ("acd create"), empty for the tool itself.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message, std::string command = "")
      : std::runtime_error(message), command_(std::move(command)) {}
  const std::string& command() const { return command_; }
  void set_command(std::string command) { command_ = std::move(command); }

 private:
  std::string command_;
};

// What the component answered when an entry point failed.
struct ComponentError {
  std::string operation;  // the entry point the tool called ("SecOpenACD")
  int16_t code = 0;
  std::string name;     // from the component's error table ("SECERR_ACCESS_DENIED")
  std::string message;  // the report of the failing operation ("Obj=...; Principal=...")
  std::string cause;    // the first failing inner operation and its message, when another one
  // What the failure means for the command, in the user's words ("bob lacks AU on ACL T
  // PAY.salaries; nothing was changed"); printed before the component's code and message.
  std::string explanation;
  std::string hint;  // what to do about it, when the tool knows
  // Members the JSON form of the error adds ({"unchecked": [...]} for a refusal that names the
  // records it could not check); null for none. The text form has them in its message.
  Json details;
};

// The name, message and hint of a code that the component passes on from the directory service
// (a stale write, a full disk, ...), which the component's own error table does not hold. false
// for any other code. `directory_message` is the directory's own text of its last failure.
bool DescribeDirectoryCode(int16_t code, const std::string& directory_message, ComponentError* error);

class ComponentFailure : public std::runtime_error {
 public:
  explicit ComponentFailure(ComponentError error)
      : std::runtime_error(error.message), error_(std::move(error)) {}
  const ComponentError& error() const { return error_; }

 private:
  ComponentError error_;
};

// "0x6013"
std::string HexCode(int16_t code);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_ERRORS_H_
