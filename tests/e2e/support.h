// Helpers of the end-to-end tests: processes, free ports, a curl GET and
// waiting for a condition. Header only; every test binary is one file.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_test_server.h"

namespace gw::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

inline uint16_t FreePort() {
  // A port the gateway (or nginx) binds later by number. It is taken from
  // below the kernel's ephemeral range: a port bind(0) hands out is free only
  // until the next outgoing connection of any process on the machine takes it
  // as its local port, which a busy machine does within the test's start-up.
  // Random, so that tests started together rarely try the same one; one that
  // binds now is returned.
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(12000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(range(pick));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

struct HttpReply {
  long status = 0;  // 0: no connection
  std::string headers;
  std::string body;
};

inline size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// A GET without redirects; `from` is the local address to connect from
// ("127.0.0.2"), empty for any.
inline HttpReply Get(const std::string& url, const std::vector<std::string>& headers = {},
                     const std::string& from = "") {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!from.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from).c_str());
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// GET requests the package server received for `path` (the size probe is a HEAD).
inline std::size_t Gets(const gw::testing::HttpTestServer& server, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : server.RequestsFor(path)) n += r.method == "GET";
  return n;
}

inline std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::smatch m;
  if (std::regex_search(headers, m, std::regex("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase))) return m[2];
  return "";
}

// In a private mount namespace, binds `hosts` over /etc/hosts; false when the
// system does not allow it. Only in a single-threaded process (a fresh child).
inline bool BindHostsFile(const fs::path& hosts) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

// True when a child process may bind its own /etc/hosts.
inline bool CanBindHostsFile(const fs::path& hosts) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(BindHostsFile(hosts) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `hosts`, when given, replaces /etc/hosts for the child.
inline pid_t Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out,
                   const fs::path& err, const fs::path& hosts = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that is killed takes its processes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!hosts.empty() && !BindHostsFile(hosts)) ::_exit(126);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // As an agent may start it: SIGPIPE at its default, whatever this process does.
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` up to `limit`; -1 on time-out (the process is then killed).
inline int WaitExit(pid_t pid, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Ends a process the test started with `signal` and waits for it; -1 (none)
// is left alone, and `pid` is -1 afterwards.
inline void End(pid_t& pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  WaitExit(pid);
  pid = -1;
}

// Starts the development agent in `work`: its sockets logger.sock and
// errors.sock and its files agent-log.txt and reports.txt are there.
inline pid_t SpawnAgent(const fs::path& work) {
  return Spawn({GW_AGENT_BINARY, "listen", "--logger", "logger.sock", "--errors", "errors.sock", "--log-out",
                "agent-log.txt", "--report-out", "reports.txt"},
               work, work / "agent-out.txt", work / "agent-err.txt");
}
// True once the agent started in `work` listens.
inline bool AgentReady(const fs::path& work) {
  return Eventually([&] { return ReadFile(work / "agent-err.txt").find("ready") != std::string::npos; });
}

// The standard output of a shell command (test set-up: sqlite3, mount).
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// `size` bytes of text unique to `name`, for packages that must differ.
inline std::string PayloadFor(const std::string& name, std::size_t size) {
  std::string s;
  while (s.size() < size) s += name + ":" + std::to_string(s.size()) + "\n";
  s.resize(size);
  return s;
}

// How often `what` stands in `text` (occurrences that do not overlap).
inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline std::string Sha256Of(const std::string& data, const fs::path& scratch) {
  { std::ofstream(scratch, std::ios::binary) << data; }
  std::string cmd = "sha256sum " + scratch.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  if (p) {
    (void)!std::fgets(buf, sizeof(buf), p);
    ::pclose(p);
  }
  fs::remove(scratch);
  return std::string(buf).substr(0, 64);
}

}  // namespace gw::e2e
