// The process and thread entry points: the blocks they make, and what a failure leaves in the
// error area of the host thread block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "component/secchtbl.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

// The process block is checked against fixed header values: length, marker, a 23-character name, a
// zero field and kind 1. The component's thread block is checked the same way with its own length
// and kind 2.
TEST_F(ModuleTest, ProcessAndThreadBlocksCarryTheirHeaders) {
  SECProcessBlock* process = process_block();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->header.length, 1800u);
  EXPECT_EQ(process->header.marker, '>');
  // The name is compared over exactly 23 characters, trailing blanks included. It holds no
  // terminator to rely on, so the counted std::string constructor keeps the padding as stored.
  EXPECT_EQ(std::string(process->header.name, 23), "QRX_SECProcessBlock    ");
  EXPECT_EQ(process->header.zero, 0);
  EXPECT_EQ(process->header.kind, 1);
  // Only the two low flag bits are required; other bits may be set without failing the test.
  EXPECT_EQ(process->flags & 0x3, 0x3);
  EXPECT_NE(process->heap, nullptr);
  EXPECT_NE(process->gate, 0u);
  EXPECT_EQ(process->state[0], 0);

  // The host thread block holds the component's block as an untyped pointer, so it is cast to
  // CMPThreadBlock before its header is read.
  auto* block = static_cast<CMPThreadBlock*>(thread_block()->component_thread_block);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->header.length, 36u);
  EXPECT_EQ(std::string(block->header.name, 23), "QRX_CMPThreadBlock     ");
  EXPECT_EQ(block->header.kind, 2);
  EXPECT_EQ(block->gate_nesting, 0);
}

TEST_F(ModuleTest, ThreadTermReleasesTheThreadBlock) {
  // The work runs on its own std::thread so that attach and termination act on a thread block
  // other than the fixture's; the join below keeps the captured fixture alive for the lambda.
  std::thread other([&] {
    auto scope = host().AttachThread(/*activate=*/true);
    EXPECT_EQ(scope.activation_result(), 0);
    EXPECT_NE(host().CurrentThreadBlock()->component_thread_block, nullptr);
    // The baseline is taken after attaching, so a drop of exactly one shows ThreadTerm released
    // the component's block and nothing the attach made.
    const long blocks = host().LiveBlockCount();
    Entry<SEC_ThreadTermFn>(SEC_SLOT_SEC_ThreadTerm)();
    EXPECT_EQ(host().CurrentThreadBlock()->component_thread_block, nullptr);
    EXPECT_EQ(host().LiveBlockCount(), blocks - 1);
  });
  other.join();
}

TEST_F(ModuleTest, ThreadActFailureLeavesCodeAndResourceInTheErrorArea) {
  std::thread other([&] {
    auto scope = host().AttachThread(/*activate=*/false);
    // With activate=false the thread is not yet activated, so the armed block-acquire fault hits
    // the explicit SEC_ThreadAct call while it acquires the CMPThreadBlock.
    Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_BLOCK_ACQUIRE, 1, 77});
    EXPECT_EQ(Entry<SEC_ThreadActFn>(SEC_SLOT_SEC_ThreadAct)(), -1);
    QX7HostThreadBlock* thread = host().CurrentThreadBlock();
    EXPECT_EQ(thread->error_code, SECERR_TBLKFAIL);
    EXPECT_STREQ(thread->error_resource, "CMPThreadBlock");
    // The ProcessInit failures below expect the same component value and word next to their own
    // code.
    EXPECT_EQ(thread->error_component, 23);
    EXPECT_EQ(thread->error_word, 0xFFFF);
    // A failed activation attaches no component block, so no partly made block is left for
    // ThreadTerm.
    EXPECT_EQ(thread->component_thread_block, nullptr);
  });
  other.join();
}

// A host without a started component: the entry points are bound but SEC_ProcessInit has not run
// (or failed).
class UnstartedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults holds static state, so it is reset in both SetUp and TearDown to keep armed faults
    // from reaching the next test.
    Faults::Reset();
    std::string error;
    // This bare host never runs SEC_ProcessInit, so each test decides whether and how the
    // component starts.
    host_ = qx7host::Host::Create(qx7host::HostOptions{}, &error);
    ASSERT_NE(host_, nullptr) << error;
  }
  void TearDown() override {
    Faults::Reset();
    host_.reset();
  }
  std::unique_ptr<qx7host::Host> host_;
};

TEST_F(UnstartedTest, ThreadActWithoutProcessBlockFailsAndLeavesTheErrorAreaAlone) {
  auto scope = host_->AttachThread(/*activate=*/false);
  QX7HostThreadBlock* thread = host_->CurrentThreadBlock();
  // A marker fills the field, so the test sees that the failing call wrote nothing rather than an
  // empty string.
  std::memset(thread->error_resource, 'x', 8);
  // Without a process block, ThreadAct returns -1 and records no code, component or resource,
  // unlike the block-acquire failure above.
  EXPECT_EQ(host_->Entry<SEC_ThreadActFn>(SEC_SLOT_SEC_ThreadAct)(), -1);
  EXPECT_EQ(thread->error_code, 0);
  EXPECT_EQ(thread->error_component, 0);
  EXPECT_EQ(std::string(thread->error_resource, 8), "xxxxxxxx");
}

TEST_F(UnstartedTest, ProcessInitFailuresRecordCodeAndResource) {
  struct Case {
    const char* name;
    int vector;
    int slot;
    int16_t code;
    const char* resource;
    bool block_registered;
  };
  // Only the block failure leaves nothing registered. The heap and gate failures come after the
  // process block is registered, so it is still there when they fail.
  const Case cases[] = {
      {"block", QX7_VEC_ENV, ENV_SLOT_BLOCK_ACQUIRE, SECERR_PBLKFAIL, "SECProcessBlock", false},
      {"heap", QX7_VEC_MEMORY, MEM_SLOT_HEAP_OPEN, SECERR_HEAP_ALLOC_FAILED, "Mem_HeapOpen", true},
      {"gate", QX7_VEC_ENV, ENV_SLOT_CREATE_GATE, SECERR_GATE_CREATE_FAILED, "ENV_CREATE_GATE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh host: what a failed start made stays as it is.
    host_.reset();
    std::string error;
    host_ = qx7host::Host::Create(qx7host::HostOptions{}, &error);
    ASSERT_NE(host_, nullptr) << error;
    auto scope = host_->AttachThread(/*activate=*/false);
    // Clears any fault left from the previous case before the one under test is armed.
    Faults::Reset();
    Faults::Arm(Fault{c.vector, c.slot, 1, 99});
    EXPECT_EQ(host_->Entry<SEC_ProcessInitFn>(SEC_SLOT_SEC_ProcessInit)(), -1);
    QX7HostThreadBlock* thread = host_->CurrentThreadBlock();
    EXPECT_EQ(thread->error_code, c.code);
    EXPECT_STREQ(thread->error_resource, c.resource);
    EXPECT_EQ(thread->error_component, 23);
    EXPECT_EQ(thread->error_word, 0xFFFF);
    // A block that is still registered is what the following ProcessTerm must remove.
    EXPECT_EQ(host_->ProcessBlock(QX7_COMPONENT_ID) != nullptr, c.block_registered);
    Faults::Reset();
    // SEC_ProcessTerm cleans up whatever the failed start left.
    host_->Entry<SEC_ProcessTermFn>(SEC_SLOT_SEC_ProcessTerm)();
    EXPECT_EQ(host_->ProcessBlock(QX7_COMPONENT_ID), nullptr);
  }
}

TEST_F(UnstartedTest, ProcessTermReleasesEverythingInitMade) {
  auto scope = host_->AttachThread(/*activate=*/false);
  // Baselines are taken after the host and thread exist, so the increments count only what
  // ProcessInit makes: one block, one gate and one heap.
  const long blocks = host_->LiveBlockCount();
  const long gates = host_->LiveGateCount();
  const long heaps = qx7host::LiveHeapCount();
  ASSERT_EQ(host_->Entry<SEC_ProcessInitFn>(SEC_SLOT_SEC_ProcessInit)(), 0);
  EXPECT_EQ(host_->LiveBlockCount(), blocks + 1);
  EXPECT_EQ(host_->LiveGateCount(), gates + 1);
  EXPECT_EQ(qx7host::LiveHeapCount(), heaps + 1);
  host_->Entry<SEC_ProcessTermFn>(SEC_SLOT_SEC_ProcessTerm)();
  EXPECT_EQ(host_->ProcessBlock(QX7_COMPONENT_ID), nullptr);
  EXPECT_EQ(host_->LiveBlockCount(), blocks);
  EXPECT_EQ(host_->LiveGateCount(), gates);
  EXPECT_EQ(qx7host::LiveHeapCount(), heaps);
  // A second term finds no block and does nothing.
  host_->Entry<SEC_ProcessTermFn>(SEC_SLOT_SEC_ProcessTerm)();
}

// Handles still open when the process ends die with it, and their heaps with them.
TEST_F(LinkedComponentTest, ProcessTermClosesTheHeapsOfOpenHandles) {
  const long heaps_before = qx7host::LiveHeapCount();
  SECHandleEntry* token = nullptr;
  SECHandleEntry* acd = nullptr;
  SECHandleEntry* role = nullptr;
  // The token gets parent -1. The ACD and the role each pass their predecessor's index, building
  // the chain token, ACD, role.
  ASSERT_EQ(SecIntAllocHandleTableEntry(thread_block(), process_block(), SEC_HANDLE_TOKEN, -1, &token), 0);
  ASSERT_EQ(SecIntAllocHandleTableEntry(thread_block(), process_block(), SEC_HANDLE_ACD,
                                        static_cast<int16_t>(token->index), &acd),
            0);
  ASSERT_EQ(SecIntAllocHandleTableEntry(thread_block(), process_block(), SEC_HANDLE_ROLE,
                                        static_cast<int16_t>(acd->index), &role),
            0);
  EXPECT_EQ(qx7host::LiveHeapCount(), heaps_before + 2);  // the role borrows the ACD's heap

  // Close calls are measured as a difference, since earlier work may already have closed heaps.
  const uint64_t closes = Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_HEAP_CLOSE);
  Entry<SEC_ProcessTermFn>(SEC_SLOT_SEC_ProcessTerm)();
  // The token's and the ACD's heaps, and the process heap: each closed once.
  EXPECT_EQ(Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_HEAP_CLOSE) - closes, 3u);
  // The process heap was already live in heaps_before, so closing it with the two handle heaps
  // ends one below the baseline.
  EXPECT_EQ(qx7host::LiveHeapCount(), heaps_before - 1);
  EXPECT_EQ(host().ProcessBlock(QX7_COMPONENT_ID), nullptr);
}

}  // namespace
}  // namespace qx7sec::testing
