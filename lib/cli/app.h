// The command-line frame every program of the common library runs under: it
// carries the program's identity (name, version, description, copyright),
// offers the "Version" command, help and version flags, and otherwise runs the
// program's own action with the command-line arguments.
//
//   "Version"                 prints the one-line version JSON
//   "help", "h", -h, --help   prints the help text
//   -v, --version             prints "<name> version <version>"
//   another flag before the first positional argument
//                             "Incorrect Usage." with the flag error and the
//                             help text; returns that error
//   anything else             runs the action with every argument after the
//                             program path
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/metadata.h"
#include "base/error.h"

namespace gw::cli {

// The program's action: takes the positional arguments, returns an error or none.
using Execute = std::function<gw::Error(const std::vector<std::string>& args)>;


// Builds the frame and runs it with the process arguments (position 0 = the
// program path), printing to standard output. The "Version" command closes
// standard output afterwards.
gw::Error Create(const Execute& execute, const std::vector<std::string>& args);
// The same with explicit arguments (position 0 = program path) and output.
gw::Error Run(const Execute& execute, const std::vector<std::string>& args, std::ostream& out);

}  // namespace gw::cli
