// The fetch channel's view of the public folder's Opener.
#pragma once

#include <memory>

#include "site/site.h"
#include "visits/fetch.h"

namespace ambrel {

class SiteFetchOpener : public FetchOpener {
 public:
  explicit SiteFetchOpener(std::shared_ptr<Opener> opener) : opener_(std::move(opener)) {}
  Result<std::unique_ptr<ServedFile>> open(std::string_view requestPath) override;

 private:
  std::shared_ptr<Opener> opener_;
};

}  // namespace ambrel
