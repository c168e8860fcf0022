// Choosing the program's log level from the environment, and `level_from_str`.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logging/setup.h"

namespace brimlet::logging {
namespace {

using Env = std::optional<std::string>;

// One environment and the level it must give. An empty optional means the variable is unset, which
// differs from one set to an empty string; name only labels a failure.
struct LevelCase {
  const char* name;
  Env brimlet_log;
  Env general;
  Level expected;
};

// The table fixes two choices. First the source: brimlet_log is used if set and valid UTF-8, even
// when empty, otherwise general, otherwise info. Then the piece: the text is split at commas, and
// the first valid directive whose target starts with brimlet_desktop_lib wins, else the last valid
// bare level, else info. So "warn,brimlet_desktop_lib=trace,error" gives trace, while in
// "brimlet_desktop_lib=verbose,debug" the directive has no valid level and the bare debug is
// taken.
TEST(LogLevel, ChosenFromTheEnvironment) {
  const LevelCase cases[] = {
      {"neither variable set", std::nullopt, std::nullopt, Level::info},
      {"bare debug", "debug", std::nullopt, Level::debug},
      {"targeted directive wins over bare ones", "warn,brimlet_desktop_lib=trace,error", std::nullopt, Level::trace},
      {"targeted directive wins whatever the order", "warn,brimlet_desktop_lib=trace", std::nullopt, Level::trace},
      {"submodule directive counts (prefix)", "brimlet_desktop_lib::sync=debug", std::nullopt, Level::debug},
      {"directive for another module alone", "other_module=trace", std::nullopt, Level::info},
      {"level words ignore case", "DEBUG", std::nullopt, Level::debug},
      {"not a level word", "verbose", std::nullopt, Level::info},
      {"warning is not a level", "warning", std::nullopt, Level::info},
      {"number is not a level", "4", std::nullopt, Level::info},
      {"last bare level wins", "debug,info", std::nullopt, Level::info},
      {"general variable not read when BRIMLET_LOG is set", "info", "trace", Level::info},
      {"empty BRIMLET_LOG used as it is", "", "trace", Level::info},
      {"general variable when BRIMLET_LOG is unset", std::nullopt, "debug", Level::debug},
      {"general variable with a directive", std::nullopt, "brimlet_desktop_lib=warn", Level::warn},
      {"BRIMLET_LOG not valid UTF-8 falls back", std::string("de\xff"), "trace", Level::trace},
      {"both invalid UTF-8", std::string("\xc3"), std::string("\xff"), Level::info},
      {"pieces trimmed, empty pieces skipped", " , debug ,, ", std::nullopt, Level::debug},
      {"directive parts trimmed", "brimlet_desktop_lib = trace ", std::nullopt, Level::trace},
      {"directive with bad level skipped", "brimlet_desktop_lib=verbose,debug", std::nullopt, Level::debug},
      {"first valid directive stops the scan", "brimlet_desktop_lib=warn,brimlet_desktop_lib=trace", std::nullopt,
       Level::warn},
      {"off", "off", std::nullopt, Level::off},
      {"mixed case directive level", "brimlet_desktop_lib=TrAcE", std::nullopt, Level::trace},
      {"unicode blanks trimmed", "\u00a0debug\u3000", std::nullopt, Level::debug},
      {"directive before the '=' must start with the root", "x::brimlet_desktop_lib=trace", std::nullopt,
       Level::info},
  };
  for (const LevelCase& c : cases) {
    EXPECT_EQ(choose_program_level(c.brimlet_log, c.general), c.expected) << c.name;
  }
}

TEST(LogLevel, ReadsBothVariablesThroughTheLookup) {
  auto env = [](const char* name) -> std::optional<std::string> {
    // Compared as a string, since == on two char pointers would compare addresses. Every other
    // name reads as unset, so trace can only come from this variable.
    if (std::string(name) == "SPDLOG_LEVEL") return "trace";
    return std::nullopt;
  };
  EXPECT_EQ(program_level_from_env(env), Level::trace);
}

// The whole text must be a level word, in any case. Blanks are not trimmed here, so " info" gives
// nothing; the trimming the table above expects belongs to choose_program_level.
TEST(LogLevel, LevelFromStr) {
  EXPECT_EQ(level_from_str("off"), Level::off);
  EXPECT_EQ(level_from_str("ERROR"), Level::error);
  EXPECT_EQ(level_from_str("Warn"), Level::warn);
  EXPECT_EQ(level_from_str("info"), Level::info);
  EXPECT_EQ(level_from_str("dEbUg"), Level::debug);
  EXPECT_EQ(level_from_str("trace"), Level::trace);
  EXPECT_EQ(level_from_str("warning"), std::nullopt);
  EXPECT_EQ(level_from_str(" info"), std::nullopt);
  EXPECT_EQ(level_from_str("info "), std::nullopt);
  EXPECT_EQ(level_from_str(""), std::nullopt);
  EXPECT_EQ(level_from_str("3"), std::nullopt);
}

TEST(LogLevel, FilterPerTarget) {
  // The filter is shared by the process, so a setup left by an earlier test would change the
  // defaults checked below.
  uninstall();
  // Before install: info everywhere, the recurrence-rule parser at error.
  EXPECT_TRUE(enabled(Level::info, "brimlet_desktop_lib::db"));
  EXPECT_FALSE(enabled(Level::debug, "brimlet_desktop_lib::db"));
  EXPECT_TRUE(enabled(Level::info, "asio"));
  // This target's own threshold replaces the general one: warn would pass under the info default
  // but is held back here, and error still passes.
  EXPECT_FALSE(enabled(Level::warn, "libical"));
  EXPECT_TRUE(enabled(Level::error, "libical"));
  // Off is a threshold, not a severity a message can have, so asking whether it is enabled gives
  // false even for the program's own target.
  EXPECT_FALSE(enabled(Level::off, "brimlet_desktop_lib"));
}

}  // namespace
}  // namespace brimlet::logging
