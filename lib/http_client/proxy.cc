#include "http_client/proxy.h"

#include <cstdlib>
#include <string_view>

#include "base/format.h"
#include "http/fields.h"

namespace gw::http_client {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Whether an entry of the no_proxy list `list` sends `host` direct.
bool NoProxyMatches(std::string_view list, std::string_view host) {
  std::string h = http::AsciiLowered(host);
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = http::AsciiLowered(list.substr(pos, end - pos));
    pos = end + 1;
    // Commas and spaces both separate entries, so "a, b" yields an empty piece that is skipped
    // here.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (h == entry) return true;
    // The dot test keeps matches on label borders: "example.com" covers "api.example.com" but not
    // "myexample.com".
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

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

ProxyFunc ProxyChoice(const ClientConfig& config, bool ignoreProxy) {
  if (ignoreProxy) return [](const URLParts&) { return std::string(); };
  if (config.UseIEProxy || config.ProxySetting.IP.empty()) return EnvironmentProxy;
  const ProxySetting& p = config.ProxySetting;
  std::string fixed = gw::Sprintf("%s://%s:%d", p.Protocol, p.IP, p.Port);
  auto parsed = ParseURL(fixed);
  // A configured proxy that does not form a usable URL is not an error; the environment decides
  // instead.
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) return EnvironmentProxy;
  return [fixed](const URLParts&) { return fixed; };
}

}  // namespace gw::http_client
