#include "endpoint_http/wire.h"

#include "base/format.h"
#include "http/fields.h"

namespace gw::endpoint_http::wire {
namespace {

// Looks for the end of the head (CRLF CRLF) from `scanned` on, refusing NUL,
// a CR not followed by LF and an LF not preceded by CR.
HeadScanner::Result ScanHead(std::string_view buf, std::size_t& scanned, std::size_t& end) {
  // A resumed scan still looks back up to three bytes before `scanned`, so the bytes already seen
  // must stay in the buffer.
  for (std::size_t i = scanned; i < buf.size(); ++i) {
    char c = buf[i];
    if (c == '\0') return HeadScanner::Result::kBad;
    if (c == '\r') {
      if (i + 1 >= buf.size()) {
        // Stops on the CR itself, so the next call judges it together with its LF. A lone CR at
        // the very start leaves `scanned` at 0, which lets Scan still drop the empty line once the
        // LF is there.
        scanned = i;
        return HeadScanner::Result::kNeedMore;
      }
      if (buf[i + 1] != '\n') return HeadScanner::Result::kBad;
    } else if (c == '\n') {
      if (i == 0 || buf[i - 1] != '\r') return HeadScanner::Result::kBad;
      // In "A\r\n\r\n" the LF at index 4 finds LF at 2 and CR at 1, so `end` becomes 5, one past
      // the final LF.
      if (i >= 3 && buf[i - 2] == '\n' && buf[i - 3] == '\r') {
        end = i + 1;
        return HeadScanner::Result::kDone;
      }
    }
  }
  scanned = buf.size();
  return HeadScanner::Result::kNeedMore;
}

// Header text with CR, LF and NUL turned into blanks, so that no value can
// end the header line early.
void AppendSanitised(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

}  // namespace

HeadScanner::Result HeadScanner::Scan(std::string& in, std::size_t maxHeadBytes) {
  // A few empty lines before a request line are tolerated; they are dropped
  // in one step, however many arrive.
  if (scanned_ == 0) {
    std::size_t lead = 0;
    while (lead + 1 < in.size() && in[lead] == '\r' && in[lead + 1] == '\n') lead += 2;
    leading_ += lead / 2;
    if (leading_ > kMaxLeadingEmptyLines) return Result::kBad;
    in.erase(0, lead);
  }
  Result r = ScanHead(in, scanned_, end_);
  if (r == Result::kBad || (r == Result::kDone && end_ > maxHeadBytes) ||
      (r == Result::kNeedMore && in.size() > maxHeadBytes)) {
    return Result::kBad;
  }
  if (r == Result::kDone && !ValidHeaderBlock(std::string_view(in).substr(0, end_))) return Result::kBad;
  return r;
}

bool ValidHeaderBlock(std::string_view head) {
  int contentLength = 0;
  std::size_t fields = 0;
  int transferEncoding = 0;
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) return false;
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    if (first) {
      first = false;
      if (line.size() > kMaxRequestLine) return false;
      continue;
    }
    if (line.empty()) break;                                        // end of the head
    if (++fields > kMaxHeaderFields) return false;
    if (line.front() == ' ' || line.front() == '\t') return false;  // obs-fold
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    if (!gw::http::IsToken(name)) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (gw::http::EqualFold(name, "Content-Length")) {
      if (++contentLength > 1 || value.empty()) return false;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
      }
    } else if (gw::http::EqualFold(name, "Transfer-Encoding")) {
      // Only the one coding every request body may carry, once.
      if (++transferEncoding > 1 || value != "chunked") return false;
    }
  }
  return !(contentLength > 0 && transferEncoding);
}

std::string ReplyHead(int status, const Fields::List& fields, int64_t contentLength, bool keepAlive, int version,
                      std::string_view date) {
  std::string out;
  AppendF(out, "HTTP/1.1 %d %s\r\n", status, StatusText(status));
  bool hasDate = false;
  for (const auto& [k, v] : fields) {
    // Dropped because the lines below write the framing; a copy from the handler could contradict
    // it.
    if (gw::http::EqualFold(k, "Content-Length") || gw::http::EqualFold(k, "Connection") ||
        gw::http::EqualFold(k, "Transfer-Encoding")) {
      continue;
    }
    if (gw::http::EqualFold(k, "Date")) hasDate = true;
    AppendSanitised(out, k);
    out += ": ";
    AppendSanitised(out, v);
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  // A 304 has no body and must not announce one of another length than the
  // full reply's; 1xx and 204 have none either.
  if (status >= 200 && status != 204 && status != 304) AppendF(out, "Content-Length: %d\r\n", contentLength);
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

std::string RefusalReply(int status) {
  std::string text = Sprintf("%d %s", status, StatusText(status));
  // The same text serves as reason line and body, so its size is the exact length: "400 Bad
  // Request" gives 15.
  return Sprintf(
      "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      text, text.size(), text);
}

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // The result is 29 characters in the C locale, well inside the buffer; day and month names
  // follow the process's locale.
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string_view HTTPDate() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // The test for an empty text makes the first call format even if the clock reads 0.
  if (now != cached || text.empty()) {
    text = FormatHTTPDate(now);
    cached = now;
  }
  return text;
}

}  // namespace gw::endpoint_http::wire
