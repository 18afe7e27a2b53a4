// The .qsl writer puts every field at its documented offset for versions 22
// to 25, chains sections correctly, writes its faults on purpose, and the
// qslwrite tool turns a text description into the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/qslwrite/qsltext.h"
#include "tools/qslwrite/qslwriter.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using namespace qrx::qsl;
using Bytes = std::vector<uint8_t>;

// Puts the value together without the writer's Image, so a byte-order mistake there is not
// mirrored here. The top byte is cast before its shift because a uint8_t promotes to int, and 0xA1
// shifted by 24 would reach the sign bit.
uint32_t U32(const Bytes& b, size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
         static_cast<uint32_t>(b.at(at + 3)) << 24;
}
uint16_t U16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
// Reads the whole field, then cuts at the first zero. With no zero in it find gives npos and all
// `width` characters come back, so a length equal to the width shows a missing terminator. Nothing
// checks the range: at + width must lie inside the file.
std::string Str(const Bytes& b, size_t at, size_t width) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), width);
  return s.substr(0, s.find('\0'));
}

// One watch with one input and one output card, shared by the layout, chain and description tests.
// kDescription spells out the same values, so a change here needs the matching change there, apart
// from the two fields that test clears.
Watch SampleWatch() {
  Watch w;
  w.prefix = 0xA1A2A3A4;
  w.mapDelayMs = 250;
  w.pendingExpiry = 2;
  w.pendingExpiryUnit = 1;
  w.watchFlags = 1;
  w.priority = 4;
  w.maxInstances = 7;
  w.mapFile = "maps/upper.qmc";
  w.mapName = "upper";
  w.tt.on = 1;
  w.tt.options = 0x11;
  w.tt.interval = 5;
  w.tt.unit = 4;
  w.tt.onThe[2] = 30;
  w.tt.omitDays = 0x60;
  w.eo.workFileMode = 1;
  w.eo.retryPresent = 1;
  w.eo.retryCount = 3;
  w.eo.retrySecs = 9;
  w.eo.auditLocation = "audit/*.log";
  w.eo.workDir = "work";
  w.eo.engineText = "engine";
  w.eo.word1216 = 2;
  // Unequal limits, so writing high and low in the wrong order fails the test.
  w.pendingHigh = 40;
  w.pendingLow = 10;
  InputCard in;
  in.trigger = 1;
  in.deleteMode = 2;
  in.sourceType = 100;
  in.source = "in/*.txt";
  in.backup = "bak";
  in.fetchUnit = 8;
  in.scope = 4;
  in.overrideFlags = 0x25;
  in.eValue = 3;
  w.inputs.push_back(in);
  OutputCard out;
  out.append = 1;
  out.targetType = 0;
  out.target = "out/*.txt";
  out.mode = 1;
  out.scope = 2;
  out.eValue = 1;
  w.outputs.push_back(out);
  return w;
}

// Offsets of the card fields in the versions' own layouts.
struct CardLayout {
  size_t source, backup, fetch, scope, override_, evalue;  // input card
  size_t target, outMode, outScope, outEvalue;             // output card
};
// Written out as numbers instead of taken from the writer, so the two must agree independently.
// The values follow the member order of CardLayout. For version 22 the evalue offsets 566 and 562
// lie past the ends of its cards (564 and 560 bytes) and must not be read.
CardLayout LayoutOf(uint16_t v) {
  if (v == 22 || v == 23) return {24, 286, 548, 560, 562, 566, 20, 548, 556, 562};
  return {24, 2074, 2336, 2348, 2350, 2354, 20, 2336, 2344, 2350};
}

TEST(QslWriter, FieldsAtTheirOffsetsForEveryVersion) {
  struct Expect {
    uint16_t version;
    uint32_t et, in, out;
    int64_t high, low;  // offsets of the pending limits, -1 none
  } table[] = {
      {22, 1348, 564, 560, -1, -1},
      {23, 1356, 568, 564, 1348, 1352},
      {24, 1624, 2356, 2352, 1616, 1620},
      {25, 1628, 2620, 2616, 1620, 1624},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE(e.version);
    QslFile f;
    f.sections.push_back(MakeSection(e.version, "HOME", {SampleWatch()}));
    Bytes b = f.Bytes();
    // Header, prefix, watch record and one card of each kind; version 22 gives 128 + 4 + 1348 +
    // 564 + 560 = 2604. This must hold before the reads below, because Str does not check its
    // range.
    ASSERT_EQ(b.size(), 128u + 4 + e.et + e.in + e.out);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 16), "TAVRINEX___LFH__");
    EXPECT_EQ(U32(b, 16), 1u);
    EXPECT_EQ(U32(b, 20), b.size()) << "the last header names the file size";
    EXPECT_EQ(U16(b, 24), e.version);
    EXPECT_EQ(Str(b, 26, 102), "HOME");
    EXPECT_EQ(U32(b, 128), 0xA1A2A3A4u);

    const size_t et = 132;
    EXPECT_EQ(U32(b, et + 40), 250u);
    EXPECT_EQ(U16(b, et + 44), 2);
    EXPECT_EQ(U16(b, et + 46), 1);
    EXPECT_EQ(U32(b, et + 48), 1u);
    EXPECT_EQ(U16(b, et + 52), 1);
    EXPECT_EQ(U16(b, et + 54), 1);
    EXPECT_EQ(U16(b, et + 56), 4);
    EXPECT_EQ(U16(b, et + 60), 7);
    EXPECT_EQ(Str(b, et + 64, 262), "maps/upper.qmc");
    EXPECT_EQ(Str(b, et + 326, 34), "upper");
    EXPECT_EQ(U32(b, et + 360 + 8), 1u);      // tt on
    EXPECT_EQ(U32(b, et + 360 + 12), 0x11u);  // tt options
    EXPECT_EQ(U16(b, et + 360 + 16), 5);
    EXPECT_EQ(U16(b, et + 360 + 18), 4);
    // The onThe triple starts 26 bytes into the time trigger with two bytes an entry, so its third
    // value is at 30.
    EXPECT_EQ(U16(b, et + 360 + 30), 30);     // on-the second
    EXPECT_EQ(U16(b, et + 360 + 32), 0x60);
    EXPECT_EQ(U32(b, et + 396 + 16), 1u);     // work-file mode
    EXPECT_EQ(U32(b, et + 396 + 120), 1u);
    EXPECT_EQ(U16(b, et + 396 + 150), 3);
    EXPECT_EQ(U16(b, et + 396 + 152), 9);
    EXPECT_EQ(Str(b, et + 396 + 160, 260), "audit/*.log");
    EXPECT_EQ(Str(b, et + 396 + 688, 260), "work");
    // Versions 22 and 23 keep the first 952 bytes of the execution settings, so the engine text at
    // 952 and the word at 1216 have no place in their records.
    if (e.version >= 24) {
      EXPECT_EQ(Str(b, et + 396 + 952, 264), "engine");
      EXPECT_EQ(U16(b, et + 396 + 1216), 2);
    }
    if (e.high >= 0) {
      EXPECT_EQ(U32(b, et + e.high), 40u);
      EXPECT_EQ(U32(b, et + e.low), 10u);
    }

    CardLayout l = LayoutOf(e.version);
    // Cards follow the record with no gap, so each start is the previous start plus the previous
    // size.
    const size_t in = et + e.et;
    EXPECT_EQ(U32(b, in + 8), 1u);
    EXPECT_EQ(U16(b, in + 20), 2);
    EXPECT_EQ(U16(b, in + 22), 100);
    EXPECT_EQ(Str(b, in + l.source, 262), "in/*.txt");
    EXPECT_EQ(Str(b, in + l.backup, 262), "bak");
    EXPECT_EQ(U32(b, in + l.fetch), 8u);
    EXPECT_EQ(U16(b, in + l.scope), 4);
    EXPECT_EQ(U16(b, in + l.override_), 0x25);
    if (e.version != 22) {
      EXPECT_EQ(U16(b, in + l.evalue), 3);
    }

    const size_t out = in + e.in;
    EXPECT_EQ(U32(b, out + 8), 1u);
    EXPECT_EQ(U16(b, out + 18), 0);
    EXPECT_EQ(Str(b, out + l.target, 262), "out/*.txt");
    EXPECT_EQ(U32(b, out + l.outMode), 1u);
    EXPECT_EQ(U16(b, out + l.outScope), 2);
    // For version 22 this would read past the end of the file, since the output card is the last
    // thing in it.
    if (e.version != 22) {
      EXPECT_EQ(U16(b, out + l.outEvalue), 1);
    }
  }
}

TEST(QslWriter, LongTextsAreCutToTheFieldOfTheirVersion) {
  Watch w;
  InputCard c;
  c.source = std::string(3000, 's');
  w.inputs.push_back(c);
  for (uint16_t v : {22, 25}) {
    QslFile f;
    f.sections.push_back(MakeSection(v, std::string(200, 'n'), {w}));
    Bytes b = f.Bytes();
    size_t in = 132 + SizesFor(v).watch;
    // The 200 characters become 101, the last of the 102 bytes being the zero. A result of 102
    // would mean that the zero is missing.
    EXPECT_EQ(Str(b, 26, 102).size(), 101u);
    EXPECT_EQ(Str(b, in + 24, v == 22 ? 262 : 2050).size(), v == 22 ? 261u : 2049u);
  }
}

// Builds one regular file of two sections in different versions, then applies each fault to a copy
// of it and looks at the bytes that fault should change.
TEST(QslWriter, SectionsChainAndFaultsAreWritten) {
  QslFile f;
  f.sections.push_back(MakeSection(22, "OLD", {SampleWatch(), SampleWatch()}));
  f.sections.push_back(MakeSection(25, "NEW", {SampleWatch()}));
  Bytes b = f.Bytes();
  // The first section takes its header and two whole watches: 128 + 2 * 2476 = 5080. The second
  // section's header must start there.
  uint32_t second = 128 + 2 * (4 + 1348 + 564 + 560);
  EXPECT_EQ(U32(b, 20), second);
  EXPECT_EQ(U32(b, 16), 2u);
  EXPECT_EQ(U16(b, second + 24), 25);
  EXPECT_EQ(U32(b, second + 20), b.size());

  struct Fault {
    // Plain function pointers suffice because the lambdas capture nothing; each check therefore
    // gets the second section's offset and the unfaulted size as arguments.
    const char* name;
    void (*apply)(QslFile&);
    void (*check)(const Bytes&, uint32_t second, size_t fullSize);
  } faults[] = {
      {"magic", [](QslFile& q) { q.sections[1].magic = "TAVRINEX___LFH_X"; },
       [](const Bytes& x, uint32_t s, size_t) {
         EXPECT_EQ(std::string(x.begin() + s, x.begin() + s + 16), "TAVRINEX___LFH_X");
       }},
      {"version 26", [](QslFile& q) { q.sections[1].version = 26; },
       [](const Bytes& x, uint32_t s, size_t n) {
         EXPECT_EQ(U16(x, s + 24), 26);
         EXPECT_EQ(x.size(), n) << "written with version-25 sizes";
       }},
      {"self", [](QslFile& q) { q.sections[1].chain = Chain::kSelf; },
       [](const Bytes& x, uint32_t s, size_t) { EXPECT_EQ(U32(x, s + 20), s); }},
      {"backward", [](QslFile& q) { q.sections[1].chain = Chain::kBackward; },
       [](const Bytes& x, uint32_t s, size_t) { EXPECT_EQ(U32(x, s + 20), 0u); }},
      {"past end", [](QslFile& q) { q.sections[0].chain = Chain::kPastEnd; },
       [](const Bytes& x, uint32_t, size_t n) { EXPECT_EQ(U32(x, 20), n + 4096); }},
      {"huge counts",
       [](QslFile& q) {
         q.sections[0].watchCount = 0xFFFFFFFF;
         q.sections[1].watches[0].inputCount = 0xFFFF;
       },
       [](const Bytes& x, uint32_t s, size_t n) {
         EXPECT_EQ(U32(x, 16), 0xFFFFFFFFu);
         // The second section's first record starts 132 bytes after its header begins, and the
         // input count is at 52 in it.
         EXPECT_EQ(U16(x, s + 132 + 52), 0xFFFF);
         EXPECT_EQ(x.size(), n) << "only the counts change";
       }},
      {"truncated", [](QslFile& q) { q.truncateTo = 1000; },
       [](const Bytes& x, uint32_t, size_t) { EXPECT_EQ(x.size(), 1000u); }},
      {"unterminated", [](QslFile& q) { q.unterminatedStrings = true; },
       [](const Bytes& x, uint32_t s, size_t) {
         // The system name takes bytes 26 to 127, the rest of the first header. "OLD" fills three
         // of them, so the other 99 must be filler.
         for (size_t i = 26; i < 128; ++i) ASSERT_NE(x[i], 0) << i;
         for (size_t i = s + 132 + 64; i < s + 132 + 326; ++i) ASSERT_NE(x[i], 0) << i;
       }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // A fresh copy each time, so faults do not add up.
    QslFile q = f;
    fault.apply(q);
    // For the truncated case the cut at 1000 falls inside the first watch record, which runs from
    // 132 up to 1480.
    fault.check(q.Bytes(), second, b.size());
  }
}

// With no sections there are no bytes, yet Write still creates the file. It does not create
// missing directories, so the last path fails.
TEST(QslWriter, EmptyFileAndWriteFailure) {
  QslFile empty;
  EXPECT_TRUE(empty.Bytes().empty());
  qrx::test::TempDir dir;
  EXPECT_TRUE(empty.Write(dir / "empty.qsl"));
  EXPECT_TRUE(qrx::test::FileExists(dir / "empty.qsl"));
  EXPECT_FALSE(empty.Write(dir / "no/such/dir.qsl"));
}

// The text form of SampleWatch in a version-25 section. Keys that it leaves out, such as the
// output type, rely on the defaults being equal to the sample's values.
const char kDescription[] =
    "# example\n"
    "section version=25 system=HOME\n"
    "watch map=maps/upper.qmc name=upper priority=4 maxinstances=7 delay=250 "
    "expiry=2 expiryunit=1 flags=1 high=40 low=10 prefix=0xA1A2A3A4\n"
    "time on=1 interval=5 unit=4 options=0x11 omitdays=0x60 onthe=0,0,30\n"
    "exec workmode=1 retry=1 retrycount=3 retrysecs=9 audit=audit/*.log "
    "workdir=work\n"
    "input source=in/*.txt type=100 trigger=1 delete=2 backup=bak fetch=8 "
    "scope=4 override=0x25 evalue=3\n"
    "output target=out/*.txt append=1 mode=1 scope=2 evalue=1\n";

TEST(QslText, DescriptionGivesTheSameBytes) {
  QslFile parsed;
  std::string error;
  ASSERT_TRUE(ParseQslText(kDescription, &parsed, &error)) << error;
  QslFile built;
  Watch w = SampleWatch();
  // SampleWatch sets this and word1216 for the layout test; both would make the bytes differ, as
  // version 25 stores them.
  w.eo.engineText.clear();  // not part of the description
  w.eo.word1216 = 0;
  built.sections.push_back(MakeSection(25, "HOME", {w}));
  EXPECT_EQ(parsed.Bytes(), built.Bytes());

  // The same object is parsed into again and still holds the HOME section, so the check on
  // sections[0] also needs the parser to replace old contents. A backslash keeps an inner quote
  // from ending the value.
  ASSERT_TRUE(ParseQslText("section system=\"two words \\\"q\\\"\"\n", &parsed, &error));
  EXPECT_EQ(parsed.sections[0].system, "two words \"q\"");
}

TEST(QslText, FaultsNameTheirLine) {
  // Several values lie just outside what is accepted: omitdays=128 is one above the seven day bits
  // (127), omithours=16777216 is one above the 24 hour bits (0xFFFFFF), and 70000 is more than a
  // 16-bit version can hold.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"watch map=a\n", "line 1: 'watch' before any section"},
      {"section\ninput source=a\n", "line 2: 'input' before any watch"},
      {"section\n\nwatch colour=red\n", "line 3: unknown key 'colour'"},
      {"section version=70000\n", "line 1: bad value for 'version'"},
      {"section version=-1\n", "line 1: bad value for 'version'"},
      {"section\nwatch\ntime delay=1,2\n", "line 3: bad value for 'delay'"},
      {"section system=\"open\n", "line 1: unterminated quote"},
      {"section\nfrobnicate\n", "line 2: unknown record 'frobnicate'"},
      {"section oops\n", "line 1: expected key=value"},
      // A watch's run priority is 1 (lowest) to 5 (highest).
      {"section\nwatch priority=9\n", "line 2: bad value for 'priority' (1 lowest to 5 highest)"},
      {"section\nwatch priority=0\n", "line 2: bad value for 'priority' (1 lowest to 5 highest)"},
      // A time unit, an expiry unit or an adapter type nothing knows.
      {"section\nwatch\ntime unit=9\n", "line 3: bad value for 'unit' (1 minutes, 2 hours, 3 days, 4 seconds; 0 without a time trigger)"},
      {"section\nwatch expiryunit=3\n", "line 2: bad value for 'expiryunit' (0 hours, 1 minutes, 2 seconds)"},
      {"section\nwatch\ninput type=77\n", "line 3: bad value for 'type' (0 file, 5 database, 6 application, 100 to 105 an adapter)"},
      {"section\nwatch\noutput type=99\n", "line 3: bad value for 'type' (0 file, 5 database, 6 application, 100 to 105 an adapter)"},
      // An alignment is a time a clock shows: minute 75 would carry into the
      // next hour and run every second hour.
      {"section\nwatch\ntime on=1 interval=1 unit=2 onthe=0,75,0\n",
       "line 3: bad value for 'onthe' (hour,minute,second: hour 0 to 23, minute and second 0 to 59)"},
      {"section\nwatch\ntime on=1 interval=1 unit=3 onthe=25,0,0\n",
       "line 3: bad value for 'onthe' (hour,minute,second: hour 0 to 23, minute and second 0 to 59)"},
      {"section\nwatch\ntime on=1 interval=1 unit=1 onthe=0,0,61\n",
       "line 3: bad value for 'onthe' (hour,minute,second: hour 0 to 23, minute and second 0 to 59)"},
      {"section\nwatch\ntime onthe=24,0,0\n",
       "line 3: bad value for 'onthe' (hour,minute,second: hour 0 to 23, minute and second 0 to 59)"},
      // Flags and switches take only what the server reads.
      {"section\nwatch\ntime omitdays=128\n", "line 3: bad value for 'omitdays' (flags: bit 0 Monday to bit 6 Sunday)"},
      {"section\nwatch\ntime omithours=16777216\n",
       "line 3: bad value for 'omithours' (flags: bit 0 the hour from 0:00 to bit 23 the hour from 23:00)"},
      {"section\nwatch\ntime options=0x100\n", "line 3: bad value for 'options' (flags: 0x1 once, 0x10 all or none)"},
      {"section\nwatch\ntime options=0x2\n", "line 3: bad value for 'options' (flags: 0x1 once, 0x10 all or none)"},
      {"section\nwatch\ntime skipbusy=2\n", "line 3: bad value for 'skipbusy' (0 or 1)"},
  };
  for (const Case& c : cases) {
    // A new file per case, so no section from an earlier text can give a record something to
    // belong to.
    QslFile f;
    std::string error;
    EXPECT_FALSE(ParseQslText(c.text, &f, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // The last time of the day, and a delay of any length, are taken.
  QslFile f;
  std::string error;
  // Hour 23, minute 59 and second 59 are the upper limits for onthe. A delay is a length, not a
  // clock time, so 90 minutes and 3600 seconds pass.
  EXPECT_TRUE(ParseQslText("section\nwatch\ntime on=1 interval=1 unit=3 onthe=23,59,59 delay=30,90,3600\n", &f,
                           &error))
      << error;
  // So are every flag each takes, all at once.
  EXPECT_TRUE(ParseQslText("section\nwatch\ntime omitdays=127 omithours=0xFFFFFF options=0x11 skipbusy=1\n", &f,
                           &error))
      << error;
}

TEST(QslWriteTool, WritesFromDescriptionAndReportsFaults) {
  qrx::test::TempDir dir;
  qrx::test::WriteFile(dir / "home.txt", kDescription);
  std::string tool = qrx::test::BinPath("qslwrite");
  auto r = qrx::test::RunProcess({tool, dir / "home.txt", dir / "home.qsl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  QslFile parsed;
  std::string error;
  ASSERT_TRUE(ParseQslText(kDescription, &parsed, &error));
  // The expected bytes come from the same parser and writer linked into the test, so this checks
  // the program's handling of its files; the layout is left to the tests above.
  Bytes want = parsed.Bytes();
  EXPECT_EQ(qrx::test::ReadFile(dir / "home.qsl"), std::string(want.begin(), want.end()));

  qrx::test::ProcessOptions stdinOpts;
  stdinOpts.stdin_text = "section\nwatch bad=1\n";
  r = qrx::test::RunProcess({tool, "-", dir / "bad.qsl"}, stdinOpts);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("line 2: unknown key 'bad'"), std::string::npos) << r.err;
  EXPECT_FALSE(qrx::test::FileExists(dir / "bad.qsl"));

  // A byte-order mark before the first word, and a control character in a
  // key, are shown in the fault, never quoted as if nothing were there.
  stdinOpts.stdin_text = "\xEF\xBB\xBFsection\nwatch\n";
  r = qrx::test::RunProcess({tool, "-", dir / "bom.qsl"}, stdinOpts);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("line 1: unknown record '\\xEF\\xBB\\xBFsection' (the line starts with a UTF-8 "
                       "byte-order mark; write the description without one)"),
            std::string::npos)
      << r.err;
  stdinOpts.stdin_text = "section\nwatch na\x01me=x\n";
  r = qrx::test::RunProcess({tool, "-", dir / "bom.qsl"}, stdinOpts);
  EXPECT_NE(r.err.find("line 2: unknown key 'na\\x01me'"), std::string::npos) << r.err;
  EXPECT_FALSE(qrx::test::FileExists(dir / "bom.qsl"));

  // An output that cannot be written is 2, as the tool's help says.
  r = qrx::test::RunProcess({tool, dir / "home.txt", dir / "x/y.qsl"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("cannot write " + (dir / "x/y.qsl")), std::string::npos) << r.err;
  auto help = qrx::test::RunProcess({tool, "--help"});
  EXPECT_NE(help.out.find("2 a fault in the description or an unwritable output"), std::string::npos) << help.out;
  // An unreadable description counts as 2 as well, while a call without its arguments is 1.
  EXPECT_EQ(qrx::test::RunProcess({tool, dir / "missing.txt", dir / "z.qsl"}).exit_code, 2);
  EXPECT_EQ(qrx::test::RunProcess({tool}).exit_code, 1);
}

// A watch that nothing can start is written as described, with a warning
// per fault on standard error; the event server reads the record the same.
TEST(QslWriteTool, WarnsOfWatchesThatNeverRun) {
  qrx::test::TempDir dir;
  // The closing warning has two forms: this one when the watch has no usable time trigger, the
  // next when the trigger is valid but leaves out all its times.
  const std::string never = "no input is a trigger (trigger=1) and it has no time trigger: the watch never runs";
  const std::string neverDue =
      "no input is a trigger (trigger=1) and its time trigger never comes due: the watch never runs";
  // The texts are listed in the order the tool prints them, with the reason first and the closing
  // sentence after it. An empty list means that nothing may be printed.
  struct Case {
    std::string text;
    std::vector<std::string> said;  // after "qslwrite: warning: section 1, watch 1 (map m.qmc): "
  };
  // An input with trigger=1 is enough to start a watch, so the two-hourly case with all hours left
  // out gets only the schedule warning. Omitted hours do not matter to a daily trigger (unit=3),
  // nor omitted days to the run-once case.
  const std::vector<Case> cases = {
      {"watch map=m.qmc\ninput source=in/*.txt\n", {never}},
      {"watch map=m.qmc\ntime on=1 unit=4\ninput source=in/*.txt\n",
       {"its time trigger is on with interval 0: it is no time trigger", never}},
      {"watch map=m.qmc\ntime on=1 interval=3\ninput source=in/*.txt\n",
       {"its time trigger has interval 3 with unit 0, which is no unit (1 minutes, 2 hours, 3 days, 4 seconds): "
        "it is no time trigger",
        never}},
      {"watch map=m.qmc\ntime on=1 interval=3 unit=3\ninput source=in/*.txt\n", {}},
      // Off: the server clears the interval and "once" of a trigger that is off.
      {"watch map=m.qmc\ntime interval=2 unit=4\ninput source=in/*.txt\n",
       {"its time trigger has interval 2 with unit 4 but is off (on=0), which clears it: it is no time trigger",
        never}},
      {"watch map=m.qmc\ntime options=1\ninput source=in/*.txt\n",
       {"its time trigger is set to run once but is off (on=0), which clears it: it is no time trigger", never}},
      {"watch map=m.qmc\ntime on=1 options=1\ninput source=in/*.txt\n", {}},
      // Every day, or every hour of a trigger that is not daily, left out.
      {"watch map=m.qmc\ntime on=1 interval=2 unit=4 omitdays=127\ninput source=in/*.txt\n",
       {"its time trigger leaves out every day of the week: it never comes due", neverDue}},
      {"watch map=m.qmc\ntime on=1 interval=2 unit=2 omithours=16777215\ninput source=in/*.txt trigger=1\n",
       {"its time trigger leaves out every hour of the day: it never comes due"}},
      {"watch map=m.qmc\ntime on=1 interval=1 unit=3 omithours=16777215\ninput source=in/*.txt\n", {}},
      {"watch map=m.qmc\ntime on=1 options=1 omitdays=127\ninput source=in/*.txt\n", {}},
      {"watch map=m.qmc\ninput source=in/*.txt trigger=1\n", {}},
  };
  const std::string tool = qrx::test::BinPath("qslwrite");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qrx::test::ProcessOptions in;
    // The section line in front makes each text's watch the first of section 1, as the expected
    // prefix says.
    in.stdin_text = "section\n" + c.text;
    const auto r = qrx::test::RunProcess({tool, "-", dir / "w.qsl"}, in);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(qrx::test::FileExists(dir / "w.qsl"));
    std::string want;
    for (const std::string& line : c.said) want += "qslwrite: warning: section 1, watch 1 (map m.qmc): " + line + "\n";
    // Compares all of standard error, so an extra, missing or reordered warning fails.
    EXPECT_EQ(r.err, want);
  }
}

}  // namespace
