#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/mutex.h"
#include "base/redact.h"
#include "logger/batching.h"
#include "base/time.h"
#include "base/hostname.h"

namespace gw::logger {

// ---- Levels and destinations ----------------------------------------------

std::string_view LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::OFF: return "OFF   ";
    case LogLevel::FATAL: return "FATAL ";
    case LogLevel::ERROR: return "ERROR ";
    case LogLevel::WARN: return "WARN  ";
    case LogLevel::DEBUG: return "DEBUG ";
    case LogLevel::TRACE: return "TRACE ";
    case LogLevel::INFO:
    case LogLevel::NotSet: break;
  }
  return "INFO  ";
}

std::string_view LevelJSON(LogLevel level) {
  switch (level) {
    case LogLevel::OFF: return "\"OFF\"";
    case LogLevel::FATAL: return "\"FATAL\"";
    case LogLevel::ERROR: return "\"ERROR\"";
    case LogLevel::WARN: return "\"WARN\"";
    case LogLevel::DEBUG: return "\"DEBUG\"";
    case LogLevel::TRACE: return "\"TRACE\"";
    case LogLevel::INFO:
    case LogLevel::NotSet: break;
  }
  return "\"INFO\"";
}

namespace {

std::string TrimUpper(std::string_view raw) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
  std::string s(raw);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

LogLevel ParseLevelJSON(std::string_view rawJson) {
  const std::string s = TrimUpper(rawJson);
  for (LogLevel l : {LogLevel::OFF, LogLevel::FATAL, LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG,
                     LogLevel::TRACE}) {
    if (s == LevelJSON(l)) return l;
  }
  return LogLevel::INFO;
}

LogLevel ParseLevelName(std::string_view name) { return ParseLevelJSON("\"" + std::string(name) + "\""); }

std::string_view DestinationJSON(Destination d) {
  switch (d) {
    case Destination::STDOUT: return "\"STDOUT\"";
    case Destination::STDERR: return "\"STDERR\"";
    case Destination::DISCARD: return "\"DISCARD\"";
    default: return "\"FILE\"";
  }
}

Destination ParseDestinationJSON(std::string_view rawJson) {
  const std::string s = TrimUpper(rawJson);
  for (Destination d : {Destination::FILE, Destination::STDOUT, Destination::STDERR, Destination::DISCARD}) {
    if (s == DestinationJSON(d)) return d;
  }
  return Destination::FILE;
}

// ---- Writers ----------------------------------------------------------------

namespace {

class NopCloserWriter final : public Writer {
 public:
  explicit NopCloserWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  gw::Error Write(std::string_view data) override { return w_ ? w_->Write(data) : gw::Error(); }
  gw::Error WriteLines(std::string_view data, std::span<const std::size_t> ends) override {
    return w_ ? w_->WriteLines(data, ends) : gw::Error();
  }
  gw::Error Flush() override { return w_ ? w_->Flush() : gw::Error(); }
  gw::Error Close() override { return gw::Error(); }

 private:
  std::shared_ptr<Writer> w_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  gw::Error Write(std::string_view data) override {
    gw::MutexLock lock(mu_);
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return gw::Errorf("write: %s", std::string(strerror(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return gw::Error();
  }
  gw::Error Close() override { return gw::Error(); }

 private:
  gw::Mutex mu_;
  int fd_;
};

class DiscardSink final : public Writer {
 public:
  gw::Error Write(std::string_view) override { return gw::Error(); }
  gw::Error Close() override { return gw::Error(); }
};

}  // namespace

std::shared_ptr<Writer> NopCloser(std::shared_ptr<Writer> w) { return std::make_shared<NopCloserWriter>(std::move(w)); }
std::shared_ptr<Writer> StdoutWriter() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}
std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}
std::shared_ptr<Writer> DiscardWriter() {
  static const auto w = std::make_shared<DiscardSink>();
  return w;
}

// ---- Logger -------------------------------------------------------------------

namespace {

std::string NameOf(const Config& c) { return c.Name.empty() ? runtime::ProcessName() : c.Name; }

// Cuts escaped text (longer than `keep`) to at most `keep` bytes, never in
// the middle of a UTF-8 sequence or of an escape, and tells how many bytes
// were left out; a field's marker holds no blank.
void CutEscaped(std::string& text, std::size_t keep, bool field) {
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  const std::size_t slash = text.rfind('\\', keep);
  if (slash != std::string::npos && keep - slash < 4) keep = slash;
  const std::string cut = std::to_string(text.size() - keep);
  text.resize(keep);
  text += field ? "\u2026[cut-" + cut + "-bytes]" : "\u2026 [cut " + cut + " bytes]";
}

// Room left for the marker of a cut and the line feed.
constexpr std::size_t kMarkerRoom = 40;
// An endpoint's ID is short; a longer transaction field is cut to this.
constexpr std::size_t kMaxTransactionBytes = 1024;

void AppendTransaction(std::string& line, std::string_view tx) {
  std::string text = redact::EscapeLogText(tx, /*field=*/true);  // no blanks, no colons
  if (text.size() > kMaxTransactionBytes) CutEscaped(text, kMaxTransactionBytes - kMarkerRoom, true);
  line += text;
}

// Appends the escaped message and the line feed, cutting the message where
// the line would exceed kMaxLineBytes.
void AppendMessage(std::string& line, std::string_view message) {
  std::string text = redact::EscapeLogText(message);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (line.size() + text.size() + 1 > kMaxLineBytes) {
    CutEscaped(text, kMaxLineBytes - std::min(kMaxLineBytes, line.size() + kMarkerRoom), false);
  }
  line += text;
  line += '\n';
}

class loggerImpl final : public Log, public std::enable_shared_from_this<loggerImpl> {
 public:
  loggerImpl(std::shared_ptr<const Config> config, std::string hostName)
      : config_(std::move(config)), hostName_(std::move(hostName)) {
    level_.store(LevelOrder(config_.load()->LogLevel), std::memory_order_relaxed);
  }

  std::shared_ptr<Writer> GetWriter() const override {
    gw::MutexLock lock(mutex_);
    return writer_;
  }

  LogLevel GetLogLevel() const override {
    const LogLevel l = config_.load()->LogLevel;
    return l == LogLevel::NotSet ? LogLevel::INFO : l;
  }

  void SetWriter(std::shared_ptr<Writer> w) override {
    std::shared_ptr<Writer> old;
    {
      gw::MutexLock lock(mutex_);
      old = std::move(writer_);
      writer_ = NopCloser(std::move(w));
    }
    if (old) {
      (void)old->Flush();  // what it holds goes before the new writer's lines
      (void)old->Close();
    }
  }

  bool Enabled(LogLevel level) const override {
    return level_.load(std::memory_order_relaxed) >= static_cast<int>(level);
  }

  void WriteLine(LogLevel level, std::string_view tx, int /*extraDepth*/, const std::source_location& loc,
                 std::string_view message) override {
    const std::shared_ptr<const Config> cfg = config_.load();
    std::string line;
    line.reserve(96 + hostName_.size() + tx.size() + message.size());
    AppendLogStamp(line, Time::Now());
    line += ' ';
    line += hostName_;
    line += ' ';
    line += cfg->ServiceName;
    line += ' ';
    AppendTransaction(line, tx);
    line += ' ';
    const char* file = loc.file_name();
    if (file == nullptr || *file == '\0') {
      line += "????:0:";
    } else {
      std::string_view f(file);
      const auto slash = f.rfind('/');
      if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
      line += f;
      line += ':';
      line += std::to_string(loc.line());
      line += ':';
    }
    line += ' ';
    line += LevelTag(level);
    line += ' ';
    // One line per record, whatever the message carries: URL secrets
    // redacted, control characters and bytes that are not UTF-8 escaped, and
    // no longer than kMaxLineBytes.
    AppendMessage(line, cfg->Redactor ? cfg->Redactor->Text(message) : redact::UserInfoByText(message));
    std::shared_ptr<Writer> w;
    {
      gw::MutexLock lock(mutex_);
      w = writer_;
    }
    if (w) {
      (void)w->Write(line);
      // Warnings and errors do not wait for the batch they joined.
      if (LevelOrder(level) <= LevelOrder(LogLevel::WARN)) (void)w->Flush();
    }
  }

  // Replaces the configuration and opens its destination (setOutput).
  void Configure(std::shared_ptr<const Config> config) {
    std::shared_ptr<Writer> old = GetWriter();
    if (old) (void)old->Flush();  // what is held so far goes before the new stream's lines
    {
      gw::MutexLock lock(mutex_);
      config_.store(config);
      level_.store(LevelOrder(config->LogLevel), std::memory_order_relaxed);
      old = std::move(writer_);
      SetOutputLocked(*config);
    }
    // Outside the lock: the old stream may log while it hands on what it
    // holds (the agent's writer reports dropped lines).
    if (old) {
      (void)old->Flush();
      (void)old->Close();
    }
  }

  std::shared_ptr<const Config> config() const { return config_.load(); }

 private:
  void SetOutputLocked(const Config& cfg) REQUIRES(mutex_) {
    Destination d = cfg.Destination;
    const int order = static_cast<int>(d);
    if (order < 1 || order > 4) d = Destination::FILE;
    switch (d) {
      case Destination::STDOUT: writer_ = NopCloser(StdoutWriter()); break;
      case Destination::STDERR: writer_ = NopCloser(StderrWriter()); break;
      case Destination::FILE: {
        RotatingOptions o;
        o.filename = cfg.FileName.empty() ? DerivedFileName(cfg) : cfg.FileName;
        o.maxSizeMB = cfg.MaxSize < 1 ? 20 : cfg.MaxSize;
        o.maxBackups = cfg.MaxBackups < 1 ? 5 : cfg.MaxBackups;
        o.maxAgeDays = cfg.MaxAge < 1 ? 30 : cfg.MaxAge;
        o.compress = true;
        // Lines reach the file in batches; closing the batcher (the next
        // Configure) hands on what it holds.
        writer_ = NewBatchingWriter(NewRotatingFileWriter(std::move(o)));
        break;
      }
      default: writer_ = NopCloser(DiscardWriter()); break;
    }
  }

  std::atomic<std::shared_ptr<const Config>> config_;
  std::atomic<int> level_{40};
  const std::string hostName_;
  mutable gw::Mutex mutex_;        // guards writer_ replacement
  std::shared_ptr<Writer> writer_ GUARDED_BY(mutex_);
};

struct Registry {
  gw::Mutex mu;
  std::map<std::string, std::shared_ptr<loggerImpl>> nameToLogger GUARDED_BY(mu);
};

std::shared_ptr<loggerImpl> NewLogger(Config cfg) {
  if (cfg.Filler.empty()) cfg.Filler = "-";
  auto shared = std::make_shared<Config>(std::move(cfg));
  auto l = std::make_shared<loggerImpl>(shared, runtime::Hostname(shared->Filler));
  l->Configure(shared);
  return l;
}

// Fills the defaults that are stored back into the record.
Config Derive(const Config& in) {
  Config c = in;
  c.Name = NameOf(c);
  if (c.ServiceName.empty()) c.ServiceName = runtime::ProcessName();
  const int order = static_cast<int>(c.Destination);
  if (order < 1 || order > 4 || c.Destination == Destination::FILE) {
    // A file destination stores its effective settings back into the record.
    if (c.FileName.empty()) c.FileName = DerivedFileName(c);
    if (c.MaxSize < 1) c.MaxSize = 20;
    if (c.MaxBackups < 1) c.MaxBackups = 5;
    if (c.MaxAge < 1) c.MaxAge = 30;
  }
  return c;
}

Registry& TheRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    Config discard;
    discard.Name = "Discard-Logger";
    discard.Destination = Destination::DISCARD;
    gw::MutexLock lock(reg->mu);
    reg->nameToLogger.emplace(discard.Name, NewLogger(Derive(discard)));
    return reg;
  }();
  return *r;
}

std::pair<LogPtr, gw::Error> CreateLocked(Registry& r, const Config& config) REQUIRES(r.mu) {
  Config c = Derive(config);
  if (auto it = r.nameToLogger.find(c.Name); it != r.nameToLogger.end()) {
    return {it->second,
            gw::Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s", c.Name, DerivedFileName(c))};
  }
  auto l = NewLogger(c);
  r.nameToLogger.emplace(c.Name, l);
  return {l, gw::Error()};
}

}  // namespace

std::string DerivedFileName(const Config& config) {
  const std::string& process = runtime::ProcessName();
  const std::string name = NameOf(config);
  std::string base = process;
  if (name != process) {
    std::string n = name;
    std::erase(n, ' ');
    base = process + "-" + n;
  }
  std::string dir = runtime::InvocationPath();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + base + ".log";
}

std::pair<LogPtr, gw::Error> Create(const Config& config) {
  Registry& r = TheRegistry();
  gw::MutexLock lock(r.mu);
  return CreateLocked(r, config);
}

std::pair<LogPtr, gw::Error> Update(const Config& config) {
  Registry& r = TheRegistry();
  gw::MutexLock lock(r.mu);
  Config c = Derive(config);
  if (auto it = r.nameToLogger.find(c.Name); it != r.nameToLogger.end()) {
    // Update keeps the host name; the filler is not defaulted again.
    it->second->Configure(std::make_shared<Config>(std::move(c)));
    return {it->second, gw::Error()};
  }
  return CreateLocked(r, config);
}

std::pair<LogPtr, gw::Error> GetViaName(const std::string& name) {
  const std::string key = name.empty() ? runtime::ProcessName() : name;
  Registry& r = TheRegistry();
  gw::MutexLock lock(r.mu);
  if (auto it = r.nameToLogger.find(key); it != r.nameToLogger.end()) return {it->second, gw::Error()};
  if (key == runtime::ProcessName()) return CreateLocked(r, Config{});
  return {nullptr, gw::Errorf("logger with Name: %s does not exist", key)};
}

LogPtr Get() { return GetViaName("").first; }

}  // namespace gw::logger
