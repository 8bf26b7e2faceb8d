/*
 * Builds errors that carry a code, an optional cause and the call stack at their creation, and
 * prints them. exception::New puts the maker's source location first and appends frames from
 * Capture, which StackTrace uses as well. AppendFrame gives both outputs the same layout.
 */
#include "lib/exception/exception.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace gw {

namespace {

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  // __cxa_demangle allocates with malloc, so the result must go back through std::free. Names that
  // are not mangled, such as "main", fail here and are returned as they are.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status == 0 && d) return d.get();
  return name;
}

std::vector<StackFrame> Capture(int skip, int maxFrames) {
  void* addrs[64];
  // The extra one is Capture's own frame. The buffer caps the result: skip 0 and maxFrames 100 ask
  // for 64 addresses and yield at most 63 frames.
  const int want = std::min(maxFrames + skip + 1, 64);
  const int n = backtrace(addrs, want);
  std::vector<StackFrame> frames;
  for (int i = skip + 1; i < n && static_cast<int>(frames.size()) < maxFrames; ++i) {
    Dl_info info{};
    StackFrame f;
    if (dladdr(addrs[i], &info) != 0) {
      f.function = Demangle(info.dli_sname);
      // The path of the loaded program or library, not a source file; dladdr knows no line either,
      // hence 0.
      f.file = info.dli_fname ? info.dli_fname : "??";
      f.line = 0;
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
  exceptionImpl(std::string code, Error inner, std::vector<StackFrame> callers)
      : errorCode_(std::move(code)), inner_(std::move(inner)), callers_(std::move(callers)) {}

  std::string Text() const override { return errorCode_; }
  std::string_view Code() const override { return errorCode_; }
  // Null ends the chain for code that walks the causes.
  const Error* Cause() const override { return inner_ ? &inner_ : nullptr; }

  void Format(std::string& out, const FmtSpec& spec) const override {
    out += errorCode_;
    out += '\n';
    // Verbs other than 'v' get the code and a newline alone.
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
        // Writes the type name, since a std::any cannot be printed without knowing its type.
        out += v.has_value() ? v.type().name() : "<nil>";
      }
      out += "]\n";
    }
    // "%+v" prints the whole stack, plain "%v" the first frame.
    if (spec.plus) {
      for (const auto& f : callers_) AppendFrame(out, f);
    } else if (!callers_.empty()) {
      AppendFrame(out, callers_.front());
    }
    FormatValue(out, inner_, inner);
    out += '\n';
  }

  const std::string& GetErrorCode() const override { return errorCode_; }
  const Error& GetInnerError() const override { return inner_; }
  const std::map<std::string, std::any>& GetData() const override { return data_; }
  const std::vector<StackFrame>& Callers() const override { return callers_; }

 private:
  std::string errorCode_;
  Error inner_;
  std::vector<StackFrame> callers_;
  std::map<std::string, std::any> data_;
};

}  // namespace

namespace exception {

Error New(std::string code, Error cause, std::source_location loc) {
  std::vector<StackFrame> frames;
  frames.push_back(StackFrame{loc.function_name(), loc.file_name(), static_cast<int>(loc.line())});
  // The rest of the stack above the maker; frame 0 of the capture is New itself.
  std::vector<StackFrame> rest = Capture(1, 31);
  for (auto& f : rest) frames.push_back(std::move(f));
  return Error(std::make_shared<exceptionImpl>(std::move(code), std::move(cause), std::move(frames)));
}

// Null for other kinds of error. Looks at the outermost error, not its causes; the pointer is
// borrowed from err.
const Exception* As(const Error& err) { return dynamic_cast<const Exception*>(err.impl()); }

}  // namespace exception

std::string StackTrace(int skip, int maxFrames) {
  std::string out;
  // The added 1 hides StackTrace itself, so skip 0 starts at its caller.
  for (const auto& f : Capture(skip + 1, maxFrames)) AppendFrame(out, f);
  return out;
}

}  // namespace gw
