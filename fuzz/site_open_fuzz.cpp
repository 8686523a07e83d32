// Request paths and raw relative paths against a fixture folder full of
// links that lead outside: whatever opens must lie inside the folder, and
// whatever cleanPath accepts must be free of dot-names, hidden names and
// doubled slashes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "site/site.h"

namespace {

namespace fs = std::filesystem;

// Fixture shared by all inputs of the process: setup() fills it on the first call, and an empty
// gRoot means that has not happened yet.
std::string gRoot;
std::shared_ptr<ambrel::Site> gSite;
int gRootFd = -1;

void writeFile(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::FILE* f = std::fopen(p.c_str(), "w");
  std::fputs(s.c_str(), f);
  std::fclose(f);
}

void setup() {
  char tmpl[] = "/tmp/ambrel-fuzz-XXXXXX";
  std::string base = ::mkdtemp(tmpl);
  gRoot = base + "/root";
  std::string out = base + "/outside";
  writeFile(out + "/secret.txt", "secret");
  writeFile(gRoot + "/index.html", "home");
  writeFile(gRoot + "/a/b/index.html", "b");
  writeFile(gRoot + "/a/c.txt", "c");
  writeFile(gRoot + "/.env", "env");
  writeFile(gRoot + "/AGENTS.md", "agents");
  fs::create_symlink("../outside", gRoot + "/out");
  // Link targets resolve from the folder holding the link, so from root/a two steps up reach the
  // folder above root, and this names the secret file outside.
  fs::create_symlink("../../outside/secret.txt", gRoot + "/a/up");
  fs::create_symlink(out, gRoot + "/a/abs");
  fs::create_symlink("/", gRoot + "/a/slash");
  fs::create_symlink("b", gRoot + "/a/bl");
  fs::create_symlink("../a", gRoot + "/a/b/loop");
  fs::create_symlink("/proc/self/root/etc", gRoot + "/magic");
  ::mkfifo((gRoot + "/fifo").c_str(), 0644);
  gSite = *ambrel::Site::open(gRoot);
  gRootFd = ::open(gRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Judges the descriptor by the path the kernel reports for it, with links already resolved. The
// slash after gRoot in the prefix test keeps a sibling such as "/root2" from counting as inside.
void checkInside(int fd) {
  char link[64], target[8192];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) std::abort();
  std::string real(target, static_cast<size_t>(n));
  if (real != gRoot && real.rfind(gRoot + "/", 0) != 0) {
    std::fprintf(stderr, "escaped: %s\n", real.c_str());
    std::abort();
  }
}

// Holds for accepted paths only: the input is at most 4096 bytes and the result is never longer
// than it. An empty result stands for the root and has no segments to test.
void checkClean(const std::string& in, const std::string& out) {
  if (in.size() > 4096 || out.size() >= in.size() + 1) std::abort();
  if (!out.empty() && (out[0] == '/' || out.back() == '/')) std::abort();
  if (out.find("//") != std::string::npos || out.find('\\') != std::string::npos ||
      out.find('\0') != std::string::npos)
    std::abort();
  size_t start = 0;
  // For "a/b" the segments are "a" at 0 and "b" at 2; start then becomes 4, past the size of 3,
  // and the loop ends.
  while (!out.empty() && start <= out.size()) {
    size_t slash = out.find('/', start);
    if (slash == std::string::npos) slash = out.size();
    std::string seg = out.substr(start, slash - start);
    if (ambrel::HiddenName(seg)) std::abort();
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gRoot.empty()) setup();
  if (size == 0) return 0;
  // Bit 0 picks the walk setting and bit 1 the raw open, so a first byte of 3 selects both.
  bool walk = data[0] & 1;
  bool raw = data[0] & 2;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  ambrel::forceBeneathWalkForTesting(walk);
  if (raw) {
    // The rooted open on its own, with "..", absolute paths and all.
    int err = 0;
    // The path ends at the first NUL, if there is one. O_NONBLOCK keeps a read-only open of the
    // fixture's fifo from waiting for a writer.
    int fd = ambrel::openBeneath(gRootFd, in.substr(0, in.find('\0')), O_RDONLY | O_NONBLOCK, err);
    if (fd >= 0) {
      checkInside(fd);
      ::close(fd);
    }
  } else {
    auto [clean, okPath] = ambrel::cleanPath(in);
    if (okPath) checkClean(in, clean);
    auto f = gSite->Open(in);
    if (f) {
      if (!okPath) std::abort();
      checkInside(f->fd());
      // A folder is answered by its index: "a/b" may open as "a/b/index.html", while the root's
      // empty path gives "index.html" without a leading slash.
      if (f->Name != clean && f->Name != clean + "/index.html" && !(clean.empty() && f->Name == "index.html"))
        std::abort();
    } else if (!ambrel::isNotFound(f.error()) && !ambrel::isDirectoryError(f.error())) {
      std::abort();
    }
  }
  ambrel::forceBeneathWalkForTesting(false);
  return 0;
}
