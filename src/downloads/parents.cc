/*
 * Finds a parent gateway that can supply a package. Resolve walks the parents in order, sends each
 * the handshake through the injected ask function and turns a redirect into a source with its own
 * network policy. A failure puts the parent on a timed skip list shared by all calls and guarded
 * by the mutex, which is not held while a parent is asked or waited for.
 */
#include "downloads/parents.h"

#include "base/format.h"
#include "base/redact.h"
#include "checksum/checksum_type.h"
#include "model/transaction.h"

namespace gw::downloads {

namespace {

constexpr std::string_view kTx = model::kServiceTransaction;

// The sentinel that ends a handshake at its redirect, whose target is kept.
const gw::Error& ErrRedirectSeen() {
  static const gw::Error e = gw::Error::New("redirect seen");
  return e;
}

}  // namespace

net::UpstreamPolicyPtr ParentPolicy(const model::Config::Parent& parent) {
  // Cut at the last colon because an IPv6 host has colons of its own: "[::1]:8443" gives "[::1]",
  // and the next line strips the brackets to "::1".
  std::string host = parent.hostPort.substr(0, parent.hostPort.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Every address is denied but the parent's exempt host and port.
  auto policy = net::UpstreamPolicy::Make({"0.0.0.0/0", "::/0"}, {host}, {parent.hostPort});
  // A policy that cannot be built gives nullptr.
  return policy ? *policy : nullptr;
}

AskParentFn AskParentOver(std::shared_ptr<http_client::Client> client) {
  return [client](const std::string& base, const http::HeaderMap& headers,
                  const ContextPtr& stop) -> Result<ParentReply> {
    auto req = http_client::NewRequest("GET", base + "/download/");
    if (!req) return std::unexpected(req.error());
    req->Header = headers;
    req->Stop = stop;
    std::string location;
    // The callback runs inside Do, so writing to the local variable by reference is sound;
    // returning the sentinel stops the client before it contacts the target.
    req->CheckRedirect = [&location](http_client::Request& next, const std::vector<http_client::Request>&) {
      location = next.URL;
      return ErrRedirectSeen();
    };
    auto resp = client->Do(*req);
    if (!resp) {
      // Tells the deliberate stop from a real transport error. Whatever redirect status the parent
      // sent, it is reported as 302.
      if (resp.error().Is(ErrRedirectSeen())) return ParentReply{302, location};
      return std::unexpected(resp.error());
    }
    resp->Body->Close();
    return ParentReply{resp->StatusCode, ""};
  };
}

Parents::Parents(ParentsDeps deps) : d_(std::move(deps)) {}

std::chrono::steady_clock::time_point Parents::now() const {
  return d_.now ? d_.now() : std::chrono::steady_clock::now();
}

void Parents::Failed(const std::string& base) {
  MutexLock lock(mu_);
  // A further failure restarts the period from now.
  skippedUntil_[base] = now() + d_.skipFor;
}

bool Parents::Skipped(const std::string& base) const {
  MutexLock lock(mu_);
  auto it = skippedUntil_.find(base);
  // An entry is not erased when it expires; the time comparison alone ends the skip, at the very
  // moment the period is over.
  return it != skippedUntil_.end() && now() < it->second;
}

std::optional<ParentSource> Parents::Resolve(const std::vector<model::Config::Parent>& parents,
                                             const std::string& url, const std::string& checksumType,
                                             const std::string& checksumValue,
                                             const std::map<std::string, std::string>& forwarded,
                                             const ContextPtr& stop) {
  if (parents.empty()) return std::nullopt;
  auto type = checksum::ParseChecksumType(checksumType);
  if (!type || *type == checksum::ChecksumType::kNone) return std::nullopt;
  http::HeaderMap headers;
  // Forwarded headers go in first, so the fields set below replace any of the same name.
  for (const auto& [name, value] : forwarded) headers[name] = {value};
  headers["Url"] = {url};
  headers["Checksumtype"] = {checksumType};
  headers["Checksumvalue"] = {checksumValue};
  headers["Endpointid"] = {d_.gatewayName};
  headers["Hostname"] = {d_.gatewayName};
  for (const model::Config::Parent& parent : parents) {
    if (Skipped(parent.base)) continue;
    // Logs the reason and starts the skip; the caller must still leave the poll loop to reach the
    // next parent.
    auto fail = [&](const std::string& why) {
      d_.log->Warn(kTx, "parent gateway %s did not serve %s: %s; skipped for %d seconds", parent.base,
                   redact::TextOnlyRedactor()->Text(url), why, d_.skipFor.count());
      Failed(parent.base);
    };
    bool served = false;
    // The bound is inclusive: with maxPolls 3 a parent is asked up to four times with three pauses
    // between.
    for (int poll = 0; poll <= d_.maxPolls && !served; ++poll) {
      // Being stopped says nothing about the parent, so it is not marked as failed.
      if (stop && stop->IsCancelled()) return std::nullopt;
      auto reply = d_.ask(parent.base, headers, stop);
      if (!reply) {
        fail(reply.error().Text());
        break;
      }
      if (reply->status == 302) {
        // Followed only to the parent's own /file/ path.
        if (!reply->location.starts_with(parent.base + "/file/")) {
          fail(Sprintf("redirect to %s", redact::TextOnlyRedactor()->Text(reply->location)));
          break;
        }
        d_.log->Info(kTx, "package %s comes from parent gateway %s", redact::TextOnlyRedactor()->Text(url), parent.base);
        return ParentSource{parent.base, reply->location, ParentPolicy(parent)};
      }
      // Only 404 means "ask again"; even a 200 counts as a failure, since the handshake expects a
      // redirect.
      if (reply->status != 404) {
        fail(Sprintf("status %d", reply->status));
        break;
      }
      // Being downloaded by the parent: asked again after a pause.
      if (poll == d_.maxPolls) {
        fail(Sprintf("still downloading after %d polls", d_.maxPolls));
        break;
      }
      // The injected wait takes precedence; without it and without a stop context there is no
      // pause at all.
      const bool stopped = d_.wait ? d_.wait(stop, d_.pollEvery) : (stop && stop->WaitFor(d_.pollEvery));
      if (stopped) return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace gw::downloads
