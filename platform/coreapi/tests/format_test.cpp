// Reading compiled maps: the card and option records a good map yields, the
// code every kind of broken file gives, maps served from memory, and the
// database details of database cards.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <cstring>
#include <string>

#include "platform/coreapi.h"
#include "test_io.h"

using namespace qrx::coreapi::test;

namespace {

// Test names from a case's description.
template <typename T>
std::string ParamName(const ::testing::TestParamInfo<T>& info) {
  // GoogleTest accepts only letters, digits and underscores in these names, so "xml card 0"
  // becomes xml_card_0. Descriptions that differ only in punctuation would collide.
  std::string name;
  // The cast matters because isalnum is undefined for negative char values.
  for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// A raw string, so the backslashes in the terminator line reach the map parser as written and are
// decoded there, not by the C++ compiler.
const char* kGoodMap = R"(QRXMAP 1
# two inputs, two outputs, every kind of setting
option trace 1
option trace_inputs yes
option work_mode unique
option retry_present 1
option retry_count 3
option audit_location "/var/audit/"
option adapter_trace_mode 3

input
  name Orders
  type file
  resource orders.txt
  mode burst
  fetch 25
  terminator "\r\n"
  reuse_work yes
  retry 4 7
end
input
  name Customers
  type database
  resource "-DB sqlite -SOURCE c.db"
  db "sqlite:c.db"
end
output
  name Result
  resource "out dir/result.txt"
  scope card
  onsuccess oncontent
  onfailure rollback
  warnings fail
  append yes
  backup yes
  backup_path "/b/result.bak"
  rule concat("x", upper(in(1)), in(2))
end
output
  type echo
  resource "%lt;data;%gt;"
  rule in(1)
end
)";

// Puts the test's arguments in the order GetCardInfo wants. The array that comes back belongs to
// the caller, who releases it with free.
CARDINFO* CardInfo(TestIo& io, const std::string& path, uint16_t& n, EXEOPTS* opts, int16_t& code) {
  return GetCardInfo(path.c_str(), &n, io.Table(), opts, &code);
}

TEST(MapFormat, GoodMapYieldsEveryCardAndOptionSetting) {
  ScratchDir dir;
  WriteFile(dir / "m.qmc", kGoodMap);
  TestIo io;
  uint16_t n = 0;
  int16_t code = -1;
  EXEOPTS opts;
  // Filling the record with a non-zero pattern exposes a field the engine forgets to write; bAudit
  // below would otherwise be zero by luck.
  std::memset(&opts, 0xAB, sizeof opts);
  CARDINFO* cards = CardInfo(io, dir / "m.qmc", n, &opts, code);
  ASSERT_NE(cards, nullptr);
  EXPECT_EQ(code, 0);
  // Needed before the indexing below, which reaches cards[3].
  ASSERT_EQ(n, 4);
  EXPECT_EQ(io.OpenHandles(), 0) << "map file left open";

  EXPECT_EQ(opts.bTrace, 1);
  EXPECT_EQ(opts.bTraceInputs, 1);
  // The word unique in the map becomes mode 1 in the record.
  EXPECT_EQ(opts.nWorkFileMode, 1);
  EXPECT_EQ(opts.wRetryCount, 3);
  EXPECT_STREQ(opts.szAuditLocation, "/var/audit/");
  EXPECT_EQ(opts.wMapAdapterTraceMode, 3);
  // Expected to be 1 although no option line of the map names a work directory.
  EXPECT_EQ(opts.bNoWorkDir, 1);
  EXPECT_EQ(opts.bAudit, 0) << "unset options are zero, not left over";

  const CARDINFO& in1 = cards[0];
  // Numbers start at 1 and run on from the inputs into the outputs, so the first output, at index
  // 2, is card 3.
  EXPECT_EQ(in1.wCardNumber, 1);
  // Compared as a whole, so an extra flag fails as surely as a missing one.
  EXPECT_EQ(in1.byCardFlags, CARD_FLAG_INPUT | CARD_FLAG_REUSE_WORK);
  EXPECT_STREQ(in1.szCardName, "Orders");
  EXPECT_STREQ(in1.szResource, "orders.txt");
  // The burst mode clears this field; the first output, which gives no mode, shows the default of
  // 1.
  EXPECT_EQ(in1.bIntegral, 0);
  EXPECT_EQ(in1.dwFetchUnit, 25);
  EXPECT_EQ(in1.bRetry, 1);
  // The line "retry 4 7" carries the count first and the interval second, and its presence sets
  // bRetry.
  EXPECT_EQ(in1.wRetryCount, 4);
  EXPECT_EQ(in1.wRetryInterval, 7);
  EXPECT_EQ(cards[1].wAdapterType, ADAPTER_DATABASE);
  EXPECT_STREQ(cards[1].szResource, "-DB sqlite -SOURCE c.db");

  const CARDINFO& out1 = cards[2];
  EXPECT_EQ(out1.wCardNumber, 3);
  // An output card lacks the input flag, which leaves append as the single bit.
  EXPECT_EQ(out1.byCardFlags, CARD_FLAG_APPEND);
  EXPECT_STREQ(out1.szCardName, "Result");
  EXPECT_STREQ(out1.szResource, "out dir/result.txt");
  EXPECT_EQ(out1.wScopeSetting, 4);
  EXPECT_EQ(out1.wOnSuccess, 4);
  EXPECT_EQ(out1.bRollback, 1);
  // The map says "warnings fail", so the ignore setting must come out as 0.
  EXPECT_EQ(out1.bIgnoreWarnings, 0);
  EXPECT_EQ(out1.bBackup, 1);
  EXPECT_STREQ(out1.szBackupPath, "/b/result.bak");
  EXPECT_EQ(out1.bIntegral, 1) << "default mode";
  EXPECT_EQ(out1.wBackupType, ADAPTER_BACKUP_FILE);
  EXPECT_EQ(cards[3].wAdapterType, ADAPTER_ECHO);
  // This is the fourth card but the second output, hence Output2 and not Output4.
  EXPECT_STREQ(cards[3].szCardName, "Output2") << "default names count per side";
  std::free(cards);
}

TEST(MapFormat, MapImageServedFromMemoryReadsLikeAFile) {
  TestIo io;
  io.mapImages["/maps/_in_memory_"] = kGoodMap;
  uint16_t n = 0;
  int16_t code = -1;
  // The options record may be null when just the cards are wanted.
  CARDINFO* cards = CardInfo(io, "/maps/_in_memory_", n, nullptr, code);
  ASSERT_NE(cards, nullptr);
  EXPECT_EQ(n, 4);
  // The events show that the image goes through the caller's I/O table, opened first and closed
  // last, as a file would be.
  EXPECT_EQ(io.events.front(), "open /maps/_in_memory_");
  EXPECT_EQ(io.events.back(), "close /maps/_in_memory_");
  std::free(cards);
}

// One broken map and the code it must give. The text comes from make when that is set, otherwise
// from the text field.
struct BadMap {
  const char* what;
  std::string text;
  int16_t code;
  // Builds a text too large to keep in the parameter list: every listing of
  // the test cases would copy it several times, which a sanitizer build
  // cannot do within the time CTest allows for finding the cases.
  std::string (*make)() = nullptr;
  std::string Text() const { return make ? make() : text; }
};

// GoogleTest calls this to print a parameter; the description replaces a dump of a text that may
// be binary.
void PrintTo(const BadMap& c, std::ostream* os) { *os << c.what; }

class MalformedMaps : public ::testing::TestWithParam<BadMap> {};

// Runs the same text through both entry points, GetCardInfo and LoadTavrMap, which must agree on
// the code and leave no handle open.
TEST_P(MalformedMaps, GiveTheirCodeAndNoCards) {
  const BadMap& bad = GetParam();
  ScratchDir dir;
  WriteFile(dir / "m.qmc", bad.Text());
  TestIo io;
  // Starts at a value no case expects, so the check for 0 proves that the failing call wrote the
  // count.
  uint16_t n = 99;
  int16_t code = 0;
  CARDINFO* cards = CardInfo(io, dir / "m.qmc", n, nullptr, code);
  EXPECT_EQ(cards, nullptr) << bad.what;
  EXPECT_EQ(n, 0) << bad.what;
  EXPECT_EQ(code, bad.code) << bad.what;
  // Cleared so that the second call cannot pass on the code left by the first.
  code = 0;
  EXPECT_EQ(LoadTavrMap((dir / "m.qmc").c_str(), nullptr, nullptr, io.Table(), nullptr, &code), nullptr);
  EXPECT_EQ(code, bad.code) << bad.what;
  EXPECT_EQ(io.OpenHandles(), 0) << bad.what;
}

// A valid start for cases whose fault comes later. Its first 9 characters are the magic line with
// its newline, so kIn.substr(9) lets a case put its own text between that line and the input card.
const std::string kIn = "QRXMAP 1\ninput\nresource a\nend\n";

// Builds a rule with the given number of calls around in(1); a depth of 2 gives
// upper(upper(in(1))). The brackets balance, so depth is the sole fault.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "upper(";
  return s + "in(1)" + std::string(static_cast<size_t>(depth), ')');
}

// A version that parses but is not 1 gives 15, while a version that is no number gives 4 like the
// other faults. Keep a new case valid except for the fault it names, or it may pass for the wrong
// reason. The binary case passes its length of 8 because it contains zero bytes. The oversized map
// hides 17 << 20 = 17825792 filler characters in a comment line, so its size is what gets it
// refused.
INSTANTIATE_TEST_SUITE_P(
    Engine, MalformedMaps,
    ::testing::Values(
        BadMap{"empty file", "", 4},
        BadMap{"binary garbage", std::string("\x7f" "ELF\x02\x01\x00\x00", 8), 4},
        BadMap{"other magic", "QMCSTUB 1\n", 4},
        BadMap{"version not a number", "QRXMAP one\n", 4},
        BadMap{"newer version", "QRXMAP 2\ninput\nresource a\nend\n", 15},
        BadMap{"older version", "QRXMAP 0\n", 15},
        BadMap{"no cards", "QRXMAP 1\n# nothing\n", 4},
        BadMap{"unknown statement", kIn + "card x\n", 4},
        BadMap{"unknown card key", "QRXMAP 1\ninput\ncolour red\nend\n", 4},
        BadMap{"card block not ended", "QRXMAP 1\ninput\nresource a\n", 4},
        BadMap{"output without rule", kIn + "output\nresource b\nend\n", 4},
        BadMap{"two rules", kIn + "output\nrule in(1)\nrule in(1)\nend\n", 4},
        BadMap{"rule on input", "QRXMAP 1\ninput\nrule \"x\"\nend\n", 4},
        BadMap{"input after output", kIn + "output\nrule in(1)\nend\ninput\nend\n", 4},
        BadMap{"no such input", kIn + "output\nrule in(2)\nend\n", 4},
        BadMap{"unknown function", kIn + "output\nrule lower(in(1))\nend\n", 4},
        BadMap{"unbalanced rule", kIn + "output\nrule upper(in(1)\nend\n", 4},
        BadMap{"text after rule", kIn + "output\nrule in(1) in(1)\nend\n", 4},
        BadMap{"warn with an error code", kIn + "output\nrule warn(8, in(1))\nend\n", 4},
        BadMap{"unterminated quote", kIn + "output\nrule \"abc\nend\n", 4},
        BadMap{"bad escape", "QRXMAP 1\ninput\nresource \"a\\q\"\nend\n", 4},
        BadMap{"resource too long", "QRXMAP 1\ninput\nresource " + std::string(2051, 'r') + "\nend\n", 4},
        BadMap{"name too long", "QRXMAP 1\ninput\nname " + std::string(33, 'n') + "\nend\n", 4},
        BadMap{"option out of range", "QRXMAP 1\noption work_mode 7\n" + kIn.substr(9), 4},
        BadMap{"unknown option", "QRXMAP 1\noption colour 1\n" + kIn.substr(9), 4},
        BadMap{"larger than any map", "", 4,
               [] { return "QRXMAP 1\n#" + std::string(17u << 20, 'x') + "\n" + kIn.substr(9); }},
        BadMap{"rule nested too deep", kIn + "output\nrule " + Nested(70) + "\nend\n", 4},
        BadMap{"xml card 0", kIn + "output\nrule xml(0, 1)\nend\n", 4},
        BadMap{"xml root type 65535", kIn + "output\nrule xml(1, 65535)\nend\n", 4},
        BadMap{"xml data without item", kIn + "output\nrule xml(1, 1, in(1))\nend\n", 4},
        BadMap{"xml item type twice", kIn + "output\nrule xml(1, 1, item(2, in(1)), item(2, \"b\"))\nend\n", 4},
        BadMap{"xml item type 0", kIn + "output\nrule xml(1, 1, item(0, in(1)))\nend\n", 4}),
    ParamName<BadMap>);

// A path that does not exist and a null path give the same code, 3, distinct from the 4 of an
// unreadable format.
TEST(MapFormat, MissingFileGivesThree) {
  ScratchDir dir;
  TestIo io;
  uint16_t n = 0;
  int16_t code = 0;
  EXPECT_EQ(CardInfo(io, dir / "absent.qmc", n, nullptr, code), nullptr);
  EXPECT_EQ(code, 3);
  // Reset so that the null path has to set the code itself.
  code = 0;
  EXPECT_EQ(GetCardInfo(nullptr, &n, io.Table(), nullptr, &code), nullptr);
  EXPECT_EQ(code, 3);
}

TEST(MapFormat, DatabaseDetailsComeFromTheDatabaseCardOnly) {
  ScratchDir dir;
  WriteFile(dir / "m.qmc", kGoodMap);
  TestIo io;
  std::string path = dir / "m.qmc";
  // The card can be found by its name or, as the second lookup shows, by its exact resource text;
  // both give the value of its db line in memory the caller frees.
  char* byName = GetDBInfoFromQMC(path.c_str(), "Customers", io.Table());
  ASSERT_NE(byName, nullptr);
  EXPECT_STREQ(byName, "sqlite:c.db");
  std::free(byName);
  char* byText = GetDBInfoFromQMC(path.c_str(), "-DB sqlite -SOURCE c.db", io.Table());
  ASSERT_NE(byText, nullptr);
  EXPECT_STREQ(byText, "sqlite:c.db");
  std::free(byText);
  // The card exists, but with no database behind it the answer is null, the same as for a missing
  // map.
  EXPECT_EQ(GetDBInfoFromQMC(path.c_str(), "Orders", io.Table()), nullptr) << "a file card";
  EXPECT_EQ(GetDBInfoFromQMC((dir / "none.qmc").c_str(), "Customers", io.Table()), nullptr);

  // This variant reads no map: it hands the given text back as a copy the caller frees, and null
  // for null.
  char* details = GetDBInfo("-DB sqlite -SOURCE c.db");
  ASSERT_NE(details, nullptr);
  EXPECT_STREQ(details, "-DB sqlite -SOURCE c.db");
  std::free(details);
  EXPECT_EQ(GetDBInfo(nullptr), nullptr);
}

}  // namespace
