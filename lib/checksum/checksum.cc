/*
 * Streams input through OpenSSL digests and compares the hexadecimal result with an expected text.
 * A service from GetService takes a whole stream: Validate runs its own Calculate, which goes
 * through StreamDigest, and then applies CompareMD5 or CompareSHA. NewDigest hands out the same
 * evpDigest that StreamDigest uses, for callers that feed pieces themselves and finish with
 * CompareDigest, so both routes follow the same comparison rules. The kNone service reads nothing
 * and accepts everything.
 */
#include "checksum/checksum.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include "logger/logger.h"

namespace gw::checksum {
namespace {

// Bytes read from the stream per digest update: large enough that the digest,
// not the read calls, dominates; small enough to stay constant memory.
constexpr std::size_t kChunkSize = 256 * 1024;

// The six ASCII white-space characters are spelled out, so the answer does not depend on the
// locale as std::isspace does.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result is a view into the caller's text and must not outlive it; text made only of white
// space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char above 0x7F may be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class evpDigest final : public Digest {
 public:
  // A null ctx_ is the one failure state: a failed allocation or initialisation leaves it null,
  // ok() reports it, Update then does nothing and Final returns an empty string.
  explicit evpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void Update(std::string_view data) override {
    // Dropping the context after a failed update keeps Final from returning a digest of incomplete
    // data.
    if (ctx_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) ctx_.reset();
  }
  std::string Final() override {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) return std::string();
    // The context is finished, so a later Final returns an empty string and a later Update is
    // ignored.
    ctx_.reset();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: the byte 0x9F becomes "9f".
      hex += kHex[out[i] >> 4];
      hex += kHex[out[i] & 0xf];
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

// Streams `reader` through the digest `md` and returns lower-case hex.
std::expected<std::string, gw::Error> StreamDigest(const EVP_MD* md, std::istream& reader) {
  evpDigest digest(md);
  if (!digest.ok()) return std::unexpected(gw::Error::New("digest initialisation failed"));
  std::vector<char> buf(kChunkSize);
  for (;;) {
    // A short last read sets eofbit and failbit but still delivers gcount() bytes, so they are fed
    // before the end is tested. With 1,000,000 bytes, three reads fill the 262,144-byte buffer and
    // the fourth brings 213,568.
    reader.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = reader.gcount();
    // An exception thrown by the stream buffer also arrives here, since istream::read turns it
    // into badbit. Returning now keeps a read failure from looking like a digest mismatch.
    if (reader.bad()) return std::unexpected(gw::Error::New("read error: the stream failed while being read"));
    if (n > 0) digest.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (reader.eof() || n == 0) break;
  }
  std::string hex = digest.Final();
  // A real digest is never empty, so an empty text can only mean that an update or the final step
  // failed.
  if (hex.empty()) return std::unexpected(gw::Error::New("digest computation failed"));
  return hex;
}

// MD5: both texts trimmed and upper-cased, so a text copied with a line break still matches.
std::pair<bool, gw::Error> CompareMD5(std::string_view calculated, std::string_view checksum) {
  if (Upper(TrimSpace(calculated)) != Upper(TrimSpace(checksum))) {
    return {false, gw::Error::New("Checksum validation failed")};
  }
  return {true, gw::Error()};
}

// SHA-1 and SHA-256: upper-cased, never trimmed.
std::pair<bool, gw::Error> CompareSHA(std::string_view calculated, std::string_view checksum) {
  if (Upper(calculated) != Upper(checksum)) {
    logger::Get()->Trace("", "Invalid CheckSum :- Calculated checksum : %s & downloaded file checksum : %s",
                         calculated, checksum);
    return {false, ErrChecksumInvalid()};
  }
  return {true, gw::Error()};
}

gw::Error CannotCalculate(const gw::Error& readErr) {
  return gw::Errorf("Checksum cannot be Calculated from downloaded component, Err : %v", readErr);
}

class md5Impl final : public Service {
 public:
  std::expected<std::string, gw::Error> Calculate(std::istream& reader) const override {
    return StreamDigest(EVP_md5(), reader);
  }
  std::pair<bool, gw::Error> Validate(std::istream& reader, std::string_view checksum) const override {
    auto calculated = Calculate(reader);
    if (!calculated) return {false, CannotCalculate(calculated.error())};
    return CompareMD5(*calculated, checksum);
  }
};

// SHA-1 and SHA-256 compare upper-cased texts without trimming.
class shaImpl : public Service {
 public:
  explicit shaImpl(const EVP_MD* (*md)()) : md_(md) {}
  std::expected<std::string, gw::Error> Calculate(std::istream& reader) const override {
    return StreamDigest(md_(), reader);
  }
  std::pair<bool, gw::Error> Validate(std::istream& reader, std::string_view checksum) const override {
    auto calculated = Calculate(reader);
    if (!calculated) return {false, CannotCalculate(calculated.error())};
    return CompareSHA(*calculated, checksum);
  }

 private:
  const EVP_MD* (*md_)();
};

class sha1Impl final : public shaImpl {
 public:
  sha1Impl() : shaImpl(EVP_sha1) {}
};

class sha256Impl final : public shaImpl {
 public:
  sha256Impl() : shaImpl(EVP_sha256) {}
};

// Accepts every stream without reading it.
class none final : public Service {
 public:
  // The empty string is a successful result here, whereas StreamDigest treats an empty digest as a
  // failure.
  std::expected<std::string, gw::Error> Calculate(std::istream&) const override { return std::string(); }
  std::pair<bool, gw::Error> Validate(std::istream&, std::string_view) const override { return {true, gw::Error()}; }
};

}  // namespace

const gw::Error& ErrChecksumInvalid() {
  static const gw::Error e = gw::Error::New("ErrChecksumInvalid");
  return e;
}

const gw::Error& ErrUnsupportedType() {
  static const gw::Error e = gw::Error::New("ErrUnsupportedChecksumType");
  return e;
}

ChecksumType GetType(std::string_view data) { return ParseChecksumType(TrimSpace(data)).value_or(ChecksumType::kNone); }

std::string_view ToJSON(ChecksumType t) { return JSONName(t); }

ChecksumType FromJSON(std::string_view rawJson) {
  std::string_view raw = TrimSpace(rawJson);
  // The length test comes first: it keeps front() and back() off an empty view, and stops a lone
  // quote from counting as both the opening and the closing one.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return ChecksumType::kNone;
  // Only the space outside the quotes was trimmed, so a name with a space inside them gives kNone.
  return ParseChecksumType(raw.substr(1, raw.size() - 2)).value_or(ChecksumType::kNone);
}

gw::Result<std::shared_ptr<const Service>> GetService(ChecksumType t) {
  // One instance of each service is built on first use and shared by later callers, which works
  // because the services hold no changing state.
  static const auto md5 = std::make_shared<const md5Impl>();
  static const auto sha1 = std::make_shared<const sha1Impl>();
  static const auto sha256 = std::make_shared<const sha256Impl>();
  static const auto noneService = std::make_shared<const none>();
  switch (t) {
    case ChecksumType::kMD5: return md5;
    case ChecksumType::kSHA1: return sha1;
    case ChecksumType::kSHA256: return sha256;
    case ChecksumType::kNone: return noneService;
  }
  // Reached only by a value outside the enumeration, such as static_cast<ChecksumType>(7).
  return std::unexpected(ErrUnsupportedType());
}

std::unique_ptr<Digest> NewDigest(ChecksumType t) {
  const EVP_MD* md = nullptr;
  switch (t) {
    case ChecksumType::kMD5: md = EVP_md5(); break;
    case ChecksumType::kSHA1: md = EVP_sha1(); break;
    case ChecksumType::kSHA256: md = EVP_sha256(); break;
    case ChecksumType::kNone: break;
  }
  if (md == nullptr) return nullptr;
  auto d = std::make_unique<evpDigest>(md);
  if (!d->ok()) return nullptr;
  return d;
}

std::pair<bool, gw::Error> CompareDigest(ChecksumType t, std::string_view calculated, std::string_view checksum) {
  switch (t) {
    case ChecksumType::kMD5: return CompareMD5(calculated, checksum);
    case ChecksumType::kSHA1:
    case ChecksumType::kSHA256: return CompareSHA(calculated, checksum);
    case ChecksumType::kNone: return {true, gw::Error()};
  }
  return {false, ErrUnsupportedType()};
}

}  // namespace gw::checksum
