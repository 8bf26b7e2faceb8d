// Assembly of the service from the process-wide objects.
#include "app/parts.h"
#include "checksum/by_name.h"
#include "config/config.h"
#include "agent/error_reports.h"
#include "base/format.h"
#include "base/time.h"
#include "http/mimesniff.h"
#include "endpoint_http/server.h"
#include "checksum/checksum_algo.h"
#include "env/env.h"

namespace gw::server {
namespace {

// Reports through the agent channel's reporter.
class AgentErrorReporter : public ErrorReporter {
 public:
  explicit AgentErrorReporter(gatewayerror::GatewayError reporter) : reporter_(std::move(reporter)) {}

  // Flattens the reply into one piece of text in the order headers, body, status, transaction ID,
  // so a status of 200 appears as the third item inside the braces. Without a reply the text is
  // the literal <nil>. The error is handed back beside the text in both cases, so a caller has to
  // check it separately.
  std::pair<std::string, gw::Error> SendError(const std::string& errorMsg, const std::string& transactionID) override {
    auto [response, err] = reporter_.SendError(errorMsg, transactionID);
    if (!response) return {"<nil>", err};
    return {
        Sprintf("&{%v %v %d %s}", response->Headers.map(), response->Body, response->Status, response->TransactionID),
        err};
  }

 private:
  gatewayerror::GatewayError reporter_;
};

}  // namespace

std::shared_ptr<HTTPServer> GetDal() {
  auto s = std::make_shared<HTTPServer>();
  s->Cfg = config::SafeConfig().Get();
  // The checksum lookup below dereferences Cfg, so a default configuration stands in when none is
  // loaded.
  if (!s->Cfg) s->Cfg = std::make_shared<const model::Config>();
  s->Logger = logger::Get();
  s->Uptime.store(Time::Now().UnixNano());
  s->DownloadManagerFactoryImpl = app::NewDownloadManagerDal();
  s->ChecksumServiceImpl = checksum::GetService(s->Cfg->DefaultChecksumAlgo);
  s->errorDal = std::make_shared<AgentErrorReporter>(gatewayerror::GetDal());
  // Shared by every server made here, whereas the download manager above is new for each.
  s->DBGatewayHandle = app::GatewayDb();
  // The slots are read at each call, so a replacement made later still counts.
  s->Utils.ValidateChecksumAlgo = [](const std::string& name) { return utils::ValidateChecksumAlgo(name); };
  // The capture owns the environment, which therefore lives as long as the slot does.
  s->Utils.DownloadSize = [env = gw::NewRealEnv()](const std::string& url) { return env->RemoteSize(url); };
  s->Utils.GetDiskSpaceFreeByPath = [env = gw::NewRealEnv()](const std::string& path) { return env->FreeDiskSpace(path); };
  s->Utils.DetectContentType = [](std::string_view data) { return mimesniff::DetectContentType(data); };
  return s;
}

}  // namespace gw::server
