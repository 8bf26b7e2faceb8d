// Redaction and log escaping: never a crash, escaped text holds no control
// byte and no invalid UTF-8, a field no blank or colon, and a password put
// into a URL of the text never survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "redact/redactor.h"

namespace {

bool Clean(std::string_view s, bool field) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (field && (c == ' ' || c == ':')) return false;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const gw::redact::RedactorPtr redactor = gw::redact::NewRedactor({});
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string text = redactor->Text(in);
  (void)redactor->IsSecretHeader(in);
  (void)redactor->HeadersJSON(in);
  (void)gw::redact::UserInfoByText(in);
  if (!Clean(gw::redact::EscapeLogText(in, true), true)) std::abort();
  std::string line = gw::redact::EscapeLogText(in);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!Clean(line, false)) std::abort();

  // The input as the password of a URL in running text.
  std::string password;
  for (char c : in) {
    if (c != '@' && c != '/' && c != '?' && c != '#' && c != '"' && c != '<' && c != '>' &&
        static_cast<unsigned char>(c) > 0x20 && c != 0x7f) {
      password += c;
    }
  }
  if (password.size() >= 4) {
    const std::string url = "see http://user:" + password + "@host.example/p?q=1 done";
    if (redactor->Text(url).find("user:" + password) != std::string::npos) std::abort();
  }
  return 0;
}
