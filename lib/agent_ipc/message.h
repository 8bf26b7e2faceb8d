// The in-memory form of the messages exchanged with the agent over local
// sockets, shared by both directions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/fields.h"

namespace gw::agent_ipc {

using HeaderKey = std::string;

// Header name -> values. Keys are compared exactly; keys read from the wire
// arrive in canonical form ("Content-Type").
class Headers {
 public:
  using Map = gw::http::HeaderMap;

  void SetKeyValue(const HeaderKey& key, std::string value) { map_[key] = {std::move(value)}; }
  void SetKeyValues(const HeaderKey& key, std::vector<std::string> values) { map_[key] = std::move(values); }
  // The first value, or "" when the key is absent or its list is empty.
  std::string GetKeyValue(const HeaderKey& key) const {
    auto it = map_.find(key);
    return (it == map_.end() || it->second.empty()) ? std::string() : it->second.front();
  }
  std::vector<std::string> GetKeyValues(const HeaderKey& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? std::vector<std::string>() : it->second;
  }
  void Add(const HeaderKey& key, std::string value) { map_[key].push_back(std::move(value)); }
  void Erase(const HeaderKey& key) { map_.erase(key); }
  bool Has(const HeaderKey& key) const { return map_.count(key) != 0; }

  const Map& map() const { return map_; }
  Map& map() { return map_; }

 private:
  Map map_;  // ordered: iteration is in ascending byte order of the names
};

using Parameters = std::map<std::string, std::vector<std::string>>;
using ResponseStatus = int;

struct Request;
struct Response;
struct Route;

struct Request {
  std::string Path;                  // request target as read from the wire
  agent_ipc::Headers Headers;
  std::optional<std::string> Body;   // not read by the gateway when serving
  Parameters Params;                 // created empty; nothing fills it
  const agent_ipc::Route* Route = nullptr;  // the registered route that matched
  std::map<std::string, std::string> PathParams;
  std::string TransactionID;
};

struct Response {
  agent_ipc::Headers Headers;
  std::optional<std::string> Body;
  ResponseStatus Status = 200;
  std::string TransactionID;  // written as "X-Request-Id"

  // Turns this response into an error reply (see the header names in use):
  // sets Status; with a cause sets "Korvane-Plugin-Error-Code" to the cause's
  // text and "Content-Type" to "text/plain" and replaces the body with the
  // cause's %+v form, followed, when there was a body, by
  // "\nContent (Base64 Encoded):\n" and the old body in standard Base64.
  // Without a cause only the status and the error-code header change.
  void SetError(ResponseStatus status, const gw::Error& cause);
};

using HandleRoute = std::function<std::pair<Response, gw::Error>(const Request&)>;

struct Route {
  std::string Path;
  HandleRoute Handle;
};

}  // namespace gw::agent_ipc
