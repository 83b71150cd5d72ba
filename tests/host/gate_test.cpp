// Gates: mutual exclusion between threads, blocking close, and misuse answered with codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/gate_table.h"
#include "host/host_codes.h"

namespace qx7host {
namespace {

using namespace std::chrono_literals;

// Create reports the new id through its out-pointer, and the ids are nonzero and distinct.
// LiveCount counts created minus destroyed gates. A null out-pointer is refused with
// kHostBadArgument.
TEST(GateTest, CreateGivesDistinctNonZeroIds) {
  GateTable gates;
  uint32_t a = 0, b = 0;
  ASSERT_EQ(gates.Create(&a), kHostOk);
  ASSERT_EQ(gates.Create(&b), kHostOk);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(gates.LiveCount(), 2);
  EXPECT_EQ(gates.Destroy(a), kHostOk);
  EXPECT_EQ(gates.LiveCount(), 1);
  EXPECT_EQ(gates.Create(nullptr), kHostBadArgument);
}

// Close takes the gate and Open gives it back. Misuse answers a code instead of blocking, so a
// second Close by the holder returns kHostGateAlreadyHeld rather than waiting on itself.
TEST(GateTest, MisuseIsAnsweredWithCodes) {
  GateTable gates;
  uint32_t gate = 0;
  ASSERT_EQ(gates.Create(&gate), kHostOk);
  EXPECT_EQ(gates.Open(gate), kHostGateNotHeld) << "open without close";
  ASSERT_EQ(gates.Close(gate), kHostOk);
  EXPECT_EQ(gates.Close(gate), kHostGateAlreadyHeld) << "the gate is not recursive";
  EXPECT_EQ(gates.Open(gate), kHostOk);
  EXPECT_EQ(gates.Open(gate), kHostGateNotHeld) << "second open";

  // Only one gate exists in this table, so an id 1000 past it was never issued.
  const uint32_t unknown = gate + 1000;
  EXPECT_EQ(gates.Close(unknown), kHostBadGate);
  EXPECT_EQ(gates.Open(unknown), kHostBadGate);
  EXPECT_EQ(gates.Destroy(unknown), kHostBadGate);
  // Create never hands out zero, so zero is refused like any unknown id.
  EXPECT_EQ(gates.Close(0), kHostBadGate);

  ASSERT_EQ(gates.Destroy(gate), kHostOk);
  // Destroy retires the id, and later calls answer kHostBadGate, as for an id never issued.
  EXPECT_EQ(gates.Close(gate), kHostBadGate) << "destroyed";
}

TEST(GateTest, CloseBlocksUntilTheHolderOpens) {
  GateTable gates;
  uint32_t gate = 0;
  ASSERT_EQ(gates.Create(&gate), kHostOk);
  ASSERT_EQ(gates.Close(gate), kHostOk);

  std::atomic<bool> acquired{false};
  std::atomic<int32_t> close_rc{-1};
  std::thread other([&] {
    close_rc = gates.Close(gate);
    acquired = true;
    EXPECT_EQ(gates.Open(gate), kHostOk);
  });
  // The pause gives the other thread time to reach Close. If acquired is still false afterwards,
  // that Close is waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(acquired.load()) << "close returned while another thread held the gate";
  ASSERT_EQ(gates.Open(gate), kHostOk);
  // Joining waits until the other thread has taken the gate after the main thread's Open and given
  // it back.
  other.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(close_rc.load(), kHostOk);
}

// A gate belongs to the thread that closed it. Open or Destroy from another thread answers
// kHostGateNotHeld and leaves the gate held, which is why the main thread's Open still succeeds.
TEST(GateTest, OnlyTheHolderMayOpen) {
  GateTable gates;
  uint32_t gate = 0;
  ASSERT_EQ(gates.Create(&gate), kHostOk);
  ASSERT_EQ(gates.Close(gate), kHostOk);
  int32_t rc = kHostOk;
  // Each thread is joined at once, so rc is read only after that thread has finished.
  std::thread([&] { rc = gates.Open(gate); }).join();
  EXPECT_EQ(rc, kHostGateNotHeld);
  std::thread([&] { rc = gates.Destroy(gate); }).join();
  EXPECT_EQ(rc, kHostGateNotHeld) << "a gate held by another thread cannot be destroyed";
  EXPECT_EQ(gates.Open(gate), kHostOk);
}

// Short holds are mostly waited for awake; holds longer than a thread waits awake put the
// waiters to sleep, and every give-back must then wake one of them (a lost wake-up hangs here).
struct Contention {
  const char* name;
  int rounds;
  // How long each thread stays inside the gate per round; zero means no sleep.
  std::chrono::microseconds hold;
};

class GateContentionTest : public ::testing::TestWithParam<Contention> {};

TEST_P(GateContentionTest, ThreadsNeverOverlapAndAllFinish) {
  GateTable gates;
  uint32_t gate = 0;
  ASSERT_EQ(gates.Create(&gate), kHostOk);
  constexpr int kThreads = 4;
  const Contention& contention = GetParam();
  long counter = 0;  // deliberately not atomic: the gate alone protects it
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < contention.rounds; ++i) {
        ASSERT_EQ(gates.Close(gate), kHostOk);
        // fetch_add returns the count from before this thread entered, so anything but 0 means
        // another thread was inside at the same time.
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        if (contention.hold.count() > 0) std::this_thread::sleep_for(contention.hold);
        inside.fetch_sub(1);
        ASSERT_EQ(gates.Open(gate), kHostOk);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  // Each of the four threads adds one per round: with Long, 4 × 30 = 120. An overlap that lost an
  // increment shows as fewer.
  EXPECT_EQ(counter, long{kThreads} * contention.rounds);
}

// Short runs 2000 rounds per thread with no hold; Long runs 30 rounds, holding 2 ms in each. The
// generator makes each param's name the test's suffix.
INSTANTIATE_TEST_SUITE_P(Holds, GateContentionTest,
                         ::testing::Values(Contention{"Short", 2000, 0us}, Contention{"Long", 30, 2ms}),
                         [](const ::testing::TestParamInfo<Contention>& held) {
                           return std::string(held.param.name);
                         });

// Destroying a gate while another thread waits in Close ends that wait with kHostBadGate instead
// of handing the gate over.
TEST(GateTest, DestroyWakesWaitersWithAnError) {
  GateTable gates;
  uint32_t gate = 0;
  ASSERT_EQ(gates.Create(&gate), kHostOk);
  ASSERT_EQ(gates.Close(gate), kHostOk);
  std::atomic<int32_t> rc{-1};
  std::thread waiter([&] { rc = gates.Close(gate); });
  // The pause lets the waiter enter Close before the gate is destroyed.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(gates.Destroy(gate), kHostOk);  // the holder may destroy it
  waiter.join();
  EXPECT_EQ(rc.load(), kHostBadGate);
}

}  // namespace
}  // namespace qx7host
