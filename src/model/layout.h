// Where things lie in the download folder, and the one test every module uses
// before it opens or removes a path it was given (a record read from the
// SQLite file or a request path is input too). Pure functions; any thread.
//
//   <download folder>/<checksum type>/<checksum value>/<file name>   stored packages
//   <download folder>/.staging/<attempt>.part                        downloads being written
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace gw::model {

inline constexpr std::string_view kStagingFolderName = ".staging";

// `path` in lexically normal form without a trailing separator.
inline std::string NormalPath(std::string_view path) {
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The folder that takes the files of downloads in flight: inside the download
// folder, so that publishing one is a rename on the same file system.
inline std::string StagingFolder(std::string_view downloadPath) {
  return NormalPath(std::string(downloadPath) + "/" + std::string(kStagingFolderName));
}

// True when `path`, as written, names something strictly inside `root`: it is
// in normal form (no ".", ".." or empty elements, no NUL) and starts with the
// normal form of `root` and a separator. Decided on the text alone, before
// anything is opened, so no device or automount path is ever touched.
inline bool InsideFolder(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty() || path.find('\0') != std::string_view::npos) return false;
  const std::string base = NormalPath(root);
  if (NormalPath(path) != path) return false;
  if (path.find("/../") != std::string_view::npos || path.ends_with("/..")) return false;
  if (base == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > base.size() + 1 && path.starts_with(base) && path[base.size()] == '/';
}

}  // namespace gw::model
