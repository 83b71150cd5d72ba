// The tool's version, manual page and bash completion: both documents are written from the
// command tables, so each must name every command the dispatcher takes.
#include <fstream>
#include <regex>
#include <sstream>

#include "tools/cli_fixture.h"
#include "tools/qx7sec/commands.h"

namespace qx7sec::testing {
namespace {

class ManualCliTest : public CliTest {
 protected:
  // Writes `text` to `name` in the test's folder; answers its path.
  std::string WriteFile(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = folder() / name;
    std::ofstream(path) << text;
    return path.string();
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How the man page writes a word in bold: minus signs as \-.
std::string BoldRoff(std::string_view word) {
  std::string out = "\\fB";
  for (const char c : word) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out + "\\fR";
}

TEST_F(ManualCliTest, VersionIsOneLineAndNamesTheTool) {
  const CliResult version = Ok({"--version"});
  EXPECT_TRUE(std::regex_match(version.out, std::regex("qx7sec [0-9][0-9A-Za-z.+~-]*\n"))) << version.out;
  EXPECT_TRUE(version.err.empty()) << version.err;
  EXPECT_FALSE(std::filesystem::exists(folder() / "qx7sec.db")) << "--version opened the directory";
}

TEST_F(ManualCliTest, ManPageNamesEveryCommandAndOptionInItsSections) {
  const CliResult man = Ok({"--man"});
  ASSERT_TRUE(man.out.starts_with(".TH QX7SEC 1 ")) << man.out.substr(0, 80);
  EXPECT_FALSE(std::filesystem::exists(folder() / "qx7sec.db")) << "--man opened the directory";

  // The title names the version --version prints.
  std::string version = Ok({"--version"}).out;
  version = version.substr(0, version.size() - 1);
  EXPECT_NE(Lines(man.out).front().find("\"" + version + "\""), std::string::npos) << Lines(man.out).front();

  // The sections, in order, each once.
  const std::vector<std::string> sections = {".SH NAME",     ".SH SYNOPSIS", ".SH DESCRIPTION",
                                             ".SH COMMANDS", ".SH OPTIONS",  ".SH EXIT STATUS"};
  std::vector<std::string> found;
  for (const std::string& line : Lines(man.out)) {
    if (line.starts_with(".SH")) found.push_back(line);
  }
  EXPECT_EQ(found, sections);

  // Every line that starts with a control character is a request of the man macros: text that
  // would start with '.' or '\'' must have been protected.
  const std::regex request(R"(\.(TH|SH|SS|TP|PP|RS|RE|br|B|I)( .*)?)");
  for (const std::string& line : Lines(man.out)) {
    if (line.starts_with(".") || line.starts_with("'")) {
      EXPECT_TRUE(std::regex_match(line, request)) << line;
    }
  }

  const std::string commands = man.out.substr(man.out.find(".SH COMMANDS"));
  for (const qx7cli::Command& command : qx7cli::AllCommands()) {
    SCOPED_TRACE(std::string(command.path));
    EXPECT_NE(commands.find(".TP\n" + BoldRoff(command.path)), std::string::npos);
    for (const qx7cli::Option& option : command.options) {
      EXPECT_NE(commands.find(BoldRoff(option.name)), std::string::npos) << option.name;
    }
  }
  const std::string options = man.out.substr(man.out.find(".SH OPTIONS"));
  for (const qx7cli::GlobalOption& option : qx7cli::GlobalOptions()) {
    EXPECT_NE(options.find(".TP\n" + BoldRoff(option.name)), std::string::npos) << option.name;
  }
  for (const char* status : {"0", "1", "2", "3"}) {
    EXPECT_NE(man.out.find(".TP\n\\fB" + std::string(status) + "\\fR\n"), std::string::npos) << status;
  }

  // Where groff is installed, it reads the page without a warning.
  if (std::filesystem::exists("/usr/bin/groff")) {
    const std::string page = WriteFile("qx7sec.1", man.out);
    const CliResult groff = RunProgram("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", page}, folder());
    EXPECT_EQ(groff.exit_code, 0);
    EXPECT_EQ(groff.err, "");
  }
}

TEST_F(ManualCliTest, CompletionIsValidBashAndCompletesFromTheTables) {
  const CliResult completion = Ok({"--completion", "bash"});
  EXPECT_FALSE(std::filesystem::exists(folder() / "qx7sec.db")) << "--completion opened the directory";
  const std::string script = WriteFile("qx7sec.bash", completion.out);
  const CliResult syntax = RunProgram("/bin/bash", {"-n", script}, folder());
  ASSERT_EQ(syntax.exit_code, 0) << syntax.err;

  // The words bash offers for a command line whose last word is being completed.
  const auto complete = [&](const std::vector<std::string>& words) {
    std::string array;
    for (const std::string& word : words) array += " '" + word + "'";
    const std::string program = "source '" + script + "'; COMP_WORDS=(" + array +
                                "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                "; _qx7sec; printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
    const CliResult run = RunProgram("/bin/bash", {"-c", program}, folder());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> offered = Lines(run.out);
    std::erase(offered, "");
    return offered;
  };
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {{"qx7sec", "ac"}, {"acd", "acl"}},
      {{"qx7sec", "--as", "bob", "acd", "re"}, {"rename"}},
      {{"qx7sec", "--json", "acd", ""}, {"create", "delete", "list", "rename", "show"}},
      {{"qx7sec", "acd", "create", "Payroll", "--d"}, {"--desc"}},
      {{"qx7sec", "state", "s"}, {"set"}},
      {{"qx7sec", "state", "set", "--acc"}, {"--access"}},
      {{"qx7sec", "--ver"}, {"--version"}},
      {{"qx7sec", "--completion", ""}, {"bash"}},
      {{"qx7sec", "--as", ""}, {}},
      {{"qx7sec", "nothing", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += word + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(complete(c.words), c.offered);
  }

  // The first word offers every command group of the tables.
  const std::vector<std::string> first = complete({"qx7sec", ""});
  for (const qx7cli::Command& command : qx7cli::AllCommands()) {
    const std::string word(command.path.substr(0, command.path.find(' ')));
    EXPECT_NE(std::find(first.begin(), first.end(), word), first.end()) << word;
  }
}

TEST_F(ManualCliTest, CompletionForAnotherShellIsAUsageError) {
  const CliResult other = Run({"--completion", "tcsh"});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_TRUE(other.out.empty()) << other.out;
  EXPECT_NE(other.err.find("no completion script for 'tcsh'"), std::string::npos) << other.err;
  EXPECT_EQ(Run({"--completion"}).exit_code, 2);
}

}  // namespace
}  // namespace qx7sec::testing
