/*
 * Guards one transfer against size limits and a filling disk. Each TransferSpace holds a promise
 * in a ledger shared with other transfers: the constructor makes it, renew adjusts it as bytes
 * arrive, and the destructor takes it back. Start tests the announced size and space up front;
 * Received counts bytes and repeats the space check at intervals. Without a ledger only the size
 * limits apply.
 */
#include "downloader/space_ledger.h"

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "env/env.h"

namespace gw::downloader {

const gw::Error& ErrTooLarge() {
  static const gw::Error e = gw::Error::New("the body is larger than allowed");
  return e;
}

TransferSpace::TransferSpace(std::shared_ptr<SpaceLedger> ledger, int64_t floor, std::string folder, int64_t announced,
                             bool exact, int64_t maxBytes)
    : ledger_(std::move(ledger)),
      floor_(std::max<int64_t>(floor, 0)),
      folder_(std::move(folder)),
      announced_(announced),
      maxBytes_(maxBytes) {
  // Only an exact announcement becomes a hard limit; otherwise it just sizes the promise and is
  // tested in Start.
  if (announced >= 0 && exact) limit_ = announced;
  renew();
}

TransferSpace::~TransferSpace() {
  if (ledger_) ledger_->Promise(-promised_);
}

void TransferSpace::renew() {
  if (!ledger_) return;
  const int64_t left = announced_ >= 0 ? std::max<int64_t>(announced_ - received_, 0) : kLookAhead;
  const int64_t want = std::min(left, kLookAhead);
  // The ledger receives only the difference, so its total holds this transfer's share once. With
  // 100 promised and 70 now wanted, it gets -30.
  ledger_->Promise(want - promised_);
  promised_ = want;
}

gw::Error TransferSpace::Start() {
  if (maxBytes_ >= 0 && announced_ > maxBytes_) {
    return gw::Error::Wrap(gw::Sprintf("the announced Content-Length %d is larger than the %d bytes allowed", announced_,
                                       maxBytes_),
                           ErrTooLarge());
  }
  return check(promised_);
}

gw::Error TransferSpace::Received(std::size_t n) {
  received_ += static_cast<int64_t>(n);
  if (limit_ >= 0 && received_ > limit_) {
    return gw::Error::Wrap(
        gw::Sprintf("received %d bytes, more than the announced Content-Length %d", received_, limit_), ErrTooLarge());
  }
  if (maxBytes_ >= 0 && received_ > maxBytes_) {
    return gw::Error::Wrap(gw::Sprintf("received %d bytes, more than the %d bytes allowed", received_, maxBytes_),
                           ErrTooLarge());
  }
  if (received_ - lastCheck_ >= kSpaceCheckEvery) {
    lastCheck_ = received_;
    renew();
    return check(0);
  }
  return gw::Error();
}

gw::Error TransferSpace::check(int64_t more) {
  if (!ledger_) return gw::Error();
  auto free = ledger_->FreeSpace(folder_);
  if (!free) return gw::Error();  // not measurable: the writes themselves still fail on a full disk
  // The ledger's total includes this transfer's own promise, which is taken out here.
  const int64_t others = std::max<int64_t>(ledger_->Promised() - promised_, 0);
  // Clamping first keeps a huge unsigned value from turning negative in the cast. With 1000 free,
  // 300 promised to others and 200 more needed, 500 is compared with the floor.
  const int64_t left = static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX)) - others - more;
  if (left < floor_) {
    return gw::Error::Wrap(
        gw::Sprintf("not enough free space in %s: %d bytes free, %d bytes promised to other downloads, floor %d bytes",
                    folder_, *free, others, floor_),
        ErrNoSpace());
  }
  return gw::Error();
}

}  // namespace gw::downloader
