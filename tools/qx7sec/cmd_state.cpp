// init, state and state set: the security state of the directory.
#include <cinttypes>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

// Asks the component for the stored state with the acting token, into a record that starts as
// Blank<SEC_StateData>(); Show and Set both read through it, and Set reads through it twice,
// before and after its change.
SEC_StateData ReadState(Context& context) {
  SEC_StateData state = Blank<SEC_StateData>();
  context.session().Call(api::SecGetState, context.token(), &state);
  return state;
}

// Initialized and the four switches become booleans (any nonzero is true), the two values stay
// numbers and the owner is narrowed to a plain string; Show and Set emit the same shape.
Json StateJson(const SEC_StateData& state) {
  Json json = Json::MakeObject();
  json.Set("Initialized", state.Initialized != 0);
  json.Set("Switch1", state.Switch1 != 0);
  json.Set("Switch2", state.Switch2 != 0);
  json.Set("Switch3", state.Switch3 != 0);
  json.Set("Switch4", state.Switch4 != 0);
  json.Set("Value1", state.Value1);
  json.Set("Value2", state.Value2);
  json.Set("Owner", Narrow(state.Owner));
  return json;
}

// An uninitialized state prints only the hint, none of the fields. Each value appears in decimal
// and as eight hex digits, so 255 prints as "255 (0x000000FF)".
void PrintState(std::FILE* file, const SEC_StateData& state) {
  auto on = [](uint32_t value) { return value != 0 ? "on" : "off"; };
  if (state.Initialized == 0) {
    std::fputs("security is not initialized (qx7sec init initializes it)\n", file);
    return;
  }
  Print(file,
        "initialized:         yes\n"
        "access security:     %s\n"
        "privilege security:  %s\n"
        "switch 3:            %s\n"
        "switch 4:            %s\n"
        "value 1:             %" PRIu32 " (0x%08" PRIX32
        ")\n"
        "value 2:             %" PRIu32 " (0x%08" PRIX32
        ")\n"
        "default ACD owner:   %s\n",
        on(state.Switch1), on(state.Switch2), on(state.Switch3), on(state.Switch4), state.Value1,
        state.Value1, state.Value2, state.Value2, Narrow(state.Owner).c_str());
}

// Initializes through SecInitialize and reports the acting principal as the administrator; unlike
// Set it does not read the state back.
int Init(Context& context, const Args&) {
  context.session().Call(api::SecInitialize, context.token());
  Json json = Json::MakeObject();
  json.Set("initialized", true);
  json.Set("administrator", context.identity().principal);
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file,
          "security initialized: the default ACD \"(Default)\" exists and %s holds its "
          "administrator role\n",
          context.identity().principal.c_str());
  });
  return kExitOk;
}

// Only reads, which is why its table entry is marked read_only.
int Show(Context& context, const Args&) {
  const SEC_StateData state = ReadState(context);
  context.out().Emit(StateJson(state), [&](std::FILE* file) { PrintState(file, state); });
  return kExitOk;
}

int Set(Context& context, const Args& args) {
  // Every word is checked before the component is asked anything.
  const std::optional<bool> switches[] = {args.Switch("--access"), args.Switch("--privileges"),
                                          args.Switch("--switch3"), args.Switch("--switch4")};
  // The limit UINT32_MAX is what makes the casts to uint32_t further down lose nothing.
  const std::optional<uint64_t> value1 = args.Number("--value1", UINT32_MAX);
  const std::optional<uint64_t> value2 = args.Number("--value2", UINT32_MAX);
  const std::optional<std::string> owner = args.Value("--owner");
  // Args lets an option value be empty, so an empty owner is refused here instead.
  if (owner && owner->empty()) throw args.Error("--owner needs a principal name");
  // At least one option must be given; an option that sets a field to what is already stored still
  // counts as a change.
  bool changed = value1 || value2 || owner;
  for (const std::optional<bool>& value : switches) changed |= value.has_value();
  if (!changed) throw args.Error("nothing to change: give at least one option");

  // Read, modify, write: unchanged fields are sent back with the values just read.
  SEC_StateData state = ReadState(context);
  if (state.Initialized == 0) throw args.Error("security is not initialized (qx7sec init initializes it)");
  // Same order as `switches`, so --access sets Switch1, --privileges Switch2, --switch3 Switch3
  // and --switch4 Switch4.
  uint32_t* const fields[] = {&state.Switch1, &state.Switch2, &state.Switch3, &state.Switch4};
  for (size_t i = 0; i < 4; ++i) {
    if (switches[i]) *fields[i] = *switches[i] ? 1 : 0;
  }
  if (value1) state.Value1 = static_cast<uint32_t>(*value1);
  if (value2) state.Value2 = static_cast<uint32_t>(*value2);
  if (owner) CopyField(*owner, state.Owner, "owner");
  // Length is set to the record's own size before the record is sent.
  state.Length = sizeof state;
  context.CallNeeding("Up", "the default ACD", true, api::SecSetState, context.token(), &state);
  // Shows what the component stored after the call, not what was sent.
  const SEC_StateData stored = ReadState(context);
  context.out().Emit(StateJson(stored), [&](std::FILE* file) { PrintState(file, stored); });
  return kExitOk;
}

}  // namespace

// Only `state` is read_only, so after `init` or `state set` the kept tokens are dropped; only
// `init` may create the directory file.
std::vector<Command> StateCommands() {
  return {
      {.path = "init",
       .summary = "initialize security on the directory (once); the acting principal administers it",
       .run = Init,
       .details = "Creates the default ACD \"(Default)\" with its administrator role, to which the acting\n"
                  "principal is mapped, and stores the security state with every switch off. It is the one\n"
                  "command that makes a new directory file (mode 0600) where --dir names none.",
       .creates_directory = true},
      {.path = "state", .summary = "show the security state", .run = Show, .read_only = true},
      {.path = "state set",
       .summary = "change the security switches, the two values or the default ACD owner",
       .options = {{"--access", "on|off", "switch 1: access security"},
                   {"--privileges", "on|off", "switch 2: privilege security"},
                   {"--switch3", "on|off", "switch 3: consulted with switch 1 by mask queries"},
                   {"--switch4", "on|off", "switch 4: kept and reported only"},
                   {"--value1", "N", "value 1 (a whole number, 0x for hexadecimal)"},
                   {"--value2", "N", "value 2"},
                   {"--owner", "PRINCIPAL", "owner of the default ACD's ACL"}},
       .run = Set,
       .details = "Unchanged switches and values keep what is stored. While access security (switch 1)\n"
                  "or switch 3 is on, the acting principal needs Up on the default ACD; while both are\n"
                  "off, anyone may change the state (privilege security alone does not protect it)."},
  };
}

}  // namespace qx7cli
