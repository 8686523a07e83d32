// Folders whose files are never served to visitors from the public folder:
// the protected folders, which are shared only with signed-in visitors. A
// file is withheld when its real path, or the path by which the request
// reached it, lies inside one of them, so neither its own path, a directory's
// index.html nor a symbolic link elsewhere in the public folder leads to it.
// Withheld files are answered exactly like missing ones.
//
// The list belongs to its owner and may change while the node runs; its real
// paths are worked out once per version of the list, not at every request.
// Safe for use from any thread; the source's functions are never called
// under this object's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "site/site.h"

namespace ambrel {

class WithheldFolders {
 public:
  // Where the list comes from.
  struct Source {
    // The list's version; changes whenever the list may have changed. Called
    // at every check, so it must be cheap.
    std::function<uint64_t()> version;
    // The folders (absolute paths) with the version they belong to.
    std::function<std::vector<std::string>(uint64_t& version)> folders;
  };

  // Given by the desktop session before visits are served; until then (and
  // without a source) nothing is withheld.
  void setSource(Source source);

  // True when `file`, opened for a visitor from the public folder `servedDir`
  // (as given; "" when unknown), lies inside a listed folder.
  bool withholds(const File& file, std::string_view servedDir) const;

 private:
  struct Roots {
    uint64_t version = 0;
    std::vector<std::string> paths;  // real paths and paths as given, without a trailing slash
  };
  struct Served {
    std::string key;    // as handed in
    std::string given;  // absolute and clean
    std::string real;   // with symbolic links resolved
  };

  std::shared_ptr<const Roots> roots() const;
  std::shared_ptr<const Served> served(std::string_view dir) const;

  mutable std::mutex mu_;  // guards the three members below; held only to copy or swap them
  std::shared_ptr<const Source> source_;
  mutable std::shared_ptr<const Roots> roots_;
  mutable std::shared_ptr<const Served> served_;
};

// The public folder as visitors and the preview read it: what `inner` opens,
// except the files `withheld` holds back, which are answered "not found"
// exactly like missing ones. The fetch channel and the preview both go
// through one of these, so the two never serve different files.
class WithholdingOpener : public Opener {
 public:
  // withheld may be null: nothing is withheld.
  WithholdingOpener(std::shared_ptr<Opener> inner, std::shared_ptr<const WithheldFolders> withheld)
      : inner_(std::move(inner)), withheld_(std::move(withheld)) {}
  Result<File> Open(std::string_view requestPath) override;
  std::optional<std::string> ServedDir() const override { return inner_ ? inner_->ServedDir() : std::nullopt; }

 private:
  std::shared_ptr<Opener> inner_;
  std::shared_ptr<const WithheldFolders> withheld_;
};

// `p` is `root` or lies beneath it (byte-wise, with a "/" boundary: /a/bc is
// not beneath /a/b); both absolute and clean.
bool beneathOrSame(std::string_view p, std::string_view root);

}  // namespace ambrel
