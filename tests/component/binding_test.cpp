// Binding and unbinding the built module, its function vector, and the key-management stubs.
#include <gtest/gtest.h>

#include <string>

#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using qx7host::ComponentSentinel;

// Slots 0 to 3 keep the host's sentinels. Every module slot from SEC_SLOT_FIRST to SEC_SLOT_LAST
// is filled, except SEC_SLOT_NULL, which stays null.
TEST_F(ModuleTest, BindFillsSlots4To86ExceptSlot41AndLeavesHostSlotsAlone) {
  QX7Slot* vector = host().component_vector();
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(vector[slot], ComponentSentinel(slot)) << slot;
  for (int slot = SEC_SLOT_FIRST; slot <= SEC_SLOT_LAST; ++slot) {
    if (slot == SEC_SLOT_NULL) {
      EXPECT_EQ(vector[slot], nullptr);
    } else {
      EXPECT_NE(vector[slot], nullptr) << "slot " << slot;
    }
  }
}

TEST_F(ModuleTest, EverySlotHoldsADistinctEntryPoint) {
  QX7Slot* vector = host().component_vector();
  // Pairs are checked only where the first slot is non-null. A null slot is never compared, so
  // SEC_SLOT_NULL does not count as a duplicate.
  for (int a = SEC_SLOT_FIRST; a <= SEC_SLOT_LAST; ++a) {
    for (int b = a + 1; b <= SEC_SLOT_LAST; ++b) {
      if (vector[a] != nullptr) {
        EXPECT_NE(vector[a], vector[b]) << a << " and " << b;
      }
    }
  }
}

TEST_F(ModuleTest, AnyRequestOtherThanOneUnbindsAndABindRefills) {
  // Each request other than one, including negative values, must clear every module slot while the
  // host's slots keep their sentinels.
  for (int16_t request : {int16_t{0}, int16_t{2}, int16_t{-1}}) {
    SCOPED_TRACE(request);
    host().Unbind(request);
    QX7Slot* vector = host().component_vector();
    for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(vector[slot], ComponentSentinel(slot));
    for (int slot = SEC_SLOT_FIRST; slot <= SEC_SLOT_LAST; ++slot) {
      EXPECT_EQ(vector[slot], nullptr) << "slot " << slot;
    }
    // `vector` was taken before Bind, so these checks rely on Bind refilling the same vector
    // rather than a new one.
    host().Bind();
    EXPECT_NE(vector[SEC_SLOT_SecGetState], nullptr);
    EXPECT_EQ(vector[SEC_SLOT_NULL], nullptr);
  }
}

// The key-management slots answer "not supported" without a frame: no report, no trace, and
// before the process is initialized too.
TEST(KeyManagementStubs, AnswerNotSupportedBeforeProcessInit) {
  // No fault is armed. The frame-enter count checked at the end must stay at zero.
  qx7host::Faults::Reset();
  qx7host::MemoryTraceSink trace;
  qx7host::HostOptions options;
  options.trace_sink = &trace;
  // Entry, exit and detail tracing are all on, so any trace line from a stub would raise
  // `trace.Count()`.
  options.trace_flags = SEC_TRACE_ENTRY | SEC_TRACE_EXIT | SEC_TRACE_DETAIL;
  std::string error;
  auto host = qx7host::Host::Create(options, &error);
  ASSERT_NE(host, nullptr) << error;
  // The thread is attached without being activated, and no initialization call is made before the
  // stubs run.
  auto thread = host->AttachThread(/*activate=*/false);
  int value = 7;

  struct Case {
    const char* name;
    SEC_RC rc;
  };
  // The arguments vary between null, zero, small values and all bits set. The answer must not
  // depend on them.
  const Case cases[] = {
      {"SecGenerateDirectoryKeys",
       host->Entry<SecGenerateDirectoryKeysFn>(SEC_SLOT_SecGenerateDirectoryKeys)(1, 2, &value, 3)},
      {"SecRecoverDirectoryKeys",
       host->Entry<SecRecoverDirectoryKeysFn>(SEC_SLOT_SecRecoverDirectoryKeys)(0, 0, nullptr, 0)},
      {"SecMoveDirectoryKey",
       host->Entry<SecMoveDirectoryKeyFn>(SEC_SLOT_SecMoveDirectoryKey)(5, 6, 7, &value)},
      {"SecQuerySymmetricKey",
       host->Entry<SecQuerySymmetricKeyFn>(SEC_SLOT_SecQuerySymmetricKey)(~0u, 0, &value, &value)},
      {"SecSetSymmetricKey",
       host->Entry<SecSetSymmetricKeyFn>(SEC_SLOT_SecSetSymmetricKey)(0, ~0u, nullptr, nullptr)},
      {"SecRecoverKeyUsingRSAPrivateKey", host->Entry<SecRecoverKeyUsingRSAPrivateKeyFn>(
                                              SEC_SLOT_SecRecoverKeyUsingRSAPrivateKey)(1, 1, 1, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, SECERR_NDEFSERV);
  }
  // No report, no trace and no frame: each stub returns before any of these is set up.
  EXPECT_TRUE(host->Reports().empty());
  EXPECT_EQ(trace.Count(), 0u);
  EXPECT_EQ(qx7host::Faults::Calls(QX7_VEC_ENV, ENV_SLOT_FRAME_ENTER), 0u);
}

}  // namespace
}  // namespace qx7sec::testing
