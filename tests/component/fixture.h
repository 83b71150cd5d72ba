// Test fixtures for the component: a host bound to the built module, started and attached, with
// an in-memory trace sink; and, for tests of the frame itself, the component's own units bound a
// second time (linked into the test) to the same host, with a private function vector.
#ifndef QX7SEC_TESTS_COMPONENT_FIXTURE_H_
#define QX7SEC_TESTS_COMPONENT_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "component/binding.h"
#include "host/arena.h"
#include "host/faults.h"
#include "host/host.h"
#include "host/trace_sink.h"
#include "qx7sec/function_vector.h"

namespace qx7sec::testing {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx7host::Faults::Reset();
    qx7host::HostOptions options;
    options.trace_sink = &trace_;
    Configure(options);
    std::string error;
    session_ = qx7host::HostSession::Start(options, &error);
    ASSERT_NE(session_, nullptr) << error;
  }
  void TearDown() override {
    qx7host::Faults::Reset();
    session_.reset();
  }

  // Lets a fixture change the host's options before it starts.
  virtual void Configure(qx7host::HostOptions& options) { (void)options; }

  qx7host::Host& host() { return session_->host(); }
  template <class Fn>
  Fn Entry(int slot) {
    return host().Entry<Fn>(slot);
  }
  QX7HostThreadBlock* thread_block() { return host().CurrentThreadBlock(); }
  // The last report made on this thread.
  void ExpectLastReport(uint32_t outcome_class, int16_t code, const std::string& message,
                        const std::string& operation) {
    const auto reports = host().Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().outcome_class, outcome_class);
    EXPECT_EQ(reports.back().code, code);
    EXPECT_EQ(reports.back().message, message);
    EXPECT_EQ(reports.back().operation, operation);
  }
  SECProcessBlock* process_block() {
    return static_cast<SECProcessBlock*>(host().ProcessBlock(QX7_COMPONENT_ID));
  }

  qx7host::MemoryTraceSink trace_;
  std::unique_ptr<qx7host::HostSession> session_;
};

// The component units linked into the test binary, bound to the running host with a vector of
// their own, so that a test can run a frame around a body of its choosing.
class LinkedComponentTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure()) return;
    vector_.fill(nullptr);
    for (int k = 0; k < QX7_HOST_VECTOR_COUNT; ++k) {
      cells_[k] = k == QX7_VEC_COMPONENT ? vector_.data() : host().vector(k);
      first_[k] = &cells_[k];
    }
    for (auto& entry : second_) entry = nullptr;
    BindModule(first_.data(), second_.data(), nullptr, 0, 1);
  }
  void TearDown() override {
    BindModule(nullptr, nullptr, nullptr, 0, 0);
    ModuleTest::TearDown();
  }

  std::array<QX7Slot, QX7_COMPONENT_SLOTS> vector_{};
  std::array<QX7Slot*, QX7_HOST_VECTOR_COUNT> cells_{};
  std::array<void*, QX7_HOST_VECTOR_COUNT> first_{};
  std::array<void*, QX7_SECONDARY_VECTOR_COUNT> second_{};
};

// A fixture with a fresh directory file of its own, removed afterwards.
template <class Base>
class WithDirectory : public Base {
 protected:
  void Configure(qx7host::HostOptions& options) override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized tests have '/' in their names.
    std::string file = std::string("qx7sec-") + info->test_suite_name() + "-" + info->name() + "-" +
                       std::to_string(::getpid()) + ".db";
    std::replace(file.begin(), file.end(), '/', '-');
    path_ = std::filesystem::temp_directory_path() / file;
    RemoveFiles();
    options.directory_path = path_.string();
  }
  void TearDown() override {
    Base::TearDown();
    RemoveFiles();
  }
  void RemoveFiles() {
    for (const char* suffix : {"", "-wal", "-shm", "-stamp"}) {
      std::error_code ignored;
      std::filesystem::remove(path_.string() + suffix, ignored);
    }
  }
  const std::filesystem::path& directory_path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_COMPONENT_FIXTURE_H_
