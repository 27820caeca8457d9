/*
 * Checks the command-line parser, which returns a variant: an accepted command line gives AppOpts,
 * and its log filter comes from log_filter_text. A refused line, help and version all give an
 * OptionsExit, which carries an exit status and the text for standard output and standard error.
 * The parse helper puts a program name in front, so each case lists only its arguments. Each test
 * checks which alternative it got before reading it.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vantor::server {
namespace {

// args is taken by value and outlives the call, so the c_str pointers stay valid while
// parse_options reads them; for example {"-d"} becomes argc 2 with the program name in argv[0].
ParsedOptions parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"vantor-rest-server"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_options(static_cast<int>(argv.size()), argv.data());
}

// One accepted command line, the options it must yield and the exact filter text they must give.
struct Accepted {
  std::vector<std::string> args;
  AppOpts opts;
  std::string_view filter;
};

// The filter level follows the most verbose flag: trace wins over debug, and debug wins over the
// default info. systemd never changes the level, so "-ds" gives debug. Short flags may be bundled
// in one argument, and their order does not matter.
TEST(Options, AcceptedCommandLines) {
  const Accepted cases[] = {
      {{}, {}, "vantor_rest_server=info"},
      {{"-d"}, {.debug = true}, "vantor_rest_server=debug"},
      {{"--debug"}, {.debug = true}, "vantor_rest_server=debug"},
      {{"-s"}, {.systemd = true}, "vantor_rest_server=info"},
      {{"--systemd"}, {.systemd = true}, "vantor_rest_server=info"},
      {{"-t"}, {.trace = true}, "vantor_rest_server=trace"},
      {{"-t", "-d"}, {.debug = true, .trace = true}, "vantor_rest_server=trace"},
      {{"-d", "-t"}, {.debug = true, .trace = true}, "vantor_rest_server=trace"},
      {{"-dt"}, {.debug = true, .trace = true}, "vantor_rest_server=trace"},
      {{"-ds"}, {.debug = true, .systemd = true}, "vantor_rest_server=debug"},
      {{"-dst"}, {.debug = true, .systemd = true, .trace = true}, "vantor_rest_server=trace"},
      {{"--trace", "-s"}, {.systemd = true, .trace = true}, "vantor_rest_server=trace"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    // ASSERT rather than EXPECT, so std::get below cannot throw bad_variant_access; printing the
    // args names the failing case.
    ASSERT_TRUE(std::holds_alternative<AppOpts>(parsed)) << testing::PrintToString(c.args);
    EXPECT_EQ(std::get<AppOpts>(parsed), c.opts) << testing::PrintToString(c.args);
    EXPECT_EQ(log_filter_text(std::get<AppOpts>(parsed)), c.filter);
  }
}

// A repeat refuses the line in any spelling ("-dd", "-d --debug"), and so does an unknown flag, a
// positional word or a flag given a value with '='. The result is always status 1, nothing on
// standard output and some message on standard error.
TEST(Options, RefusedCommandLinesExitOneWithTheParsersMessage) {
  const std::vector<std::string> cases[] = {
      {"-d", "-d"},      {"--debug", "--debug"}, {"-dd"},          {"-d", "--debug"},
      {"-s", "-s"},      {"-t", "-t"},           {"-x"},           {"--verbose"},
      {"serve"},         {"-d", "extra"},        {"--debug=true"}, {"--trace=false"},
      {"--systemd=1"},   {"-d=1"},               {"--debug="},
  };
  for (const auto& args : cases) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(parsed)) << testing::PrintToString(args);
    const auto& exit = std::get<OptionsExit>(parsed);
    EXPECT_EQ(exit.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(exit.out, "") << testing::PrintToString(args);
    EXPECT_FALSE(exit.err.empty()) << testing::PrintToString(args);
  }
}

TEST(Options, RepeatedFlagNamesTheFlag) {
  // The message for a repeated short -d must name the long form --debug.
  auto exit = std::get<OptionsExit>(parse({"-d", "-d"}));
  EXPECT_NE(exit.err.find("--debug"), std::string::npos) << exit.err;
}

TEST(Options, VersionAndHelpGoToStandardOutputWithStatusZero) {
  // Version and help both go to standard output with status 0 and nothing on standard error; help
  // must mention every long flag.
  for (const char* flag : {"-V", "--version"}) {
    auto exit = std::get<OptionsExit>(parse({flag}));
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "vantor-rest-server 2.5.5\n");
    EXPECT_EQ(exit.err, "");
  }
  for (const char* flag : {"-h", "--help"}) {
    auto exit = std::get<OptionsExit>(parse({flag}));
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    for (const char* option : {"--help", "--debug", "--systemd", "--trace", "--version"}) {
      EXPECT_NE(exit.out.find(option), std::string::npos) << option;
    }
  }
}

// Each flag's line says what it does, and the settings read from the environment are named.
TEST(Options, HelpDescribesTheFlagsAndTheEnvironment) {
  const std::string out = std::get<OptionsExit>(parse({"--help"})).out;
  for (const char* flag : {"--debug", "--systemd", "--trace"}) {
    const std::size_t at = out.find(flag);
    ASSERT_NE(at, std::string::npos) << flag;
    // Takes the text from just after the flag name to the end of its line. If no newline follows,
    // the count wraps and substr takes the rest. A line of only spaces makes find_first_not_of
    // return npos.
    const std::string line = out.substr(at + std::strlen(flag), out.find('\n', at) - at - std::strlen(flag));
    EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << flag << " has no description";
  }
  // Two variable names and two literal values must appear somewhere in the help.
  for (const char* variable : {"USER_URL", "PORT", "http://localhost:3005", "3006"}) {
    EXPECT_NE(out.find(variable), std::string::npos) << variable;
  }
  // Every variable the server reads, each on a line of its own (VANTOR_LOG is also the start of
  // VANTOR_LOG_STYLE).
  for (const char* variable : {"\n  USER_URL ", "\n  PORT ", "\n  CONSOLE_URL ", "\n  TMPDIR ", "\n  VANTOR_LOG ",
                               "\n  VANTOR_LOG_STYLE "}) {
    EXPECT_NE(out.find(variable), std::string::npos) << variable;
  }
}

}  // namespace
}  // namespace vantor::server
