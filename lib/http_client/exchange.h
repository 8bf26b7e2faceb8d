// One request/response exchange on one pooled slot: configures the transfer,
// drives it, parses the response head, streams the body and words failures
// the way the network tools do. Internal to the module (it needs libcurl's
// headers); the client runs one exchange per redirect hop.
//
// One thread at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "http_client/client.h"
#include "http_client/progress.h"
#include "http_client/transport.h"
#include "http_client/url.h"

namespace gw::http_client {

// A transfer that receives fewer bytes than this in a stretch of its stall
// limit is given up.
inline constexpr int64_t kStallMinBytes = 1024;
// The stretch over which ClientConfig::MinRateKiBps is measured.
inline constexpr std::chrono::seconds kRateWindow{300};

class Exchange {
 public:
  // Takes a slot from `t` and starts sending `req` to `target` (req.URL parsed).
  Exchange(std::shared_ptr<Transport> t, const Request& req, const URLParts& target);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Drives the transfer until the final response head is in or it ended.
  gw::Error AwaitHead();

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& proto() const { return proto_; }
  const Header& header() const { return header_; }
  // From the Content-Length header; -1 when unknown.
  int64_t ContentLength() const;

  gw::Result<std::size_t> Read(char* buf, std::size_t n);
  gw::Result<int64_t> WriteTo(const std::function<gw::Error(std::string_view)>& sink);
  // Reads a redirect's body to its end so the connection can be reused; a
  // large one is abandoned instead.
  void Drain();
  // Detaches the transfer and gives the slot back to the pool. Idempotent.
  void Finish();

 private:
  void Configure(const Request& req);
  // True once the connection (and its TLS session, for https) is established.
  bool Connected() const;
  // Drives the transfer until `until()` holds or it ends (defined and used
  // in exchange.cc only).
  template <class Until>
  void Pump(Until until);
  // While the budget holds the transfer back, waits for at most a second of
  // the hold and returns true; once the hold is over, resumes the transfer
  // and returns whether the budget held it back again. False when not held
  // or stopped (the transfer ends).
  bool Held();
  // Resumes a paused transfer (paused by OnWrite, for the reader or the
  // budget).
  void Resume();
  // The pumped time so far, less the time held back by the budget, as a time
  // point of the stall rule's clock.
  std::chrono::steady_clock::time_point PumpedNow() const;
  // The failure of the transfer in the network's usual wording.
  gw::Error Failure() const;

  // Opens the socket of a new connection once the policy allows its address.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);

  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);

  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Slot> slot_;
  URLParts target_;
  std::string proxy_;          // "" when direct
  std::string proxyHostPort_;  // the proxy's "host:port", for error texts
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  int64_t stallSeconds_ = 0;
  TransferRules progress_;  // the stall and rate rules, on pumped time
  int64_t minRateKiBps_ = 0;
  ContextPtr stop_;  // the request's Stop; read by Pump
  net::UpstreamPolicyPtr policy_;  // the request's Policy
  gw::Error refused_;              // the policy's refusal of the last address tried
  bool secure_ = false;
  bool connected_ = false;
  bool tooSlow_ = false;  // the rate rule ended the transfer
  // Time spent in Pump: the clock of the stall rule.
  std::chrono::steady_clock::duration pumped_{0};
  std::chrono::steady_clock::time_point pumpEntry_;
  bool inPump_ = false;
  // The request's place at its budget; null when unpaced. While `held_`, a
  // piece of body waits in libcurl (the transfer is paused) until
  // `heldUntil_`; the time spent so is `heldFor_`.
  std::unique_ptr<net::TransferBudget::Share> share_;
  bool held_ = false;
  std::chrono::steady_clock::time_point heldUntil_;
  std::chrono::steady_clock::duration heldFor_{0};

  bool done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;

  bool headDone_ = false;
  bool headerTooLarge_ = false;
  std::size_t headerBytes_ = 0;
  int status_ = 0;
  std::string reason_;
  std::string proto_;
  Header header_;
  std::string lastHeader_;

  std::string pending_;  // body bytes received, not read yet
  std::size_t pendingOff_ = 0;
  bool paused_ = false;
  const std::function<gw::Error(std::string_view)>* sink_ = nullptr;  // set during WriteTo
  gw::Error sinkErr_;
  int64_t delivered_ = 0;
  int64_t drained_ = 0;
};

// The body of a response, ending `x` when closed.
std::unique_ptr<Body> BodyOf(std::unique_ptr<Exchange> x);

}  // namespace gw::http_client
