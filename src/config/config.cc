/*
 * Turns the JSON configuration text into a record and keeps the one in force. A load reads the
 * file, parses its first JSON value, runs tables of named decoders over the members, checks the
 * network lists, derives the upstream policy, parents, client networks and redactor, fills in a
 * download folder if none is named, and converts the two limits kept as text. Only a record that
 * passed every step is published, by swapping a shared pointer under the holder's mutex; file
 * reading and decoding run outside that mutex. The first failing step ends the load, and the
 * record in force stays as it was.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/fields.h"
#include "net/cidr.h"
#include "net/transfer_budget.h"
#include "logger/logger.h"
#include "model/transaction.h"
#include "redact/redactor.h"

namespace gw::config {


namespace {

using OJson = nlohmann::ordered_json;
constexpr std::string_view kTx = model::kServiceTransaction;

// ---- Strict decoding of the configuration object --------------------------

std::string JsonKind(const OJson& v) {
  // "bool" is spelled out because the library's own type name is "boolean". Numbers carry their
  // text, so an error shows the value that was refused, as in "number 1.5".
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + v.dump();
  return v.type_name();
}

gw::Error TypeError(const OJson& v, std::string_view field, std::string_view want) {
  return gw::Errorf("json: cannot unmarshal %s into field %s of type %s", JsonKind(v), field, want);
}

// Shares its contract with the scalar decoders below: on a type mismatch the destination keeps its
// value, so a default set beforehand is still there.
gw::Error DecodeString(const OJson& v, std::string_view field, std::string& dst) {
  if (!v.is_string()) return TypeError(v, field, "string");
  dst = v.get<std::string>();
  return gw::Error();
}

// Integers only: a fraction or exponent form, or a value out of range, fails.
gw::Error DecodeInt(const OJson& v, std::string_view field, int64_t& dst) {
  // The parser stores integers without a minus sign as unsigned, so they are range-checked here
  // before the cast: 9223372036854775807 passes and 9223372036854775808 fails. Casting first would
  // turn the latter into a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return TypeError(v, field, "int");
    dst = static_cast<int64_t>(u);
    return gw::Error();
  }
  // Negative integers arrive here. One below the 64-bit range was already parsed as a
  // floating-point number, as were 1.0 and 1e3, so this single test refuses them all.
  if (!v.is_number_integer()) return TypeError(v, field, "int");
  dst = v.get<int64_t>();
  return gw::Error();
}

// Any JSON number, fractions included.
gw::Error DecodeNumber(const OJson& v, std::string_view field, double& dst) {
  if (!v.is_number()) return TypeError(v, field, "float64");
  dst = v.get<double>();
  return gw::Error();
}

gw::Error DecodeBool(const OJson& v, std::string_view field, bool& dst) {
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  dst = v.get<bool>();
  return gw::Error();
}

gw::Error DecodeStrings(const OJson& v, std::string_view field, std::vector<std::string>& dst) {
  if (!v.is_array()) return TypeError(v, field, "[]string");
  // Elements are collected aside and moved to `dst` only when the whole list decoded, so a bad
  // element does not leave half a list. An empty array is a valid value and replaces the list with
  // an empty one.
  std::vector<std::string> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A null element keeps its place as an empty string: ["a", null, "b"] gives three entries, the
    // middle one empty.
    if (v[i].is_null()) continue;
    if (gw::Error err = DecodeString(v[i], field, out[i]); !err.ok()) return err;
  }
  dst = std::move(out);
  return gw::Error();
}

// One row of a decoding table: a key and the function that stores its value. The key is only a
// view and the functions hold references to their destinations, so a table must not outlive the
// names and the record it was built over.
struct Field {
  std::string_view key;
  std::function<gw::Error(const OJson&)> decode;
};

// Decodes the members of `v` in document order into `fields`: each key goes to
// the field of exactly that name, else to the first whose name matches without
// regard to case; unmatched keys and null values are skipped.
gw::Error DecodeObject(const OJson& v, std::string_view record, const std::vector<Field>& fields) {
  if (!v.is_object()) return TypeError(v, record, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* target = nullptr;
    // The exact pass has to finish before the case-blind one starts; otherwise an earlier field
    // differing only in case could take a key that belongs to a later field. If the document holds
    // both "port" and "Port", both reach the same field and the later one wins.
    for (const Field& f : fields) {
      if (f.key == it.key()) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const Field& f : fields) {
        if (gw::http::EqualFold(f.key, it.key())) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr || it.value().is_null()) continue;
    // Stops at the first error, with the members decoded so far already written. Callers therefore
    // discard the destination on failure.
    if (gw::Error err = target->decode(it.value()); !err.ok()) return err;
  }
  return gw::Error();
}

// "upstreamMaxMbps": a number of 0 or more.
gw::Error DecodeMbps(const OJson& v, double& dst) {
  GW_RETURN_IF_ERROR(DecodeNumber(v, "upstreamMaxMbps", dst));
  // Zero is accepted; only values below it fail. The test runs after `dst` has been written, which
  // is harmless because the error makes the whole record be dropped.
  if (!(dst >= 0)) return gw::Errorf("upstreamMaxMbps: %s is below 0", v.dump());
  return gw::Error();
}

// "upstreamSchedule": a list of {"days", "from", "to", "maxMbps"}, each
// member required; a window that does not parse fails the load.
gw::Error DecodeSchedule(const OJson& v, std::vector<net::BudgetWindow>& dst) {
  if (!v.is_array()) return TypeError(v, "upstreamSchedule", "[]window");
  std::vector<net::BudgetWindow> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Names the element in every error below, so a bad "from" in the second window is reported
    // against "upstreamSchedule[1].from".
    const std::string at = gw::Sprintf("upstreamSchedule[%d]", i);
    std::string days, from, to;
    double mbps = -1;
    int seen = 0;
    auto member = [&](std::string_view name, std::function<gw::Error(const OJson&)> decode) {
      // Wraps a decoder so that each call is counted. DecodeObject skips nulls before calling it,
      // so a null member is not counted.
      return Field{name, [&seen, decode = std::move(decode)](const OJson& m) {
                     ++seen;
                     return decode(m);
                   }};
    };
    const std::vector<Field> fields = {
        member("days", [&](const OJson& m) { return DecodeString(m, at + ".days", days); }),
        member("from", [&](const OJson& m) { return DecodeString(m, at + ".from", from); }),
        member("to", [&](const OJson& m) { return DecodeString(m, at + ".to", to); }),
        member("maxMbps", [&](const OJson& m) { return DecodeNumber(m, at + ".maxMbps", mbps); }),
    };
    GW_RETURN_IF_ERROR(DecodeObject(v[i], at, fields));
    // With "from", "to" and "maxMbps" given and "days" null, `seen` is 3 against 4 fields and the
    // load fails. Without this check the missing day text would reach the window parser as an
    // empty string.
    if (seen < static_cast<int>(fields.size())) {
      return gw::Errorf("%s: a window needs \"days\", \"from\", \"to\" and \"maxMbps\"", at);
    }
    auto window = net::ParseBudgetWindow(days, from, to, mbps);
    if (!window) return gw::Errorf("%s: %v", at, window.error());
    out.push_back(*window);
  }
  // The schedule is replaced as a whole, and only once each window has parsed; an empty list
  // clears it.
  dst = std::move(out);
  return gw::Error();
}

gw::Error DecodeConfig(const OJson& doc, model::Config& c, const std::vector<model::PluginPathKey>& commandPaths) {
  // Every command's path starts as its default; the file's value replaces it.
  for (const model::PluginPathKey& k : commandPaths) c.PluginPath.byKey[k.key] = k.defaultPath;
  // A document that is just null counts as an object with no members: the record keeps its
  // defaults, including the command paths set above.
  if (doc.is_null()) return gw::Error();
  auto str = [](std::string_view name, std::string& dst) {
    // Capturing `dst` by reference binds to the record's member itself, not to the parameter, so
    // the decoder stays usable after this helper returns. `name` is copied as a view, which suits
    // literals and the map's keys.
    return Field{name, [name, &dst](const OJson& v) { return DecodeString(v, name, dst); }};
  };
  auto num = [](std::string_view name, int64_t& dst) {
    return Field{name, [name, &dst](const OJson& v) { return DecodeInt(v, name, dst); }};
  };
  std::vector<Field> pluginPath;
  // These rows point at the keys and paths inside `byKey`, so the defaults must be in place first
  // and no entry may be added or removed until decoding ends. A command without an entry here gets
  // no row, and its key in the file is skipped.
  for (auto& [key, path] : c.PluginPath.byKey) pluginPath.push_back(str(key, path));
  const std::vector<Field> agentPath = {str("data", c.AgentPath.Data)};
  const std::vector<Field> brokerPath = {str("brokerErrorsPath", c.BrokerPath.BrokerErrorsPath),
                                         str("brokerStatisticsPath", c.BrokerPath.BrokerStatisticsPath)};
  // The text of each key is the file format. A new member needs a row here to be read at all,
  // since keys without a row are skipped without an error.
  const std::vector<Field> fields = {
      {"pluginPath", [&](const OJson& v) { return DecodeObject(v, "pluginPath", pluginPath); }},
      {"agentPath", [&](const OJson& v) { return DecodeObject(v, "agentPath", agentPath); }},
      {"brokerPath", [&](const OJson& v) { return DecodeObject(v, "brokerPath", brokerPath); }},
      str("logLevel", c.LogLevel),
      num("maxLogFileSizeInMB", c.MaxLogFileSizeInMB),
      num("oldLogFileToKeep", c.OldLogFileToKeep),
      str("downloadPath", c.DownloadPath),
      str("hostname", c.Hostname),
      num("port", c.Port),
      num("downloadRetry", c.DownloadRetry),
      num("downloadRetryDelayInSeconds", c.DownloadRetryDelayInSeconds),
      num("maxConcurrentRequests", c.MaxConcurrentRequests),
      str("oldDownloadsToKeepInDays", c.OldDownloadsToKeepInDays),
      str("maxAllowedSizeInMB", c.MaxAllowedSizeInMB),
      num("dBSyncTimeInSeconds", c.DBSyncTimeInSeconds),
      {"primaryHeaders", [&](const OJson& v) { return DecodeStrings(v, "primaryHeaders", c.PrimaryHeaders); }},
      {"enableSecDescOnNamedPipe",
       [&](const OJson& v) { return DecodeBool(v, "enableSecDescOnNamedPipe", c.EnableSecDescOnNamedPipe); }},
      str("DefaultChecksumAlgo", c.DefaultChecksumAlgo),
      num("maxConcurrentDownloads", c.MaxConcurrentDownloads),
      num("maxQueuedDownloads", c.MaxQueuedDownloads),
      num("maxDownloadsPerClient", c.MaxDownloadsPerClient),
      num("minDownloadRateKiBps", c.MinDownloadRateKiBps),
      {"trustedProxies", [&](const OJson& v) { return DecodeStrings(v, "trustedProxies", c.TrustedProxies); }},
      {"metricsEnabled", [&](const OJson& v) { return DecodeBool(v, "metricsEnabled", c.MetricsEnabled); }},
      {"scrubIntervalInHours",
       [&](const OJson& v) { return DecodeNumber(v, "scrubIntervalInHours", c.ScrubIntervalInHours); }},
      {"scrubMaxMBPerSecond",
       [&](const OJson& v) { return DecodeNumber(v, "scrubMaxMBPerSecond", c.ScrubMaxMBPerSecond); }},
      {"deniedUpstreamNetworks",
       [&](const OJson& v) { return DecodeStrings(v, "deniedUpstreamNetworks", c.DeniedUpstreamNetworks); }},
      {"allowedUpstreamHosts",
       [&](const OJson& v) { return DecodeStrings(v, "allowedUpstreamHosts", c.AllowedUpstreamHosts); }},
      num("blacklistExpiryInMinutes", c.BlacklistExpiryInMinutes),
      {"allowedClientNetworks",
       [&](const OJson& v) { return DecodeStrings(v, "allowedClientNetworks", c.AllowedClientNetworks); }},
      {"allowedHostNames", [&](const OJson& v) { return DecodeStrings(v, "allowedHostNames", c.AllowedHostNames); }},
      num("minFreeDiskSpaceInMB", c.MinFreeDiskSpaceInMB),
      num("maxConnections", c.MaxConnections),
      {"redactedQueryParameters",
       [&](const OJson& v) { return DecodeStrings(v, "redactedQueryParameters", c.RedactedQueryParameters); }},
      {"redactedHeaders", [&](const OJson& v) { return DecodeStrings(v, "redactedHeaders", c.RedactedHeaders); }},
      num("maxPackageRecords", c.MaxPackageRecords),
      {"adminNetworks", [&](const OJson& v) { return DecodeStrings(v, "adminNetworks", c.AdminNetworks); }},
      num("maxClientRecords", c.MaxClientRecords),
      {"parentGateways", [&](const OJson& v) { return DecodeStrings(v, "parentGateways", c.ParentGateways); }},
      num("ioThreads", c.IoThreads),
      {"upstreamMaxMbps", [&](const OJson& v) { return DecodeMbps(v, c.UpstreamMaxMbps); }},
      {"upstreamSchedule", [&](const OJson& v) { return DecodeSchedule(v, c.UpstreamSchedule); }},
  };
  // "Config" only appears in the error for a document that is not an object, such as a bare list.
  return DecodeObject(doc, "Config", fields);
}

// Parses the first JSON value of `text`, keeping member order; what follows
// it is ignored.
std::expected<OJson, gw::Error> ParseFirstOrdered(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Empty or blank text gets its own short error instead of the parser's message.
  if (i == text.size()) return std::unexpected(gw::Error::New("EOF"));
  try {
    // Reading through a stream stops after the first complete value, so `{} tail` yields an empty
    // object. Parsing the string directly would reject the tail.
    std::istringstream in(text);
    OJson j;
    in >> j;
    return j;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(gw::Error::New(e.what()));
  }
}

// Signed 64-bit decimal: optional sign, digits only.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is removed, so a lone "-" and a doubled sign such as "+-5" both fail.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The second test refuses trailing text: "40d" stops at the "d", so it is not read as 40.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The negative range reaches one further: a magnitude of 9223372036854775808 is allowed only
  // after a minus sign.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (v > limit) return std::nullopt;
  // That largest magnitude does not fit in a positive int64_t, so negating it after a cast would
  // overflow; the minimum is returned directly.
  if (negative) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

ConfigHolder::ConfigHolder(std::vector<model::PluginPathKey> commandPaths) : commandPaths_(std::move(commandPaths)) {}

// Returns a shared pointer copied under the lock. A caller keeps its record alive and unchanged
// even if a reload publishes another meanwhile, so code needing consistent settings should call
// this once and hold the result.
model::ConfigPtr ConfigHolder::Get() const {
  MutexLock lock(mu_);
  return config_;
}

void ConfigHolder::ReplaceConfig(model::ConfigPtr record) {
  MutexLock lock(mu_);
  // If the holder was the last owner, the previous record is destroyed here, while the mutex is
  // held.
  config_ = std::move(record);
}

std::string ConfigHolder::Path() const {
  MutexLock lock(mu_);
  return path_;
}

agent_ipc::PipeConfig PipeSettingsFor(const model::ConfigPtr& record) {
  agent_ipc::PipeConfig pc;
  // A null record, or one with the switch off, leaves the descriptor as PipeConfig initialises it.
  if (record && record->EnableSecDescOnNamedPipe) pc.SecurityDescriptor = "D:P(A;OICI;GA;;;SY)";
  return pc;
}

agent_ipc::PipeConfig ConfigHolder::PipeSettings() const { return PipeSettingsFor(Get()); }

std::expected<std::string, gw::Error> readCfgFile(const std::string& fileName) {
  // Close-on-exec keeps the descriptor from leaking into programs the process starts.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(gw::Errorf("open %s: %s", fileName, std::string(std::strerror(errno))));
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error text is taken before closing, because close may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(gw::Errorf("read %s: %s", fileName, why));
    }
    // Reading runs to end of file instead of trusting a size asked for beforehand. An empty file
    // is a success here and fails later, in ParseFirstOrdered.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, gw::Error> InitGateWayDir() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(gw::Errorf("getwd: %s", ec.message()));
  // Normalising works on the text alone: from /opt/agent/bin the result is
  // /opt/agent/plugin/gateway/download. It depends on the working directory at the moment of the
  // call.
  const std::filesystem::path dir = (cwd / "../plugin/gateway/download").lexically_normal();
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
  // A folder that already exists is not an error, so repeated loads succeed.
  if (ec) return std::unexpected(gw::Errorf("mkdir %s: %s", dir.string(), ec.message()));
  std::string out = dir.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The upstream policy and the client networks from their lists; a list entry
// that is not a CIDR fails the load.
gw::Error DeriveNetworkRules(model::Config& c) {
  c.Parents.clear();
  std::vector<std::string> exempt;
  for (const std::string& text : c.ParentGateways) {
    // "http://host:port" or "https://host:port", at most a "/" after it.
    const std::size_t schemeEnd = text.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? "" : text.substr(0, schemeEnd);
    std::string rest = schemeEnd == std::string::npos ? "" : text.substr(schemeEnd + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const bool bracketed = !rest.empty() && rest.front() == '[';
    const std::size_t colon = rest.rfind(':');
    // In a bracketed IPv6 address only a colon after the "]" starts a port. "[::1]:8080" has port
    // 8080, while "[::1]" has none, as its last colon lies inside the brackets.
    const bool hasPort = colon != std::string::npos && (!bracketed || rest.find(']') < colon);
    const std::string port = hasPort ? rest.substr(colon + 1) : std::string();
    // Refuses paths, queries, fragments, user names and blanks in what follows the scheme. A text
    // without "://" fails too, because its scheme was left empty. When there is a colon, a
    // non-empty host and a port of digits must surround it.
    if ((scheme != "http" && scheme != "https") || rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos ||
        (hasPort && (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || colon == 0))) {
      return gw::Errorf("parentGateways: %q is not a base URL such as \"http://host:port\"", text);
    }
    const std::string hostPort = hasPort ? rest : rest + (scheme == "https" ? ":443" : ":80");
    c.Parents.push_back({scheme + "://" + rest, hostPort});
    exempt.push_back(hostPort);
  }
  // Must follow the loop above, since the policy is built with the parents' host and port pairs as
  // well as the two configured lists.
  auto policy = net::UpstreamPolicy::Make(c.DeniedUpstreamNetworks, c.AllowedUpstreamHosts, exempt);
  if (!policy) return policy.error();
  c.UpstreamPolicy = *policy;
  c.ClientNetworks.clear();
  for (const auto& text : c.AllowedClientNetworks) {
    auto cidr = net::Cidr::Parse(text);
    if (!cidr) return gw::Errorf("allowedClientNetworks: %v", cidr.error());
    c.ClientNetworks.push_back(std::move(*cidr));
  }
  // Only a negative expiry falls back to 60; zero is kept. For the record limit in the next
  // statement, zero falls back as well.
  if (c.BlacklistExpiryInMinutes < 0) c.BlacklistExpiryInMinutes = 60;
  if (c.MaxPackageRecords <= 0) c.MaxPackageRecords = model::kDefaultMaxPackageRecords;
  return gw::Error();
}

Result<model::Config> DecodeConfigText(std::string_view text, const std::vector<model::PluginPathKey>& commandPaths) {
  model::Config c;
  auto doc = ParseFirstOrdered(std::string(text));
  gw::Error err = doc ? DecodeConfig(*doc, c, commandPaths) : doc.error();
  if (err.ok()) {
    // A proxy list that cannot be read would silently trust nobody (or the
    // wrong hosts): refuse the file instead.
    if (auto proxies = net::CidrSet::Parse(c.TrustedProxies); !proxies) {
      err = gw::Errorf("trustedProxies: %v", proxies.error());
    }
    // Testing `err` first keeps the proxy message when both lists are bad.
    if (auto admins = net::CidrSet::Parse(c.AdminNetworks); err.ok() && !admins) {
      err = gw::Errorf("adminNetworks: %v", admins.error());
    }
  }
  if (!err.ok()) return std::unexpected(err);
  if (gw::Error derived = DeriveNetworkRules(c); !derived.ok()) return std::unexpected(derived);
  // Built last, from the final lists, so a record returned from here already carries its redactor.
  c.Redactor = redact::NewRedactor({.queryParameters = c.RedactedQueryParameters, .headers = c.RedactedHeaders});
  return c;
}

Result<model::Config> readConfigFromJSON(const std::string& path, const logger::LogPtr& log,
                                         const std::vector<model::PluginPathKey>& commandPaths) {
  auto bytes = readCfgFile(path);
  if (!bytes) {
    log->Error(kTx, "ReadingConfigFailed", "reading configuration from JSON (%s) failed: %s", path, bytes.error());
    return std::unexpected(bytes.error());
  }
  auto decoded = DecodeConfigText(*bytes, commandPaths);
  if (!decoded) {
    log->Error(kTx, "ReadingConfigFailed", "reading configuration from JSON (%s) failed: %s", path, decoded.error());
    return std::unexpected(decoded.error());
  }
  // A reference into the result, so the folder set below is part of what is returned.
  model::Config& c = *decoded;
  // An explicit "" in the file gets the default folder too. A configured path is taken as it is;
  // nothing creates it here.
  if (c.DownloadPath.empty()) {
    auto dir = InitGateWayDir();
    if (!dir) {
      log->Error(kTx, "ReadingConfigFailed", "failed to initialize Default Gateway DownloadPath %s", dir.error());
      return std::unexpected(dir.error());
    }
    c.DownloadPath = *dir;
  }
  log->Debug(kTx, "configuration has been read from JSON (%s) successfully", path);
  return decoded;
}

model::Config ParseStrAttributesToInt64(model::Config record) {
  const auto size = ParseInt64(record.MaxAllowedSizeInMB);
  // "500" gives 500, "0" gives 0 and "-5" stays -5; "-1" and unreadable text such as "10GB" give
  // 20000. The day count below follows the same rule with 40.
  record.MaxAllowedSizeInMBInt = (!size || *size == -1) ? 20000 : *size;
  const auto days = ParseInt64(record.OldDownloadsToKeepInDays);
  record.OldDownloadsToKeepInDaysInt = (!days || *days == -1) ? 40 : *days;
  return record;
}

Result<model::ConfigPtr> ConfigHolder::LoadFrom(const std::string& path, const logger::LogPtr& log) {
  auto c = readConfigFromJSON(path, log, commandPaths_);
  if (!c) return std::unexpected(c.error());
  // The conversion has to happen before the record becomes const and visible to readers. Two loads
  // running at once each publish a complete record, and the later publication stays in force.
  auto record = std::make_shared<const model::Config>(ParseStrAttributesToInt64(std::move(*c)));
  ReplaceConfig(record);
  return record;
}

Result<model::ConfigPtr> ConfigHolder::Load(const std::string& path, const logger::LogPtr& log) {
  {
    MutexLock lock(mu_);
    // Remembered before the file is read, so that after a failed first load a Reload tries the
    // same path. The lock ends with this block, leaving Get free while the file is read.
    path_ = path;
  }
  return LoadFrom(path, log);
}

// Works on a copy of the path. Before any Load the path is empty, so opening it fails, and that
// failure is logged and returned.
Result<model::ConfigPtr> ConfigHolder::Reload(const logger::LogPtr& log) { return LoadFrom(Path(), log); }

}  // namespace gw::config
