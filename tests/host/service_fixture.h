// A host without a module, for tests of the host's own services: the vectors are filled, the
// calling thread is attached (not activated), traces go to memory and reports are recorded.
#ifndef QX7SEC_TESTS_HOST_SERVICE_FIXTURE_H_
#define QX7SEC_TESTS_HOST_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/faults.h"
#include "host/host.h"

namespace qx7host {

class RecordingReportSink : public ReportSink {
 public:
  void OnReport(const Report& report) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kDefaultFlags = 0x11;

  void SetUp() override {
    Faults::Reset();
    HostOptions options;
    options.module_path.clear();
    options.trace_flags = kDefaultFlags;
    options.trace_sink = &traces_;
    options.report_sink = &report_sink_;
    std::string error;
    host_ = Host::Create(options, &error);
    ASSERT_NE(host_, nullptr) << error;
    thread_ = host_->AttachThread(false);
  }

  void TearDown() override {
    thread_.Reset();
    host_.reset();
    Faults::Reset();
  }

  template <class Fn>
  Fn Service(int vector, int slot) {
    return reinterpret_cast<Fn>(host_->vector(vector)[slot]);
  }
  template <class Fn>
  Fn Env(int slot) {
    return Service<Fn>(QX7_VEC_ENV, slot);
  }

  MemoryTraceSink traces_;
  RecordingReportSink report_sink_;
  std::unique_ptr<Host> host_;
  Host::ThreadScope thread_;
};

}  // namespace qx7host

#endif  // QX7SEC_TESTS_HOST_SERVICE_FIXTURE_H_
