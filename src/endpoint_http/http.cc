/*
 * Builds HTTP replies and routes requests to the handlers that fill them. The router cleans the
 * path and then redirects, runs the handler with the longest matching pattern or answers 404. A
 * handler puts fields, a status and a body or an open file into the writer, which owns that file
 * until it is released. A reply that is not ready is suspended: its completion passes one fill
 * from whichever thread has it to the delivery attached by the connection, in whichever order the
 * two arrive.
 */
#include "endpoint_http/http.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "http/status.h"

namespace gw::endpoint_http {

using gw::http::EqualFold;

// An absent field and one with an empty value both give ""; Has tells them apart.
std::string Fields::Get(std::string_view name) const {
  for (const auto& [k, v] : list_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Fields::Has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// The field is removed and appended, so replacing a value also moves it to the end of the written
// order.
void Fields::Set(std::string_view name, std::string value) {
  Del(name);
  list_.emplace_back(std::string(name), std::move(value));
}

void Fields::Del(std::string_view name) {
  std::erase_if(list_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

gw::http::HeaderMap Fields::Canonical() const {
  gw::http::HeaderMap m;
  for (const auto& [k, v] : list_) m[gw::http::CanonicalHeaderKey(k)].push_back(v);
  return m;
}

void Completion::Complete(FillFn fill) {
  Deliver deliver;
  {
    gw::MutexLock lock(mu_);
    if (done_) return;  // `fill` is destroyed outside the lock
    done_ = true;
    if (!deliver_) {
      pending_ = std::move(fill);
      return;
    }
    // Copied so that the call below runs without the mutex: a delivery that came back into this
    // object would otherwise deadlock.
    deliver = deliver_;
  }
  deliver(std::move(fill));
}

void Completion::Attach(Deliver deliver) {
  FillFn pending;
  {
    gw::MutexLock lock(mu_);
    if (detached_) return;
    deliver_ = deliver;
    // Taken out under the lock, so an early fill is delivered once. `done_` stays true, and a
    // later Complete is ignored.
    pending = std::exchange(pending_, {});
  }
  if (pending) deliver(std::move(pending));
}

void Completion::Detach() {
  // Declared before the lock so that they are destroyed after it is released; whatever the
  // functions captured is then freed without the mutex held.
  Deliver deliver;
  FillFn pending;
  {
    gw::MutexLock lock(mu_);
    done_ = true;
    detached_ = true;
    deliver = std::exchange(deliver_, {});
    pending = std::exchange(pending_, {});
  }
}

std::shared_ptr<Completion> ResponseWriter::Suspend(std::chrono::milliseconds wait, FillFn onTimeout) {
  deferred_ = {};
  suspended_ = std::make_shared<Completion>();
  suspendWait_ = wait;
  onSuspendTimeout_ = std::move(onTimeout);
  return suspended_;
}

ResponseWriter::~ResponseWriter() {
  if (fileFd_ >= 0) ::close(fileFd_);
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::SendFile(int fd, int64_t size) { SendFile(fd, 0, size); }

void ResponseWriter::SendFile(int fd, int64_t offset, int64_t length) {
  WriteHeader(200);
  if (fileFd_ >= 0) ::close(fileFd_);
  fileFd_ = fd;
  fileOffset_ = offset;
  fileSize_ = length;
}

int ResponseWriter::ReleaseFile() {
  int fd = fileFd_;
  fileFd_ = -1;
  return fd;
}

void ResponseWriter::Finish() {
  // Moved out first, so a callback that registers another does not change the list being walked;
  // the new one waits for a further Finish.
  auto callbacks = std::move(finish_);
  finish_.clear();
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) {
    if (*it) (*it)();
  }
}

std::string_view StatusText(int status) { return http::StatusText(static_cast<int>(status)); }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Split into elements, resolving "." and ".." against a stack.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Runs up to and including p.size() to take in the last element. "/a/../b//c/" pushes a, drops
  // it, pushes b, skips the empty element and pushes c, giving "/b/c/". A ".." at the root is
  // dropped.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (auto el : parts) {
    out += '/';
    out.append(el);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = std::isalnum(c) != 0;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':  // unreserved
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':  // sub-delims
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '/': keep = true; break;
      default: break;
    }
    // isalnum depends on the locale and may accept high bytes, which must be encoded regardless.
    if (c >= 0x80) keep = false;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view path, std::string_view rawQuery, int status) {
  std::string location = EscapePath(CleanPath(path));
  if (!rawQuery.empty()) {
    location += '?';
    // Dropping control characters keeps a CR or LF in the query from ending the Location field
    // early.
    for (unsigned char c : rawQuery) {
      if (c >= 0x20 && c != 0x7f) location += static_cast<char>(c);
    }
  }
  w.Header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (r.method == "GET") {
    // EscapePath leaves & and ' as they are, so the location still needs escaping for HTML.
    w.Write("<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

void Router::Handle(std::string pattern, Handler h) {
  routes_.emplace_back(std::move(pattern), std::move(h));
  // Sorting by falling length lets Match stop at its first hit. The sort is stable, so of two
  // equal patterns the one registered first wins.
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

const Handler* Router::Match(std::string_view path) const {
  for (const auto& [pattern, h] : routes_) {
    if (pattern.back() == '/' ? path.starts_with(pattern) : path == pattern) return &h;
  }
  return nullptr;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string clean = CleanPath(r.path);
  auto registered = [&](std::string_view p) {
    return std::any_of(routes_.begin(), routes_.end(), [&](const auto& kv) { return kv.first == p; });
  };
  // Tested before the plain clean-up so that one redirect does both: with "/d/" registered,
  // "/x/../d" goes straight to "/d/" and not by way of "/d".
  if (!clean.ends_with('/') && !registered(clean) && registered(clean + "/")) {
    Redirect(w, r, clean + "/", r.rawQuery, 301);
    return;
  }
  if (clean != r.path) {
    Redirect(w, r, clean, r.rawQuery, 301);
    return;
  }
  if (const Handler* h = Match(r.path)) {
    (*h)(w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace gw::endpoint_http
