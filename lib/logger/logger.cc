#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "base/mutex.h"
#include "base/redact.h"
#include "logger/batching.h"
#include "base/hostname.h"
#include "base/time.h"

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

// Trims only the outside of the raw value: blanks inside the JSON quotes stay, so "\" DEBUG\""
// matches no level and falls back to INFO.
std::string TrimUpper(std::string_view raw) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
  std::string s(raw);
  // toupper is undefined for negative values, so each char passes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

LogLevel ParseLevelJSON(std::string_view rawJson) {
  const std::string s = TrimUpper(rawJson);
  // NotSet is left out because its JSON form is the same as INFO's.
  for (LogLevel l : {LogLevel::OFF, LogLevel::FATAL, LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG,
                     LogLevel::TRACE}) {
    if (s == LevelJSON(l)) return l;
  }
  return LogLevel::INFO;
}

// The added quotes turn a plain name into the JSON form: debug becomes "debug" in quotes and
// matches DEBUG. Blanks around the name end up inside the quotes, so they prevent a match.
LogLevel ParseLevelName(std::string_view name) { return ParseLevelJSON("\"" + std::string(name) + "\""); }

std::string_view DestinationJSON(Destination d) {
  switch (d) {
    case Destination::STDOUT: return "\"STDOUT\"";
    case Destination::STDERR: return "\"STDERR\"";
    case Destination::DISCARD: return "\"DISCARD\"";
    // NotSet and values outside the enum read as FILE, the same fallback that SetOutputLocked
    // applies.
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
  // One instance for the whole process, so that all loggers on this stream share one mutex and
  // their lines do not mix.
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

// Cuts the escaped text that starts at `begin` in `line` (longer than
// `keep`) to at most `keep` bytes, never in the middle of a UTF-8 sequence or
// of an escape, and tells how many bytes were left out; a field's marker
// holds no blank.
void CutEscaped(std::string& line, std::size_t begin, std::size_t keep, bool field) {
  const std::string_view text = std::string_view(line).substr(begin);
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  const std::size_t slash = text.rfind('\\', keep);
  if (slash != std::string::npos && keep - slash < 4) keep = slash;
  const std::string cut = std::to_string(text.size() - keep);
  line.resize(begin + keep);
  line += field ? "\u2026[cut-" + cut + "-bytes]" : "\u2026 [cut " + cut + " bytes]";
}

// Room left for the marker of a cut and the line feed.
constexpr std::size_t kMarkerRoom = 40;
// An endpoint's ID is short; a longer transaction field is cut to this.
constexpr std::size_t kMaxTransactionBytes = 1024;

void AppendTransaction(std::string& line, std::string_view tx) {
  const std::size_t begin = line.size();
  redact::AppendEscapedLogText(line, tx, /*field=*/true);  // no blanks, no colons
  if (line.size() - begin > kMaxTransactionBytes) CutEscaped(line, begin, kMaxTransactionBytes - kMarkerRoom, true);
}

// Appends the escaped message and the line feed, cutting the message where
// the line would exceed kMaxLineBytes.
void AppendMessage(std::string& line, std::string_view message) {
  const std::size_t begin = line.size();
  redact::AppendEscapedLogText(line, message);
  if (line.size() > begin && line.back() == '\n') line.pop_back();
  if (line.size() + 1 > kMaxLineBytes) {
    CutEscaped(line, begin, kMaxLineBytes - std::min(kMaxLineBytes, begin + kMarkerRoom), false);
  }
  line += '\n';
}

// What a line is written with: the configuration and the output stream.
// Replaced as a whole, never changed.
struct Output {
  std::shared_ptr<const Config> config;
  std::shared_ptr<Writer> writer;
};

// Each thread keeps the output it last used of the last few loggers it wrote
// through, with the generation it was taken at, so that a line takes no lock
// and touches no count shared with other threads. `pin` keeps the logger's
// allocation from being reused while the slot names it.
struct OutputSlot {
  const void* owner = nullptr;
  std::weak_ptr<const void> pin;
  uint64_t generation = 0;
  std::shared_ptr<const Output> output;
};
struct OutputSlots {
  static constexpr std::size_t kSlots = 4;
  std::array<OutputSlot, kSlots> slots;
  std::size_t next = 0;  // the slot given up next
  // The line being built; a line logged while this thread writes one (a
  // writer that reports through the logger) builds in a string of its own.
  std::string line;
  int building = 0;
};
thread_local OutputSlots tOutputs;

class loggerImpl final : public Log, public std::enable_shared_from_this<loggerImpl> {
 public:
  loggerImpl(std::shared_ptr<const Config> config, std::string hostName)
      : hostName_(std::move(hostName)), output_(std::make_shared<const Output>(Output{std::move(config), nullptr})) {
    level_.store(LevelOrder(output_->config->LogLevel), std::memory_order_relaxed);
  }

  std::shared_ptr<Writer> GetWriter() const override {
    gw::MutexLock lock(mutex_);
    return output_->writer;
  }

  LogLevel GetLogLevel() const override {
    gw::MutexLock lock(mutex_);
    const LogLevel l = output_->config->LogLevel;
    return l == LogLevel::NotSet ? LogLevel::INFO : l;
  }

  void SetWriter(std::shared_ptr<Writer> w) override {
    std::shared_ptr<Writer> old;
    {
      gw::MutexLock lock(mutex_);
      old = output_->writer;
      ReplaceLocked(Output{output_->config, NopCloser(std::move(w))});
    }
    if (old) {
      (void)old->Flush();  // what it holds goes before the new writer's lines
      (void)old->Close();
    }
  }

  bool Enabled(LogLevel level) const override {
    // Lower numbers are more severe: with a threshold of WARN (30), ERROR (20) passes and INFO
    // (40) does not. Relaxed order is enough because the number guards no other data.
    return level_.load(std::memory_order_relaxed) >= static_cast<int>(level);
  }

  void WriteLine(LogLevel level, std::string_view tx, int /*extraDepth*/, const std::source_location& loc,
                 std::string_view message) override {
    std::shared_ptr<const Output> keep;
    const Output& out = Current(keep);
    OutputSlots& t = tOutputs;
    std::string own;
    std::string& line = t.building == 0 ? t.line : own;
    ++t.building;
    line.clear();
    const Config& cfg = *out.config;
    AppendLogStamp(line, Time::Now());
    line += ' ';
    line += hostName_;
    line += ' ';
    line += cfg.ServiceName;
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
      char digits[16];
      const auto printed = std::to_chars(digits, digits + sizeof digits, loc.line());
      line.append(digits, printed.ptr);
      line += ':';
    }
    line += ' ';
    line += LevelTag(level);
    line += ' ';
    // One line per record, whatever the message carries: URL secrets
    // redacted, control characters and bytes that are not UTF-8 escaped, and
    // no longer than kMaxLineBytes.
    AppendMessage(line, cfg.Redactor ? cfg.Redactor->Text(message) : redact::UserInfoByText(message));
    if (out.writer) {
      (void)out.writer->Write(line);
      // Warnings and errors do not wait for the batch they joined.
      if (LevelOrder(level) <= LevelOrder(LogLevel::WARN)) (void)out.writer->Flush();
    }
    --t.building;
    // A long line's room is not kept for the short ones.
    if (&line == &t.line && line.capacity() > 4096) std::string().swap(line);
  }

  // Replaces the configuration and opens its destination (setOutput).
  void Configure(std::shared_ptr<const Config> config) {
    std::shared_ptr<Writer> old = GetWriter();
    if (old) (void)old->Flush();  // what is held so far goes before the new stream's lines
    {
      gw::MutexLock lock(mutex_);
      level_.store(LevelOrder(config->LogLevel), std::memory_order_relaxed);
      old = output_->writer;
      ReplaceLocked(Output{config, OutputFor(*config)});
    }
    // Outside the lock: the old stream may log while it hands on what it
    // holds (the agent's writer reports dropped lines).
    if (old) {
      (void)old->Flush();
      (void)old->Close();
    }
  }

 private:
  void ReplaceLocked(Output next) REQUIRES(mutex_) {
    output_ = std::make_shared<const Output>(std::move(next));
    generation_.fetch_add(1, std::memory_order_release);
  }

  // The output this thread writes with: its own copy while the logger's has
  // not been replaced since, else the current one (taken under the lock).
  // A line logged while this thread builds another one leaves the slots as
  // they are (the outer line still writes with its output) and keeps what
  // it takes in `keep`.
  const Output& Current(std::shared_ptr<const Output>& keep) {
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    OutputSlots& t = tOutputs;
    for (OutputSlot& s : t.slots) {
      if (s.owner == this && s.generation == generation) return *s.output;
    }
    if (t.building > 0) {
      gw::MutexLock lock(mutex_);
      keep = output_;
      return *keep;
    }
    OutputSlot* slot = nullptr;
    for (OutputSlot& s : t.slots) {
      if (s.owner == this) slot = &s;
    }
    if (slot == nullptr) {
      slot = &t.slots[t.next];
      t.next = (t.next + 1) % OutputSlots::kSlots;
      slot->owner = this;
      slot->pin = weak_from_this();
    }
    gw::MutexLock lock(mutex_);
    slot->generation = generation_.load(std::memory_order_relaxed);
    slot->output = output_;
    return *slot->output;
  }

  static std::shared_ptr<Writer> OutputFor(const Config& cfg) {
    Destination d = cfg.Destination;
    const int order = static_cast<int>(d);
    if (order < 1 || order > 4) d = Destination::FILE;
    switch (d) {
      case Destination::STDOUT: return NopCloser(StdoutWriter());
      case Destination::STDERR: return NopCloser(StderrWriter());
      case Destination::FILE: {
        RotatingOptions o;
        o.filename = cfg.FileName.empty() ? DerivedFileName(cfg) : cfg.FileName;
        o.maxSizeMB = cfg.MaxSize < 1 ? 20 : cfg.MaxSize;
        o.maxBackups = cfg.MaxBackups < 1 ? 5 : cfg.MaxBackups;
        o.maxAgeDays = cfg.MaxAge < 1 ? 30 : cfg.MaxAge;
        o.compress = true;
        // Lines reach the file in batches; closing the batcher (the next
        // Configure) hands on what it holds.
        return NewBatchingWriter(NewRotatingFileWriter(std::move(o)));
      }
      default: return NopCloser(DiscardWriter());
    }
  }

  std::atomic<int> level_{40};
  const std::string hostName_;
  mutable gw::Mutex mutex_;  // guards the replacement of output_
  std::shared_ptr<const Output> output_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> generation_{0};  // moves on with every replacement of output_
};

struct Registry {
  gw::Mutex mu;
  std::map<std::string, std::shared_ptr<loggerImpl>> nameToLogger GUARDED_BY(mu);
};

std::shared_ptr<loggerImpl> NewLogger(Config cfg) {
  // Must come before the Hostname call, which receives the filler.
  if (cfg.Filler.empty()) cfg.Filler = "-";
  auto shared = std::make_shared<Config>(std::move(cfg));
  auto l = std::make_shared<loggerImpl>(shared, runtime::Hostname(shared->Filler));
  l->Configure(shared);
  return l;
}

// Fills the defaults that are stored back into the record.
Config Derive(const Config& in) {
  // Works on a copy and sets the name first, because the derived file name depends on it.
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
    // For a process named gw, the name "my log" gives gw-mylog.log, while the process's own name
    // gives gw.log.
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

// The error can be dropped: the empty name resolves to the process name, which is either found or
// created.
LogPtr Get() { return GetViaName("").first; }

}  // namespace gw::logger
