/*
 * Checks typed text before it is used as a key, an ID or a name. The two Normalize functions
 * answer the cleaned text or an error, while the name checks only accept or refuse and share one
 * helper that differs by limit and wording. The folder check asks the configuration instead of
 * looking at the text.
 */
#include "app/inputs.h"

#include "base/log.h"
#include "base/names.h"
#include "config/config.h"
#include "libp2p/peer_id.h"

namespace velkaris::app {

namespace {

// Longer than any ID a key type of libp2p yields in any of its text forms;
// longer text is refused before it is decoded at all.
constexpr size_t kMaxPeerIDText = 128;
constexpr size_t kShareKeyLen = 32;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = base::DecodeUTF8(s, i, cp);
    // A decoder result of 0 must end the loop here, since adding it to i would never advance.
    if (n == 0 || base::IsControl(cp)) return true;
    i += n;
  }
  return false;
}

base::Status checkName(std::string_view s, size_t max, const char* what) {
  // Counted in code points, not bytes: 128 two-byte letters still fit a label. Empty text passes
  // both tests.
  if (base::CodePoints(s) > max) return base::Fail(base::Sprintf("%s cok uzun (en fazla %zu karakter)", what, max));
  if (hasControl(s)) return base::Fail(base::Sprintf("%s gecersiz karakter iceriyor", what));
  return base::Ok();
}

}  // namespace

base::Result<std::string> NormalizeShareKey(std::string_view typed) {
  while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
  if (typed.empty()) return base::Fail("paylasim anahtari bos olamaz");
  std::string key;
  // A wrong length fails up front, and the loop then stops after one character, so a huge paste is
  // not copied.
  bool ok = typed.size() == kShareKeyLen;
  for (char c : typed) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
    key.push_back(c);
    if (!ok) break;
  }
  if (!ok) return base::Fail("paylasim anahtari gecersiz: 32 onaltilik karakter olmali");
  return key;
}

// Blanks are not trimmed here, unlike in a share key. The length is tested before parsing, and an
// ID that parses but is empty is refused too.
base::Result<std::string> NormalizePeerID(std::string_view typed) {
  if (typed.empty() || typed.size() > kMaxPeerIDText) return base::Fail("cihaz kimligi gecersiz");
  auto id = libp2p::PeerId::Parse(typed);
  if (!id || id->Empty()) return base::Fail("cihaz kimligi gecersiz");
  return id->ToString();
}

base::Status CheckLabel(std::string_view label) { return checkName(label, kMaxLabel, "etiket"); }

base::Status CheckDeviceName(std::string_view name) { return checkName(name, kMaxDeviceName, "cihaz adi"); }

base::Status CheckFolderKnown(const config::Config& cfg, const std::string& folderID) {
  if (!cfg.GetFolder(folderID)) return base::Fail("klasor bulunamadi");
  return base::Ok();
}

}  // namespace velkaris::app
