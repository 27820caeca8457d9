// The command line of vantor-rest-server.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vantor::server {

inline constexpr std::string_view kProgramName = "vantor-rest-server";
inline constexpr std::string_view kProgramVersion = "2.5.5";

// The three flags; each is false unless given.
struct AppOpts {
  bool debug = false;
  bool systemd = false;
  bool trace = false;

  friend bool operator==(const AppOpts&, const AppOpts&) = default;
};

// The process ends inside option parsing: help or version (status 0, text on stdout) or a refused
// command line (status 1, the parser's message on stderr).
struct OptionsExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParsedOptions = std::variant<AppOpts, OptionsExit>;

// Parses argv (argv[0] is the program path). Never throws and never exits the process: the caller
// prints and exits as OptionsExit says.
ParsedOptions parse_options(int argc, const char* const* argv);

// The log filter directive chosen by the flags: trace wins over debug, info otherwise.
std::string_view log_filter_text(const AppOpts& opts);

}  // namespace vantor::server
