// Build-time identity of a program: file and product versions, description,
// file name, compile time and source revision, and the version record that the
// "Version" command prints as one line of JSON.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace gw::cli {

struct SymanticVersion {
  int64_t Major = 0;  // "major"
  int64_t Minor = 0;  // "minor"
  int64_t Patch = 0;  // "patch"
  int64_t Build = 0;  // "build"
  // "1.0.302.0"
  std::string String() const;
};
GW_FORMAT_FIELDS(SymanticVersion, Major, Minor, Patch, Build)

struct FixedFileInfo {
  SymanticVersion FileVersion;     // "FileVersion"
  SymanticVersion ProductVersion;  // "ProductVersion"
  std::string FileType;            // "FileType"
};
GW_FORMAT_FIELDS(FixedFileInfo, FileVersion, ProductVersion, FileType)

struct StringFileInfo {
  std::string Description;     // "FileDescription"
  std::string Copyright;       // "LegalCopyright"
  std::string Filename;        // "OriginalFilename"
  std::string ProductVersion;  // "ProductVersion"
  std::string ProductName;     // "ProductName"
};
GW_FORMAT_FIELDS(StringFileInfo, Description, Copyright, Filename, ProductVersion, ProductName)

struct Metadata {
  cli::FixedFileInfo FixedFileInfo;    // "FixedFileInfo"
  cli::StringFileInfo StringFileInfo;  // "StringFileInfo"
  Time RunningSince;                   // "RunningSince"
  Time CompiledOn;                     // "CompiledOn"
  std::string BuildSHA;                // "BuildSHA"
};
GW_FORMAT_FIELDS(Metadata, FixedFileInfo, StringFileInfo, RunningSince, CompiledOn, BuildSHA)

// The printable version record.
struct Version {
  std::string Name;            // "name"
  std::string FileVersion;     // "file_version"
  std::string ProductVersion;  // "product_version"
  Time LastModifiedOn;         // "lastModifiedOn"
  std::string BuildSHA;        // "build_sha"
  Time CompiledOn;             // "compiled_on"
  Time RunningSince;           // "running_since"
};
GW_FORMAT_FIELDS(Version, Name, FileVersion, ProductVersion, LastModifiedOn, BuildSHA, CompiledOn, RunningSince)

// Build inputs of this program.
// A JSON text in the shape of Metadata (keys matched without regard to case).
extern const char* const VersionInfo;
// The build time, "Mon, 02 Jan 2006 15:04:05 -0700".
extern const char* const CompiledOn;
// The source revision; empty in this build.
extern const char* const BuildCommitSHA;

// The metadata built from explicit inputs: RunningSince = `now`, CompiledOn
// parsed from `compiledOn` (on failure the parse error is printed as one line
// on standard output and `now` is used), BuildSHA = `buildSHA`, then the
// members present in `versionInfo` decoded over it. The error is the decoding
// error; members decoded before it keep their values.
std::pair<Metadata, gw::Error> BuildMetadata(std::string_view versionInfo, std::string_view compiledOn,
                                             std::string_view buildSHA, Time now);

// The process-wide metadata, built on the first call from the build inputs.
// Only the first call can report a decoding error.
std::pair<Metadata, gw::Error> GetMetadata();

// The version record from a metadata record.
Version VersionOf(const Metadata& m);
// The version record of this program.
std::pair<Version, gw::Error> CreateVersion();
// The compact one-line JSON of a version record (no trailing line feed).
std::string VersionJSON(const Version& v);
// Writes the version JSON of this program to `writer` in one write.
gw::Error WriteVersion(std::ostream& writer);

}  // namespace gw::cli
