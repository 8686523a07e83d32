// The files channel ("ambrel-files-v1"): a signed-in visitor lists the
// folders shared with their address, lists a folder, downloads a file or a
// byte range of it and asks for thumbnails. The sign-in state is checked at
// every request, and every request opens its own rooted handle on the folder.
#include <algorithm>
#include <cstring>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/strings.h"
#include "sharing/thumbs.h"
#include "sharing/visitor_server.h"
#include "site/site.h"
#include "net/content_types.h"

namespace ambrel {

// Answers a visitor's file requests. serveFilesChannel starts a channel server whose callback
// hands each message to FilesServer::serve, which decodes it, looks up the signed-in address and
// dispatches on the type. Listing, download and thumbnail requests pass through open, which turns
// a folder ID and path into a Location holding a checked descriptor and its stat. A listing is one
// message; a download or thumbnail is a head message, then the bytes, then a done text. A handler
// returns false when the channel should end, while a refusal returns whatever sending the error
// message gave.
inline constexpr size_t kFilesRequestLimit = 4096;
inline constexpr size_t kMaxListing = 10000;

namespace {

struct FilesRequest {
  int64_t v = 0;
  std::string type, folder, path;
  int64_t offset = 0, length = 0;
};

// Judges only the shape and field types; serve checks the version, open the path and get the
// range.
Result<FilesRequest> decodeFilesRequest(std::string_view data) {
  auto parsed = json::decode(data, kFilesRequestLimit);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal into a files request", ErrorKind::Invalid);
  FilesRequest r;
  for (auto [name, out] : {std::pair<const char*, std::string*>{"type", &r.type}, {"folder", &r.folder}, {"path", &r.path}})
    if (auto s = json::get(*parsed, name, *out); !s) return fail(s.error());
  for (auto [name, out] : {std::pair<const char*, int64_t*>{"v", &r.v}, {"offset", &r.offset}, {"length", &r.length}})
    if (auto s = json::get(*parsed, name, *out); !s) return fail(s.error());
  return r;
}

int64_t unixSeconds(const struct timespec& ts) { return ts.tv_sec; }

// Owns one descriptor, -1 meaning none. Copying is forbidden because two owners would close the
// same number twice, and by then it might belong to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes the held descriptor first, so it must not be given the one it already holds.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// A location the visitor asked for, opened beneath its folder.
struct Location {
  ProtectedFolder folder;
  std::string cleaned;  // relative, no leading slash
  Fd fd;
  // Taken from the opened descriptor, not from the path, so type, size and time belong to the very
  // file that is read later.
  struct stat st {};
};

// Reads exactly `left` bytes from fd (fewer when the file shrank).
class RangeReader : public BodyReader {
 public:
  RangeReader(int fd, int64_t left) : fd_(fd), left_(left) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    // The cap keeps a file that has grown since its stat from sending more than the head message
    // announced.
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    for (;;) {
      ssize_t r = ::read(fd_, buf, want);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errnoError(errno, "read"));
      left_ -= r;
      return static_cast<size_t>(r);
    }
  }

 private:
  // Borrowed: the Location in get owns it and must outlive this reader.
  int fd_;
  int64_t left_;
};

// Reads from a string already in memory. Only a view is held, so the string must outlive the
// reader, as the JPEG in thumb does.
class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> read(void* buf, size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap; at the end it gives 0.
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

class FilesServer {
 public:
  FilesServer(std::shared_ptr<VisitorServer> server, std::shared_ptr<VisitorAuth> auth)
      : server_(std::move(server)), auth_(std::move(auth)) {}

  bool serve(ChanServer& s, const ChannelRequest& req) {
    // A message of exactly 4096 bytes still passes.
    if (req.binary || req.data.size() > kFilesRequestLimit) {
      s.log().warn("closing files channel: bad request message");
      return false;
    }
    auto r = decodeFilesRequest(req.data);
    if (!r || r->v != 1) {
      s.log().warn("closing files channel: malformed request");
      return false;
    }
    s.stats().touch();
    auto cur = server_->current(*auth_);
    // A signed-out visitor gets a reply instead of a closed channel. This comes before the type is
    // looked at, so an unknown type is answered with 401 too.
    if (!cur) return s.sendText(protocol::encodeVisitorError(401, "sign-in"));
    if (r->type == "folders") return folders(s, cur->email);
    if (r->type == "list") return list(s, cur->email, *r);
    if (r->type == "get") return get(s, cur->email, *r);
    if (r->type == "thumb") return thumb(s, cur->email, *r);
    s.log().warn("closing files channel: unknown request type");
    return false;
  }

 private:
  // One answer for a folder that does not resolve, a bad path, a missing file and the wrong kind
  // of file, so the reply does not tell them apart.
  static bool notFound(ChanServer& s) { return s.sendText(protocol::encodeVisitorError(404, "not-found")); }

  // Opens the request's location; false when it is not to be found.
  bool open(const std::string& email, const FilesRequest& r, bool wantDir, Location& loc) {
    auto f = server_->folders().Resolve(email, r.folder);
    if (!f) return false;
    auto [cleaned, good] = cleanPath(r.path);
    if (!good) return false;
    Fd root(::open(f->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return false;
    int err = 0;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer before the type check
    // below can refuse it; O_NOCTTY keeps a terminal device from becoming the controlling
    // terminal.
    int flags = wantDir ? (O_RDONLY | O_DIRECTORY) : (O_RDONLY | O_NONBLOCK | O_NOCTTY);
    int fd = openBeneath(root.get(), cleaned, flags, err);
    if (fd < 0) return false;
    Fd opened(fd);
    if (::fstat(fd, &loc.st) != 0) return false;
    if (wantDir ? !S_ISDIR(loc.st.st_mode) : !S_ISREG(loc.st.st_mode)) return false;
    if (!wantDir) {
      // Reading blocks as usual from here on.
      int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    loc.folder = std::move(*f);
    loc.cleaned = cleaned;
    // Ownership moves to the caller's Location; root closes on return, which the opened handle
    // does not depend on.
    loc.fd.reset(opened.release());
    return true;
  }

  bool folders(ChanServer& s, const std::string& email) {
    json::Json j = json::Json::object();
    j["v"] = 1;
    j["type"] = "folders";
    json::Json arr = json::Json::array();
    for (const auto& f : server_->folders().FoldersFor(email)) {
      json::Json o = json::Json::object();
      // Only ID and name go out; the path on disk is not part of the reply.
      o["id"] = f.id;
      o["name"] = f.name;
      arr.push_back(std::move(o));
    }
    j["folders"] = std::move(arr);
    return s.sendText(json::encode(j));
  }

  struct ListEntry {
    std::string name;
    bool dir = false;
    int64_t size = 0;
    int64_t mtime = 0;
  };

  bool list(ChanServer& s, const std::string& email, const FilesRequest& r) {
    Location loc;
    if (!open(email, r, true, loc)) return notFound(s);
    s.stats().request("(protected) " + loc.folder.name + "/" + loc.cleaned);
    DIR* d = ::fdopendir(loc.fd.get());
    if (!d) return notFound(s);
    // closedir closes the descriptor from now on, so loc must give it up. dfd stays usable for
    // fstatat until then.
    int dfd = loc.fd.release();  // now owned by d
    std::vector<ListEntry> entries;
    bool truncated = false;
    bool readError = false;
    for (;;) {
      // readdir returns null both at the end and on an error; only errno tells them apart, and it
      // has to be cleared before each call.
      errno = 0;
      struct dirent* de = ::readdir(d);
      if (!de) {
        if (errno != 0) readError = true;
        break;
      }
      std::string_view name = de->d_name;
      if (name == "." || name == ".." || HiddenName(name)) continue;
      struct stat st {};
      // Without following links, a symbolic link is neither directory nor regular file and is
      // dropped below. An entry that vanished meanwhile is skipped.
      if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool isDir = S_ISDIR(st.st_mode);
      if (!isDir && !S_ISREG(st.st_mode)) continue;
      // Tested only when one more entry qualifies, so a folder with exactly 10000 is not marked
      // truncated. The entries kept are the first ones readdir yields, not the first by name.
      if (entries.size() >= kMaxListing) {
        truncated = true;
        break;
      }
      entries.push_back(ListEntry{std::string(name), isDir, isDir ? 0 : static_cast<int64_t>(st.st_size),
                                  unixSeconds(st.st_mtim)});
    }
    ::closedir(d);
    // A partial listing would look complete, so a read error discards it all.
    if (readError) return notFound(s);
    // Folders come first, then names without regard to case.
    std::sort(entries.begin(), entries.end(), [](const ListEntry& a, const ListEntry& b) {
      if (a.dir != b.dir) return a.dir;
      return toLower(a.name) < toLower(b.name);
    });

    // The whole message must fit what the visitor's browser takes in one
    // message: entries that would not fit are left out, marked as truncated.
    json::Json head = json::Json::object();
    head["v"] = 1;
    head["type"] = "listing";
    head["folder"] = r.folder;
    head["path"] = r.path;
    head["entries"] = json::Json::array();
    head["truncated"] = true;
    // Measured with an empty array and the truncated mark in place, so room for the mark is
    // reserved even if it is not needed.
    size_t used = json::encode(head).size();
    size_t limit = server_->maxListingMessage();
    std::string items;
    size_t kept = 0;
    for (const auto& e : entries) {
      json::Json o = json::Json::object();
      o["name"] = e.name;
      json::putTrue(o, "dir", e.dir);
      json::putNonZero(o, "size", e.size);
      o["mtime"] = e.mtime;
      std::string enc = json::encode(o);
      // Every entry but the first costs a comma. With 150 bytes used, a limit of 270 and entries
      // of 60 bytes, the first brings the total to 210 and the second would make it 271, so only
      // one is kept.
      size_t add = enc.size() + (kept > 0 ? 1 : 0);
      if (used + add > limit) {
        truncated = true;
        break;
      }
      if (kept > 0) items += ',';
      items += enc;
      used += add;
      ++kept;
    }
    json::Json msg = json::Json::object();
    msg["v"] = 1;
    msg["type"] = "listing";
    msg["folder"] = r.folder;
    msg["path"] = r.path;
    std::string text = json::encode(msg);
    // The entries were already encoded for measuring and are spliced in as text. This relies on
    // the encoder ending the object with the brace and nothing after it.
    text.pop_back();  // the closing brace
    text += ",\"entries\":[" + items + "]";
    if (truncated) text += ",\"truncated\":true";
    text += "}";
    return s.sendText(text);
  }

  // size is the whole file, length the bytes that follow; they differ for a range.
  static std::string headText(int status, int64_t size, int64_t offset, int64_t length, const std::string& type,
                              int64_t mtime) {
    json::Json j = json::Json::object();
    j["v"] = 1;
    j["type"] = "head";
    j["status"] = status;
    j["size"] = size;
    j["offset"] = offset;
    j["length"] = length;
    j["content_type"] = type;
    j["mtime"] = mtime;
    return json::encode(j);
  }

  static const std::string& doneText() {
    static const std::string done = R"({"v":1,"type":"done"})";
    return done;
  }

  bool get(ChanServer& s, const std::string& email, const FilesRequest& r) {
    Location loc;
    if (r.path.empty() || r.path.back() == '/' || !open(email, r, false, loc) || loc.cleaned.empty())
      return notFound(s);
    int64_t size = loc.st.st_size;
    int64_t offset = r.offset, length = r.length;
    // Offset 0 is allowed even for an empty file; any other offset must lie inside the file.
    if (offset < 0 || length < 0 || (offset > 0 && offset >= size))
      return s.sendText(protocol::encodeVisitorError(416, "bad"));
    // Length 0 means up to the end. Of 1000 bytes, offset 900 with length 500 becomes length 100
    // and status 206. Comparing with size - offset avoids the overflow that offset + length could
    // cause.
    if (length == 0 || length > size - offset) length = size - offset;
    int status = (offset > 0 || length < size) ? 206 : 200;
    if (offset > 0 && ::lseek(loc.fd.get(), offset, SEEK_SET) < 0) return notFound(s);
    // Only a read from the start is recorded, so later ranges of the same download do not add
    // requests.
    if (offset == 0) s.stats().request("(protected) " + loc.folder.name + "/" + loc.cleaned);
    std::string type = contentTypeFor(loc.cleaned);
    if (!s.sendText(headText(status, size, offset, length, type, unixSeconds(loc.st.st_mtim)))) return false;
    RangeReader body(loc.fd.get(), length);
    return s.body(body, doneText());
  }

  bool thumb(ChanServer& s, const std::string& email, const FilesRequest& r) {
    Location loc;
    if (r.path.empty() || r.path.back() == '/' || !open(email, r, false, loc) || loc.cleaned.empty())
      return notFound(s);
    Thumbs* thumbs = server_->thumbs();
    if (!thumbs || !Thumbs::Thumbable(loc.cleaned)) return notFound(s);
    int fd = loc.fd.get();
    SysTime mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
        std::chrono::seconds(loc.st.st_mtim.tv_sec) + std::chrono::nanoseconds(loc.st.st_mtim.tv_nsec)));
    // The folder ID in the key keeps equal paths in two folders apart. The callback uses a
    // descriptor that loc owns, so it must not be called after this method returns.
    auto jpeg = thumbs->Get(loc.folder.id + "/" + loc.cleaned, loc.st.st_size, mtime,
                            [fd](void* buf, size_t n) -> Result<size_t> {
                              for (;;) {
                                ssize_t k = ::read(fd, buf, n);
                                if (k < 0 && errno == EINTR) continue;
                                if (k < 0) return fail(errnoError(errno, "read"));
                                return static_cast<size_t>(k);
                              }
                            });
    if (!jpeg) return notFound(s);
    int64_t n = static_cast<int64_t>(jpeg->size());
    // Size and length are those of the JPEG, but the time is the source file's.
    if (!s.sendText(headText(200, n, 0, n, "image/jpeg", unixSeconds(loc.st.st_mtim)))) return false;
    StringReader body(*jpeg);
    return s.body(body, doneText());
  }

  std::shared_ptr<VisitorServer> server_;
  std::shared_ptr<VisitorAuth> auth_;
};

}  // namespace

std::shared_ptr<ChanServer> serveFilesChannel(const ContextPtr& ctx, VisitChannelPtr dc,
                                              std::shared_ptr<VisitorServer> server,
                                              std::shared_ptr<VisitorAuth> auth, std::shared_ptr<VisitStats> stats,
                                              const Logger& log, TaskGroup& tasks) {
  // The timings are read here because the next statement moves server away.
  auto cs = newChanServer(ctx, std::move(dc), std::move(stats), log, "files", server->timings());
  auto fs = std::make_shared<FilesServer>(std::move(server), std::move(auth));
  // Capturing fs by value keeps the FilesServer alive as long as the callback exists.
  cs->start([fs](ChanServer& s, const ChannelRequest& req) { return fs->serve(s, req); }, tasks);
  return cs;
}

}  // namespace ambrel
