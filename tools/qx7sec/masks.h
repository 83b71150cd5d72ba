// Access masks as people write them: letter pairs ("Rd,Up,AR"), "all", "none", or a number
// (decimal or 0x-hexadecimal) of at most the seven rights.
#ifndef QX7SEC_TOOLS_QX7SEC_MASKS_H_
#define QX7SEC_TOOLS_QX7SEC_MASKS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qx7cli {

inline constexpr uint32_t kAllRights = 0x7F;

// The rights in bit order: bit 1 "Rd" ... bit 64 "AD".
inline constexpr std::string_view kRightLetters[] = {"Rd", "Up", "De", "Ex", "AR", "AU", "AD"};

// Throws UsageError naming `what` for an unknown letter pair, a bit past the seven rights or an
// empty text. Letters compare without regard to case ("rd" is "Rd"); "+" may join them as ",".
uint32_t ParseMask(std::string_view text, std::string_view what = "mask");

// "Rd,Up,AR"; "none" for 0. Bits past the seven rights are shown as "+0x80".
std::string MaskLetters(uint32_t mask);

// The rights of `mask` that `required` asks and `mask` lacks, as letters.
inline uint32_t MissingRights(uint32_t granted, uint32_t required) { return required & ~granted; }

// The words of an on/off value, compared without regard to case like the letters of a mask.
inline constexpr std::string_view kOnWords[] = {"on", "yes", "true", "1"};
inline constexpr std::string_view kOffWords[] = {"off", "no", "false", "0"};

// True for an on word, false for an off word; throws UsageError naming `what` (which lists every
// accepted word) for anything else.
bool ParseOnOff(std::string_view text, std::string_view what);

// The 20-column letter field of the component's traces ("Rd    De" ...) back to its bits;
// nullopt-like -1 when the field holds anything else.
int64_t ParseTraceLetters(std::string_view field);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_MASKS_H_
