#include "http_client/exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/socket.h>

#include "base/format.h"
#include "http/fields.h"
#include "http/status.h"

namespace gw::http_client {
namespace {

// Cap on the header block of one response.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// libcurl's receive buffer per connection.
constexpr long kReceiveBuffer = 128 * 1024;
// Body bytes held for Read() before the transfer is paused.
constexpr std::size_t kMaxPending = 1024 * 1024;
// Redirect bodies are discarded; past this size the connection is dropped instead.
constexpr int64_t kMaxDrain = 64 * 1024;

// Line endings are cut only at the back, because libcurl passes header lines with their CR LF
// attached: " gzip\r\n" becomes "gzip". The result is a view into `s` and lives no longer than it.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header that may reach the wire: a token for a name, and no CR, LF or NUL
// in the value, which would let the text end the header line and start a new
// one.
bool SafeHeader(std::string_view name, std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop in front of it.
  return http::IsToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A failure to reach or use the proxy: `text` begins "proxyconnect tcp: ".
gw::Error ProxyConnectFailure(std::string text) { return gw::Error::Wrap(std::move(text), ErrProxyConnect()); }

// Owns the exchange behind a response body. Close returns the slot early; without it, destroying
// the body does so through the Exchange destructor.
class ExchangeBody final : public Body {
 public:
  explicit ExchangeBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  gw::Result<std::size_t> Read(char* buf, std::size_t n) override { return x_->Read(buf, n); }
  gw::Result<int64_t> WriteTo(const std::function<gw::Error(std::string_view)>& sink) override {
    return x_->WriteTo(sink);
  }
  void Close() override { x_->Finish(); }

 private:
  std::unique_ptr<Exchange> x_;
};

}  // namespace

Exchange::Exchange(std::shared_ptr<Transport> t, const Request& req, const URLParts& target)
    : transport_(std::move(t)), target_(target) {
  slot_ = transport_->Acquire(Origin(target));
  proxy_ = transport_->ProxyFor(target);
  if (!proxy_.empty()) {
    std::string withScheme = proxy_.find("://") == std::string::npos ? "http://" + proxy_ : proxy_;
    auto p = ParseURL(withScheme);
    proxyHostPort_ = p ? HostPort(*p) : proxy_;
  }
  Configure(req);
}

Exchange::~Exchange() { Finish(); }

// While waiting here, a connected transfer that receives fewer than
// kStallMinBytes in any stretch of the stall limit is ended as timed out. Only
// time spent here counts (the meter runs on pumped time), less the time the
// budget holds the transfer back: neither a caller that is slow to read nor a
// budget that keeps the transfer waiting stalls it.
template <class Until>
void Exchange::Pump(Until until) {
  using Clock = std::chrono::steady_clock;
  pumpEntry_ = Clock::now();
  inPump_ = true;
  struct LeavePump {
    Exchange& x;
    ~LeavePump() {
      x.pumped_ += Clock::now() - x.pumpEntry_;
      x.inPump_ = false;
    }
  } leave{*this};
  while (!done_ && !until()) {
    if (Held()) continue;
    int running = 0;
    curl_multi_perform(slot_->multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(slot_->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (done_ || until()) break;
    if (stop_ && stop_->IsCancelled()) {
      done_ = true;
      result_ = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int waitMs = 1000;
    if (progress_.Any()) {
      const Clock::time_point now = PumpedNow();
      if (!connected_ && Connected()) {
        connected_ = true;
        progress_.Start(now);
      }
      if (connected_) {
        const auto left = progress_.Left(now);
        if (left <= Clock::duration::zero()) {
          done_ = true;
          result_ = CURLE_OPERATION_TIMEDOUT;
          tooSlow_ = progress_.TooSlow(now);
          break;
        }
        waitMs = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 1, 1000));
      }
    }
    if (held_) continue;  // Held waits, on the budget's time
    curl_multi_poll(slot_->multi, nullptr, 0, waitMs, nullptr);
  }
}

bool Exchange::Held() {
  using Clock = std::chrono::steady_clock;
  if (!held_) return false;
  if (stop_ && stop_->IsCancelled()) {
    done_ = true;
    result_ = CURLE_ABORTED_BY_CALLBACK;
    return false;
  }
  const Clock::time_point since = Clock::now();
  if (since < heldUntil_) {
    // The transfer is paused and this thread drives no other: it sleeps,
    // looking at the stop at least once a second.
    std::this_thread::sleep_for(std::min<Clock::duration>(heldUntil_ - since, std::chrono::seconds(1)));
    heldFor_ += Clock::now() - since;
    return true;
  }
  held_ = false;
  // OnWrite asks the budget anew for the piece held back, and may hold it
  // once more.
  Resume();
  return held_;
}

void Exchange::Resume() {
  // libcurl hands the piece it kept to OnWrite at once; a failure there (the
  // sink's) ends the transfer, which the multi handle does not report.
  if (const CURLcode rc = curl_easy_pause(slot_->easy, CURLPAUSE_CONT); rc != CURLE_OK && !done_) {
    done_ = true;
    result_ = rc;
  }
}

std::chrono::steady_clock::time_point Exchange::PumpedNow() const {
  auto pumped = pumped_;
  if (inPump_) pumped += std::chrono::steady_clock::now() - pumpEntry_;
  return std::chrono::steady_clock::time_point(pumped - heldFor_);
}

gw::Error Exchange::AwaitHead() {
  Pump([this] { return headDone_; });
  // A failure after the head belongs to the body and shows when it is read.
  if (headDone_) return gw::Error();
  if (done_ && result_ == CURLE_OK) return gw::ErrEOF();  // ended without a response
  return Failure();
}

// Asks the easy handle, so it must be called before Finish gives the slot away.
int64_t Exchange::ContentLength() const {
  curl_off_t len = -1;
  curl_easy_getinfo(slot_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  return static_cast<int64_t>(len);
}

gw::Result<std::size_t> Exchange::Read(char* buf, std::size_t n) {
  while (pendingOff_ >= pending_.size()) {
    pending_.clear();
    pendingOff_ = 0;
    if (paused_) {
      paused_ = false;
      Resume();
      continue;
    }
    if (done_) {
      if (result_ != CURLE_OK) return std::unexpected(Failure());
      return 0;
    }
    if (finished_) return 0;
    Pump([this] { return pendingOff_ < pending_.size() || paused_; });
  }
  std::size_t take = std::min(n, pending_.size() - pendingOff_);
  std::memcpy(buf, pending_.data() + pendingOff_, take);
  pendingOff_ += take;
  return take;
}

gw::Result<int64_t> Exchange::WriteTo(const std::function<gw::Error(std::string_view)>& sink) {
  int64_t total = 0;
  if (pendingOff_ < pending_.size()) {
    std::string_view rest(pending_.data() + pendingOff_, pending_.size() - pendingOff_);
    if (gw::Error e = sink(rest); !e.ok()) return std::unexpected(e);
    total += static_cast<int64_t>(rest.size());
  }
  pending_.clear();
  pendingOff_ = 0;
  if (finished_) return total;
  sink_ = &sink;
  delivered_ = 0;
  if (paused_) {
    paused_ = false;
    Resume();
  }
  Pump([] { return false; });
  sink_ = nullptr;
  total += delivered_;
  if (!sinkErr_.ok()) return std::unexpected(sinkErr_);
  if (result_ != CURLE_OK) return std::unexpected(Failure());
  return total;
}

// Exactly 65536 bytes still pass; one more makes the sink fail, which aborts the transfer. The
// count is taken after decoding, so a gzip body is measured at its unpacked size. The outcome is
// ignored, as the redirect is followed either way.
void Exchange::Drain() {
  std::function<gw::Error(std::string_view)> discard = [this](std::string_view d) {
    drained_ += static_cast<int64_t>(d.size());
    return drained_ > kMaxDrain ? gw::Error::New("redirect body too large") : gw::Error();
  };
  (void)WriteTo(discard);
}

void Exchange::Finish() {
  if (finished_) return;
  finished_ = true;
  // The transfer must leave the multi handle before the header list is freed, because libcurl uses
  // the list without copying it. Release comes last and leaves slot_ null.
  curl_multi_remove_handle(slot_->multi, slot_->easy);
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  transport_->Release(std::move(slot_));
}

gw::Error Exchange::Failure() const {
  if (headerTooLarge_) return gw::Errorf("response header block exceeds %d bytes; aborted", kMaxHeaderBytes);
  CURLcode code = result_;
  if (!refused_.ok() && code == CURLE_COULDNT_CONNECT) {
    return gw::Error::Wrap(gw::Sprintf("dial tcp %s: %v", HostPort(target_), refused_), refused_);
  }
  long osErr = 0, connectCode = 0;
  curl_off_t connectTime = 0;
  if (slot_) {
    curl_easy_getinfo(slot_->easy, CURLINFO_OS_ERRNO, &osErr);
    curl_easy_getinfo(slot_->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    curl_easy_getinfo(slot_->easy, CURLINFO_CONNECT_TIME_T, &connectTime);
  }
  // libcurl's own message. When it recorded no OS error number, its wording
  // is the only trace of what the socket reported.
  std::string_view detail(errbuf_);
  auto hasText = [&](std::string_view t) { return detail.find(t) != std::string_view::npos; };
  std::string_view curlText = detail.empty() ? std::string_view(curl_easy_strerror(code)) : detail;
  bool viaProxy = !proxy_.empty();
  std::string dialTarget = viaProxy ? proxyHostPort_ : HostPort(target_);
  // Dialling through a proxy means dialling the proxy.
  auto dialFailure = [&](std::string text) {
    return viaProxy ? ProxyConnectFailure("proxyconnect tcp: " + text) : gw::Error::New(std::move(text));
  };

  if (viaProxy && connectCode >= 300) {
    return ProxyConnectFailure(gw::Sprintf("proxyconnect tcp: CONNECT tunnel failed, response %d", connectCode));
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ProxyConnectFailure(gw::Sprintf("proxyconnect tcp: dial tcp: lookup %s: no such host", proxyHostPort_));
    case CURLE_COULDNT_RESOLVE_HOST:
      return dialFailure(gw::Sprintf("dial tcp: lookup %s: no such host", viaProxy ? proxyHostPort_ : target_.Host));
    case CURLE_COULDNT_CONNECT: {
      std::string why;
      if (osErr == ECONNREFUSED || hasText("Connection refused")) why = "connect: connection refused";
      else if (osErr == ETIMEDOUT) why = "i/o timeout";
      else if (osErr == ENETUNREACH) why = "connect: network is unreachable";
      else if (osErr == EHOSTUNREACH) why = "connect: no route to host";
      else why = "connect: " + std::string(curlText);
      return dialFailure(gw::Sprintf("dial tcp %s: %s", dialTarget, why));
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (connectTime == 0) return dialFailure(gw::Sprintf("dial tcp %s: i/o timeout", dialTarget));
      if (tooSlow_) {
        return gw::Errorf("read tcp %s: i/o timeout (fewer than %d KiB/s on average over %ds)", dialTarget,
                          minRateKiBps_, kRateWindow.count());
      }
      return gw::Errorf("read tcp %s: i/o timeout (fewer than %d bytes received in %ds)", dialTarget, kStallMinBytes,
                        stallSeconds_);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      std::string op = code == CURLE_RECV_ERROR ? "read" : "write";
      if (osErr == ECONNRESET || hasText("reset by peer")) {
        return gw::Errorf("%s tcp %s: connection reset: an existing connection was forcibly closed by the remote host",
                          op, dialTarget);
      }
      if (osErr == ECONNABORTED || hasText("aborted")) {
        return gw::Errorf("%s tcp %s: an established connection was aborted", op, dialTarget);
      }
      if (osErr == EPIPE || hasText("Broken pipe")) return gw::Errorf("%s tcp %s: broken pipe", op, dialTarget);
      return gw::Errorf("%s tcp %s: %s", op, dialTarget, curlText);
    }
    case CURLE_GOT_NOTHING:
      return gw::ErrEOF();
    case CURLE_PARTIAL_FILE:
      return gw::ErrUnexpectedEOF();
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return gw::Errorf("tls: %s", curlText);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return gw::Errorf("unsupported protocol scheme %q", target_.Scheme);
    default:
      if (detail.empty()) return gw::Error::New(curl_easy_strerror(code));
      return gw::Errorf("%s: %s", curl_easy_strerror(code), detail);
  }
}

void Exchange::Configure(const Request& req) {
  CURL* e = slot_->easy;
  const ClientConfig& c = transport_->config();
  curl_easy_reset(e);
  errbuf_[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, transport_->share());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Connecting (resolve, TCP, proxy, TLS) is bounded by the dial and
  // handshake limits and by the exchange limit, whichever is shorter.
  int64_t connectMs = 0;
  if (c.DialTimeoutSecond > 0 || c.TLSHandshakeTimeoutSecond > 0) {
    connectMs = (std::max<int64_t>(c.DialTimeoutSecond, 0) + std::max<int64_t>(c.TLSHandshakeTimeoutSecond, 0)) * 1000;
  }
  if (c.TimeoutMinute > 0) {
    int64_t exchangeMs = c.TimeoutMinute * 60 * 1000;
    connectMs = connectMs > 0 ? std::min(connectMs, exchangeMs) : exchangeMs;
  }
  if (connectMs > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
  // A transfer that keeps moving may take as long as it needs; one that
  // receives fewer than kStallMinBytes in a stretch of the stall limit is
  // ended. Pump measures it from the moment the connection is up.
  stallSeconds_ = c.StallTimeoutSecond > 0 ? c.StallTimeoutSecond : c.TimeoutMinute * 60;
  minRateKiBps_ = std::max<int64_t>(c.MinRateKiBps, 0);
  progress_ = TransferRules(std::chrono::seconds(std::max<int64_t>(stallSeconds_, 0)), kStallMinBytes,
                            minRateKiBps_ * 1024, kRateWindow);
  stop_ = req.Stop;
  policy_ = req.Policy;
  share_ = req.Budget ? std::make_unique<net::TransferBudget::Share>(req.Budget, req.Class) : nullptr;
  // A proxy resolves and connects on its own; only direct connections are
  // checked here (the host of every hop is checked by the client).
  if (policy_ && proxy_.empty()) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  }
  secure_ = target_.Scheme == "https";
  if (c.DialKeepAliveSecond > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(c.DialKeepAliveSecond));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(c.DialKeepAliveSecond));
  }
  if (c.IdleConnTimeoutMinute > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(c.IdleConnTimeoutMinute * 60));
  }
  if (c.ExpectContinueTimeoutSecond > 0) {
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(c.ExpectContinueTimeoutSecond * 1000));
  }

  if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  // The client asks for gzip itself only when the caller did not choose an
  // encoding; then it also undoes it. A caller's own choice is passed raw.
  // A HEAD request asks for none: the length it learns is the plain body's.
  bool callerEncoding = false;
  for (const auto& [name, values] : req.Header) {
    if (http::EqualFold(name, "Accept-Encoding")) callerEncoding = true;
    if (http::EqualFold(name, "Host")) continue;  // the host comes from the URL
    for (const auto& v : values) {
      if (!SafeHeader(name, v)) continue;
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
  }
  if (!callerEncoding && req.Method != "HEAD") curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_multi_add_handle(slot_->multi, e);
}

bool Exchange::Connected() const {
  curl_off_t t = 0;
  // For https the TCP time is set while the handshake is still going on, so the time at which TLS
  // finished is used instead.
  curl_easy_getinfo(slot_->easy, secure_ ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &t);
  return t > 0;
}

curl_socket_t Exchange::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(self);
  auto ip = net::IPAddress::FromSockaddr(&address->addr, address->addrlen);
  if (!ip) {
    x->refused_ = gw::Error::Wrap("address family refused", net::ErrUpstreamRefused());
    return CURL_SOCKET_BAD;
  }
  if (gw::Error err = x->policy_->CheckEndpoint(x->target_.Host, x->target_.Port, &*ip); !err.ok()) {
    x->refused_ = err;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  std::size_t len = size * n;
  x->progress_.Add(static_cast<int64_t>(len), x->PumpedNow());
  if (x->headDone_) return len;  // trailers
  x->headerBytes_ += len;
  if (x->headerBytes_ > kMaxHeaderBytes) {
    x->headerTooLarge_ = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->header_.clear();
    x->lastHeader_.clear();
    auto sp = line.find(' ');
    x->proto_ = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : TrimOWS(line.substr(sp + 1));
    auto sp2 = rest.find(' ');
    x->status_ = std::atoi(std::string(rest.substr(0, sp2)).c_str());
    x->reason_ = sp2 == std::string_view::npos ? std::string() : std::string(TrimOWS(rest.substr(sp2 + 1)));
    if (x->reason_.empty()) x->reason_ = std::string(http::StatusText(x->status_));
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (x->status_ >= 200) x->headDone_ = true;  // interim 1xx answers are skipped
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x->lastHeader_.empty()) {
    auto& values = x->header_[x->lastHeader_];
    if (!values.empty()) values.back() += " " + std::string(TrimOWS(line));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->lastHeader_ = http::CanonicalHeaderKey(TrimOWS(line.substr(0, colon)));
  x->header_[x->lastHeader_].emplace_back(TrimOWS(line.substr(colon + 1)));
  return len;
}

size_t Exchange::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  std::size_t len = size * n;
  // A paused piece comes again on resumption: it counts once it is taken.
  if (x->sink_ == nullptr && x->pending_.size() - x->pendingOff_ >= kMaxPending) {
    x->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (x->share_) {
    if (const auto wait = x->share_->Ask(static_cast<int64_t>(len)); wait > wait.zero()) {
      x->held_ = true;
      x->heldUntil_ = std::chrono::steady_clock::now() + wait;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  x->progress_.Add(static_cast<int64_t>(len), x->PumpedNow());
  if (x->sink_ != nullptr) {
    if (gw::Error e = (*x->sink_)(std::string_view(data, len)); !e.ok()) {
      x->sinkErr_ = e;
      return 0;
    }
    x->delivered_ += static_cast<int64_t>(len);
    return len;
  }
  x->pending_.append(data, len);
  return len;
}

std::unique_ptr<Body> BodyOf(std::unique_ptr<Exchange> x) { return std::make_unique<ExchangeBody>(std::move(x)); }

}  // namespace gw::http_client
