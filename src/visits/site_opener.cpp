/*
 * Opens requested paths through the withholding opener and wraps each opened file, which the
 * wrapper then owns, as a ServedFile whose name, size and reads come straight from it; errors from
 * opening are passed on.
 */
#include "visits/site_opener.h"

namespace ambrel {

namespace {

class SiteServedFile : public ServedFile {
 public:
  explicit SiteServedFile(File f) : f_(std::move(f)) {}
  std::string name() const override { return f_.Name; }
  int64_t size() const override { return f_.Size; }
  Result<size_t> read(void* buf, size_t n) override { return f_.read(buf, n); }

 private:
  File f_;
};

}  // namespace

Result<std::unique_ptr<ServedFile>> SiteFetchOpener::open(std::string_view requestPath) {
  auto f = opener_.Open(requestPath);
  if (!f) return fail(f.error());
  return std::unique_ptr<ServedFile>(std::make_unique<SiteServedFile>(std::move(*f)));
}

}  // namespace ambrel
