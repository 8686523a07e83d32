// Errors as values: a message text plus a kind that callers can test without
// matching strings. Wrapping adds a lower-case context prefix and keeps the kind.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace ambrel {

enum class ErrorKind {
  Other,
  NotExist,          // a file or folder does not exist (ENOENT)
  Exist,             // it already exists (EEXIST)
  Permission,        // EACCES / EPERM
  NotFound,          // a served path that is missing or must not be served
  Invalid,           // malformed input
  Canceled,          // context canceled
  DeadlineExceeded,  // context deadline exceeded
  Timeout,           // an I/O time limit passed
  Closed,            // the object was closed
  AnotherCopy,       // the service closed presence with 4001: another copy runs
  TooLarge,          // input above a size limit
  Unavailable,       // a facility is not present on this system or build
  IsDirectory,       // a file was wanted and a folder is there (EISDIR)
  IndexExists,       // the public folder already has a homepage
  NoFolderChosen,    // the owner closed the folder chooser without choosing
  NoTrash,           // the folder's volume has no trash
  Refused,           // a visitor's request refused by a rule (code and sentence)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // "context: message", same kind.
  Error wrap(std::string_view context) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline Status ok() { return {}; }

// An error from an errno value, Go style: "open /x: no such file or directory".
// `op` and `path` may be empty.
Error errnoError(int err, std::string_view op, std::string_view path = {});
// The lower-case text of an errno value ("no such file or directory").
std::string errnoText(int err);
ErrorKind kindOfErrno(int err);

}  // namespace ambrel
