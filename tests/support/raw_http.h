// A tiny HTTP/1.1 client for the tests: sends exactly the bytes given and
// reads one response (by Content-Length, or to the end of the connection).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "base/strings.h"
#include "net/address.h"

namespace ambrel::testing {

// Check ok before the other fields: when reading stops halfway, status and headers may already be
// filled in while ok is still false. A failed connect or send gives the default value, with status
// 0.
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool ok = false;  // a whole response arrived
  // A missing header and an empty one both give an empty text.
  std::string header(const std::string& n) const {
    auto it = headers.find(toLower(n));
    return it == headers.end() ? "" : it->second;
  }
};

// Holds one connection. Bytes that arrive beyond the current response stay in buf_ for the next
// read, so several exchanges can share a connection.
class RawConn {
 public:
  explicit RawConn(const std::string& addr) {
    // The address needs a dotted IPv4 host and a numeric port, as inet_pton looks up no names.
    auto hp = splitHostPort(addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
    ::inet_pton(AF_INET, hp->host.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      // The value -1 tells connected() and the destructor that there is no socket.
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that ends the test
  // program. A partly sent text counts as failure.
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

  // Reads until the peer closes or the timeout passes; true when it closed.
  bool waitClosed(std::chrono::milliseconds timeout) {
    // One deadline covers the whole loop, so a peer that sends a little at a time can't stretch
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char tmp[4096];
    while (true) {
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
      if (ms <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // A receive error, such as a reset, counts as closed too.
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Pass head for a HEAD request: its response may state a Content-Length with no body behind it,
  // and waiting for those bytes would end in a timeout.
  RawResponse read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    RawResponse r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return r;
    }
    std::string headText = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto lines = split(headText, "\r\n");
    // In "HTTP/1.1 200" the status starts at offset 9 and has three digits, so a usable line has
    // at least 12 characters.
    if (lines.empty() || lines[0].size() < 12) return r;
    r.status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); ++i) {
      auto c = lines[i].find(':');
      if (c == std::string::npos) continue;
      // Only the first colon splits, so a value like "host:80" stays whole. When a name repeats,
      // the last value wins.
      r.headers[toLower(lines[i].substr(0, c))] = std::string(trimSpace(lines[i].substr(c + 1)));
    }
    if (head || r.status == 304) {
      r.ok = true;
      return r;
    }
    std::string cl = r.header("Content-Length");
    if (cl.empty()) {
      while (fill(deadline)) {
      }
      r.body = buf_;
      buf_.clear();
      r.ok = true;
      return r;
    }
    size_t n = std::stoul(cl);
    while (buf_.size() < n) {
      if (!fill(deadline)) return r;
    }
    // Takes just the stated length: with Content-Length 5 and 12 bytes buffered, 7 remain for the
    // next read.
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    r.ok = true;
    return r;
  }

 private:
  // Makes at most one recv, so callers loop until they have enough. Timeout, close and error all
  // give false.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // poll takes a negative timeout as "wait forever", so a passed deadline has to stop here.
    if (ms <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
inline RawResponse rawRequest(const std::string& addr, const std::string& request, bool head = false) {
  RawConn c(addr);
  if (!c.connected() || !c.send(request)) return {};
  return c.read(head);
}

}  // namespace ambrel::testing
