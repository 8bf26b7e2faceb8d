#include "testing/log_capture.h"

namespace gw::testing {

gw::Error LogCapture::Write(std::string_view data) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(data);
  }
  written_.notify_all();
  return gw::Error();
}

gw::Error LogCapture::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  ++closes_;
  return gw::Error();
}

int LogCapture::Closes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  for (const auto& l : lines_) text += l;
  return text;
}

std::vector<std::string> LogCapture::Matching(std::string_view part) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

int LogCapture::Count(std::string_view part) const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked(part);
}

int LogCapture::CountLocked(std::string_view part) const {
  int n = 0;
  for (const auto& l : lines_) n += l.find(part) != std::string::npos;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

bool LogCapture::WaitFor(std::string_view part, int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return written_.wait_for(lock, limit, [&] { return CountLocked(part) >= n; });
}

logger::LogPtr CapturingLogger(const std::string& name, const std::shared_ptr<LogCapture>& out,
                               logger::LogLevel level) {
  logger::Config c;
  c.Name = name;
  c.ServiceName = "GATEWAY-PLUGIN";
  c.LogLevel = level;
  c.Destination = logger::Destination::DISCARD;
  auto [log, err] = logger::Update(c);
  log->SetWriter(out);
  return log;
}

std::pair<logger::LogPtr, std::shared_ptr<LogCapture>> CapturingLogger(const std::string& name,
                                                                       logger::LogLevel level) {
  auto out = std::make_shared<LogCapture>();
  return {CapturingLogger(name, out, level), out};
}

}  // namespace gw::testing
