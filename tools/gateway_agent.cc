// gateway-agent: a development stand-in for the endpoint-management agent.
//
//   gateway-agent listen [--logger PATH] [--errors PATH] [--log-out FILE]
//                        [--report-out FILE] [--report-status CODE]
//     Listens on the logger socket and prints every log line the gateway
//     sends; listens on the error-report socket, prints every report as the
//     raw request between "--- error report ---" and "--- end of report ---"
//     lines and answers it (status 200 unless --report-status says otherwise).
//     Prints "gateway-agent: ready" on standard error once listening; runs
//     until SIGINT or SIGTERM, then removes its socket files.
//
//   gateway-agent command --socket PATH --path /shutdown [--timeout SECONDS]
//     Sends one command (a POST to the given request path) to the gateway's
//     command socket and prints the raw reply. Exit status 0 with a reply, 2
//     when the gateway closed the connection without one, 1 when the socket
//     cannot be reached.
//
//   gateway-agent prefetch --socket PATH [--path /prefetch] [--timeout SECONDS] FILE
//     Sends the prefetch manifest in FILE ("-": standard input) as the body of
//     the prefetch command and prints the raw reply, with the exit statuses of
//     `command`.

#include <signal.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent_ipc/pipes.h"
#include "agent_ipc/http_framing.h"

namespace {

using gw::agent_ipc::Clock;
using gw::agent_ipc::ConnPtr;

// Serialised output to stdout or a file.
class Output {
 public:
  explicit Output(const std::string& file) {
    if (!file.empty()) {
      file_ = std::make_unique<std::ofstream>(file, std::ios::app | std::ios::binary);
      if (!*file_) {
        std::cerr << "gateway-agent: cannot open " << file << "\n";
        std::exit(1);
      }
    }
  }
  void Print(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::ostream& os = file_ ? static_cast<std::ostream&>(*file_) : std::cout;
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    os.flush();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<std::ofstream> file_;
};

// A reader that keeps a copy of everything read through it.
class TeeReader final : public gw::agent_ipc::Reader {
 public:
  explicit TeeReader(ConnPtr conn) : conn_(std::move(conn)) {}
  std::expected<std::size_t, gw::Error> Read(std::span<char> buf) override {
    auto n = conn_->Read(buf);
    if (n) seen.append(buf.data(), *n);
    return n;
  }
  std::string seen;

 private:
  ConnPtr conn_;
};

// Prints the lines of one logger connection until it ends.
void PrintLogLines(ConnPtr conn, Output& out) {
  std::string pending;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf);
    if (!n) break;
    pending.append(buf, *n);
    const auto last = pending.rfind('\n');
    if (last != std::string::npos) {
      out.Print(std::string_view(pending).substr(0, last + 1));
      pending.erase(0, last + 1);
    }
  }
  if (!pending.empty()) out.Print(pending + "\n");
}

// Reads one report, prints it and answers it.
void AnswerReport(ConnPtr conn, Output& out, int status) {
  conn->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
  auto tee = std::make_shared<TeeReader>(conn);
  gw::agent_ipc::ServerOptions opts;
  opts.readBody = true;
  auto server = gw::agent_ipc::NewServer(tee, conn, opts);
  auto req = server->ReceiveRequest();
  std::string text = "--- error report ---\n" + tee->seen;
  if (!text.ends_with('\n')) text += '\n';
  if (!req) text += "(unreadable: " + req.error().Text() + ")\n";
  text += "--- end of report ---\n";
  out.Print(text);
  if (req) {
    gw::agent_ipc::Response resp;
    resp.Status = status;
    resp.TransactionID = req->Headers.GetKeyValue("X-Request-Id");
    (void)server->SendResponse(resp);
  }
  (void)conn->Close();
}

template <class Serve>
std::thread AcceptLoop(gw::agent_ipc::ListenerPtr listener, Serve serve) {
  return std::thread([listener, serve] {
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) return;  // closed at the end
      std::thread(serve, *conn).detach();
    }
  });
}

int Listen(const std::string& loggerPath, const std::string& errorsPath, const std::string& logOut,
           const std::string& reportOut, int reportStatus) {
  Output logs(logOut);
  Output reports(reportOut);
  gw::agent_ipc::ListenerPtr loggerListener, errorsListener;
  std::vector<std::thread> loops;
  if (!loggerPath.empty()) {
    auto l = gw::agent_ipc::CreatePipe(loggerPath, {});
    if (!l) {
      std::cerr << "gateway-agent: " << l.error().Text() << "\n";
      return 1;
    }
    loggerListener = *l;
    loops.push_back(AcceptLoop(loggerListener, [&logs](ConnPtr c) { PrintLogLines(std::move(c), logs); }));
  }
  if (!errorsPath.empty()) {
    auto l = gw::agent_ipc::CreatePipe(errorsPath, {});
    if (!l) {
      std::cerr << "gateway-agent: " << l.error().Text() << "\n";
      return 1;
    }
    errorsListener = *l;
    loops.push_back(AcceptLoop(errorsListener, [&reports, reportStatus](ConnPtr c) {
      AnswerReport(std::move(c), reports, reportStatus);
    }));
  }
  std::cerr << "gateway-agent: ready" << std::endl;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  int sig = 0;
  sigwait(&stop, &sig);

  if (loggerListener) (void)loggerListener->Close();
  if (errorsListener) (void)errorsListener->Close();
  for (auto& t : loops) t.join();
  // Connection tasks may still be reading; end without waiting for them.
  std::fflush(nullptr);
  std::_Exit(0);
}

int Command(const std::string& socket, const std::string& path, int timeoutSeconds,
            std::optional<std::string> body = std::nullopt) {
  const auto timeout = std::chrono::seconds(timeoutSeconds);
  auto conn = gw::agent_ipc::DialPipe(socket, timeout);
  if (!conn) {
    std::cerr << "gateway-agent: " << conn.error().Text() << "\n";
    return 1;
  }
  gw::agent_ipc::Request req;
  req.Path = path;
  req.Body = std::move(body);
  auto bytes = gw::agent_ipc::CreateHTTPRequest(req);
  if (!bytes) {
    std::cerr << "gateway-agent: " << bytes.error().Text() << "\n";
    return 1;
  }
  if (gw::Error err = (*conn)->Write(*bytes); !err.ok()) {
    std::cerr << "gateway-agent: " << err.Text() << "\n";
    return 1;
  }
  (*conn)->SetReadDeadline(Clock::now() + timeout);
  std::string reply;
  char buf[4096];
  gw::Error readErr;
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n) {
      if (!n.error().Is(gw::ErrEOF())) readErr = n.error();
      break;
    }
    reply.append(buf, *n);
  }
  std::cout << reply << std::flush;
  if (!readErr.ok()) std::cerr << "gateway-agent: " << readErr.Text() << "\n";
  if (reply.empty()) {
    std::cerr << "gateway-agent: no reply\n";
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals for the listen mode are taken by sigwait; every thread inherits
  // the mask. A peer that goes away must not end the process.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Development stand-in for the endpoint-management agent of the gateway plugin"};
  app.require_subcommand(1);

  std::string loggerPath, errorsPath, logOut, reportOut;
  int reportStatus = 200;
  CLI::App* listen = app.add_subcommand("listen", "take log lines and error reports from the gateway");
  listen->add_option("--logger", loggerPath, "logger socket path");
  listen->add_option("--errors", errorsPath, "error-report socket path");
  listen->add_option("--log-out", logOut, "append log lines to this file instead of standard output");
  listen->add_option("--report-out", reportOut, "append reports to this file instead of standard output");
  listen->add_option("--report-status", reportStatus, "status of the answer to each report")
      ->check(CLI::Range(100, 999));

  std::string socket, path;
  int timeoutSeconds = 60;
  CLI::App* command = app.add_subcommand("command", "send one command to the gateway and print the reply");
  command->add_option("--socket", socket, "the gateway's command socket path")->required();
  command->add_option("--path", path, "request path of the command, such as /shutdown")->required();
  command->add_option("--timeout", timeoutSeconds, "seconds to wait for the connection and the reply")
      ->check(CLI::PositiveNumber);

  std::string prefetchPath = "/prefetch", manifestFile;
  CLI::App* prefetch = app.add_subcommand("prefetch", "send a prefetch manifest to the gateway and print the reply");
  prefetch->add_option("--socket", socket, "the gateway's command socket path")->required();
  prefetch->add_option("--path", prefetchPath, "request path of the prefetch command");
  prefetch->add_option("--timeout", timeoutSeconds, "seconds to wait for the connection and the reply")
      ->check(CLI::PositiveNumber);
  prefetch->add_option("FILE", manifestFile, "the manifest (JSON); - for standard input")->required();

  CLI11_PARSE(app, argc, argv);

  if (prefetch->parsed()) {
    std::string manifest;
    if (manifestFile == "-") {
      manifest.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(manifestFile, std::ios::binary);
      if (!in) {
        std::cerr << "gateway-agent: cannot open " << manifestFile << "\n";
        return 1;
      }
      manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return Command(socket, prefetchPath, timeoutSeconds, std::move(manifest));
  }

  if (listen->parsed()) {
    if (loggerPath.empty() && errorsPath.empty()) {
      std::cerr << "gateway-agent: listen needs --logger or --errors\n";
      return 1;
    }
    return Listen(loggerPath, errorsPath, logOut, reportOut, reportStatus);
  }
  return Command(socket, path, timeoutSeconds);
}
