// Admission: the one door through which every request for a package enters
// the core, whoever asks (an endpoint's /download/, a prefetch campaign, a
// parent gateway's child, the resume pass at start). It decides what the first
// request hears and runs each package through one set of states:
//
//   queued -> admitting (size probe, size limit, free space above the floor)
//          -> downloading -> stored
//                         \-> failed (with a reason) | refused (with a reason)
//
// One registry of what is in flight lives here; nothing else keeps a second
// notion of "being downloaded". The HTTP face parses the request, calls
// Lookup and, on a miss, Admit, and renders the Answer it is given.
//
// Threads: every member may be called from any thread. Lookup and Admit never
// block on I/O or on another thread: the size probe and the free-space check
// run on the admission's own workers, and Admit's `done` is called exactly
// once, either on the calling thread before Admit returns or later on one of
// those workers. `done` must not block.
// Failures: told by Answer::kind; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/fields.h"

namespace gw::downloads {

// Who asked for a package. Endpoint misses go ahead of campaign packages.
enum class Source : std::uint8_t { kEndpoint, kCampaign, kParent, kResume };

// Where a package in flight stands.
enum class Stage : std::uint8_t { kQueued, kAdmitting, kDownloading };

// The status words of Stage, as /status.json shows them: "queued",
// "admitting", "downloading".
const char* StageName(Stage stage);

// The key of a package request: the checksum type's canonical name ("MD5",
// "SHA1", "SHA256", "NONE"), the checksum value (for NONE: the digest of the
// URL), and the URL as the endpoint sent it.
struct PackageKey {
  std::string checksumType;
  std::string checksumValue;
  std::string url;
};

struct PackageRequest {
  PackageKey key;
  std::string endpointID;  // "" when no endpoint asked (campaigns, resume)
  std::string client;      // the client's address, the fairness key; "" none
  http::HeaderMap headers;  // as received; the header policy decides what is sent on
  bool force = false;       // forceDownload
  Source source = Source::kEndpoint;
  std::string campaign;  // the campaign's name for Source::kCampaign
};

// What a request hears. The HTTP face maps each kind to its reply:
//   kHit             302 to `location`
//   kBeingDownloaded 404 "Downloading", "package is being downloaded"
//   kBlacklisted     422 "Blacklisted", "package is black listed"
//   kForbidden       403 "Forbidden", the policy's refusal
//   kTooLarge        500 "DownloadSizeTooLarge"
//   kNoSpace         500 "NotEnoughDiscSpace"
//   kBusy            503 "ServerBusy" with Retry-After
//   kMiss            (Lookup only) not stored, not in flight: call Admit
//   kError           500 "DoesNotExists", "something went wrong"
struct Answer {
  enum class Kind : std::uint8_t {
    kHit,
    kBeingDownloaded,
    kBlacklisted,
    kForbidden,
    kTooLarge,
    kNoSpace,
    kBusy,
    kMiss,
    kError,
  };
  Kind kind = Kind::kError;
  std::string status;    // the status word of the reply body
  std::string message;   // the message of the reply body
  std::string location;  // kHit: the /file/ path
};

using AnswerFn = std::function<void(Answer)>;

// One package in flight, as the status page and the campaigns see it.
struct InFlight {
  PackageKey key;
  Stage stage = Stage::kQueued;
  Source source = Source::kEndpoint;
  std::string campaign;
  std::int64_t bytes = 0;             // received so far
  std::optional<std::int64_t> size;   // announced or probed; none when unknown
  double bytesPerSecond = 0;          // recent rate
};

class Admission {
 public:
  virtual ~Admission() = default;

  // The answer for a package from the table and the registry alone: kHit,
  // kBeingDownloaded, kBlacklisted, or kMiss (start it with Admit). Counts
  // a hit as a serve. With `force`, a stored package that is not in flight
  // is a miss. Cheap: this is the hit path of every /download/.
  virtual Answer Lookup(const PackageKey& key, const std::string& endpointID, bool force) = 0;

  // Admits a package that Lookup called a miss: registers it in flight (a
  // package already in flight is answered kBeingDownloaded and starts
  // nothing), applies the upstream host rule, then on a worker probes the
  // size, checks the size limit and the free space, and queues the download.
  // `done` hears kBeingDownloaded once it is queued, or the refusal.
  virtual void Admit(PackageRequest request, AnswerFn done) = 0;

  // Packages in flight now, in no particular order. A copy of the registry's
  // small entries; never of the package table.
  virtual std::vector<InFlight> InFlightNow() const = 0;

  // Packages queued (admitted, waiting for a download worker) and running.
  virtual std::size_t Queued() const = 0;
  virtual std::size_t Running() const = 0;
};

}  // namespace gw::downloads
