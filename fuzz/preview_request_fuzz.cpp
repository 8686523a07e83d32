// The preview server's request handling on arbitrary request heads: the
// Host guard, the homepage notice and the site handler over a fixture folder
// with hidden names, a withheld (protected) folder and links to all of them.
// Whatever is answered with a file must be servable: inside the folder, not
// hidden below it, not withheld; every byte range must lie inside the file;
// nothing but the preview's own local names gets past the guard.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_server.h"
#include "net/local_host.h"
#include "site/preview.h"
#include "site/site.h"
#include "site/withheld.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListen = "127.0.0.1:7465";

std::string gRoot, gPrivate;
ambrel::HttpHandler gHandler;

void writeFile(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::FILE* f = std::fopen(p.c_str(), "w");
  std::fputs(s.c_str(), f);
  std::fclose(f);
}

// The Site, telling its folder as the public Folder does.
class NamedSite : public ambrel::Opener {
 public:
  explicit NamedSite(std::shared_ptr<ambrel::Site> s) : s_(std::move(s)) {}
  ambrel::Result<ambrel::File> Open(std::string_view p) override { return s_->Open(p); }
  std::optional<std::string> ServedDir() const override { return s_->dir(); }

 private:
  std::shared_ptr<ambrel::Site> s_;
};

void setup() {
  char tmpl[] = "/tmp/ambrel-fuzz-preview-XXXXXX";
  std::string base = ::mkdtemp(tmpl);
  gRoot = fs::canonical(base).string() + "/root";
  gPrivate = gRoot + "/private";
  writeFile(base + "/outside/secret.txt", "outside");
  writeFile(gRoot + "/index.html", "home");
  writeFile(gRoot + "/file.txt", std::string(100, 'f'));
  writeFile(gRoot + "/sub/index.html", "sub");
  writeFile(gRoot + "/.git/config", "cfg");
  writeFile(gRoot + "/.git/index.html", "repo");
  writeFile(gRoot + "/AGENTS.md", "agents");
  writeFile(gPrivate + "/secret.txt", "private");
  writeFile(gPrivate + "/index.html", "private home");
  fs::create_symlink(".git", gRoot + "/notes");
  fs::create_symlink("AGENTS.md", gRoot + "/rules.md");
  fs::create_symlink("private/secret.txt", gRoot + "/shortcut.txt");
  fs::create_symlink("private", gRoot + "/p");
  fs::create_symlink("../outside", gRoot + "/out");
  fs::create_symlink("file.txt", gRoot + "/alias.txt");
  fs::create_directories(gRoot + "/empty");
  auto site = ambrel::Site::open(gRoot);
  if (!site) std::abort();
  auto withheld = std::make_shared<ambrel::WithheldFolders>();
  ambrel::WithheldFolders::Source source;
  source.version = [] { return uint64_t{1}; };
  source.folders = [](uint64_t& v) {
    v = 1;
    return std::vector<std::string>{gPrivate};
  };
  withheld->setSource(std::move(source));
  auto opener = std::make_shared<ambrel::WithholdingOpener>(std::make_shared<NamedSite>(*site), withheld);
  gHandler = ambrel::previewRequestHandler(opener, std::string(kListen));
}

bool beneath(const std::string& p, const std::string& root) { return p == root || p.rfind(root + "/", 0) == 0; }

void check(const ambrel::HttpRequest& req, const ambrel::HttpResponse& res) {
  if (res.status != 403 && !ambrel::localHostHeaderOK(req.header("Host"), kListen)) std::abort();
  if (res.status == 403 && (res.file || res.body.size() != 1 || res.body[0].text != "forbidden\n")) std::abort();
  if (!res.file) {
    for (const auto& piece : res.body)
      if (piece.fromFile) std::abort();
    return;
  }
  auto* file = dynamic_cast<ambrel::File*>(res.file.get());
  if (!file || !file->isOpen()) std::abort();
  std::string real = ambrel::descriptorPath(file->fd());
  if (!beneath(real, gRoot) || beneath(real, gPrivate) || ambrel::hiddenBelow(gRoot, real)) {
    std::fprintf(stderr, "served %s for %s\n", real.c_str(), req.path.c_str());
    std::abort();
  }
  for (const auto& piece : res.body) {
    if (!piece.fromFile) continue;
    if (piece.offset < 0 || piece.length < 0 || piece.offset + piece.length > file->Size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gRoot.empty()) setup();
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string head;
  switch (data[0] % 3) {
    case 0:  // the whole head as it came
      head = rest;
      break;
    case 1: {  // a request line of ours with the preview's own name, then the input
      size_t nl = rest.find('\n');
      head = "GET " + rest.substr(0, nl) + " HTTP/1.1\r\nHost: localhost:7465";
      if (nl != std::string::npos) head += "\r\n" + rest.substr(nl + 1);
      break;
    }
    default:  // any Host, a fixed path
      head = "GET /file.txt HTTP/1.1\r\nHost: " + rest.substr(0, rest.find_first_of("\r\n")) + "\r\nRange: bytes=0-9";
      break;
  }
  auto parsed = ambrel::parseRequestHead(head);
  if (!parsed.request) return 0;
  ambrel::HttpResponse res = gHandler(*parsed.request);
  check(*parsed.request, res);
  return 0;
}
