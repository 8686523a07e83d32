#include "site/withheld.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

#include "base/files.h"
#include "site/public_folder.h"

namespace ambrel {

namespace {

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

Result<File> WithholdingOpener::Open(std::string_view requestPath) {
  if (!inner_) return fail(errNotFound());
  auto f = inner_->Open(requestPath);
  if (!f) return f;
  if (withheld_ && withheld_->withholds(*f, inner_->ServedDir().value_or(""))) return fail(errNotFound());
  return f;
}

bool beneathOrSame(std::string_view p, std::string_view root) {
  if (root == "/") return !p.empty() && p[0] == '/';
  if (p.size() < root.size() || p.compare(0, root.size(), root) != 0) return false;
  return p.size() == root.size() || p[root.size()] == '/';
}

void WithheldFolders::setSource(Source source) {
  auto s = std::make_shared<const Source>(std::move(source));
  std::lock_guard lock(mu_);
  source_ = std::move(s);
  roots_.reset();
}

std::shared_ptr<const WithheldFolders::Roots> WithheldFolders::roots() const {
  std::shared_ptr<const Source> source;
  std::shared_ptr<const Roots> cached;
  {
    std::lock_guard lock(mu_);
    source = source_;
    cached = roots_;
  }
  if (!source || !source->version || !source->folders) return nullptr;
  uint64_t now = source->version();
  if (cached && cached->version == now) return cached;

  auto fresh = std::make_shared<Roots>();
  for (const auto& folder : source->folders(fresh->version)) {
    if (folder.empty()) continue;
    std::string given = withoutTrailingSlash(cleanFilePath(absPath(folder)));
    std::string real = withoutTrailingSlash(realFolderPath(folder));
    fresh->paths.push_back(given);
    if (real != given) fresh->paths.push_back(real);
  }
  std::lock_guard lock(mu_);
  // A list read by a racing check may be newer than this one; keep the newer.
  if (!roots_ || roots_->version <= fresh->version) roots_ = fresh;
  return fresh;
}

std::shared_ptr<const WithheldFolders::Served> WithheldFolders::served(std::string_view dir) const {
  {
    std::lock_guard lock(mu_);
    if (served_ && served_->key == dir) return served_;
  }
  auto fresh = std::make_shared<Served>();
  fresh->key = std::string(dir);
  fresh->given = withoutTrailingSlash(cleanFilePath(absPath(dir)));
  fresh->real = withoutTrailingSlash(realFolderPath(dir));
  std::lock_guard lock(mu_);
  served_ = fresh;
  return fresh;
}

bool WithheldFolders::withholds(const File& file, std::string_view servedDir) const {
  auto r = roots();
  if (!r || r->paths.empty()) return false;

  // Where the file really is. When the kernel cannot say, it is withheld:
  // serving a protected file is worse than a missing page.
  std::string real = file.isOpen() ? descriptorPath(file.fd()) : std::string();
  if (real.empty() || real[0] != '/') return true;

  // The way the request came: the public folder, as given and as resolved,
  // followed by the cleaned relative name that was opened.
  std::vector<std::string> reached;
  if (!servedDir.empty() && !file.Name.empty()) {
    auto s = served(servedDir);
    reached.push_back((s->given == "/" ? "" : s->given) + "/" + file.Name);
    if (s->real != s->given) reached.push_back((s->real == "/" ? "" : s->real) + "/" + file.Name);
  }

  for (const auto& root : r->paths) {
    if (beneathOrSame(real, root)) return true;
    for (const auto& p : reached)
      if (beneathOrSame(p, root)) return true;
  }
  return false;
}

}  // namespace ambrel
