#include "cli/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <mutex>

namespace gw::cli {

namespace {


// Flags of the frame itself, with one or two leading dashes.
bool IsHelpFlag(std::string_view a) { return a == "-h" || a == "--h" || a == "-help" || a == "--help"; }
bool IsVersionFlag(std::string_view a) { return a == "-v" || a == "--v" || a == "-version" || a == "--version"; }
bool IsFlag(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// Standard output is closed for the reader: the descriptor is pointed at
// /dev/null so that nothing opened later can take its number.
void CloseStdout() {
  std::cout.flush();
  std::fflush(stdout);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::close(devnull);
  } else {
    ::close(STDOUT_FILENO);
  }
}

}  // namespace

gw::Error Run(const Execute& execute, const std::vector<std::string>& args, std::ostream& out) {
  auto [meta, metaErr] = GetMetadata();  // the frame runs with whatever the record holds
  (void)metaErr;
  const StringFileInfo& info = meta.StringFileInfo;

  CLI::App app(info.Description, info.Filename);
  app.set_help_flag("-h,--help", "show help");
  app.set_version_flag("-v,--version", info.Filename + " version " + info.ProductVersion, "print the version");
  app.add_subcommand("Version", "Binary Version Information")->group(info.ProductName);
  app.add_subcommand("help", "Shows a list of commands or help for one command")->alias("h");
  app.footer("Compiled: " + FormatDefault(meta.CompiledOn) + "\n" + info.Copyright);

  // The frame's own flags come before the first positional argument; the
  // first positional argument ends them.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  std::size_t firstPositional = 0;
  while (firstPositional < rest.size() && IsFlag(rest[firstPositional]) && rest[firstPositional] != "--") {
    ++firstPositional;
  }
  std::vector<std::string> flags;
  for (std::size_t i = 0; i < firstPositional; ++i) {
    // Long names with one dash are the same flags as with two.
    const std::string& f = rest[i];
    if (IsHelpFlag(f)) {
      flags.push_back("--help");
    } else if (IsVersionFlag(f)) {
      flags.push_back("--version");
    } else {
      flags.push_back(f);
    }
  }
  try {
    std::vector<std::string> reversed(flags.rbegin(), flags.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    return gw::Error();
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    out.flush();
    return gw::Error();
  } catch (const CLI::ParseError& e) {
    out << "Incorrect Usage. " << e.what() << "\n\n" << app.help();
    out.flush();
    return gw::Error::New(e.what());
  }

  std::vector<std::string> positional(rest.begin() + static_cast<std::ptrdiff_t>(firstPositional), rest.end());
  if (!positional.empty() && positional.front() == "--") positional.erase(positional.begin());
  if (!positional.empty()) {
    const std::string& command = positional.front();
    if (command == "Version") {
      gw::Error err = WriteVersion(out);
      if (&out == &std::cout) CloseStdout();
      return err;
    }
    if (command == "help" || command == "h") {
      out << app.help();
      out.flush();
      return gw::Error();
    }
  }
  return execute(positional);
}

gw::Error Create(const Execute& execute, const std::vector<std::string>& args) {
  return Run(execute, args, std::cout);
}

}  // namespace gw::cli
