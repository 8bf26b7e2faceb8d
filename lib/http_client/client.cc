/*
 * Sends a request and follows its redirects until a response is final. Client::Do runs one
 * Exchange per hop over the shared transport: it parses the address, applies the request's
 * endpoint policy, waits for the head, then either returns the response with its body still to be
 * read or builds the next request. ProbeSize is a HEAD request through the same loop. The redirect
 * policy is the only member guarded by the mutex here.
 */
#include "http_client/client.h"

#include "base/format.h"
#include "http_client/exchange.h"
#include "http_client/transport.h"
#include "http_client/url.h"

namespace gw::http_client {
namespace {

// Only the looked-up name is made canonical, so a key stored in another form is not found. A
// missing header and an empty value both give "".
std::string FirstValue(const Header& h, std::string_view name) {
  auto it = h.find(http::CanonicalHeaderKey(name));
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

// "Get", "Head": the method as it opens an error text.
std::string MethodWord(std::string_view method) {
  std::string m = http::AsciiLowered(method);
  if (!m.empty()) m[0] = http::AsciiUpper(m[0]);
  return m;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry credentials for one origin.
bool IsCredentialHeader(std::string_view canonical) {
  // Compares exactly, so it relies on the keys being canonical, as SetHeader stores them.
  return canonical == "Authorization" || canonical == "Proxy-Authorization" || canonical == "Cookie" ||
         canonical == "Cookie2" || canonical == "Www-Authenticate";
}

}  // namespace

void Request::SetHeader(std::string_view name, std::string value) {
  // Replaces all earlier values of the name rather than adding one.
  Header[http::CanonicalHeaderKey(name)] = {std::move(value)};
}

std::string Request::GetHeader(std::string_view name) const { return FirstValue(Header, name); }

std::string Response::GetHeader(std::string_view name) const { return FirstValue(Header, name); }

gw::Result<Request> NewRequest(std::string method, std::string url) {
  auto encoded = EncodedURL(url);
  if (!encoded) return std::unexpected(encoded.error());
  Request r;
  r.Method = std::move(method);
  // The wire form, so that an address with a space reaches the transfer.
  r.URL = *encoded == url ? std::move(url) : std::move(*encoded);
  return r;
}

gw::Error DefaultCheckRedirect(Request&, const std::vector<Request>& via) {
  // `via` holds the requests already sent, so the tenth redirect is refused: at most ten requests
  // go out.
  if (via.size() >= 10) return gw::Error::New(std::string(kTooManyRedirects));
  return gw::Error();
}

const gw::Error& ErrProxyConnect() {
  static const gw::Error e = gw::Error::New("proxyconnect");
  return e;
}

Client::Client(std::shared_ptr<Transport> t, bool tlsSessionReuse) : transport_(std::move(t)) {
  // Goes through the member because `t` has been moved from by now.
  if (tlsSessionReuse) transport_->EnableSessionReuse();
}

Client::~Client() = default;

void Client::SetCheckRedirect(CheckRedirectFunc policy) {
  gw::MutexLock lock(mu_);
  checkRedirect_ = std::move(policy);
}

gw::Result<Response> Client::Do(const Request& first) {
  // The request's own policy wins over the client's, and the default comes last. The client's is
  // copied under the lock and called outside it, so a later SetCheckRedirect does not affect a
  // call in progress.
  CheckRedirectFunc policy = first.CheckRedirect;
  if (!policy) {
    gw::MutexLock lock(mu_);
    policy = checkRedirect_;
  }
  if (!policy) policy = DefaultCheckRedirect;

  std::vector<Request> via;
  Request req = first;
  for (;;) {
    // Captures `req` by reference, so the text names the hop current when it is called, as in `Get
    // "<url>": <cause>`.
    auto fail = [&](const gw::Error& cause) {
      return std::unexpected(gw::Error::Wrap(gw::Sprintf("%s %q: %v", MethodWord(req.Method), req.URL, cause), cause));
    };
    auto target = ParseURL(req.URL);
    if (!target) return std::unexpected(target.error());
    if (target->Scheme != "http" && target->Scheme != "https") {
      return fail(gw::Errorf("unsupported protocol scheme %q", target->Scheme));
    }
    // Runs on every pass, so a redirect target is checked before its exchange is created.
    if (req.Policy) {
      if (gw::Error err = req.Policy->CheckEndpoint(target->Host, target->Port); !err.ok()) return fail(err);
    }
    auto x = std::make_unique<Exchange>(transport_, req, *target);
    if (gw::Error err = x->AwaitHead(); !err.ok()) return fail(err);

    std::string location;
    // A redirect status without a Location, or with an empty one, is returned to the caller as an
    // ordinary response.
    if (IsRedirect(x->status())) location = FirstValue(x->header(), "Location");
    if (location.empty()) {
      Response resp;
      resp.StatusCode = x->status();
      resp.Status = gw::Sprintf("%d %s", x->status(), x->reason());
      resp.Proto = x->proto();
      resp.Header = x->header();
      resp.ContentLength = x->ContentLength();
      resp.Request = req;
      // Must come last: it gives up ownership of the exchange that the fields above are read from.
      resp.Body = BodyOf(std::move(x));
      return resp;
    }

    // Follow: the next hop, decided by the policy before anything is sent.
    int status = x->status();
    x->Drain();
    x->Finish();
    auto nextURL = ResolveReference(req.URL, location);
    if (!nextURL) return fail(gw::Errorf("failed to parse Location header %q: %v", location, nextURL.error()));
    Request next;
    next.URL = *nextURL;
    next.Method = req.Method;
    // A POST answered with 302 continues as GET, whereas 307 and 308 keep the method. HEAD stays
    // HEAD, which ProbeSize depends on.
    if ((status == 301 || status == 302 || status == 303) && req.Method != "GET" && req.Method != "HEAD") {
      next.Method = "GET";
    }
    next.Header = req.Header;
    next.Stop = req.Stop;
    next.Policy = req.Policy;
    next.Budget = req.Budget;
    next.Class = req.Class;
    auto nextTarget = ParseURL(next.URL);
    // Compared with the previous hop. Headers are copied from hop to hop, so credentials dropped
    // on leaving an origin do not return if a later redirect leads back. An address that fails to
    // parse is refused at the top of the loop.
    if (nextTarget && Origin(*nextTarget) != Origin(*target)) {
      for (auto it = next.Header.begin(); it != next.Header.end();) {
        it = IsCredentialHeader(it->first) ? next.Header.erase(it) : std::next(it);
      }
    }
    via.push_back(req);
    if (gw::Error err = policy(next, via); !err.ok()) {
      // Makes the error name the refused target instead of the request that led to it.
      req = next;
      return fail(err);
    }
    req = std::move(next);
  }
}

gw::Result<int64_t> Client::ProbeSize(const std::string& url, const net::UpstreamPolicyPtr& policy,
                                      const ContextPtr& stop) {
  auto req = NewRequest("HEAD", url);
  if (!req) return std::unexpected(req.error());
  // Set on the request so that a policy installed with SetCheckRedirect does not apply to probes.
  req->CheckRedirect = DefaultCheckRedirect;
  req->Policy = policy;
  req->Stop = stop;
  auto resp = Do(*req);
  if (!resp) return std::unexpected(resp.error());
  resp->Body->Close();
  if (resp->StatusCode != 200) return std::unexpected(gw::Errorf("Status %s", resp->Status));
  // Zero counts as unknown too, so probing an empty file is an error.
  if (resp->ContentLength <= 0) return std::unexpected(gw::Error::New("Could not determine download size"));
  return resp->ContentLength;
}

std::shared_ptr<Client> Basic(const ClientConfig& config, bool ignoreProxy) {
  return std::make_shared<Client>(NewTransport(config, ignoreProxy), false);
}

std::shared_ptr<Client> TLS(const ClientConfig& config, bool ignoreProxy) {
  return std::make_shared<Client>(NewTransport(config, ignoreProxy), true);
}

}  // namespace gw::http_client
