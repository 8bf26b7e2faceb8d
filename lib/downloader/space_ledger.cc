#include "downloader/space_ledger.h"

#include <algorithm>
#include <climits>

#include "base/format.h"

namespace gw::downloader {

TransferSpace::TransferSpace(std::shared_ptr<SpaceLedger> ledger, int64_t floor, std::string folder, int64_t announced,
                             bool exact)
    : ledger_(std::move(ledger)), floor_(std::max<int64_t>(floor, 0)), folder_(std::move(folder)) {
  if (announced >= 0 && exact) limit_ = announced;
  if (ledger_ && announced > 0) {
    promised_ = announced;
    ledger_->Promise(promised_);
  }
}

TransferSpace::~TransferSpace() {
  if (ledger_) ledger_->Promise(-promised_);
}

gw::Error TransferSpace::Start() { return check(std::max<int64_t>(promised_, 0)); }

gw::Error TransferSpace::Received(std::size_t n) {
  received_ += static_cast<int64_t>(n);
  if (limit_ >= 0 && received_ > limit_) {
    return gw::Errorf("received %d bytes, more than the announced Content-Length %d", received_, limit_);
  }
  if (ledger_ && promised_ > 0) {
    const int64_t give = std::min<int64_t>(promised_, static_cast<int64_t>(n));
    promised_ -= give;
    ledger_->Promise(-give);
  }
  if (received_ - lastCheck_ >= kSpaceCheckEvery) {
    lastCheck_ = received_;
    return check(0);
  }
  return gw::Error();
}

gw::Error TransferSpace::check(int64_t more) {
  if (!ledger_) return gw::Error();
  auto free = ledger_->FreeSpace(folder_);
  if (!free) return gw::Error();  // not measurable: the writes themselves still fail on a full disk
  const int64_t others = std::max<int64_t>(ledger_->Promised() - promised_, 0);
  const int64_t left = static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX)) - others - more;
  if (left < floor_) {
    return gw::Errorf("not enough free space in %s: %d bytes free, %d bytes promised to other downloads, floor %d bytes",
                      folder_, *free, others, floor_);
  }
  return gw::Error();
}

}  // namespace gw::downloader
