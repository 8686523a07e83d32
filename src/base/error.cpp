/*
 * Builds error values: adds context to a message and turns errno numbers into a lower-case text
 * plus a kind that callers can test.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace ambrel {

Error Error::wrap(std::string_view context) const {
  std::string m;
  m.reserve(context.size() + 2 + message_.size());
  m.append(context);
  m.append(": ");
  m.append(message_);
  return Error(std::move(m), kind_);
}

std::string errnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // Lowers the first letter unless the second is a capital too, so "No such file" becomes "no such
  // file" while "RFS specific error" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ErrorKind kindOfErrno(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return ErrorKind::NotExist;
    case EEXIST: case ENOTEMPTY: return ErrorKind::Exist;
    case EACCES: case EPERM: return ErrorKind::Permission;
    // On Linux a socket whose receive or send time limit passes reports EAGAIN.
    case ETIMEDOUT: case EAGAIN: return ErrorKind::Timeout;
    case EINVAL: return ErrorKind::Invalid;
    case EISDIR: return ErrorKind::IsDirectory;
    default: return ErrorKind::Other;
  }
}

Error errnoError(int err, std::string_view op, std::string_view path) {
  std::string m;
  // Without op, path is left out as well.
  if (!op.empty()) {
    m.append(op);
    if (!path.empty()) {
      m.push_back(' ');
      m.append(path);
    }
    m.append(": ");
  }
  m.append(errnoText(err));
  return Error(std::move(m), kindOfErrno(err));
}

}  // namespace ambrel
