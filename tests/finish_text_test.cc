// The finish actions' texts and the power countdown.
#include "driver/finish_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/power_countdown.h"
#include "platform/driver_events.h"

namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(FinishTextTest, JsonEscapeKeepsTheTextAndMakesItValid) {
  // The CR LF pair comes out as a single \n escape, and the slash is escaped too, though JSON
  // would also accept it bare.
  EXPECT_EQ(JsonEscape("a\tb\"c/d\\e\r\nf"), "a\\tb\\\"c\\/d\\\\e\\nf");
  // The literal is split because a \x escape takes every hex digit that follows, so the e of "end"
  // would become part of the character code.
  EXPECT_EQ(JsonEscape("bell\x07"
                       "end"),
            "bell\\u0007end");
  EXPECT_EQ(JsonEscape("caf\xc3\xa9 \xe2\x9c\x93"), "caf\xc3\xa9 \xe2\x9c\x93");
  EXPECT_EQ(JsonEscape(""), "");
}

TEST(FinishTextTest, ExpandTemplateReplacesKnownVariablesOnce) {
  const std::vector<std::pair<std::string, std::string>> vars = {{"$(body)", "B $(icon) $(body)"},
                                                                 {"$(icon)", "I"}};
  struct Case {
    const char* tmpl;
    const char* expanded;
  } cases[] = {
      {"{\"text\": \"$(body)\"}", "{\"text\": \"B $(icon) $(body)\"}"},  // values are not rescanned
      {"$(icon)$(body)$(icon)", "IB $(icon) $(body)I"},
      {"no variables", "no variables"},
      {"$(other) $(bo dy) $() $(body", "$(other) $(bo dy) $() $(body"},
      {"$$(icon))", "$I)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandTemplate(c.tmpl, vars), c.expanded) << c.tmpl;
}

TEST(FinishTextTest, SplitCommandsCutsAtSemicolonsAndBlanksOutsideQuotes) {
  // Only double quotes group: 'x y' splits into 'x and y' with its quotes kept. Empty commands
  // between semicolons vanish, but "" still yields an empty argument.
  struct Case {
    const char* text;
    Commands commands;
  } cases[] = {
      {"\"/opt/a b/c\" -x; /usr/bin/e", {{"/opt/a b/c", "-x"}, {"/usr/bin/e"}}},
      {"notify \"done; all\" 'x y'", {{"notify", "done; all", "'x", "y'"}}},
      {"a\t b  ;; ;b", {{"a", "b"}, {"b"}}},
      {"echo \"\" $(HOME) `id` | x", {{"echo", "", "$(HOME)", "`id`", "|", "x"}}},
      {"pre\"fix mid\"post", {{"prefix midpost"}}},
      {"", {}},
      {" ; ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommands(c.text), c.commands) << c.text;
}

TEST(PowerCountdownTest, StartsAgainWhileOtherJobsRunAndEndsWhenTheTimeRunsOut) {
  plat::DriverEvents events;
  int asked = 0;
  // Busy on the first two looks: the second of the countdown is only counted once the others
  // have gone.
  EXPECT_TRUE(
      RunPowerCountdown(plat::PowerAction::kShutDown, 1, events, [&] { return ++asked <= 2; }));
  // Looks 1 and 2 report busy, look 3 is free and uses up the one second, so no fourth look
  // follows.
  EXPECT_EQ(asked, 3);
}

}  // namespace
