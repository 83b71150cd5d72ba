// Stored update times read and shown. See times.h.
#include "tools/qx7sec/times.h"

#include <cstdio>
#include <ctime>

namespace qx7cli {

std::optional<UpdateTime> ReadUpdateTime(std::string_view stored) {
  // "%Y-%m-%d-%H.%M.%S": exactly 19 characters, digits where the form has them.
  constexpr std::string_view kForm = "0000-00-00-00.00.00";
  if (stored.size() != kForm.size()) return std::nullopt;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = stored[i] >= '0' && stored[i] <= '9';
    if (kForm[i] == '0' ? !digit : stored[i] != kForm[i]) return std::nullopt;
  }
  auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (stored[i] - '0');
    return value;
  };
  std::tm fields{};
  fields.tm_year = number(0, 4) - 1900;
  fields.tm_mon = number(5, 2) - 1;
  fields.tm_mday = number(8, 2);
  fields.tm_hour = number(11, 2);
  fields.tm_min = number(14, 2);
  fields.tm_sec = number(17, 2);
  fields.tm_isdst = -1;  // the zone's rule for that date decides
  const std::tm asked = fields;
  const std::time_t when = std::mktime(&fields);
  // mktime moves a day 31 of February into March: such a text is no time that was stored.
  if (when == static_cast<std::time_t>(-1) || fields.tm_mday != asked.tm_mday ||
      fields.tm_mon != asked.tm_mon || fields.tm_hour != asked.tm_hour || fields.tm_min != asked.tm_min ||
      fields.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  std::tm utc{};
  if (gmtime_r(&when, &utc) == nullptr) return std::nullopt;
  char local_text[40];
  char utc_text[32];
  if (std::strftime(local_text, sizeof local_text, "%Y-%m-%d %H:%M:%S %z", &fields) == 0 ||
      std::strftime(utc_text, sizeof utc_text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return std::nullopt;
  }
  return UpdateTime{local_text, utc_text};
}

std::string UpdateTimeText(std::string_view stored) {
  const std::optional<UpdateTime> time = ReadUpdateTime(stored);
  return time ? time->local : std::string(stored);
}

void AddUpdateTimeJson(Json& json, std::string_view stored) {
  const std::optional<UpdateTime> time = ReadUpdateTime(stored);
  if (time) {
    json.Set("update_time_utc", time->utc);
  } else {
    json.Set("update_time_utc", Json());
  }
}

}  // namespace qx7cli
