// The trace of an open ACD: its header and each role with its principals and groups, in one
// block written with the block writer of trace/trace_block.h under the trace's own source name.
//
// Runs inside the caller's hold of the component gate and changes nothing.
#include "component/frame.h"
#include "definitions/definitions.h"
#include "trace/trace_block.h"

namespace {

using qx7sec::Frame;
using qx7sec::Reported;
using qx7sec::trace::BlockWriter;
using qx7sec::trace::kSource;
using qx7sec::trace::Terminated;

void MappingLines(BlockWriter& block, const qx7sec::ListHeader<qx7sec::MappingNode>& list, const char* title,
                  const char* empty) {
  if (list.first == nullptr) {
    block.Line("%s", empty);
    return;
  }
  block.Line("%s", title);
  for (const qx7sec::MappingNode* node = list.first; node != nullptr; node = node->next) {
    const auto name = Terminated(node->name);
    block.Line("    %S", name.data());
  }
}

}  // namespace

SEC_RC SecIntTraceACD(QX7HostThreadBlock* thread, SECProcessBlock* process,
                      const qx7sec::ACDHandleData* acd) {
  return qx7sec::RunInternal("SecIntTraceACD", kSource, thread, process, [&](Frame& f) -> Reported {
    if (acd == nullptr) return f.Done();
    return qx7sec::trace::WriteBlock(f, [&](BlockWriter& block) {
      const auto name = Terminated(acd->copy.Name);
      const auto timestamp = Terminated(acd->copy.UpdateTimestamp);
      const auto updated_by = Terminated(acd->copy.UpdatedBy);
      const auto description = Terminated(acd->copy.Description);
      block.Header("ACD  - %S %s %S %S", name.data(), timestamp.data(), updated_by.data(),
                   description.data());
      const qx7sec::RoleNode* first = acd->content != nullptr ? acd->content->roles.first : nullptr;
      if (first == nullptr) block.Line("Empty Role list");
      for (const qx7sec::RoleNode* role = first; role != nullptr; role = role->next) {
        const auto role_name = Terminated(role->name);
        block.Line("Role - %S", role_name.data());
        MappingLines(block, role->principals, "  Principal list", "  Empty Principal list");
        MappingLines(block, role->groups, "  Group list", "  Empty Group list");
      }
    });
  });
}
