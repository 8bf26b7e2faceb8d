/*
 * Checks the sniffer from outside, through DetectContentType alone. One table pairs small bodies
 * with the expected type, including near misses that must fall through to text or to the binary
 * default. A second test pins down the edge of the 512-byte window.
 */
#include "http/mimesniff.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::http {
namespace {

using namespace std::string_literals;

// Near misses show which rule decides. The MP4 box that claims 0x104 (260) bytes has only 16, so
// it fails the MP4 rule, and its nul bytes then rule out text.
TEST(DetectContentType, Table) {
  const struct {
    const char* name;
    // Rows with the s suffix keep embedded nul bytes; a plain literal ends at its first nul, so
    // the "mp3" row arrives as four bytes. Some literals are split after a hex escape because a
    // following letter such as 'a' or 'f' would be read as another hex digit.
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "DONE", "text/plain; charset=utf-8"},
      {"json is text", "{\"a\":1}\n", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01", "application/octet-stream"},
      {"nul byte", "a\0b"s, "application/octet-stream"},
      {"form feed and escape are text", "a\x0c\x1b", "text/plain; charset=utf-8"},
      {"html doctype any case", "<!doctype html>", "text/html; charset=utf-8"},
      {"html after whitespace", " \t\r\n<HtMl>", "text/html; charset=utf-8"},
      {"html tag needs terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"html tag cut at end", "<html", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"short tag b", "<b>bold</b>", "text/html; charset=utf-8"},
      {"xml after whitespace", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case sensitive", "<?XML", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf only at start", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE" "a\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"icon", "\0\0\1\0"s, "image/x-icon"},
      {"bmp", "BM....", "image/bmp"},
      {"gif", "GIF89a...", "image/gif"},
      {"webp", "RIFF\1\2\3\4WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\0\0\0\0" "AVI LIST"s, "video/avi"},
      {"aiff", "FORM\0\0\0\0" "AIFF"s, "audio/aiff"},
      {"mp3", "ID3\3\0", "audio/mpeg"},
      {"ogg", "OggS\0\2"s, "application/ogg"},
      {"midi", "MThd\0\0\0\6\0\1"s, "audio/midi"},
      {"mp4", "\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"mp4 brand in minor version only", "\0\0\0\x10" "ftypisommp41"s, "application/octet-stream"},
      {"mp4 box larger than data", "\0\0\1\x04" "ftypmp42\0\0\0\0"s, "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3", "video/webm"},
      {"eot", std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\0\1\0\0"s, "font/ttf"},
      {"woff2", "wOF2", "font/woff2"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\3\4", "application/zip"},
      {"rar5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, since the data itself is often unprintable.
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

TEST(DetectContentType, LooksOnlyAtFirst512Bytes) {
  // Exactly fills the window. The control byte appended next is byte 513 and goes unseen; dropping
  // one 'a' first moves it to byte 512, where it makes the body binary.
  std::string text(512, 'a');
  EXPECT_EQ(DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(text.substr(1) + "\x01"), "application/octet-stream");
  // Leading whitespace that fills the window leaves nothing to match but text.
  EXPECT_EQ(DetectContentType(std::string(600, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace gw::http
