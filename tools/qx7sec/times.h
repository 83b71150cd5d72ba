// The update times the directory stores, as a reader needs them. A record keeps its update time
// as text in the writer's local time without a zone ("2026-12-13-01.31.15"); the tool reads it in
// its own local time zone (that of the machine that holds the directory file) and shows it with
// the zone's offset, and in JSON also as ISO 8601 in UTC. Pure functions of the text and the
// process's time zone; thread-compatible.
#ifndef QX7SEC_TOOLS_QX7SEC_TIMES_H_
#define QX7SEC_TOOLS_QX7SEC_TIMES_H_

#include <optional>
#include <string>
#include <string_view>

#include "tools/qx7sec/json.h"

namespace qx7cli {

// A stored update time read as a point in time.
struct UpdateTime {
  std::string local;  // "2026-12-13 01:31:15 +0100": the local time with its zone's offset
  std::string utc;    // "2026-12-13T00:31:15Z"
};

// Reads a stored update time; nullopt for an empty text or one that is not a valid time in the
// stored form (a damaged record), which is then shown as it is stored.
std::optional<UpdateTime> ReadUpdateTime(std::string_view stored);

// The text form for tables and records: the local time with its offset, or the stored text when
// it does not read as a time.
std::string UpdateTimeText(std::string_view stored);

// Adds "update_time_utc" (ISO 8601, UTC) to `json` beside the stored text, when it reads as a
// time; null otherwise, so that the key is always there.
void AddUpdateTimeJson(Json& json, std::string_view stored);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_TIMES_H_
