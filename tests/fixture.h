// The one base of the component's test fixtures: a reference host bound to the built module,
// started and attached, with an in-memory trace sink. A fixture asks for more in its HostSetup: a
// fresh directory file of the test's own, the component's units linked into the test and bound a
// second time (with a private function vector, for the internal operations and the frame), and
// security initialized by an administrator's token. The typed calls of the entry points and the
// compound steps of each area come as mixins (definitions/definition_steps.h,
// access/acl_steps.h, fads/fads_steps.h); policies are built with testing/policy.h.
//
// Three fixtures start something else and stand beside this one, each one level deep:
// ServiceTest (host/service_fixture.h, a host without a module), DirectoryTest
// (host/directory_fixture.h, the directory service alone) and CliTest (tools/cli_fixture.h, the
// built tool in a child process).
//
// A test uses its fixture from its own thread, and from the threads it attaches.
#ifndef QX7SEC_TESTS_FIXTURE_H_
#define QX7SEC_TESTS_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "component/binding.h"
#include "host/faults.h"
#include "host/host.h"
#include "host/trace_sink.h"
#include "qx7sec/directory.h"
#include "qx7sec/function_vector.h"
#include "testing/policy.h"
#include "testing/postgres_scratch.h"
#include "testing/testbed.h"
#include "tests/store_param.h"

namespace qx7sec::testing {

using policy::Narrow;
using policy::PutWide;
using testbed::HeapGuard;

inline constexpr char16_t kAdmin[] = u"DOM\\admin";

// What a fixture wants before its test runs.
struct HostSetup {
  bool directory = false;    // a fresh directory file of the test's own, removed afterwards
  bool linked = false;       // the component units linked into the test, bound to the host too
  bool initialized = false;  // security initialized by admin_, a token of kAdmin (needs directory)
};
inline constexpr HostSetup kInitialized{.directory = true, .linked = true, .initialized = true};

class ComponentTest : public ::testing::Test {
 public:
  // Public, so that the mixins and the tables of cases in the tests can call them.
  qx7host::Host& host() { return session_->host(); }
  template <class Fn>
  Fn Entry(int slot) {
    return host().Entry<Fn>(slot);
  }
  QX7HostThreadBlock* thread_block() { return host().CurrentThreadBlock(); }
  SECProcessBlock* process_block() {
    return static_cast<SECProcessBlock*>(host().ProcessBlock(QX7_COMPONENT_ID));
  }
  // The builder of policies through the module's function vector.
  policy::Policy policy() { return policy::Policy(host()); }
  // REQUIRES: HostSetup::linked. The linked units' function vector.
  QX7Slot* linked_vector() { return linked_->vector(); }
  // REQUIRES: HostSetup::directory.
  const std::filesystem::path& directory_path() const { return directory_->path(); }

  // A new token (through the policy builder); a failure to make one fails the test.
  SEC_Token CreateToken(const char16_t* principal, const std::vector<const char16_t*>& groups = {});
  // The state switches 1 to 3 (access, privilege, third access), set by the administrator.
  void SetSwitches(bool access, bool privilege, bool third = false);

  // ---- Outcomes and traces ----

  // The last report made on this thread.
  void ExpectLastReport(uint32_t outcome_class, int16_t code, const std::string& message,
                        const std::string& operation);
  // The last report of `operation` on this thread; an empty report when there is none.
  qx7host::Report LastReport(const std::string& operation);
  void ExpectReport(const std::string& operation, uint32_t outcome_class, int16_t code,
                    const std::string& message);
  std::vector<std::string> Texts(const std::string& tag);
  bool Traced(const std::string& tag, const std::string& text);
  int OpenHandles();

  // ---- The directory ----

  template <class Fn>
  Fn Directory(int slot) {
    return reinterpret_cast<Fn>(host().vector(QX7_VEC_DIRECTORY)[slot]);
  }
  // The stored security record of exactly (type, prefix, name); its data is dropped.
  bool Stored(char type, std::u16string_view prefix, std::u16string_view name,
              DSSSecurityBlock* out = nullptr);
  // The data of the stored security record of exactly (type, prefix, name); empty when none.
  std::string StoredData(char type, std::u16string_view prefix, std::u16string_view name);
  // The stored records of type '+' whose prefix is `prefix`, in the directory's order.
  std::vector<DSSSecurityBlock> StoredACDRecords(std::u16string_view prefix);

  qx7host::MemoryTraceSink trace_;
  std::unique_ptr<qx7host::HostSession> session_;
  SEC_Token admin_ = 0;  // HostSetup::initialized

 protected:
  explicit ComponentTest(HostSetup setup = {}) : setup_(setup) {}
  void SetUp() override;
  void TearDown() override;
  // Lets a fixture change the host's options before it starts.
  virtual void Configure(qx7host::HostOptions& options) { (void)options; }

 private:
  HostSetup setup_;
  std::optional<testbed::ScratchDirectory> directory_;
  std::optional<testbed::LinkedComponent> linked_;
};

// The module alone; and with the component's units linked into the test and bound too, so that a
// test can run a frame around a body of its choosing.
class ModuleTest : public ComponentTest {};
class LinkedComponentTest : public ComponentTest {
 protected:
  LinkedComponentTest() : ComponentTest({.linked = true}) {}
};

// The component fixture `Base` (whose setup asks for a directory) on each store: on PostgreSQL the
// directory is the tables of a schema of the test's own, made by the host as `qx7sec init` makes
// them. Use with TEST_P and QX7_ON_EACH_STORE.
template <class Base>
class ComponentOnEachStore : public Base, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::kPostgres) {
      scratch_.emplace();
      if (!scratch_->ready()) GTEST_SKIP() << scratch_->why_not();
    }
    Base::SetUp();
  }
  void Configure(qx7host::HostOptions& options) override {
    Base::Configure(options);
    if (!scratch_) return;
    options.directory_path = scratch_->uri();
    options.create_directory = true;
  }

 private:
  std::optional<testbed::PostgresScratch> scratch_;
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_FIXTURE_H_
