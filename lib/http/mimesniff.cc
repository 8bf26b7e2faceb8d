/*
 * Names a media type for a body by running one ordered signature table over its opening bytes.
 * DetectContentType cuts the input to the window, makes a second view without leading whitespace,
 * and hands one of the two views to the matcher that each entry's kind selects. HTML and text
 * entries get the trimmed view, masked entries choose by flag, and the others must match at byte
 * 0. The table is constant, so calls share no mutable state.
 */
#include "http/mimesniff.h"

#include <array>
#include <cstdint>

namespace gw::http {

namespace {

using namespace std::string_view_literals;

// Whitespace bytes as the sniffing rules define them.
bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A tag-terminating byte: what may follow an HTML tag name.
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

enum class Kind { kHTML, kMasked, kExact, kMP4, kText };

// The views refer to string literals, which live as long as the program, so the constant table
// owns no memory.
struct Signature {
  Kind kind;
  std::string_view pattern;  // HTML tag (upper case), masked pattern or exact prefix
  std::string_view mask;     // for kMasked: same length as pattern
  bool skipWS;               // for kMasked: match after leading whitespace
  std::string_view type;
};

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// The tag must be given in upper case: MatchHTML folds a data byte only where the tag has a
// capital, so a lower-case tag would match lower-case input alone.
constexpr Signature HTML(std::string_view tag) { return {Kind::kHTML, tag, {}, false, kHTMLType}; }
constexpr Signature Exact(std::string_view prefix, std::string_view type) {
  return {Kind::kExact, prefix, {}, false, type};
}
// Takes the mask before the pattern, the reverse of the order in Signature. Both are string views,
// so swapped arguments would still compile.
constexpr Signature Masked(std::string_view mask, std::string_view pattern, std::string_view type,
                           bool skipWS = false) {
  return {Kind::kMasked, pattern, mask, skipWS, type};
}

// 34 zero bytes and then "LP" (embedded OpenType), with its mask.
constexpr std::string_view kEOTPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
// Only offsets 34 and 35 are compared; the 34 bytes before them may hold anything, but must be
// present.
constexpr std::string_view kEOTMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;

// Checked in order; the first match wins. The text rule comes last.
constexpr std::array kSignatures = {
    HTML("<!DOCTYPE HTML"),
    HTML("<HTML"),
    HTML("<HEAD"),
    HTML("<SCRIPT"),
    HTML("<IFRAME"),
    HTML("<H1"),
    HTML("<DIV"),
    HTML("<FONT"),
    HTML("<TABLE"),
    HTML("<A"),
    HTML("<STYLE"),
    HTML("<TITLE"),
    HTML("<B"),
    HTML("<BODY"),
    HTML("<BR"),
    HTML("<P"),
    HTML("<!--"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    Exact("%PDF-"sv, "application/pdf"),
    Exact("%!PS-Adobe-"sv, "application/postscript"),
    // Byte order marks.
    Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM"sv, "image/bmp"),
    Exact("GIF87a"sv, "image/gif"),
    Exact("GIF89a"sv, "image/gif"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    Exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Audio and video.
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"),
    Masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"),
    Signature{Kind::kMP4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Fonts.
    Masked(kEOTMask, kEOTPattern, "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO"sv, "font/otf"),
    Exact("ttcf"sv, "font/collection"),
    Exact("wOFF"sv, "font/woff"),
    Exact("wOF2"sv, "font/woff2"),
    // Archives.
    Exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    Exact("PK\x03\x04"sv, "application/zip"),
    // RAR 1.5 to 4.0 and RAR 5, as the format's authors define the signatures.
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    Signature{Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

// Needs one byte beyond the tag, so "<html" cut off at the end of the data does not match. For
// "<html>" the five tag bytes are compared and '>' then ends the name.
bool MatchHTML(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Bytes such as '<' and '!' are compared
    // unfolded.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;  // the tag matches without regard to case
    if (b != db) return false;
  }
  // Because a terminator must follow, "<BODY>" fails the "<B" entry on its 'O' and goes on to its
  // own entry.
  return IsTT(static_cast<unsigned char>(data[tag.size()]));
}

// A data byte is masked and then compared with the raw pattern byte, so the pattern must be zero
// wherever the mask is zero; otherwise the entry could never match.
bool MatchMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (mask.size() != pattern.size() || data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchMP4(std::string_view data) {
  // Twelve bytes hold the box size, the "ftyp" name and the first brand, the least that can
  // decide.
  if (data.size() < 12) return false;
  // The size is big-endian. Each byte is widened without sign before its shift, so a high byte
  // cannot spill into the others.
  const uint32_t boxSize = (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                           (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                           (uint32_t{static_cast<unsigned char>(data[2])} << 8) |
                           uint32_t{static_cast<unsigned char>(data[3])};
  // The whole box must lie within the sniffed bytes. With the multiple-of-4 rule this keeps each
  // three-byte read below inside the data.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has brands at offsets 8, 16 and 20. Three characters are compared, so "mp41"
  // and "mp42" both count.
  for (uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Text unless a binary data byte occurs.
bool MatchText(std::string_view data) {
  for (unsigned char b : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass. So do bytes from 0x80 up,
    // which lets UTF-8 through without checking that it is well formed.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // Counted after the cut, so whitespace uses up the window. If nothing else is left, the trimmed
  // view is empty and the text rule accepts it.
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  const std::string_view trimmed = data.substr(firstNonWS);

  for (const Signature& sig : kSignatures) {
    bool match = false;
    switch (sig.kind) {
      case Kind::kHTML: match = MatchHTML(trimmed, sig.pattern); break;
      case Kind::kMasked: match = MatchMasked(sig.skipWS ? trimmed : data, sig.mask, sig.pattern); break;
      case Kind::kExact: match = data.starts_with(sig.pattern); break;
      case Kind::kMP4: match = MatchMP4(data); break;
      case Kind::kText: match = MatchText(trimmed); break;
    }
    if (match) return std::string(sig.type);
  }
  // Reached only when the text rule has failed too, that is, when a binary byte occurs after the
  // leading whitespace.
  return "application/octet-stream";
}

}  // namespace gw::http
