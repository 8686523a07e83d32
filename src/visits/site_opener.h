// The fetch channel's view of the public folder's Opener: what the opener
// gives, except files inside the withheld (protected) folders, which are
// answered as not found (through the same WithholdingOpener as the preview).
#pragma once

#include <memory>

#include "site/site.h"
#include "site/withheld.h"
#include "visits/fetch.h"

namespace ambrel {

class SiteFetchOpener : public FetchOpener {
 public:
  // withheld may be null: nothing is withheld.
  explicit SiteFetchOpener(std::shared_ptr<Opener> opener, std::shared_ptr<const WithheldFolders> withheld = nullptr)
      : opener_(std::move(opener), std::move(withheld)) {}
  Result<std::unique_ptr<ServedFile>> open(std::string_view requestPath) override;

 private:
  WithholdingOpener opener_;
};

}  // namespace ambrel
