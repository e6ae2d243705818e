/*
 * Builds errors as immutable chains: each wrapping step copies the current error into a shared
 * cause and puts a new link on top. Queries walk from the outermost link down, so the outermost
 * errno wins, while a kind or local mark counts wherever it sits.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace velkaris::base {

namespace {
Kind kindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Kind::NotFound;
    case EEXIST:
    case ENOTEMPTY:
      return Kind::Exists;
    case EPERM:
      return Kind::Permission;
    case EACCES:
      return Kind::Permission;
    case EBUSY:
    case ETXTBSY:
      return Kind::Busy;
    case ECANCELED:
      return Kind::Cancelled;
    case ETIMEDOUT:
      return Kind::DeadlineExceeded;
    default:
      return Kind::Other;
  }
}

// Texts in the form Go programs print them, lower case: "no such file or directory".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
}  // namespace

Error Error::New(std::string text, Kind kind) {
  Error e;
  e.text = std::move(text);
  e.kind = kind;
  return e;
}

Error Error::FromErrno(int err, std::string_view step) {
  Error e = New(errnoText(err), kindOfErrno(err));
  // Set before wrapping, since Wrap copies this link into the cause. FromErrno(ENOENT, "open")
  // gives the text "open: no such file or directory", with the number and kind on the inner link.
  e.sysErr = err;
  if (!step.empty()) return e.Wrap(std::string(step));
  return e;
}

Error Error::FromSystem(std::error_code code, std::string_view step) {
  // Values of other categories are not errno numbers, so those errors keep only their message.
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return FromErrno(code.value(), step);
  Error e = New(code.message());
  if (!step.empty()) return e.Wrap(std::string(step));
  return e;
}

Error Error::Wrap(std::string step) const {
  Error e;
  e.text = std::move(step);
  e.cause = std::make_shared<const Error>(*this);
  return e;
}

Error Error::WithKind(Kind k) const {
  Error e;
  // Text skips this link, so adding a kind leaves no stray ": " in the message.
  e.hasOwnText = false;
  e.kind = k;
  e.cause = std::make_shared<const Error>(*this);
  return e;
}

Error Error::AsLocal() const {
  Error e;
  e.hasOwnText = false;
  e.local = true;
  e.cause = std::make_shared<const Error>(*this);
  return e;
}

// WithKind adds to the kinds below it and does not replace them: NotFound under a Remote link
// answers true to both.
bool Error::Is(Kind k) const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->kind == k) return true;
  return false;
}

bool Error::IsLocal() const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->local) return true;
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->sysErr) return e->sysErr;
  return 0;
}

std::string Error::Text() const {
  std::string out;
  for (const Error* e = this; e; e = e->cause.get()) {
    if (!e->hasOwnText) continue;
    if (!out.empty()) out += ": ";
    out += e->text;
  }
  return out;
}

}  // namespace velkaris::base
