// Error values with a cause chain and a kind. Operations return these instead of
// throwing; exceptions from libraries are caught where they start and converted.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velkaris::base {

// Kinds exist only where some caller branches on them. Every kind is found through
// the whole chain, so wrapping never hides it.
enum class Kind {
  Other,
  NotFound,            // a file, row or entry that does not exist
  Exists,              // the target already exists
  Permission,          // access refused by the operating system
  Busy,                // a file held by another program (retry later)
  Cancelled,           // the operation's context was cancelled
  DeadlineExceeded,    // the operation's context ran out of time
  IndexEntryChanged,   // a conditional store write found a newer row
  Remote,              // the failure was reported by the peer
  Closed,              // a stream or connection that has been closed
  Protocol,            // a peer broke the wire format
  Alias,               // the name exists on this device written differently
  Postponed,           // not safe to do now; a later pass tries again
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error New(std::string text, Kind kind = Kind::Other);
  // Maps an errno value to the kinds above and keeps the number.
  static Error FromErrno(int err, std::string_view step = {});
  static Error FromSystem(std::error_code code, std::string_view step = {});

  // A new link whose text is "step: <cause>".
  Error Wrap(std::string step) const;
  // A new link with a kind of its own on top of this one, same text.
  Error WithKind(Kind kind) const;
  // Marks that the failure happened on this device (as opposed to the peer).
  Error AsLocal() const;

  bool Is(Kind kind) const;
  bool IsLocal() const;
  // The errno number anywhere in the chain, 0 if none.
  int Errno() const;

  std::string Text() const;
  const std::string& OwnText() const { return text; }
  Kind OwnKind() const { return kind; }
  const Error* Cause() const { return cause.get(); }

 private:
  std::string text;
  Kind kind = Kind::Other;
  bool local = false;
  bool hasOwnText = true;  // false for links that only add a kind or a mark
  int sysErr = 0;
  std::shared_ptr<const Error> cause;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text, Kind kind = Kind::Other) {
  return std::unexpected<Error>(Error::New(std::move(text), kind));
}
inline Status Ok() { return {}; }

}  // namespace velkaris::base
