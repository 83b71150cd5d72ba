// Shared helpers of the directory-record operations. See dss_support.h.
#include "directory/dss_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace qx7sec::dss {

void SleepMicroseconds(uint32_t microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

int16_t Outcome(Frame& frame, int32_t rc, const char* service) {
  switch (rc) {
    case DSS_OK:
      return 0;
    case DSS_NOT_FOUND:
      return frame.Result(SECERR_NOT_FOUND);
    case DSS_EXISTS:
      return frame.Result(SECERR_ALREADY_EXISTS);
    default:
      return frame.HostFailed(static_cast<int16_t>(rc), service, rc, "");
  }
}

std::u16string_view View(const char16_t* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

void CopyWide(std::span<char16_t> target, const char16_t* source) {
  if (target.empty()) return;
  const std::u16string_view text = View(source);
  const std::size_t n = std::min(text.size(), target.size() - 1);
  std::copy_n(text.data(), n, target.data());
  target[n] = u'\0';
}

void CopyNarrow(std::span<char> target, const char* source) {
  if (target.empty()) return;
  const std::size_t length = source == nullptr ? 0 : std::strlen(source);
  const std::size_t n = std::min(length, target.size() - 1);
  std::memcpy(target.data(), source, n);
  target[n] = '\0';
}

bool CopyKey(std::span<char16_t> field, const char16_t* key) {
  const std::u16string_view text = View(key);
  if (text.size() >= field.size()) return false;
  std::copy(text.begin(), text.end(), field.begin());
  field[text.size()] = u'\0';
  return true;
}

int16_t RefuseKey(Frame& frame, Key key, Where where) {
  switch (key) {
    case Key::kPrefix:
      return frame.Fail(SECERR_INVALID_PREFIX, "Prefix too long", where);
    case Key::kName:
      return frame.Fail(SECERR_INVALID_NAME, "Name too long", where);
    case Key::kACDIdentifier:
      break;
  }
  return frame.Fail(SECERR_INVALID_PARM, "ACD identifier too long", where);
}

namespace {

bool BuildPattern(const char16_t* key, Pattern& pattern, std::u16string_view escaped) {
  const std::u16string_view text = View(key);
  pattern[0] = u'\0';
  if (text.size() > kLongestKey) return false;
  std::size_t out = 0;
  if (text.empty()) {
    pattern[out++] = u'%';
  } else {
    for (char16_t c : text) {
      if (escaped.find(c) != std::u16string_view::npos) pattern[out++] = u'?';
      pattern[out++] = c;
    }
  }
  pattern[out] = u'\0';
  return true;
}

}  // namespace

bool SearchPattern(const char16_t* key, Pattern& pattern) { return BuildPattern(key, pattern, u"_"); }

bool DeletePattern(const char16_t* key, Pattern& pattern) {
  if (View(key) == u"%") return BuildPattern(nullptr, pattern, u"");
  return BuildPattern(key, pattern, u"_%?");
}

bool SplitOwner(const char16_t* owner, DSSSecurityBlock& block) {
  const std::u16string_view text = View(owner);
  const std::size_t slash = text.find(u'\\');
  const std::u16string_view domain = slash == std::u16string_view::npos ? std::u16string_view() : text.substr(0, slash);
  const std::u16string_view user = slash == std::u16string_view::npos ? text : text.substr(slash + 1);
  if (domain.size() >= std::size(block.owner_domain) || user.size() >= std::size(block.owner_user)) {
    return false;
  }
  std::fill(std::begin(block.owner_domain), std::end(block.owner_domain), u'\0');
  std::fill(std::begin(block.owner_user), std::end(block.owner_user), u'\0');
  std::copy(domain.begin(), domain.end(), block.owner_domain);
  std::copy(user.begin(), user.end(), block.owner_user);
  return true;
}

bool JoinOwner(const DSSSecurityBlock& block, std::span<char16_t> owner) {
  if (owner.empty()) return false;
  const std::u16string_view domain(block.owner_domain,
                                   std::find(std::begin(block.owner_domain), std::end(block.owner_domain), u'\0'));
  const std::u16string_view user(block.owner_user,
                                 std::find(std::begin(block.owner_user), std::end(block.owner_user), u'\0'));
  std::size_t out = 0;
  if (!user.empty()) {
    const std::size_t needed = user.size() + (domain.empty() ? 0 : domain.size() + 1);
    if (needed >= owner.size()) return false;
    if (!domain.empty()) {
      std::copy(domain.begin(), domain.end(), owner.begin());
      out = domain.size();
      owner[out++] = u'\\';
    }
    std::copy(user.begin(), user.end(), owner.begin() + static_cast<std::ptrdiff_t>(out));
    out += user.size();
  }
  owner[out] = u'\0';
  return true;
}

}  // namespace qx7sec::dss
