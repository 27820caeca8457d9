#include "server/options.h"

#include <CLI/CLI.hpp>

#include <array>
#include <sstream>

namespace vantor::server {
namespace {

constexpr std::array<std::string_view, 5> kValuelessOptions = {"debug", "systemd", "trace", "help",
                                                               "version"};

// CLI11 lets "--debug=true" through as an override of the flag's value; our flags take no value at
// all, so any "--name=..." of a flag is refused with the parser's own error for it.
void refuse_flag_values(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    if (!arg.starts_with("--")) continue;
    auto eq = arg.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = arg.substr(2, eq - 2);
    for (auto flag : kValuelessOptions) {
      if (name == flag) throw CLI::ArgumentMismatch::FlagOverride(std::string(name));
    }
  }
}

// Every variable of the environment that the server reads, for the help text.
constexpr std::string_view kHelpEnvironment =
    "Environment:\n"
    "  USER_URL          the user service, an http or https URL (default http://localhost:3005);\n"
    "                    the server connects once at start and exits 1 when it does not answer\n"
    "  PORT              the port to listen on, on all interfaces (default 3006)\n"
    "  CONSOLE_URL       the console's address, read on each invite acceptance that sends the\n"
    "                    invitee to register (302 to CONSOLE_URL/register?invite=ID); unset, those\n"
    "                    answer 503\n"
    "  TMPDIR            the directory of the temporary files that uploads are spooled to\n"
    "                    (unset or empty: /tmp)\n"
    "  VANTOR_LOG_STYLE  \"always\" or \"never\" colours the log on standard error; anything else:\n"
    "                    colour when it is a terminal and TERM is not \"dumb\"\n"
    "  VANTOR_LOG        ignored: the program sets it from -d and -t (info, debug or trace),\n"
    "                    whatever it held, before its logger reads it\n";

}  // namespace

ParsedOptions parse_options(int argc, const char* const* argv) {
  AppOpts opts;
  CLI::App app{"", std::string(kProgramName)};
  struct Flag {
    const char* names;
    bool* target;
    const char* description;
  };
  for (const Flag& flag : {Flag{"-d,--debug", &opts.debug, "Log at debug level"},
                           Flag{"-s,--systemd", &opts.systemd, "Log lines without timestamps (the journal adds its own)"},
                           Flag{"-t,--trace", &opts.trace, "Log at trace level (wins over --debug)"}}) {
    // Throw: CLI11 otherwise accepts a flag given twice.
    app.add_flag(flag.names, *flag.target, flag.description)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  app.footer(std::string(kHelpEnvironment));
  app.set_version_flag("-V,--version",
                       std::string(kProgramName) + " " + std::string(kProgramVersion));

  try {
    refuse_flag_values(argc, argv);
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    int status = app.exit(e, out, err);
    // Help and version succeed; every refusal ends with 1, whatever code CLI11 proposes.
    return OptionsExit{status == 0 ? 0 : 1, out.str(), err.str()};
  }
  return opts;
}

std::string_view log_filter_text(const AppOpts& opts) {
  if (opts.trace) return "vantor_rest_server=trace";
  if (opts.debug) return "vantor_rest_server=debug";
  return "vantor_rest_server=info";
}

}  // namespace vantor::server
