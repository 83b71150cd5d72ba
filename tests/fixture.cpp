// The base of the component's test fixtures. See fixture.h.
#include "tests/fixture.h"

#include <algorithm>

namespace qx7sec::testing {

// The order matters: faults are cleared before the host starts, the trace sink and directory path
// are set before Configure can override them, and the session must exist before linking or
// initializing, since both go through host().
void ComponentTest::SetUp() {
  qx7host::Faults::Reset();
  qx7host::HostOptions options;
  options.trace_sink = &trace_;
  if (setup_.directory) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized tests have '/' in their names; the file name takes '-' for it.
    directory_.emplace(std::string(info->test_suite_name()) + "-" + info->name());
    // The path is set only when a directory is asked for, and Configure may still replace it, as
    // ComponentOnEachStore does with its schema URI.
    options.directory_path = directory_->path().string();
  }
  Configure(options);
  std::string error;
  session_ = qx7host::HostSession::Start(options, &error);
  // On failure the ASSERT returns from SetUp at once, so linked_ and admin_ stay unset.
  ASSERT_NE(session_, nullptr) << error;
  if (setup_.linked) linked_.emplace(host());
  if (setup_.initialized) {
    admin_ = CreateToken(kAdmin);
    ASSERT_NE(admin_, 0u);
    ASSERT_EQ(policy().Initialize(admin_), 0);
    // Reports and trace lines made by initializing are cleared, so a test sees only its own.
    host().ClearReports();
    trace_.Clear();
  }
}

// Releases in reverse of SetUp: the linked units before the session they are bound to, and the
// session before the directory file its host uses.
void ComponentTest::TearDown() {
  linked_.reset();
  qx7host::Faults::Reset();
  session_.reset();
  directory_.reset();
}

SEC_Token ComponentTest::CreateToken(const char16_t* principal, const std::vector<const char16_t*>& groups) {
  // The default empty group list gives a token with no groups; a zero token fails the test through
  // EXPECT but is still returned.
  const SEC_Token token =
      policy().Token(principal, std::vector<std::u16string>(groups.begin(), groups.end()));
  EXPECT_NE(token, 0u) << "SecCreateToken";
  return token;
}

void ComponentTest::SetSwitches(bool access, bool privilege, bool third) {
  SEC_StateData state{};
  // Reads the current state first, so that only the three switches change and every other field is
  // written back as it was.
  ASSERT_EQ(policy().GetState(admin_, &state), 0);
  state.Switch1 = access;
  state.Switch2 = privilege;
  state.Switch3 = third;
  ASSERT_EQ(Entry<SecSetStateFn>(SEC_SLOT_SecSetState)(admin_, &state), 0);
}

void ComponentTest::ExpectLastReport(uint32_t outcome_class, int16_t code, const std::string& message,
                                     const std::string& operation) {
  const auto reports = host().Reports();
  // Stops before back() when there are no reports, since back() on an empty vector is undefined.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().outcome_class, outcome_class);
  EXPECT_EQ(reports.back().code, code);
  EXPECT_EQ(reports.back().message, message);
  EXPECT_EQ(reports.back().operation, operation);
}

qx7host::Report ComponentTest::LastReport(const std::string& operation) {
  const auto reports = host().Reports();
  // Scans newest first; when nothing matches, the default report makes ExpectReport's first check
  // fail with "no report of" for a nonempty operation name.
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    if (it->operation == operation) return *it;
  }
  return {};
}

void ComponentTest::ExpectReport(const std::string& operation, uint32_t outcome_class, int16_t code,
                                 const std::string& message) {
  const qx7host::Report report = LastReport(operation);
  EXPECT_EQ(report.operation, operation) << "no report of " << operation;
  EXPECT_EQ(report.outcome_class, outcome_class) << operation;
  EXPECT_EQ(report.code, code) << operation;
  EXPECT_EQ(report.message, message) << operation;
}

std::vector<std::string> ComponentTest::Texts(const std::string& tag) {
  std::vector<std::string> texts;
  for (const auto& line : trace_.LinesWithTag(tag)) texts.push_back(line.text);
  return texts;
}

bool ComponentTest::Traced(const std::string& tag, const std::string& text) {
  const auto texts = Texts(tag);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

int ComponentTest::OpenHandles() {
  int open = 0;
  // A handle entry counts as open when its kind is nonzero.
  for (const SECHandleEntry& entry : process_block()->handles) open += entry.kind != 0;
  return open;
}

bool ComponentTest::Stored(char type, std::u16string_view prefix, std::u16string_view name,
                           DSSSecurityBlock* out) {
  DSSSecurityBlock block{};
  const bool found = policy().Stored(type, prefix, name, &block);
  // out receives the block whether or not the record was found.
  if (out != nullptr) *out = block;
  return found;
}

std::string ComponentTest::StoredData(char type, std::u16string_view prefix, std::u16string_view name) {
  DSSSecurityBlock block{};
  block.type = type;
  policy::PutWide(block.prefix, prefix);
  policy::PutWide(block.name, name);
  HeapGuard heap;
  std::string data;
  if (Directory<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(&block, &heap) == 0)
    data.assign(block.data, block.data_length);
  return data;
}

std::vector<DSSSecurityBlock> ComponentTest::StoredACDRecords(std::u16string_view prefix) {
  std::vector<DSSSecurityBlock> found;
  DSSSecurityElement* chain = nullptr;
  HeapGuard heap;
  const std::u16string pattern(prefix);
  // Every field but the prefix and the type '+' is given as '%'.
  if (Directory<DSS_IdxSecFn>(DSS_SLOT_IDX_SEC)(pattern.c_str(), u"%", u"%", u"%", '+', u"%", u"%", &chain,
                                                &heap) == 0) {
    for (; chain != nullptr; chain = chain->next) {
      found.push_back(chain->record);
      // The data pointer is cleared because the chain lives in heap, which is released on return.
      found.back().data = nullptr;
    }
  }
  return found;
}

}  // namespace qx7sec::testing
