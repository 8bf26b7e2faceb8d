// Assembly of the service from the process-wide objects.
#include "checksum/checksum.h"
#include "config/config.h"
#include "dal/gatewaydb.h"
#include "downloadmanager/downloadmanager.h"
#include "gatewayerror/gatewayerror.h"
#include "lib/format/format.h"
#include "lib/format/time.h"
#include "lib/mimesniff/mimesniff.h"
#include "server/server.h"
#include "utils/checksum_algo.h"
#include "utils/diskspace_linux.h"
#include "utils/download_size.h"

namespace gw::server {
namespace {

// Reports through the agent channel's reporter.
class AgentErrorReporter : public ErrorReporter {
 public:
  explicit AgentErrorReporter(gatewayerror::GatewayError reporter) : reporter_(std::move(reporter)) {}

  // Flattens the response into one line of text, since callers of this interface get a string. The
  // error is passed on unchanged beside it, whether or not there was a response.
  std::pair<std::string, gw::Error> SendError(const std::string& errorMsg, const std::string& transactionID) override {
    auto [response, err] = reporter_.SendError(errorMsg, transactionID);
    // Without a response there is nothing to dereference, so a fixed text takes its place.
    if (!response) return {"<nil>", err};
    return {
        Sprintf("&{%v %v %d %s}", response->Headers.map(), response->Body, response->Status, response->TransactionID),
        err};
  }

 private:
  gatewayerror::GatewayError reporter_;
};

}  // namespace

// Each call makes a new server object and wires it to what the process-wide getters return. The
// configuration has to come first, because the choice of checksum service reads it.
std::shared_ptr<HTTPServer> GetDal() {
  auto s = std::make_shared<HTTPServer>();
  s->Cfg = config::SafeConfig().Get();
  // An empty configuration replaces a null one, so that reading DefaultChecksumAlgo below cannot
  // dereference null.
  if (!s->Cfg) s->Cfg = std::make_shared<const model::Config>();
  s->Logger = logger::Get();
  // Holds the moment of assembly in Unix nanoseconds, not a duration; elapsed time is the current
  // time minus this value.
  s->Uptime.store(Time::Now().UnixNano());
  s->DownloadManagerFactoryImpl = downloadmanager::GetDownloadManagerDal();
  s->ChecksumServiceImpl = checksum::GetService(s->Cfg->DefaultChecksumAlgo);
  s->errorDal = std::make_shared<AgentErrorReporter>(gatewayerror::GetDal());
  s->DBGatewayHandle = dal::GetGatewayDb();
  // The slots are read at each call, so a replacement made later still counts.
  s->Utils.ValidateChecksumAlgo = [](const std::string& name) { return utils::ValidateChecksumAlgo(name); };
  s->Utils.DownloadSize = [](const std::string& url) { return utils::DownloadSize(url); };
  s->Utils.GetDiskSpaceFreeByPath = [](const std::string& path) { return utils::GetDiskSpaceFreeByPath(path); };
  s->Utils.DetectContentType = [](std::string_view data) { return mimesniff::DetectContentType(data); };
  return s;
}

}  // namespace gw::server
