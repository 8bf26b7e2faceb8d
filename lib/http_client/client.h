// The gateway's outbound HTTP/1.1 client on libcurl: requests, streaming
// responses, and the client that runs one exchange after another along a
// redirect chain. It is the one client that speaks to package servers:
// downloads and size probes alike go through Do, so the proxy choice, TLS
// checks, time limits and upstream policy set up for each exchange hold for
// every outbound request.
//
//   auto c = http_client::TLS(config, /*ignoreProxy=*/false);
//   auto req = http_client::NewRequest("GET", url);
//   if (!req) ...
//   auto resp = c->Do(*req);          // returns once the final head arrived
//   if (!resp) ... resp.error() ...
//   resp->Body->WriteTo(sink);        // the body streams; never buffered whole
//
// Only http and https are spoken, for requests and for every redirect hop.
// Redirects are followed by the client itself, one hop at a time, asking the
// request's own redirect policy (or the client's, or DefaultCheckRedirect)
// before each hop, so that concurrent requests on one client each keep their
// own policy. Time limits: connecting (DNS, TCP, proxy and TLS handshake) and
// a stalled transfer (fewer than 1 KiB in a stretch of the stall limit,
// counting only time the request's budget lets it run); a transfer that keeps
// moving has no overall limit.
//
// Thread-safe: one Client serves any number of concurrent requests; idle
// connections, TLS sessions and DNS answers are shared among them. A Response
// and its Body belong to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/fields.h"
#include "http_client/config.h"
#include "net/transfer_budget.h"
#include "net/upstream_policy.h"

namespace gw::http_client {

// Header set: canonical name (http::CanonicalHeaderKey) -> values in order.
using Header = http::HeaderMap;

struct Request;
// Decides whether to follow a redirect: `next` is the request about to be
// sent (its headers may be changed), `via` the requests already made, oldest
// first. A non-empty error stops the exchange with that error.
using CheckRedirectFunc = std::function<gw::Error(Request& next, const std::vector<Request>& via)>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  http_client::Header Header;
  // This request's redirect policy; when empty the client's applies.
  CheckRedirectFunc CheckRedirect;
  // When cancelled, the exchange (and its body) ends within about a second
  // with CURLE_ABORTED_BY_CALLBACK, also while nothing arrives. Null: never.
  ContextPtr Stop;
  // Where this request and every redirect hop may go: the host of each hop
  // is checked before it is sent, and the address of every connection opened
  // directly (not through a proxy) just before it is opened. A refusal fails
  // the exchange with an error that Is(net::ErrUpstreamRefused()). A pooled
  // connection was checked when it was opened. Null: anywhere.
  net::UpstreamPolicyPtr Policy;
  // The WAN budget the response body is paced by, on every hop, with this
  // transfer's class: body bytes are received only as the budget grants
  // them, and time the budget holds the transfer back does not count toward
  // the stall limit. Null: unpaced.
  net::TransferBudgetPtr Budget;
  net::TransferClass Class = net::TransferClass::kEndpoint;

  // Replaces the header's values with `value` (canonical name).
  void SetHeader(std::string_view name, std::string value);
  // The first value, or "".
  std::string GetHeader(std::string_view name) const;
};

// A request with a URL that parses; any scheme is accepted here (the client
// refuses all but http and https when sending). Error: parse "<url>": <why>.
gw::Result<Request> NewRequest(std::string method, std::string url);

// The policy for requests and clients that set none: nine redirects are
// followed, the tenth is refused with kTooManyRedirects.
gw::Error DefaultCheckRedirect(Request& next, const std::vector<Request>& via);
inline constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";

// A response body streaming from the network.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes; 0 at the end of the body.
  virtual gw::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Hands everything not read yet to `sink` as it arrives; a sink error stops
  // the transfer and is returned. Returns the number of bytes handed over.
  virtual gw::Result<int64_t> WriteTo(const std::function<gw::Error(std::string_view)>& sink) = 0;
  // Ends the exchange (a transfer still running is abandoned). Idempotent.
  virtual void Close() = 0;
};

struct Response {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Proto;  // "HTTP/1.1"
  http_client::Header Header;
  int64_t ContentLength = -1;  // -1: unknown
  std::unique_ptr<http_client::Body> Body;  // never null
  http_client::Request Request;  // the request that produced this response (the last hop)

  std::string GetHeader(std::string_view name) const;
};

// The sentinel behind every failure to reach or use the proxy, whose texts
// begin "proxyconnect tcp: ": err.Is(ErrProxyConnect()) tells a proxy at
// fault from any other failure, through every layer that wraps the error.
const gw::Error& ErrProxyConnect();

// The connection transport: pool, time-outs, keep-alive and proxy (see
// transport.h, internal to this module).
class Transport;

class Client {
 public:
  Client(std::shared_ptr<Transport> t, bool tlsSessionReuse);
  ~Client();

  // Sends `req`, following redirects, and returns once the final response's
  // head has arrived; the body streams through Response::Body. Errors read
  // `<Method> "<url>": <cause>` with the cause in the usual network wording
  // ("dial tcp: lookup h: no such host", "connect: connection refused",
  // "i/o timeout", "proxyconnect tcp: ...") and keep the cause behind them.
  gw::Result<Response> Do(const Request& req);
  // The size of what `url` names as its server announces it: a HEAD request
  // sent through Do, so it meets the same proxy choice, time limits, TLS
  // checks and `policy` (on every hop) as any other request. Redirects are
  // followed by DefaultCheckRedirect whatever the client's own policy; `stop`
  // acts as Request::Stop. Returns the Content-Length of a final 200 when it
  // is positive. Errors: those of Do; "Could not determine download size" for
  // a final 200 without a positive length; "Status <code> <reason>" ("Status
  // 404 Not Found") for any other final status.
  gw::Result<int64_t> ProbeSize(const std::string& url, const net::UpstreamPolicyPtr& policy,
                                const ContextPtr& stop = nullptr);
  // The policy for requests that carry none of their own.
  void SetCheckRedirect(CheckRedirectFunc policy);

 private:
  const std::shared_ptr<Transport> transport_;
  gw::Mutex mu_;
  CheckRedirectFunc checkRedirect_ GUARDED_BY(mu_);
};

// A client on its own transport (pool, caches, proxy choice; see ProxyChoice).
std::shared_ptr<Client> Basic(const ClientConfig& config, bool ignoreProxy);
// Like Basic, and TLS sessions are resumed across connections; certificates
// are checked against the system roots and the host name.
std::shared_ptr<Client> TLS(const ClientConfig& config, bool ignoreProxy);

}  // namespace gw::http_client
