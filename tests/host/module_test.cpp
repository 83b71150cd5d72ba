// The loader with the real module: bind fills the component function vector around the host's
// sentinels, unbind clears it, and a full start and stop gives every block, gate and heap back.
#include <gtest/gtest.h>

#include "host/arena.h"
#include "host/faults.h"
#include "host/host.h"

namespace qx7host {
namespace {

// Host::Create leaves the host bound. Slots 0 to 3 keep the host's ComponentSentinel values, and
// every slot from SEC_SLOT_FIRST to SEC_SLOT_LAST is filled except SEC_SLOT_NULL, which stays
// null.
TEST(ModuleLoadTest, BindAndUnbindLeaveTheHostSlotsAlone) {
  std::string error;
  auto host = Host::Create(HostOptions{}, &error);
  ASSERT_NE(host, nullptr) << error;
  ASSERT_TRUE(host->bound());
  QX7Slot* vector = host->component_vector();
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(vector[slot], ComponentSentinel(slot));
  for (int slot = SEC_SLOT_FIRST; slot <= SEC_SLOT_LAST; ++slot) {
    if (slot == SEC_SLOT_NULL) {
      EXPECT_EQ(vector[slot], nullptr) << "slot 41";
    } else {
      EXPECT_NE(vector[slot], nullptr) << "slot " << slot;
    }
  }
  EXPECT_NE(host->Entry<SecGetStateFn>(SEC_SLOT_SecGetState), nullptr);

  // Unbind nulls the whole SEC range but leaves the sentinel slots as they were, which the loops
  // after it check.
  host->Unbind(2);
  EXPECT_FALSE(host->bound());
  for (int slot = SEC_SLOT_FIRST; slot <= SEC_SLOT_LAST; ++slot) {
    EXPECT_EQ(vector[slot], nullptr) << "slot " << slot;
  }
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(vector[slot], ComponentSentinel(slot));

  // Bind after Unbind fills the same vector again.
  host->Bind();
  EXPECT_NE(vector[SEC_SLOT_SEC_ProcessInit], nullptr);
}

TEST(ModuleLoadTest, StartAndStopReturnEverything) {
  // The counters are cleared so that the frame enter and exit counts compared below cover only
  // this session.
  Faults::Reset();
  const long heaps_before = LiveHeapCount();
  std::string error;
  {
    auto session = HostSession::Start(HostOptions{}, &error);
    ASSERT_NE(session, nullptr) << error;
    Host& host = session->host();
    EXPECT_NE(host.ProcessBlock(QX7_COMPONENT_ID), nullptr);
    ASSERT_NE(host.CurrentThreadBlock(), nullptr);
    EXPECT_NE(host.CurrentThreadBlock()->component_thread_block, nullptr)
        << "SEC_ThreadAct hangs its block in the host thread block";
    EXPECT_EQ(host.LiveGateCount(), 1);
    // Every frame entered during start must also have been exited.
    EXPECT_EQ(Faults::Calls(QX7_VEC_ENV, ENV_SLOT_FRAME_ENTER),
              Faults::Calls(QX7_VEC_ENV, ENV_SLOT_FRAME_EXIT));
  }
  EXPECT_EQ(LiveHeapCount(), heaps_before);
}

TEST(ModuleLoadTest, ProcessTermGivesBackBlocksAndGate) {
  std::string error;
  auto host = Host::Create(HostOptions{}, &error);
  ASSERT_NE(host, nullptr) << error;
  ASSERT_EQ(host->ProcessInit(), 0);
  {
    Host::ThreadScope thread = host->AttachThread();
    EXPECT_EQ(thread.activation_result(), 0);
    // Ending the ThreadScope gives this thread's block back, leaving only the process block.
    EXPECT_EQ(host->LiveBlockCount(), 2);  // process block and this thread's block
  }
  EXPECT_EQ(host->LiveBlockCount(), 1);
  // ProcessTerm gives back the process block and the gate. After it, the process block can no
  // longer be looked up.
  host->ProcessTerm();
  EXPECT_EQ(host->LiveBlockCount(), 0);
  EXPECT_EQ(host->LiveGateCount(), 0);
  EXPECT_EQ(host->ProcessBlock(QX7_COMPONENT_ID), nullptr);
}

}  // namespace
}  // namespace qx7host
