// Mask matching of event names, as a table; and the intake hands back
// every event it does not keep, on every way out.
#include <gtest/gtest.h>

#include <string>

#include "launcher/dispatch/eventintake.h"
#include "tests/support/code_text.h"
#include "tests/support/testenv.h"

namespace {

TEST(MatchMask, Table) {
  struct Case { const char* mask; const char* name; int match; };
  const Case cases[] = {
      {"a*.dat", "a42.dat", 1},  {"a*.dat", "a.dat", 1},     {"a*.dat", "b42.dat", 0},
      {"a?b", "axb", 1},         {"a?b", "ab", 0},           {"*", "", 1},
      {"*?", "", 0},             {"*?x", "abx", 1},          {"A*", "a1", 0},
      {"a*b*c", "aXbYc", 1},     {"a*b*c", "aXbY", 0},       {"abc", "abcd", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchMask(c.mask, c.name), c.match) << c.mask << " " << c.name;
}

}  // namespace

namespace {

// The intake's ways out (LaunchAdapter): an event that no instance keeps
// holds what its adapter keeps for it (a socket peer's bytes in the room
// for peers, the connection) until it is handed back. The early way out for
// a stop hands back every event of the call (LetAllGo), the one for a pause
// gives each to the resource manager to hold through it (HoldAllAgain), and
// each event the loop does not keep goes back on its own (LetEventGo), or,
// held back by a pending limit, to the resource manager that holds it. The paused server holds no adapter's event in this
// function, so a path that forgot to hand them back would show only as a
// room that fills for good under peers' traffic at some later pause: the
// code is read here instead.
TEST(EventIntake, EveryWayOutOfTheIntakeHandsItsEventsBack) {
  const std::string text = qrx::test::CodeText(
      qrx::test::ReadFile(qrx::test::SourceDir() + "/launcher/dispatch/eventintake.cpp"), qrx::test::Literals::kEmpty);
  const size_t at = text.find("void LaunchAdapter(EXITPARAM* call) {");
  ASSERT_NE(at, std::string::npos) << "LaunchAdapter not found";
  const size_t open = text.find('{', at);
  size_t end = open;
  for (int depth = 0; end < text.size(); ++end) {
    if (text[end] == '{') ++depth;
    if (text[end] == '}' && --depth == 0) break;
  }
  const std::string body = text.substr(open, end - open + 1);
  // Every return statement, whole: only the missing call may leave bare.
  size_t returns = 0;
  for (size_t r = body.find("return"); r != std::string::npos; r = body.find("return", r + 1)) {
    const std::string statement = body.substr(r, body.find(';', r) - r);
    ++returns;
    if (statement == "return") {
      const std::string check = "if (call == nullptr) ";
      EXPECT_EQ(r >= check.size() ? body.substr(r - check.size(), check.size()) : "", check)
          << "a bare return that is no null check";
      continue;
    }
    EXPECT_TRUE(statement == "return LetAllGo(call, 0)" || statement == "return HoldAllAgain(call)")
        << "a way out that keeps its events: " << statement;
  }
  EXPECT_GE(returns, 3u) << body;
  EXPECT_NE(body.find("if (what == Intake::kDropped) LetEventGo(combos[i]);"), std::string::npos) << body;
  // An event held back goes to the resource manager, or back to its adapter.
  EXPECT_NE(body.find("if (RMHoldEventAgain(hpt, &combos[*i]) != 0) LetEventGo(combos[*i]);"), std::string::npos)
      << body;
  // The pause's way out gives every event to the resource manager to hold
  // through the pause, or back to its adapter.
  EXPECT_NE(text.find("if (RMHoldEventAgain(hpt, &combos[i - 1]) != 0) LetEventGo(combos[i - 1]);"),
            std::string::npos);
}

}  // namespace
