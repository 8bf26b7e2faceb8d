// The gateway's outbound HTTP/1.1 client on libcurl, and the builders that
// turn settings into a configured client: `transport` (connection pool,
// time-outs, proxy), `proxy` (fixed or from the environment), `Basic` and
// `TLS`.
//
//   auto c = httpclient::TLS(config, /*ignoreProxy=*/false);
//   auto req = httpclient::NewRequest("GET", url);
//   if (!req) ...
//   auto resp = c->Do(*req);          // returns once the final head arrived
//   if (!resp) ... resp.error() ...
//   resp->Body->WriteTo(sink);        // the body streams; never buffered whole
//
// Only http and https are spoken, for requests and for every redirect hop.
// Redirects are followed by the client itself, one hop at a time, asking the
// request's own redirect policy (or the client's, or the default of at most
// nine redirects) before each hop, so that concurrent requests on one client
// each keep their own policy. Time limits: connecting (DNS, TCP, proxy and TLS
// handshake) and a stalled transfer (no byte for the stall limit); a transfer
// that keeps moving has no overall limit.
//
// Thread-safe: one Client serves any number of concurrent requests; idle
// connections, TLS sessions and DNS answers are shared among them. A Response
// and its Body belong to one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gw::httpclient {

struct Proxy {
  std::string Address;  // host name or address; empty: no fixed proxy
  int64_t Port = 0;
  std::string UserName;  // carried along, not used for connecting
  std::string Password;
  std::string Protocol;  // URL scheme of the proxy, such as "http"
};

// The builders' settings. Zero leaves the library default in force.
struct Config {
  int64_t TimeoutMinute = 0;  // limit on connecting and on a stalled transfer
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  int64_t MaxConnsPerHost = 0;  // 0: no limit
  int64_t IdleConnTimeoutMinute = 0;
  int64_t DialTimeoutSecond = 0;
  int64_t DialKeepAliveSecond = 0;
  int64_t TLSHandshakeTimeoutSecond = 0;
  int64_t ExpectContinueTimeoutSecond = 0;
  httpclient::Proxy Proxy;
  bool UseIEProxy = false;  // take the proxy from the process environment
  // Abort a transfer that receives no byte for this many seconds; 0 means
  // TimeoutMinute minutes.
  int64_t StallTimeoutSecond = 0;
};

// Header set: canonical name -> values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type". A name that is not a valid token is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct Request;
// Decides whether to follow a redirect: `next` is the request about to be
// sent (its headers may be changed), `via` the requests already made, oldest
// first. A non-empty error stops the exchange with that error.
using CheckRedirectFunc = std::function<gw::Error(Request& next, const std::vector<Request>& via)>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  httpclient::Header Header;
  // This request's redirect policy; when empty the client's applies.
  CheckRedirectFunc CheckRedirect;

  // Replaces the header's values with `value` (canonical name).
  void SetHeader(std::string_view name, std::string value);
  // The first value, or "".
  std::string GetHeader(std::string_view name) const;
};

// A request with a URL that parses; any scheme is accepted here (the client
// refuses all but http and https when sending). Error: parse "<url>": <why>.
std::expected<Request, gw::Error> NewRequest(std::string method, std::string url);

// Parts of a URL the client and its users need.
struct URLParts {
  std::string Scheme;  // lower case
  std::string Host;    // as in the URL, IPv6 without brackets
  std::string Port;    // explicit or the scheme's default
  std::string Path;
  std::string Query;
};
std::expected<URLParts, gw::Error> ParseURL(std::string_view url);
// `ref` resolved against `base` (a Location header against the request URL).
std::expected<std::string, gw::Error> ResolveReference(std::string_view base, std::string_view ref);
// The URL with its query part removed.
std::string WithoutQuery(std::string_view url);

// A response body streaming from the network.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes; 0 at the end of the body.
  virtual std::expected<std::size_t, gw::Error> Read(char* buf, std::size_t n) = 0;
  // Hands everything not read yet to `sink` as it arrives; a sink error stops
  // the transfer and is returned. Returns the number of bytes handed over.
  virtual std::expected<int64_t, gw::Error> WriteTo(const std::function<gw::Error(std::string_view)>& sink) = 0;
  // Ends the exchange (a transfer still running is abandoned). Idempotent.
  virtual void Close() = 0;
};

struct Response {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Proto;  // "HTTP/1.1"
  httpclient::Header Header;
  int64_t ContentLength = -1;  // -1: unknown
  std::unique_ptr<httpclient::Body> Body;  // never null
  httpclient::Request Request;  // the request that produced this response (the last hop)

  std::string GetHeader(std::string_view name) const;
};

// Chooses the proxy for a request URL: a proxy URL, or "" to go direct.
using ProxyFunc = std::function<std::string(const URLParts& target)>;

// The proxy the process environment names for `target`, after the usual
// conventions of the platform's HTTP tools: http_proxy (lower case only) for
// http, https_proxy or HTTPS_PROXY for https, then all_proxy / ALL_PROXY;
// hosts matched by no_proxy / NO_PROXY ("*", a host, or a domain suffix) go
// direct.
std::string EnvironmentProxy(const URLParts& target);

// The proxy choice of `config`: the fixed proxy "%s://%s:%d" (Protocol,
// Address, Port) when Address is set and that URL parses, otherwise the
// environment's.
ProxyFunc proxy(const Config& config);

// The connection transport: pool, time-outs, keep-alive and proxy. Opaque.
class Transport;
std::shared_ptr<Transport> transport(const Config& config, bool ignoreProxy);

class Client {
 public:
  Client(std::shared_ptr<Transport> t, bool tlsSessionReuse);
  ~Client();

  // Sends `req`, following redirects, and returns once the final response's
  // head has arrived; the body streams through Response::Body. Errors read
  // `<Method> "<url>": <cause>` with the cause in the usual network wording
  // ("dial tcp: lookup h: no such host", "connect: connection refused",
  // "i/o timeout", "proxyconnect tcp: ...").
  std::expected<Response, gw::Error> Do(const Request& req);
  // The policy for requests that carry none of their own.
  void SetCheckRedirect(CheckRedirectFunc policy);

 private:
  std::shared_ptr<Transport> transport_;
  std::mutex mu_;  // guards checkRedirect_
  CheckRedirectFunc checkRedirect_;
};

// A client on transport(config, ignoreProxy).
std::shared_ptr<Client> Basic(const Config& config, bool ignoreProxy);
// Like Basic, and TLS sessions are resumed across connections; certificates
// are checked against the system roots and the host name.
std::shared_ptr<Client> TLS(const Config& config, bool ignoreProxy);

// The text of the client's default refusal of the tenth redirect.
inline constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";

}  // namespace gw::httpclient
