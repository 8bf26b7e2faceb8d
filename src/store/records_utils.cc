/*
 * Repairs package records that lack a download folder and builds pointer lists over records.
 * UpdateEmptyDownloadPath selects records with IsBlank and rewrites their location through
 * JoinPath, which leaves all normalising to CleanPath. Paths are handled as text alone: no file
 * has to exist and symbolic links are not resolved.
 */
#include "store/records_utils.h"

#include <cctype>

namespace gw::store {

namespace {

bool IsBlank(const std::string& s) {
  for (char c : s) {
    // The cast matters: isspace is undefined for negative values other than EOF, and char may be
    // signed.
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Lexical clean-up: collapses repeated separators, drops "." elements and
// resolves ".." against the element before it ("" gives ".").
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements of a relative path
  std::size_t i = 0;
  const std::string_view p(path);
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    const std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Leading ".." elements can't be popped: "dl/../../x/.." pops dl, keeps one "..", then pops
      // x, giving "..". At the root an extra ".." vanishes.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The two paths joined with one separator and cleaned; an empty side is
// skipped.
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

}  // namespace

std::vector<PackageDetails> UpdateEmptyDownloadPath(const std::string& downloadPath,
                                                    const std::vector<PackageDetails>& records) {
  std::vector<PackageDetails> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    PackageDetails copy = r;
    if (IsBlank(copy.DownloadPath) && !IsBlank(copy.FileLocation)) {
      copy.FileLocation = JoinPath(downloadPath, copy.FileLocation);
      // Stored as given, not cleaned: "/dl/" keeps its slash.
      copy.DownloadPath = downloadPath;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<const PackageDetails*> PackageArrayToInterface(const std::vector<PackageDetails>& records) {
  std::vector<const PackageDetails*> out;
  out.reserve(records.size());
  // Binding by reference is essential; a by-value r would leave pointers to a dead loop variable.
  for (const auto& r : records) out.push_back(&r);
  return out;
}

}  // namespace gw::store
