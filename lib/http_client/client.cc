#include "http/status.h"
#include "http_client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/format.h"

namespace gw::httpclient {
namespace {

// Cap on the header block of one response.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// libcurl's receive buffer per connection.
constexpr long kReceiveBuffer = 128 * 1024;
// Body bytes held for Read() before the transfer is paused.
constexpr std::size_t kMaxPending = 1024 * 1024;
// Redirect bodies are discarded; past this size the connection is dropped instead.
constexpr int64_t kMaxDrain = 64 * 1024;
constexpr int64_t kDefaultMaxIdle = 100;
constexpr int64_t kDefaultMaxIdlePerHost = 2;

void GlobalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view StatusText(int code) { return httpstatus::StatusText(static_cast<int>(code)); }

// "Get", "Head": the method as it opens an error text.
std::string MethodWord(std::string_view method) {
  std::string m = Lower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

std::string HostPort(const URLParts& u) {
  if (u.Host.find(':') != std::string::npos) return "[" + u.Host + "]:" + u.Port;
  return u.Host + ":" + u.Port;
}

std::string Origin(const URLParts& u) { return u.Scheme + "://" + Lower(HostPort(u)); }

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// A header value or name that must not reach the wire: CR, LF or NUL would
// let the text end the header line and start a new one.
bool SafeHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Which no_proxy entry, if any, sends `host` direct.
bool NoProxyMatches(std::string_view list, std::string_view host) {
  std::string h = Lower(host);
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = Lower(list.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (h == entry) return true;
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// ---- Headers, requests, URLs ------------------------------------------------

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Request::SetHeader(std::string_view name, std::string value) {
  Header[CanonicalHeaderKey(name)] = {std::move(value)};
}

std::string Request::GetHeader(std::string_view name) const {
  auto it = Header.find(CanonicalHeaderKey(name));
  return it == Header.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Response::GetHeader(std::string_view name) const {
  auto it = Header.find(CanonicalHeaderKey(name));
  return it == Header.end() || it->second.empty() ? std::string() : it->second.front();
}

std::expected<URLParts, gw::Error> ParseURL(std::string_view url) {
  CurlUrl u;
  std::string s(url);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(gw::Errorf("parse %q: %s", s, curl_url_strerror(rc)));
  }
  URLParts p;
  p.Scheme = Lower(u.Get(CURLUPART_SCHEME).value_or(""));
  p.Host = u.Get(CURLUPART_HOST).value_or("");
  if (p.Host.size() > 2 && p.Host.front() == '[' && p.Host.back() == ']') p.Host = p.Host.substr(1, p.Host.size() - 2);
  p.Port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  p.Path = u.Get(CURLUPART_PATH).value_or("/");
  p.Query = u.Get(CURLUPART_QUERY).value_or("");
  return p;
}

std::expected<std::string, gw::Error> ResolveReference(std::string_view base, std::string_view ref) {
  CurlUrl u;
  std::string b(base), r(ref);
  if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected(gw::Errorf("parse %q: invalid base URL", b));
  }
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(gw::Errorf("parse %q: %s", r, curl_url_strerror(rc)));
  }
  auto out = u.Get(CURLUPART_URL);
  if (!out) return std::unexpected(gw::Errorf("parse %q: invalid URL", r));
  return *out;
}

std::string WithoutQuery(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  auto frag = url.find('#', q);
  std::string out(url.substr(0, q));
  if (frag != std::string_view::npos) out += url.substr(frag);
  return out;
}

std::expected<Request, gw::Error> NewRequest(std::string method, std::string url) {
  if (auto p = ParseURL(url); !p) return std::unexpected(p.error());
  Request r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  return r;
}

// ---- Proxy choice -----------------------------------------------------------

std::string EnvironmentProxy(const URLParts& target) {
  std::string noProxy = Getenv("no_proxy");
  if (noProxy.empty()) noProxy = Getenv("NO_PROXY");
  if (!noProxy.empty() && NoProxyMatches(noProxy, target.Host)) return "";
  std::string p;
  if (target.Scheme == "https") {
    p = Getenv("https_proxy");
    if (p.empty()) p = Getenv("HTTPS_PROXY");
  } else if (target.Scheme == "http") {
    p = Getenv("http_proxy");  // the upper-case form is left alone on purpose (CGI sets HTTP_PROXY)
  }
  if (p.empty()) p = Getenv("all_proxy");
  if (p.empty()) p = Getenv("ALL_PROXY");
  return p;
}

ProxyFunc proxy(const Config& config) {
  if (config.Proxy.Address.empty()) return EnvironmentProxy;
  std::string fixed = gw::Sprintf("%s://%s:%d", config.Proxy.Protocol, config.Proxy.Address, config.Proxy.Port);
  auto parsed = ParseURL(fixed);
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) return EnvironmentProxy;
  return [fixed](const URLParts&) { return fixed; };
}

// ---- Transport --------------------------------------------------------------

// One reusable transfer slot: a multi handle holding the connection cache and
// the easy handle driven through it.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // of the last transfer, to prefer warm connections
  std::chrono::steady_clock::time_point idleSince;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
  }
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);  // closes cached connections
    if (easy) curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

class Transport {
 public:
  explicit Transport(const Config& c, bool ignoreProxy) : config_(c) {
    GlobalInit();
    if (ignoreProxy) {
      proxy_ = [](const URLParts&) { return std::string(); };
    } else if (c.UseIEProxy) {
      proxy_ = EnvironmentProxy;
    } else {
      proxy_ = proxy(c);
    }
    maxIdle_ = c.MaxIdleConns > 0 ? c.MaxIdleConns : kDefaultMaxIdle;
    maxIdlePerHost_ = c.MaxIdleConnsPerHost > 0 ? c.MaxIdleConnsPerHost : kDefaultMaxIdlePerHost;
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Transport() {
    idle_.clear();
    curl_share_cleanup(share_);
  }

  // Shares TLS sessions among all transfers. Called before the first transfer.
  void EnableSessionReuse() {
    std::call_once(sessionOnce_, [this] { curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION); });
  }

  std::unique_ptr<Slot> Acquire(const std::string& origin) {
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> slot;
    {
      std::lock_guard lock(poolMu_);
      auto now = std::chrono::steady_clock::now();
      if (config_.IdleConnTimeoutMinute > 0) {
        auto limit = std::chrono::minutes(config_.IdleConnTimeoutMinute);
        for (auto it = idle_.begin(); it != idle_.end();) {
          if (now - (*it)->idleSince > limit) {
            expired.push_back(std::move(*it));
            it = idle_.erase(it);
          } else {
            ++it;
          }
        }
      }
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& s) { return s->origin == origin; });
      if (it == idle_.rend() && !idle_.empty()) it = idle_.rbegin();
      if (it != idle_.rend()) {
        slot = std::move(*it);
        idle_.erase(std::next(it).base());
      }
    }
    if (!slot) slot = std::make_unique<Slot>();
    slot->origin = origin;
    return slot;
  }

  void Release(std::unique_ptr<Slot> slot) {
    std::unique_ptr<Slot> dropped;
    std::lock_guard lock(poolMu_);
    auto sameHost = std::count_if(idle_.begin(), idle_.end(), [&](const auto& s) { return s->origin == slot->origin; });
    if (sameHost >= maxIdlePerHost_) {
      dropped = std::move(slot);
      return;
    }
    if (static_cast<int64_t>(idle_.size()) >= maxIdle_) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    slot->idleSince = std::chrono::steady_clock::now();
    idle_.push_back(std::move(slot));
  }

  const Config& config() const { return config_; }
  CURLSH* share() const { return share_; }
  std::string ProxyFor(const URLParts& u) const { return proxy_(u); }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  Config config_;
  ProxyFunc proxy_;
  int64_t maxIdle_;
  int64_t maxIdlePerHost_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;  // one per kind of shared data
  std::once_flag sessionOnce_;
  std::mutex poolMu_;  // guards idle_
  std::vector<std::unique_ptr<Slot>> idle_;  // oldest first
};

std::shared_ptr<Transport> transport(const Config& config, bool ignoreProxy) {
  return std::make_shared<Transport>(config, ignoreProxy);
}

namespace {

// ---- One request/response exchange on one slot ------------------------------

class Exchange {
 public:
  Exchange(std::shared_ptr<Transport> t, const Request& req, const URLParts& target)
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

  ~Exchange() { Finish(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Drives the transfer until the final response head is in or it ended.
  gw::Error AwaitHead() {
    Pump([this] { return headDone_; });
    // A failure after the head belongs to the body and shows when it is read.
    if (headDone_) return gw::Error();
    if (done_ && result_ == CURLE_OK) return gw::Error::New("EOF");  // ended without a response
    return Failure();
  }

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& proto() const { return proto_; }
  const Header& header() const { return header_; }
  const std::string& proxyUsed() const { return proxy_; }

  int64_t ContentLength() const {
    curl_off_t len = -1;
    curl_easy_getinfo(slot_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    return static_cast<int64_t>(len);
  }

  std::expected<std::size_t, gw::Error> Read(char* buf, std::size_t n) {
    while (pendingOff_ >= pending_.size()) {
      pending_.clear();
      pendingOff_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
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

  std::expected<int64_t, gw::Error> WriteTo(const std::function<gw::Error(std::string_view)>& sink) {
    int64_t total = 0;
    if (pendingOff_ < pending_.size()) {
      std::string_view rest(pending_.data() + pendingOff_, pending_.size() - pendingOff_);
      if (gw::Error e = sink(rest)) return std::unexpected(e);
      total += static_cast<int64_t>(rest.size());
    }
    pending_.clear();
    pendingOff_ = 0;
    if (finished_) return total;
    sink_ = &sink;
    delivered_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    Pump([] { return false; });
    sink_ = nullptr;
    total += delivered_;
    if (sinkErr_) return std::unexpected(sinkErr_);
    if (result_ != CURLE_OK) return std::unexpected(Failure());
    return total;
  }

  // Reads a redirect's body to its end so the connection can be reused; a
  // large one is abandoned instead.
  void Drain() {
    std::function<gw::Error(std::string_view)> discard = [this](std::string_view d) {
      drained_ += static_cast<int64_t>(d.size());
      return drained_ > kMaxDrain ? gw::Error::New("redirect body too large") : gw::Error();
    };
    (void)WriteTo(discard);
  }

  // Detaches the transfer and gives the slot back to the pool.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    curl_multi_remove_handle(slot_->multi, slot_->easy);
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    transport_->Release(std::move(slot_));
  }

  // The failure of the transfer in the network's usual wording.
  gw::Error Failure() const {
    if (headerTooLarge_) return gw::Errorf("response header block exceeds %d bytes; aborted", kMaxHeaderBytes);
    CURLcode code = result_;
    long osErr = 0, connectCode = 0;
    curl_off_t connectTime = 0;
    if (slot_) {
      curl_easy_getinfo(slot_->easy, CURLINFO_OS_ERRNO, &osErr);
      curl_easy_getinfo(slot_->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      curl_easy_getinfo(slot_->easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    }
    std::string_view detail(errbuf_);
    bool viaProxy = !proxy_.empty();
    std::string dialTarget = viaProxy ? proxyHostPort_ : HostPort(target_);
    std::string prefix = viaProxy ? "proxyconnect tcp: " : "";
    auto hasText = [&](std::string_view t) { return detail.find(t) != std::string_view::npos; };

    if (viaProxy && connectCode >= 300) {
      return gw::Errorf("proxyconnect tcp: CONNECT tunnel failed, response %d", connectCode);
    }
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
        return gw::Errorf("proxyconnect tcp: dial tcp: lookup %s: no such host", proxyHostPort_);
      case CURLE_COULDNT_RESOLVE_HOST:
        return gw::Errorf("%sdial tcp: lookup %s: no such host", prefix, viaProxy ? proxyHostPort_ : target_.Host);
      case CURLE_COULDNT_CONNECT: {
        std::string why;
        if (osErr == ECONNREFUSED || hasText("Connection refused")) why = "connect: connection refused";
        else if (osErr == ETIMEDOUT) why = "i/o timeout";
        else if (osErr == ENETUNREACH) why = "connect: network is unreachable";
        else if (osErr == EHOSTUNREACH) why = "connect: no route to host";
        else why = "connect: " + std::string(detail.empty() ? curl_easy_strerror(code) : detail);
        return gw::Errorf("%sdial tcp %s: %s", prefix, dialTarget, why);
      }
      case CURLE_OPERATION_TIMEDOUT:
        if (connectTime == 0) return gw::Errorf("%sdial tcp %s: i/o timeout", prefix, dialTarget);
        return gw::Errorf("read tcp %s: i/o timeout (no data received for %ds)", dialTarget, stallSeconds_);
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
        return gw::Errorf("%s tcp %s: %s", op, dialTarget, detail.empty() ? curl_easy_strerror(code) : detail);
      }
      case CURLE_GOT_NOTHING:
        return gw::Error::New("EOF");
      case CURLE_PARTIAL_FILE:
        return gw::Error::New("unexpected EOF");
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
        return gw::Errorf("tls: %s", detail.empty() ? curl_easy_strerror(code) : detail);
      case CURLE_UNSUPPORTED_PROTOCOL:
        return gw::Errorf("unsupported protocol scheme %q", target_.Scheme);
      default:
        if (detail.empty()) return gw::Error::New(curl_easy_strerror(code));
        return gw::Errorf("%s: %s", curl_easy_strerror(code), detail);
    }
  }

 private:
  void Configure(const Request& req) {
    CURL* e = slot_->easy;
    const Config& c = transport_->config();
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
    // receives nothing for the stall limit is ended.
    // The silence is measured by Pump from the moment the connection is up.
    stallSeconds_ = c.StallTimeoutSecond > 0 ? c.StallTimeoutSecond : c.TimeoutMinute * 60;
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
    bool callerEncoding = false;
    for (const auto& [name, values] : req.Header) {
      if (EqualFold(name, "Accept-Encoding")) callerEncoding = true;
      if (EqualFold(name, "Host")) continue;  // the host comes from the URL
      for (const auto& v : values) {
        if (!SafeHeader(name, v)) continue;
        std::string line = v.empty() ? name + ";" : name + ": " + v;
        headers_ = curl_slist_append(headers_, line.c_str());
      }
    }
    if (!callerEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(slot_->multi, e);
  }

  // True once the connection (and its TLS session, for https) is established.
  bool Connected() const {
    curl_off_t t = 0;
    curl_easy_getinfo(slot_->easy, secure_ ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &t);
    return t > 0;
  }

  // Drives the transfer until `until()` holds or it ends. While waiting here,
  // a connected transfer that receives nothing for the stall limit is ended
  // as timed out; time spent outside (a caller not reading) does not count.
  template <class Until>
  void Pump(Until until) {
    using Clock = std::chrono::steady_clock;
    const auto stallLimit = std::chrono::seconds(stallSeconds_);
    lastActivity_ = Clock::now();
    while (!done_ && !until()) {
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
      int waitMs = 1000;
      if (stallSeconds_ > 0) {
        auto now = Clock::now();
        if (!connected_ && Connected()) {
          connected_ = true;
          lastActivity_ = now;
        }
        if (connected_) {
          auto left = stallLimit - (now - lastActivity_);
          if (left <= Clock::duration::zero()) {
            done_ = true;
            result_ = CURLE_OPERATION_TIMEDOUT;
            break;
          }
          waitMs = static_cast<int>(std::clamp<int64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 1, 1000));
        }
      }
      curl_multi_poll(slot_->multi, nullptr, 0, waitMs, nullptr);
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    std::size_t len = size * n;
    x->lastActivity_ = std::chrono::steady_clock::now();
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
      if (x->reason_.empty()) x->reason_ = std::string(StatusText(x->status_));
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
    x->lastHeader_ = CanonicalHeaderKey(TrimOWS(line.substr(0, colon)));
    x->header_[x->lastHeader_].emplace_back(TrimOWS(line.substr(colon + 1)));
    return len;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    std::size_t len = size * n;
    x->lastActivity_ = std::chrono::steady_clock::now();
    if (x->sink_ != nullptr) {
      if (gw::Error e = (*x->sink_)(std::string_view(data, len))) {
        x->sinkErr_ = e;
        return 0;
      }
      x->delivered_ += static_cast<int64_t>(len);
      return len;
    }
    if (x->pending_.size() - x->pendingOff_ >= kMaxPending) {
      x->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    x->pending_.append(data, len);
    return len;
  }

  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Slot> slot_;
  URLParts target_;
  std::string proxy_;
  std::string proxyHostPort_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  int64_t stallSeconds_ = 0;
  bool secure_ = false;
  bool connected_ = false;
  std::chrono::steady_clock::time_point lastActivity_;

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

  std::string pending_;
  std::size_t pendingOff_ = 0;
  bool paused_ = false;
  const std::function<gw::Error(std::string_view)>* sink_ = nullptr;
  gw::Error sinkErr_;
  int64_t delivered_ = 0;
  int64_t drained_ = 0;
};

class ExchangeBody final : public Body {
 public:
  explicit ExchangeBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  std::expected<std::size_t, gw::Error> Read(char* buf, std::size_t n) override { return x_->Read(buf, n); }
  std::expected<int64_t, gw::Error> WriteTo(const std::function<gw::Error(std::string_view)>& sink) override {
    return x_->WriteTo(sink);
  }
  void Close() override { x_->Finish(); }

 private:
  std::unique_ptr<Exchange> x_;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

gw::Error DefaultCheckRedirect(Request&, const std::vector<Request>& via) {
  if (via.size() >= 10) return gw::Error::New(std::string(kTooManyRedirects));
  return gw::Error();
}

// Headers that carry credentials for one origin.
bool IsCredentialHeader(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Proxy-Authorization" || canonical == "Cookie" ||
         canonical == "Cookie2" || canonical == "Www-Authenticate";
}

}  // namespace

// ---- Client -----------------------------------------------------------------

Client::Client(std::shared_ptr<Transport> t, bool tlsSessionReuse) : transport_(std::move(t)) {
  if (tlsSessionReuse) transport_->EnableSessionReuse();
}

Client::~Client() = default;

void Client::SetCheckRedirect(CheckRedirectFunc policy) {
  std::lock_guard lock(mu_);
  checkRedirect_ = std::move(policy);
}

std::expected<Response, gw::Error> Client::Do(const Request& first) {
  CheckRedirectFunc policy = first.CheckRedirect;
  if (!policy) {
    std::lock_guard lock(mu_);
    policy = checkRedirect_;
  }
  if (!policy) policy = DefaultCheckRedirect;

  std::vector<Request> via;
  Request req = first;
  for (;;) {
    auto fail = [&](const gw::Error& cause) {
      return std::unexpected(gw::Errorf("%s %q: %v", MethodWord(req.Method), req.URL, cause));
    };
    auto target = ParseURL(req.URL);
    if (!target) return std::unexpected(target.error());
    if (target->Scheme != "http" && target->Scheme != "https") {
      return fail(gw::Errorf("unsupported protocol scheme %q", target->Scheme));
    }
    auto x = std::make_unique<Exchange>(transport_, req, *target);
    if (gw::Error err = x->AwaitHead()) return fail(err);

    std::string location;
    if (IsRedirect(x->status())) {
      auto it = x->header().find("Location");
      if (it != x->header().end() && !it->second.empty()) location = it->second.front();
    }
    if (location.empty()) {
      Response resp;
      resp.StatusCode = x->status();
      resp.Status = gw::Sprintf("%d %s", x->status(), x->reason());
      resp.Proto = x->proto();
      resp.Header = x->header();
      resp.ContentLength = x->ContentLength();
      resp.Request = req;
      resp.Body = std::make_unique<ExchangeBody>(std::move(x));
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
    if ((status == 301 || status == 302 || status == 303) && req.Method != "GET" && req.Method != "HEAD") {
      next.Method = "GET";
    }
    next.Header = req.Header;
    auto nextTarget = ParseURL(next.URL);
    if (nextTarget && Origin(*nextTarget) != Origin(*target)) {
      for (auto it = next.Header.begin(); it != next.Header.end();) {
        it = IsCredentialHeader(it->first) ? next.Header.erase(it) : std::next(it);
      }
    }
    via.push_back(req);
    if (gw::Error err = policy(next, via)) {
      req = next;
      return fail(err);
    }
    req = std::move(next);
  }
}

std::shared_ptr<Client> Basic(const Config& config, bool ignoreProxy) {
  return std::make_shared<Client>(transport(config, ignoreProxy), false);
}

std::shared_ptr<Client> TLS(const Config& config, bool ignoreProxy) {
  return std::make_shared<Client>(transport(config, ignoreProxy), true);
}

}  // namespace gw::httpclient
