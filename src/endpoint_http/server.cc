#include "endpoint_http/server.h"

#include <algorithm>
#include <stdexcept>

#include "base/format.h"
#include "base/time.h"
#include "model/records.h"
#include "endpoint_http/client_address.h"
#include "endpoint_http/door.h"
#include "endpoint_http/middleware.h"

namespace gw::endpoint_http {

void HTTPServer::renderResponse(ResponseWriter& w, const Request&, std::string_view status, std::string_view message,
                                int httpStatus) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(httpStatus);
  model::PackageStatus body{std::string(status), httpStatus, std::string(message)};
  std::string text = model::ToJSON(body);
  text += '\n';
  w.Write(text);
}

void HTTPServer::health(ResponseWriter& w, Request& r) {
  // Read once, so that the test against zero and the subtraction see the same value.
  int64_t up = Uptime.load();
  if (up == 0) {
    renderResponse(w, r, "", "Service is not working", 503);
    return;
  }
  Duration elapsed(Time::Now().UnixNano() - up);
  renderResponse(w, r, "", Sprintf("gateway server uptime: %s", FormatDuration(elapsed)), 200);
}

// Metrics is non-null here because Routes registers this handler only when it is set.
void HTTPServer::metrics(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", std::string(metrics::Registry::kContentType));
  w.Write(Metrics->Render());
}

namespace {

// The status page loads nothing from anywhere: its own inline style and
// script, and /status.json from the gateway itself.
void StatusHeaders(ResponseWriter& w, const char* contentType) {
  w.Header().Set("Content-Type", contentType);
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
                 "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

}  // namespace

void HTTPServer::status(ResponseWriter& w, Request&) {
  StatusHeaders(w, "text/html; charset=utf-8");
  w.Write(RenderStatusHtml(StatusSource()));
}

void HTTPServer::statusJson(ResponseWriter& w, Request&) {
  StatusHeaders(w, "application/json");
  w.Write(RenderStatusJson(StatusSource()));
}

void HTTPServer::notImplemented(ResponseWriter& w, Request& r) {
  renderResponse(w, r, model::kDoesNotExists, "invalid url!", 501);
}

Handler HTTPServer::Routes() {
  auto limiter = std::make_shared<RateLimiter>(static_cast<double>(Cfg ? Cfg->MaxConcurrentRequests : 0));
  HTTPServer* self = this;
  auto router = std::make_shared<Router>();
  router->Handle("/download/",
                 limiter->Limit("/download/", [self](ResponseWriter& w, Request& r) { self->download(w, r); }));
  router->Handle("/file/", [self](ResponseWriter& w, Request& r) { self->handleFile(w, r); });
  router->Handle("/health", limiter->Limit("/health", [self](ResponseWriter& w, Request& r) { self->health(w, r); }));
  if (Metrics && Cfg && Cfg->MetricsEnabled) {
    router->Handle("/metrics", [self](ResponseWriter& w, Request& r) { self->metrics(w, r); });
  }
  if (StatusSource) {
    router->Handle("/status", [self](ResponseWriter& w, Request& r) { self->status(w, r); });
    router->Handle("/status.json", [self](ResponseWriter& w, Request& r) { self->statusJson(w, r); });
  }
  router->Handle("/", limiter->Limit("/", [self](ResponseWriter& w, Request& r) { self->notImplemented(w, r); }));
  Handler mux = [router](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); };
  std::vector<net::Cidr> clientNetworks = Cfg ? Cfg->ClientNetworks : std::vector<net::Cidr>();
  std::vector<std::string> hostNames = Cfg ? Cfg->AllowedHostNames : std::vector<std::string>();
  // The client address is settled first (outermost), so the door, the logs,
  // the counters and the rate limiter all see the endpoint behind a proxy.
  std::vector<net::Cidr> adminNetworks;
  if (Cfg) {
    // The configuration loader refuses a list that does not parse; then nobody is let in.
    if (auto admins = net::CidrSet::Parse(Cfg->AdminNetworks)) adminNetworks = admins->networks();
  }
  return middlewares{doorPolicy(std::move(clientNetworks), std::move(hostNames), std::move(adminNetworks)),
                     logging(Logger), cros,
                     counting(Metrics), clientAddress(TrustedProxies())}
      .apply(std::move(mux));
}

net::CidrSet HTTPServer::TrustedProxies() const {
  if (!Cfg || Cfg->TrustedProxies.empty()) return {};
  auto set = net::CidrSet::Parse(Cfg->TrustedProxies);
  if (!set) {
    // The configuration loader refuses such a file; trust nobody rather than guess.
    Logger->Error(kServiceTx, "InvalidTrustedProxies", "trustedProxies ignored: %v", set.error());
    return {};
  }
  return *set;
}

HTTPServer::~HTTPServer() {
  std::shared_ptr<Engine> engine;
  {
    gw::MutexLock lock(engineMu_);
    engine = std::move(engine_);
  }
  if (engine) {
    // Whoever else may hold the engine, no handler runs once this returns.
    engine->Shutdown();
    engine->WaitStopped(std::chrono::nanoseconds::max());
  }
}

void HTTPServer::StartHTTPServer(const ContextPtr& ctx) {
  const std::string address = Sprintf("%v:%v", Cfg->Hostname, Cfg->Port);

  EngineOptions engineOptions = Options.engine;
  if (Cfg && Cfg->MaxConnections > 0) engineOptions.maxConnections = static_cast<std::size_t>(Cfg->MaxConnections);
  engineOptions.trustedProxies = TrustedProxies();
  std::shared_ptr<Engine> engine = Engine::Create(Routes(), Logger, engineOptions);
  {
    gw::MutexLock lock(engineMu_);
    engine_ = engine;
  }

  Uptime.store(Time::Now().UnixNano());

  // The shutdown watcher: when the context is cancelled, stop accepting and
  // wind the connections down (keep-alive off, up to the grace period).
  if (ctx) {
    std::weak_ptr<Engine> weak = engine;
    ctx->OnCancel([weak, log = Logger, description = ctx->String()] {
      log->Info(kServiceTx, "shutdown request (/shutdown %v)", description);
      if (auto e = weak.lock()) e->Shutdown();
    });
  }

  Logger->Info(kServiceTx, "starting HTTP Server: %v", address);
  gw::Error err = engine->Listen(address);
  if (!err.ok()) {
    std::string text = Sprintf("Starting HTTP Server failed with error: %v", err);
    Logger->Error(kServiceTx, "HTTPServerFailed", "%s", text);
    std::pair<std::string, gw::Error> sent;
    if (errorDal) {
      sent = errorDal->SendError(text, std::string(kServiceTx));
    } else {
      sent.second = Errorf("no error reporter");
    }
    Logger->Info(kServiceTx, "sent error to agentCore: %v, got response: %v",
                 !sent.second.ok() ? sent.second.Text() : std::string(), sent.first);
    return;
  }
  if (Options.OnListening) Options.OnListening(engine->Port());
  engine->Serve();
}

bool HTTPServer::WaitStopped(std::chrono::nanoseconds d) {
  std::shared_ptr<Engine> engine;
  {
    gw::MutexLock lock(engineMu_);
    engine = engine_;
  }
  return !engine || engine->WaitStopped(d);
}

void HTTPServer::CloseAll() {
  std::shared_ptr<Engine> engine;
  {
    gw::MutexLock lock(engineMu_);
    engine = engine_;
  }
  if (engine) engine->CloseAll();
}

}  // namespace gw::endpoint_http
