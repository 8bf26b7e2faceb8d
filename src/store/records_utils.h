// Helpers over lists of package records: the repair of records written before
// the download folder was kept per package, and the list of references that the
// SQLite store's bulk insert walks.
#pragma once

#include <string>
#include <vector>

#include "model/records.h"

namespace gw::store {

using model::PackageDetails;

// A copy of `records`, in order, in which every record whose DownloadPath is
// blank (empty or white space) and whose FileLocation is not gets
// FileLocation = downloadPath joined with the old FileLocation (one separator,
// the result cleaned) and DownloadPath = downloadPath. Other records are copied
// unchanged.
std::vector<PackageDetails> UpdateEmptyDownloadPath(const std::string& downloadPath,
                                                    const std::vector<PackageDetails>& records);

// Element i refers to records[i] (not a copy); valid while `records` is.
std::vector<const PackageDetails*> PackageArrayToInterface(const std::vector<PackageDetails>& records);

}  // namespace gw::store
