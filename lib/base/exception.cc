#include "base/exception.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace gw {

namespace {

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status == 0 && d) return d.get();
  return name;
}

// The symbolizer: reads the program's debug information to name the source
// file and line of each frame. Created once, safe for concurrent use.
backtrace_state* Symbolizer() {
  static backtrace_state* const state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct PcFrames {
  std::vector<StackFrame>* out;
  std::size_t limit;
};

// The return addresses of the current call stack, skipping this function and
// `skip` more frames.
[[gnu::noinline]] std::vector<void*> CaptureAddresses(int skip, int maxFrames) {
  void* addrs[100];
  const int want = std::min(maxFrames + skip + 4, 100);
  const int n = backtrace(addrs, want);
  // Our own frame is the one before our return address; an instrumented
  // backtrace (sanitizers) may add frames of its own in front of it.
  int first = skip + 1;
  void* const ret = __builtin_return_address(0);
  for (int i = 0; i < n && i < 4; ++i) {
    if (addrs[i] == ret) {
      first = i + skip;
      break;
    }
  }
  std::vector<void*> out;
  for (int i = first; i < n && static_cast<int>(out.size()) < maxFrames; ++i) out.push_back(addrs[i]);
  return out;
}

// One frame per function at each address (inlined calls each get their own
// frame), up to `maxFrames`; function, file and line from the debug
// information when there is any, else the symbol and module from the dynamic
// linker with line 0.
std::vector<StackFrame> Resolve(const std::vector<void*>& pcs, std::size_t maxFrames) {
  std::vector<StackFrame> frames;
  for (void* pc : pcs) {
    if (frames.size() >= maxFrames) break;
    const std::size_t before = frames.size();
    PcFrames data{&frames, maxFrames};
    // A return address points after the call; look up the call itself.
    const auto addr = reinterpret_cast<uintptr_t>(pc) - 1;
    if (backtrace_state* st = Symbolizer()) {
      backtrace_pcinfo(
          st, addr,
          [](void* d, uintptr_t, const char* file, int line, const char* function) -> int {
            auto* pf = static_cast<PcFrames*>(d);
            if (file == nullptr || function == nullptr) return 0;
            if (pf->out->size() >= pf->limit) return 1;
            pf->out->push_back(StackFrame{Demangle(function), file, line});
            return 0;
          },
          [](void*, const char*, int) {}, &data);
    }
    if (frames.size() != before) continue;
    Dl_info info{};
    StackFrame f;
    if (dladdr(pc, &info) != 0) {
      f.function = Demangle(info.dli_sname);
      f.file = info.dli_fname ? info.dli_fname : "??";
    } else {
      f.function = "??";
      f.file = "??";
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

void AppendFrame(std::string& out, const StackFrame& f) {
  out += "\t\t";
  out += f.function;
  out += "\n\t";
  out += f.file;
  out += ':';
  out += std::to_string(f.line);
  out += '\n';
}

class exceptionImpl final : public Exception {
 public:
  exceptionImpl(std::string code, Error inner, StackFrame maker, std::vector<void*> pcs)
      : errorCode_(std::move(code)), inner_(std::move(inner)), maker_(std::move(maker)), pcs_(std::move(pcs)) {}

  std::string Text() const override { return errorCode_; }
  std::string_view Code() const override { return errorCode_; }
  const Error* Cause() const override { return !inner_.ok() ? &inner_ : nullptr; }

  void Format(std::string& out, const FmtSpec& spec) const override {
    out += errorCode_;
    out += '\n';
    if (spec.verb != 'v') return;
    FmtSpec inner{.verb = 'v', .plus = spec.plus};
    if (!data_.empty()) {
      out += "\tdata-map[";
      bool first = true;
      for (const auto& [k, v] : data_) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += v.has_value() ? v.type().name() : "<nil>";
      }
      out += "]\n";
    }
    if (spec.plus) {
      for (const auto& f : Callers()) AppendFrame(out, f);
    } else {
      AppendFrame(out, maker_);
    }
    FormatValue(out, inner_, inner);
    out += '\n';
  }

  const std::string& GetErrorCode() const override { return errorCode_; }
  const Error& GetInnerError() const override { return inner_; }
  const std::map<std::string, std::any>& GetData() const override { return data_; }
  // Resolved on first use: making an error only records return addresses.
  const std::vector<StackFrame>& Callers() const override {
    std::call_once(resolved_, [this] {
      // The innermost frame at the first address is the maker itself, already
      // named exactly by its source location.
      std::vector<StackFrame> rest = Resolve(pcs_, kMaxFrames);
      if (!rest.empty()) rest.erase(rest.begin());
      callers_.push_back(maker_);
      for (auto& f : rest) callers_.push_back(std::move(f));
    });
    return callers_;
  }

 private:
  std::string errorCode_;
  Error inner_;
  static constexpr std::size_t kMaxFrames = 32;
  StackFrame maker_;        // the function that made the error
  std::vector<void*> pcs_;  // return addresses above it
  mutable std::once_flag resolved_;
  mutable std::vector<StackFrame> callers_;  // written once under resolved_
  std::map<std::string, std::any> data_;
};

}  // namespace

namespace exception {

[[gnu::noinline]] Error New(std::string code, Error cause, std::source_location loc) {
  StackFrame maker{loc.function_name(), loc.file_name(), static_cast<int>(loc.line())};
  // The stack above the maker; frame 0 of the capture is New itself.
  std::vector<void*> pcs = CaptureAddresses(1, 31);
  return Error(std::make_shared<exceptionImpl>(std::move(code), std::move(cause), std::move(maker), std::move(pcs)));
}

const Exception* As(const Error& err) { return dynamic_cast<const Exception*>(err.impl()); }

}  // namespace exception

[[gnu::noinline]] std::string StackTrace(int skip, int maxFrames) {
  std::string out;
  const std::vector<void*> pcs = CaptureAddresses(skip + 1, maxFrames);
  for (const auto& f : Resolve(pcs, static_cast<std::size_t>(maxFrames))) AppendFrame(out, f);
  return out;
}

}  // namespace gw
