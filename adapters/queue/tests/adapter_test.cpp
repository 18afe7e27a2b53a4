// The message-queue adapter in both builds, driven through its descriptor
// and operation tables like the engine drives it, against a queue manager
// daemon of the test's own. kxadm fills and inspects the queues.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/queue/engine_driver.h"
#include "platform/kx.h"
#include "base/eventtext.h"
#include "tests/support/kx/kx_daemon.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using kxstest::Connection;
using kxstest::Library;
using kxstest::Map;

enum { kInput = 14, kTriggered = 15, kOutput = 16 };
enum { kKeep = 1, kRemove = 2, kCreateOnContent = 4 };

class KxsAdapterTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start());
    for (const char* q : {"IN", "OUT", "ERR"}) ASSERT_EQ(daemon_.Adm({"define", "QM1", q}), 0);
    ASSERT_EQ(daemon_.Adm({"define", "QM2", "ERR2"}), 0);
    lib_ = std::make_unique<Library>(GetParam());
    ASSERT_TRUE(lib_->ok());
  }
  void TearDown() override {
    lib_.reset();
    EXPECT_TRUE(daemon_.Stop());
  }
  bool Client() const { return std::string(GetParam()) == "t4kxsc"; }
  const KxsAdapterTable& ops() { return *lib_->ops(); }
  // Opens card i on the connection (connect once, then the start notice).
  int Start(Map& m, int i, Connection& c, int notice) {
    int rc = lib_->conn()->Connect(c.obj(), m.card(i).adapter);
    if (rc != 0) return rc;
    return ops().OnNotify(m.card(i).adapter, notice, 0, c.obj());
  }
  std::string Adm(const std::vector<std::string>& words) {
    std::string out;
    daemon_.Adm(words, &out);
    return out;
  }
  std::string Depth(const std::string& qm, const std::string& q) {
    std::string d = Adm({"depth", qm, q});
    while (!d.empty() && d.back() == '\n') d.pop_back();
    return d;
  }
  // What a channel definition names for this daemon.
  std::string Channel() { return "CHAN1/tcp/127.0.0.1(" + std::to_string(daemon_.port()) + ")"; }

  kxtest::Daemon daemon_;
  qrx::test::TempDir dir_{"kxsmap"};
  std::unique_ptr<Library> lib_;
};

std::string Md(int version, const char* format = nullptr, int persistence = -99) {
  KXMD md = KXMD_DEFAULT;
  md.Version = version;
  if (format) std::memcpy(md.Format, format, 8);
  if (persistence != -99) md.Persistence = persistence;
  return std::string(reinterpret_cast<const char*>(&md), version == 2 ? 364 : 324);
}

KXMD MdAt(const std::string& data, size_t at) {
  KXMD md = KXMD_DEFAULT;
  std::memcpy(&md, data.data() + at, std::min<size_t>(364, data.size() - at));
  return md;
}

TEST_P(KxsAdapterTest, DescriptorsAndTables) {
  const AdapterConfig* a = lib_->config("t4kxs_config");
  const AdapterConfig* b = lib_->config("t4kxsc_config");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::memcmp(a, b, offsetof(AdapterConfig, resourceTemplate)), 0);
  EXPECT_STREQ(a->resourceTemplate, b->resourceTemplate);
  EXPECT_EQ(a->size, 160u);
  EXPECT_STREQ(a->resourceTemplate, "-QMN % -QN % -MID % -HMID % -CID % -HCID %");
  const int32_t values[22] = {25, 28, 1, 0, 0, 1, 0, 1, 7, 3, 3, 1, 1, 1, 0, 1, 7, 5, 3, 1, 1, 1};
  EXPECT_EQ(std::memcmp(a->values, values, sizeof values), 0);
  EXPECT_EQ(lib_->ops()->size, 96u);
  EXPECT_EQ(lib_->conn()->size, 24u);
  auto combined = reinterpret_cast<int (*)(VPIOBJ, VPIOBJ)>(lib_->symbol("t4kxsCombinedListen"));
  ASSERT_NE(combined, nullptr);
  EXPECT_EQ(combined(nullptr, nullptr), 0);
  // Each build needs its own bindings and not the other's.
  qrx::test::Process readelf({"/usr/bin/readelf", "-d", qrx::test::LibDir() + "/lib" + GetParam() + ".so"});
  std::string dyn = readelf.Wait(std::chrono::seconds(10)).out;
  EXPECT_EQ(dyn.find("libkxic_r.so") != std::string::npos, Client()) << dyn;
  EXPECT_EQ(dyn.find("libkxm_r.so") != std::string::npos, !Client()) << dyn;
}

TEST_P(KxsAdapterTest, CommandLine) {
  Map m(*lib_, dir_ / "map.qmc", 1);
  struct Case {
    const char* line;
    int rc;
    int prop;
    const char* want;  // text or binary contents; null: integer below
    int number;
  } cases[] = {
      {"-QMN QM1 -QN IN", 0, 1001, "IN", 0},
      {"-qmn QM1 -qn IN -hdr", 0, 1006, nullptr, 1},
      {"-QN IN -FORMAT ABC", 0, 1012, "ABC     ", 0},
      {"-QN IN -FORMAT ABCDEFGHI", -1002, 0, nullptr, -1002},
      {"-QN", -1002, 0, nullptr, -1002},
      {"-QMN -QN IN", -1002, 0, nullptr, -1002},
      {"-QN IN -GRP -XGRP", -1002, 1, "Adapter_command_is_incorrect", 0},
      {"-QN IN -REFRESH", 0, 1013, nullptr, -2},
      {"-QN IN -REFRESH 0", 0, 1013, nullptr, -1},
      {"-QN IN -REFRESH 30", 0, 1013, nullptr, 30},
      {"-QN IN -CQMN", 0, 1014, " ", 0},
      {"-QN IN -MID", 0, 1026, nullptr, 1},
      {"-QN IN -CID AB*", 0, 1029, nullptr, 1009},
      {"-QN IN -HMID 4142", 0, 1008, "AB\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 0},
      {"-QN IN -CD \"A/TCP/h(1) x\"", 0, 1002, "A/TCP/h(1) x", 0},
      // Quoted blanks and dashes come back only in -CD, -MID, -CID, -GRP
      // and -FORMAT; other values keep the marker bytes 7 and 8.
      {"-QN \"my-queue\"", 0, 1001, "my\x08queue", 0},
      {"-QN \"in q\"", 0, 1001, "in\x07q", 0},
      {"-QN IN -CID \"-a b\"", 0, 1009, "-a b", 0},
      {"-QN IN -GRP \"g-1 2\"", 0, 1010, "g-1 2", 0},
      {"-QN IN -FORMAT \"A-B C\"", 0, 1012, "A-B C   ", 0},
      {"-QN IN -CQMN \"Q M\"", 0, 1014, "Q\x07M", 0},
      {"-QN IN -KXOO 16 -PKT 4 -MBS 100", 0, 1017, nullptr, 4},
      {"", -20, 0, nullptr, -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(m.Open(0, c.line, kInput, kRemove, 1), c.rc);
    if (c.want) {
      size_t n = c.prop == 1008 ? 24 : std::strlen(c.want);
      EXPECT_EQ(m.Text(0, c.prop), std::string(c.want, n));
    } else {
      EXPECT_EQ(m.Int(0, c.prop), c.number);
    }
  }
}

// A password option means nothing to this adapter, but a card may carry one
// (copied from another card, or typed by mistake): the trace shows the
// command and the words it skipped with the password masked, however it is
// spelt.
TEST_P(KxsAdapterTest, APasswordReachesNoTraceHoweverItIsSpelt) {
  const std::string secret = "Tiger7x";
  // This adapter splits words at spaces only: a tab is inside a word.
  const std::string spellings[] = {"-PW " + secret, "-pw '" + secret + " b'", "-PW" + secret, "-pass=" + secret,
                                   "-PW a\t" + secret};
  int n = 0;
  for (const std::string& spelt : spellings) {
    SCOPED_TRACE(spelt);
    Map m(*lib_, dir_ / "map.qmc", 1);
    const std::string log = "spelt" + std::to_string(++n) + ".log";
    EXPECT_EQ(m.Open(0, "-T " + log + " -QN IN " + spelt, kInput, kRemove, 1), 0);
    const std::string text = qrx::test::ReadFile(dir_ / log);
    EXPECT_NE(text.find("Adapter command: -T " + log + " -QN IN -"), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown adapter command token skipped: "), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// A long command is read whole; a value longer than the field it fills is
// refused, naming the option and the limit, never cut to another name.
TEST_P(KxsAdapterTest, ALongCommandIsReadWholeOrRefusedNamingTheLimit) {
  Map m(*lib_, dir_ / "map.qmc", 1);
  std::string many;
  for (int i = 0; i < 120; ++i) many += "-HDR ";
  EXPECT_EQ(m.Open(0, many + "-QN LAST", kInput, kRemove, 1), 0);
  EXPECT_EQ(m.Text(0, 1001), "LAST") << "word 122 is read";
  // The trace shows a command of any length whole, its last word too.
  std::string longer;
  for (int i = 0; i < 500; ++i) longer += "-HDR ";
  longer += "-QN LAST -T long.log";
  EXPECT_EQ(m.Open(0, longer, kInput, kRemove, 1), 0);
  EXPECT_NE(qrx::test::ReadFile(dir_ / "long.log").find("Adapter command: " + longer + "\n"), std::string::npos);
  const struct {
    std::string line;
    std::string reason;
  } cases[] = {
      {"-QN " + std::string(49, 'q'), "-QN is over 48 characters"},
      {"-QN IN -QMN " + std::string(49, 'm'), "-QMN is over 48 characters"},
      {"-QN IN -CID " + std::string(25, 'c'), "-CID is over 24 characters"},
      {"-QN IN -CD " + std::string(21, 'c') + "/TCP/host(1414)", "-CD's channel name is over 20 characters"},
      {"-QN IN -CD CH/TCP/" + std::string(265, 'h'), "-CD's connection is over 264 characters"},
      // A number read in part or past its field is refused, never wrapped.
      {"-QN IN -PKT 4294967297", "-PKT is not a whole number from 0 to 2147483647"},
      {"-QN IN -MBS 64k", "-MBS is not a whole number from 0 to 2147483647"},
      {"-QN IN -KXOO 16x", "-KXOO is not a whole number from -2147483648 to 2147483647"},
      {"-QN IN -REFRESH 5s", "-REFRESH is not a whole number from 0 to 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(m.Open(0, c.line, kInput, kRemove, 1), -1002);
    EXPECT_NE(m.Text(0, 1).find(c.reason), std::string::npos) << m.Text(0, 1);
  }
}

// Event text that the event server puts into a queue card's identifier
// (base::SubstituteEventText) comes back from the adapter's own reading as
// exactly that text, whatever blanks, dashes and quotes it holds, and the
// card's other options stay as written.
TEST_P(KxsAdapterTest, EventTextInAnIdentifierComesBackWhole) {
  Map m(*lib_, dir_ / "map.qmc", 1);
  const char* const texts[] = {"plain", "a b", "-x", "x -QN OUT", "q\"uote", "\"lead", "trail\"", "\"\"",
                               "a\"\" b", "--", "\" -QN OUT \"", "-"};
  for (const char* configured : {"-QN IN -CID *", "-QN IN -GRP G*", "-QN IN -CID * -HDR"}) {
    const int prop = std::string(configured).find("-GRP") != std::string::npos ? 1010 : 1009;
    const std::string prefix = prop == 1010 ? "G" : "";
    for (const char* text : texts) {
      base::Substituted r = base::SubstituteEventText(configured, "*", text, base::EventTextInto::kQueueCommand);
      ASSERT_TRUE(r.ok) << configured << " | " << text << ": " << r.problem;
      SCOPED_TRACE(r.text);
      EXPECT_EQ(m.Open(0, r.text.c_str(), kInput, kRemove, 1), 0);
      EXPECT_EQ(m.Text(0, prop), prefix + text);
      EXPECT_EQ(m.Text(0, 1001), "IN");
    }
  }
}

// Every option that needs a value, with the line ending after it or another
// option following: the card is refused and its error text names the option.
TEST_P(KxsAdapterTest, EveryOptionWithoutItsValueIsRefusedByName) {
  const char* const needing[] = {"-QMN", "-EQMN", "-CD",  "-QN",  "-EQN", "-XQN",   "-XEQN", "-WI",
                                 "-CCSID", "-ENC", "-PER", "-KXOO", "-FORMAT", "-PKT", "-MBS"};
  for (const char* option : needing) {
    for (const std::string& after : {std::string(" -HDR"), std::string("")}) {
      const std::string line = std::string("-QN IN ") + option + after;
      SCOPED_TRACE(line);
      Map m(*lib_, dir_ / "map.qmc", 1);
      EXPECT_EQ(m.Open(0, line, kInput, kRemove, 1), -1002);
      EXPECT_EQ(m.Text(0, 1), std::string("Adapter_command_is_incorrect: ") + option + " has no value");
    }
  }
}

TEST_P(KxsAdapterTest, ConnectRetriesThenFails) {
  Map m(*lib_, dir_ / "map.qmc", 1);
  ASSERT_EQ(m.Open(0, "-QMN NOSUCH -QN IN -T retry.log", kInput, kRemove, 1), 0);
  vpiPropertySetInteger(m.card(0).adapter, 308, 0, 1);
  vpiPropertySetInteger(m.card(0).adapter, 309, 0, 3);
  vpiPropertySetInteger(m.card(0).adapter, 310, 0, 0);
  Connection c(*lib_);
  EXPECT_EQ(lib_->conn()->Connect(c.obj(), m.card(0).adapter), -13);
  std::string trace = qrx::test::ReadFile(dir_ / "retry.log");
  size_t attempts = 0;
  for (size_t at = 0; (at = trace.find("KXCONN, hQueueManager", at)) != std::string::npos; ++at) ++attempts;
  EXPECT_EQ(attempts, 3u) << trace;
  EXPECT_NE(trace.find("RET=1"), std::string::npos);
}

TEST_P(KxsAdapterTest, TraceModes) {
  struct Case {
    const char* option;
    bool entries, details;
  } cases[] = {{"-T", true, true}, {"-TS", false, true}, {"-TE", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Map m(*lib_, dir_ / "map.qmc", 1);
    std::string file = std::string("t") + (c.option + 1) + ".log";
    ASSERT_EQ(m.Open(0, "-QMN QM1 -QN NOSUCH " + std::string(c.option) + " " + file, kInput, kRemove, 1), 0);
    Connection conn(*lib_);
    ASSERT_EQ(lib_->conn()->Connect(conn.obj(), m.card(0).adapter), 0);
    EXPECT_EQ(ops().OnNotify(m.card(0).adapter, 1, 0, conn.obj()), -1003);
    EXPECT_EQ(m.Text(0, 1), "Queue_could_not_be_opened (reason 2305)");
    EXPECT_EQ(ops().OnNotify(m.card(0).adapter, 9, 0, conn.obj()), -20);
    EXPECT_EQ(lib_->conn()->Disconnect(conn.obj()), 0);
    std::string trace = qrx::test::ReadFile(dir_ / file);
    EXPECT_EQ(trace.find("Entering t4kxsConnect") != std::string::npos, c.entries) << trace;
    EXPECT_EQ(trace.find("Opening queue NOSUCH") != std::string::npos, c.details) << trace;
    EXPECT_NE(trace.find("Adapter error rc = -1003 [Queue_could_not_be_opened]"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Kexline error (ReasonCode = 2305)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("OnNotify->Unknown notification"), std::string::npos) << trace;
  }
}

// A trace the adapter may not write (an operator's file, a symbolic link)
// fails the card with -1001, and its error text, which the run's report
// gives, says why after the code's text; the file is left as it was.
TEST_P(KxsAdapterTest, ARefusedTraceFailsTheCardWithTheReason) {
  const std::string notes = dir_ / "notes.txt";
  qrx::test::WriteFile(notes, "the operator's notes\n");
  ASSERT_EQ(symlink(notes.c_str(), (dir_ / "link.log").c_str()), 0);
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {{"notes.txt", "it holds something other than a trace"},
               {"link.log", "it is a symbolic link, which is not followed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m(*lib_, dir_ / "map.qmc", 1);
    EXPECT_EQ(m.Open(0, "-QMN QM1 -QN IN -T " + std::string(c.name), kInput, kRemove, 1), -1001);
    const std::string text = m.Text(0, 1);
    EXPECT_EQ(text.rfind("Trace_file_could_not_be_accessed: file '" + (dir_ / c.name) + "' not opened: ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(qrx::test::ReadFile(notes), "the operator's notes\n");
  }
}

// An output card puts with a leading descriptor and in segments; an input
// card gets the message back whole, with one descriptor ahead.
TEST_P(KxsAdapterTest, PutSegmentsAndGetThemWhole) {
  Map m(*lib_, dir_ / "map.qmc", 2);
  std::string channel = Client() ? " -CD " + Channel() : "";
  ASSERT_EQ(m.Open(0, "-QMN QM1 -QN OUT -HDR -PKT 4" + channel, kOutput, kCreateOnContent, 2), 0);
  ASSERT_EQ(m.Open(1, "-QMN QM1 -QN OUT -ALLSEG -HDR", kInput, kRemove, 1), 0);
  Connection out(*lib_), in(*lib_);
  ASSERT_EQ(Start(m, 0, out, 3), 0);
  std::string body(10000, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  m.SetInput(0, Md(2, "CARD    ", 1) + body);
  ASSERT_EQ(ops().BeginTransaction(m.card(0).adapter, out.obj()), 0);
  ASSERT_EQ(ops().Put(m.card(0).adapter, out.obj()), 0);
  EXPECT_EQ(Adm({"get", "QM1", "OUT", "--browse"}), "kxadm: no message\n");  // until the card ends
  ASSERT_EQ(ops().EndTransaction(m.card(0).adapter, out.obj(), 0), 0);
  EXPECT_EQ(Depth("QM1", "OUT"), "3");  // 4000 + 4000 + 2000 bytes

  ASSERT_EQ(Start(m, 1, in, 1), 0);
  ASSERT_EQ(ops().Get(m.card(1).adapter, in.obj()), 0);
  EXPECT_EQ(m.Int(1, 324), 1);
  std::string got = m.Output(1);
  ASSERT_EQ(got.size(), 364 + body.size());
  KXMD md = MdAt(got, 0);
  EXPECT_EQ(std::string(md.Format, 8), "CARD    ");
  EXPECT_EQ(md.Persistence, 1);
  EXPECT_EQ(got.substr(364), body);
  ASSERT_EQ(ops().EndTransaction(m.card(1).adapter, in.obj(), 0), 0);
  EXPECT_EQ(Depth("QM1", "OUT"), "0");
  ASSERT_EQ(ops().Get(m.card(1).adapter, in.obj()), 0);
  EXPECT_EQ(m.Int(1, 324), 0);
  EXPECT_EQ(lib_->conn()->Disconnect(in.obj()), 0);
  EXPECT_EQ(lib_->conn()->Disconnect(out.obj()), 0);
}

// A message in segments is read whole by a get card with -CMSG, browsed
// whole by a listener with it, and moved whole to the error queue at a
// back-out: each of these gets asks for complete messages.
TEST_P(KxsAdapterTest, CompleteMessagesAreReadWholeWhateverTheirSegments) {
  std::string channel = Client() ? " -CD " + Channel() : "";
  for (int segments : {4, 17}) {
    SCOPED_TRACE(segments);
    Map m(*lib_, dir_ / "map.qmc", 3);
    ASSERT_EQ(m.Open(0, "-QMN QM1 -QN OUT -PKT 1" + channel, kOutput, kCreateOnContent, 0), 0);
    ASSERT_EQ(m.Open(1, "-QMN QM1 -QN OUT -CMSG -EQN ERR", kInput, kRemove, 1), 0);
    Connection out(*lib_), in(*lib_);
    ASSERT_EQ(Start(m, 0, out, 3), 0);
    std::string body(size_t(segments - 1) * 1000 + 10, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
    m.SetInput(0, body);
    ASSERT_EQ(ops().Put(m.card(0).adapter, out.obj()), 0);
    ASSERT_EQ(Depth("QM1", "OUT"), std::to_string(segments));

    Map watch(*lib_, dir_ / "watch.qmc", 1);
    ASSERT_EQ(watch.Open(0, "-QMN QM1 -QN OUT -CMSG -REFRESH", kTriggered, kRemove, 1), 0);
    VPIMSGCOLL reported = vpiMsgCollCreate();
    vpiPropertySetPtr(watch.card(0).adapter, 316, 0, reported);
    Connection lc(*lib_);
    ASSERT_EQ(Start(watch, 0, lc, 5), 0);
    EXPECT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);
    EXPECT_EQ(watch.Int(0, 324), 1);
    EXPECT_EQ(lib_->conn()->Disconnect(lc.obj()), 0);
    vpiPropertySetPtr(watch.card(0).adapter, 316, 0, nullptr);
    vpiMsgCollDestroy(reported);

    ASSERT_EQ(Start(m, 1, in, 1), 0);
    ASSERT_EQ(ops().Get(m.card(1).adapter, in.obj()), 0) << m.Text(1, 1);
    EXPECT_EQ(m.Int(1, 324), 1);
    EXPECT_EQ(m.Output(1), body);
    ASSERT_EQ(ops().EndTransaction(m.card(1).adapter, in.obj(), 1), 0);
    EXPECT_EQ(Depth("QM1", "OUT"), "0");
    const std::string moved = Adm({"get", "QM1", "ERR", "--complete"});
    EXPECT_NE(moved.find("length=" + std::to_string(body.size()) + " data=" + body.substr(0, 20)),
              std::string::npos) << moved.substr(0, 400);
    EXPECT_EQ(Depth("QM1", "ERR"), "0");
    EXPECT_EQ(lib_->conn()->Disconnect(in.obj()), 0);
    EXPECT_EQ(lib_->conn()->Disconnect(out.obj()), 0);
  }
}

// With a version-1 descriptor the pieces are messages of their own.
TEST_P(KxsAdapterTest, PiecesWithoutSegmentFlagsUnderVersionOne) {
  Map m(*lib_, dir_ / "map.qmc", 1);
  ASSERT_EQ(m.Open(0, "-QMN QM1 -QN OUT -PKT 4 -V2", kOutput, kCreateOnContent, 0), 0);
  Connection c(*lib_);
  ASSERT_EQ(Start(m, 0, c, 3), 0);
  m.SetInput(0, std::string(10000, 'p'));
  ASSERT_EQ(ops().Put(m.card(0).adapter, c.obj()), 0);
  std::string all = Adm({"get", "QM1", "OUT", "--all"});
  for (const char* piece : {"flags=0 priority=0 persistence=0 backout=0 length=4000",
                            "flags=0 priority=0 persistence=0 backout=0 length=2000"})
    EXPECT_NE(all.find(piece), std::string::npos) << all;
  EXPECT_EQ(Depth("QM1", "OUT"), "0");
  EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
}

TEST_P(KxsAdapterTest, PutDefaultHeaderAndEmptyCards) {
  Map m(*lib_, dir_ / "map.qmc", 3);
  ASSERT_EQ(m.Open(0, "-QMN QM1 -QN OUT -DH", kOutput, kCreateOnContent, 0), 0);
  ASSERT_EQ(m.Open(1, "-QMN QM1 -QN OUT -PER 1", kOutput, 1, 0), 0);
  ASSERT_EQ(m.Open(2, "-QMN QM1 -QN OUT -HDR", kOutput, 1, 0), 0);
  Connection c(*lib_);
  ASSERT_EQ(Start(m, 0, c, 3), 0);
  ASSERT_EQ(ops().OnNotify(m.card(1).adapter, 3, 0, c.obj()), 0);
  ASSERT_EQ(ops().OnNotify(m.card(2).adapter, 3, 0, c.obj()), 0);
  // Only the filled fields of the card's descriptor replace the defaults.
  KXMD md;
  std::memset(&md, 0, sizeof md);
  md.Version = 2;
  md.Persistence = 1;
  std::memcpy(md.Format, "        ", 8);
  m.SetInput(0, std::string(reinterpret_cast<char*>(&md), 364) + "hello");
  ASSERT_EQ(ops().Put(m.card(0).adapter, c.obj()), 0);
  m.SetInput(0, "");
  ASSERT_EQ(ops().Put(m.card(0).adapter, c.obj()), 0);  // create on content: nothing
  m.SetInput(1, "");
  ASSERT_EQ(ops().Put(m.card(1).adapter, c.obj()), 0);  // one empty message
  m.SetInput(2, std::string(300, 'h'));
  EXPECT_EQ(ops().Put(m.card(2).adapter, c.obj()), -1011);
  EXPECT_EQ(m.Text(2, 1), "Invalid_message_format");
  std::string all = Adm({"get", "QM1", "OUT", "--all"});
  EXPECT_NE(all.find("persistence=1 backout=0 length=5 data=hello"), std::string::npos) << all;
  EXPECT_NE(all.find("length=0 data=\n"), std::string::npos) << all;
  EXPECT_EQ(Depth("QM1", "OUT"), "0");
  EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
}

// A group id on a put card has no effect (the message goes without one,
// as kxadm shows), and the card's trace says so instead of keeping quiet.
TEST_P(KxsAdapterTest, AGroupOptionOnAPutIsNamedAsWithoutEffect) {
  const char* options[] = {"-GRP G1", "-HGRP 4731", "-GRP", ""};
  Map m(*lib_, dir_ / "map.qmc", 4);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(m.Open(i, "-QMN QM1 -QN OUT -T put" + std::to_string(i) + ".log " + options[i], kOutput, 1, 0), 0);
  Connection c(*lib_);
  ASSERT_EQ(Start(m, 0, c, 3), 0);
  for (int i = 1; i < 4; ++i) ASSERT_EQ(ops().OnNotify(m.card(i).adapter, 3, 0, c.obj()), 0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(options[i]);
    m.SetInput(i, "m" + std::to_string(i));
    ASSERT_EQ(ops().Put(m.card(i).adapter, c.obj()), 0);
    const std::string got = Adm({"get", "QM1", "OUT"});
    EXPECT_NE(got.find("groupid=" + std::string(48, '0') + " "), std::string::npos) << got;
    EXPECT_NE(got.find("data=m" + std::to_string(i)), std::string::npos) << got;
  }
  EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
  for (int i = 0; i < 4; ++i) {
    const std::string trace = qrx::test::ReadFile(dir_ / ("put" + std::to_string(i) + ".log"));
    EXPECT_EQ(trace.find("-GRP/-HGRP has no effect on a put") != std::string::npos, options[i][0] != '\0')
        << options[i] << ":\n" << trace;
  }
}

TEST_P(KxsAdapterTest, GetWholeGroupsWithDescriptors) {
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--group", "one", "two", "three"}), 0);
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "single"}), 0);
  Map m(*lib_, dir_ / "map.qmc", 1);
  ASSERT_EQ(m.Open(0, "-QMN QM1 -QN IN -GRP2 -HDR", kInput, kRemove, 1), 0);
  Connection c(*lib_);
  ASSERT_EQ(Start(m, 0, c, 1), 0);
  ASSERT_EQ(ops().Get(m.card(0).adapter, c.obj()), 0);
  std::string got = m.Output(0);
  ASSERT_EQ(got.size(), 3 * 364 + 3 + 3 + 5);
  EXPECT_EQ(got.substr(364, 3), "one");
  EXPECT_EQ(got.substr(2 * 364 + 3, 3), "two");
  EXPECT_EQ(got.substr(3 * 364 + 6), "three");
  EXPECT_EQ(MdAt(got, 2 * 364 + 6).MsgFlags & KXMF_LAST_MSG_IN_GROUP, KXMF_LAST_MSG_IN_GROUP);
  ASSERT_EQ(ops().Get(m.card(0).adapter, c.obj()), 0);
  EXPECT_EQ(m.Output(0).substr(364), "single");
  ASSERT_EQ(ops().EndTransaction(m.card(0).adapter, c.obj(), 0), 0);
  EXPECT_EQ(Depth("QM1", "IN"), "0");
  EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
}

// "-GRP" without a value stays with the first group found; "-XGRP" takes
// no grouped message; a "-GRP2" listener reports a group once, by its group
// identifier, and the run it triggers gets the whole group.
TEST_P(KxsAdapterTest, GroupSelectionInGetAndListen) {
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--group", "g1", "g2"}), 0);
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "s1"}), 0);
  {
    Map m(*lib_, dir_ / "map.qmc", 2);
    ASSERT_EQ(m.Open(0, "-QMN QM1 -QN IN -XGRP", kInput, kRemove, 2), 0);
    ASSERT_EQ(m.Open(1, "-QMN QM1 -QN IN -GRP", kInput, kRemove, 2), 0);
    Connection c0(*lib_), c(*lib_);  // each card its own browse cursor
    ASSERT_EQ(Start(m, 0, c0, 1), 0);
    ASSERT_EQ(Start(m, 1, c, 1), 0);
    ASSERT_EQ(ops().Get(m.card(0).adapter, c0.obj()), 0);
    EXPECT_EQ(m.Int(0, 324), 0);  // the first message is grouped
    EXPECT_EQ(lib_->conn()->Disconnect(c0.obj()), 0);
    ASSERT_EQ(ops().Get(m.card(1).adapter, c.obj()), 0);
    EXPECT_EQ(m.Output(1), "g1");
    EXPECT_EQ(m.Int(1, 1011), 0);
    EXPECT_EQ(m.Text(1, 1010).size(), 24u);
    ASSERT_EQ(ops().Get(m.card(1).adapter, c.obj()), 0);
    EXPECT_EQ(m.Output(1), "g2");
    ASSERT_EQ(ops().Get(m.card(1).adapter, c.obj()), 0);
    EXPECT_EQ(m.Int(1, 324), 0);  // "s1" is not in that group
    EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
  }
  ASSERT_EQ(daemon_.Adm({"get", "QM1", "IN"}), 0);  // "s1"
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--group", "h1", "h2", "h3"}), 0);
  Map watch(*lib_, dir_ / "watch.qmc", 1);
  ASSERT_EQ(watch.Open(0, "-QMN QM1 -QN IN -GRP2 -REFRESH", kTriggered, kRemove, 1), 0);
  VPIMSGCOLL reported = vpiMsgCollCreate();
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, reported);
  Connection lc(*lib_);
  ASSERT_EQ(Start(watch, 0, lc, 5), 0);
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);
  EXPECT_EQ(watch.Int(0, 324), 1);
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);
  EXPECT_EQ(watch.Int(0, 324), 0);
  int count = 0;
  vpiMsgCollGetCount(reported, &count);
  ASSERT_EQ(count, 1);
  const void* id;
  int n;
  vpiMsgCollGetNext(reported, &id, &n, nullptr, nullptr);
  ASSERT_EQ(n, 88);
  const unsigned char* key = static_cast<const unsigned char*>(id);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), 48), std::string(48, '\0'));
  EXPECT_NE(std::string(reinterpret_cast<const char*>(key) + 48, 24), std::string(24, '\0'));
  vpiMsgCollGotoFirst(reported);
  Map run(*lib_, dir_ / "run.qmc", 1);
  ASSERT_EQ(run.Open(0, "-QMN QM1 -QN IN -GRP2", kTriggered, kRemove, 1), 0);
  vpiPropertySetPtr(run.card(0).adapter, 316, 0, reported);
  Connection rc(*lib_);
  ASSERT_EQ(Start(run, 0, rc, 1), 0);
  ASSERT_EQ(ops().Get(run.card(0).adapter, rc.obj()), 0);
  EXPECT_EQ(run.Output(0), "h1h2h3");
  ASSERT_EQ(ops().EndTransaction(run.card(0).adapter, rc.obj(), 0), 0);
  EXPECT_EQ(Depth("QM1", "IN"), "0");
  EXPECT_EQ(lib_->conn()->Disconnect(rc.obj()), 0);
  EXPECT_EQ(lib_->conn()->Disconnect(lc.obj()), 0);
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, nullptr);
  vpiPropertySetPtr(run.card(0).adapter, 316, 0, nullptr);
  vpiMsgCollDestroy(reported);
}

// A failed map: what its input card took goes to the error queue, in a unit
// of work of its own, on the same or on another queue manager.
TEST_P(KxsAdapterTest, BackOutMovesMessagesToTheErrorQueue) {
  struct Case {
    const char* errorQueue;
    const char* qm;
    const char* queue;
  } cases[] = {{"-EQN ERR", "QM1", "ERR"}, {"-EQMN QM2 -EQN ERR2", "QM2", "ERR2"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.errorQueue);
    ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--msgid", "M1", "first"}), 0);
    ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--msgid", "M2", "second"}), 0);
    Map m(*lib_, dir_ / "map.qmc", 1);
    ASSERT_EQ(m.Open(0, "-QMN QM1 -QN IN " + std::string(k.errorQueue), kInput, kRemove, 1), 0);
    Connection c(*lib_);
    ASSERT_EQ(Start(m, 0, c, 1), 0);
    ASSERT_EQ(ops().Get(m.card(0).adapter, c.obj()), 0);
    EXPECT_EQ(m.Output(0), "first");
    ASSERT_EQ(ops().Get(m.card(0).adapter, c.obj()), 0);
    EXPECT_EQ(m.Output(0), "second");
    ASSERT_EQ(ops().EndTransaction(m.card(0).adapter, c.obj(), 1), 0);
    EXPECT_EQ(Depth("QM1", "IN"), "0");
    std::string moved = Adm({"get", k.qm, k.queue, "--all"});
    EXPECT_NE(moved.find("data=first"), std::string::npos) << moved;
    EXPECT_NE(moved.find("data=second"), std::string::npos) << moved;
    EXPECT_NE(moved.find("msgid=4D31"), std::string::npos) << moved;  // identity kept
    EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
  }
  // Without an error queue a back-out leaves the message where it was.
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "third"}), 0);
  Map m(*lib_, dir_ / "map.qmc", 1);
  ASSERT_EQ(m.Open(0, "-QMN QM1 -QN IN", kInput, kRemove, 1), 0);
  Connection c(*lib_);
  ASSERT_EQ(Start(m, 0, c, 1), 0);
  ASSERT_EQ(ops().Get(m.card(0).adapter, c.obj()), 0);
  ASSERT_EQ(ops().EndTransaction(m.card(0).adapter, c.obj(), 1), 0);
  EXPECT_NE(Adm({"get", "QM1", "IN"}).find("backout=1 length=5 data=third"), std::string::npos);
  EXPECT_EQ(ops().EndTransaction(m.card(0).adapter, c.obj(), 2), -20);
  // Where the host ends units of work the adapter leaves them alone.
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "fourth"}), 0);
  ASSERT_EQ(ops().Get(m.card(0).adapter, c.obj()), 0);
  vpiPropertySetText(m.map(), 168, 0, "HBX", 0);
  EXPECT_EQ(ops().EndTransaction(m.card(0).adapter, c.obj(), 1), 0);
  EXPECT_EQ(Adm({"get", "QM1", "IN", "--browse"}), "kxadm: no message\n");  // still taken
  EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
}

// A put that fails goes to the output error queue; when that put fails too
// the card fails.
TEST_P(KxsAdapterTest, FailedPutGoesToTheErrorQueueOrFails) {
  ASSERT_EQ(daemon_.Adm({"alter", "QM1", "OUT", "put=inhibited"}), 0);
  Map m(*lib_, dir_ / "map.qmc", 2);
  ASSERT_EQ(m.Open(0, "-QMN QM1 -QN OUT -EQMN QM2 -EQN ERR2", kOutput, kCreateOnContent, 2), 0);
  ASSERT_EQ(m.Open(1, "-QMN QM1 -QN OUT", kOutput, kCreateOnContent, 2), 0);
  Connection c(*lib_), c2(*lib_);
  ASSERT_EQ(Start(m, 0, c, 3), 0);
  ASSERT_EQ(Start(m, 1, c2, 3), 0);
  m.SetInput(0, "rescued");
  EXPECT_EQ(ops().Put(m.card(0).adapter, c.obj()), 0);
  EXPECT_NE(Adm({"get", "QM2", "ERR2"}).find("data=rescued"), std::string::npos);
  m.SetInput(1, "lost");
  EXPECT_EQ(ops().Put(m.card(1).adapter, c2.obj()), -1004);
  EXPECT_EQ(m.Text(1, 1), "Message_could_not_be_stored_on_the_queue (reason 2307)");
  ASSERT_EQ(daemon_.Adm({"alter", "QM2", "ERR2", "put=inhibited"}), 0);
  m.SetInput(0, "again");
  EXPECT_EQ(ops().Put(m.card(0).adapter, c.obj()), -1004);
  EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
  EXPECT_EQ(lib_->conn()->Disconnect(c2.obj()), 0);
}

TEST_P(KxsAdapterTest, CardsUnderSyncpointDoNotShareAConnection) {
  Map m(*lib_, dir_ / "map.qmc", 3);
  std::string channel = " -CD " + Channel();
  ASSERT_EQ(m.Open(0, "-QMN QM1 -QN OUT" + channel, kOutput, kCreateOnContent, 0), 0);
  ASSERT_EQ(m.Open(1, "-QMN QM1 -QN OUT" + channel, kOutput, kCreateOnContent, 0), 0);
  ASSERT_EQ(m.Open(2, "-QMN QM1 -QN OUT" + channel, kOutput, kCreateOnContent, 2), 0);
  Connection c(*lib_);
  if (!Client()) {
    // The server bindings make no client connections.
    EXPECT_EQ(lib_->conn()->Connect(c.obj(), m.card(0).adapter), -13);
    return;
  }
  ASSERT_EQ(lib_->conn()->Connect(c.obj(), m.card(0).adapter), 0);
  int verdict = 7;
  EXPECT_EQ(ops().CompareConnection(m.card(1).adapter, c.obj(), &verdict), 0);
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(ops().CompareConnection(m.card(2).adapter, c.obj(), &verdict), 0);
  EXPECT_EQ(verdict, -2);
  EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
}

// A message longer than the first buffer is got on a second try; "-MID"
// without a value keeps later gets to the first message's identifier.
TEST_P(KxsAdapterTest, LongMessagesAndTheIdentifierLatch) {
  std::string big(10000, 'q');
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--msgid", "BIG", big}), 0);
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--msgid", "OTHER", "other"}), 0);
  Map m(*lib_, dir_ / "map.qmc", 1);
  ASSERT_EQ(m.Open(0, "-QMN QM1 -QN IN -MID -T get.log", kInput, kKeep, 1), 0);
  Connection c(*lib_);
  ASSERT_EQ(Start(m, 0, c, 1), 0);
  ASSERT_EQ(ops().Get(m.card(0).adapter, c.obj()), 0);
  EXPECT_EQ(m.Output(0), big);
  EXPECT_EQ(m.Text(0, 1008).substr(0, 3), "BIG");
  EXPECT_EQ(m.Int(0, 1026), 0);
  // Kept, not removed: browsing on finds no further message with that id.
  ASSERT_EQ(ops().Get(m.card(0).adapter, c.obj()), 0);
  EXPECT_EQ(m.Int(0, 324), 0);
  EXPECT_EQ(Depth("QM1", "IN"), "2");
  std::string trace = qrx::test::ReadFile(dir_ / "get.log");
  EXPECT_NE(trace.find("Buffer reallocation from 4196 to 10000 bytes"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Syncpoint not required"), std::string::npos);
  EXPECT_NE(trace.find("Message retrieved: \n\t\t\tMID [424947"), std::string::npos);
  EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
  // A conversion the queue manager could not make fails the get.
  ASSERT_EQ(m.Open(0, "-QMN QM1 -QN IN -CVT -CCSID 1208", kInput, kKeep, 1), 0);
  Connection c2(*lib_);
  ASSERT_EQ(Start(m, 0, c2, 1), 0);
  EXPECT_EQ(ops().Get(m.card(0).adapter, c2.obj()), -1005);
  EXPECT_EQ(m.Int(0, 324), 0);
  EXPECT_EQ(lib_->conn()->Disconnect(c2.obj()), 0);
}

// The listener reports keys; the run it triggers gets exactly those
// messages; what the run did not process is reported again after a refresh.
TEST_P(KxsAdapterTest, ListenReportsAndTheTriggeredCardGetsThem) {
  for (const char* t : {"a", "b", "c"}) ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", t}), 0);
  Map watch(*lib_, dir_ / "watch.qmc", 1);
  ASSERT_EQ(watch.Open(0, "-QMN QM1 -QN IN -REFRESH", kTriggered, kRemove, 1), 0);
  VPIMSGCOLL reported = vpiMsgCollCreate();
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, reported);
  Connection lc(*lib_);
  ASSERT_EQ(Start(watch, 0, lc, 5), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);
    EXPECT_EQ(watch.Int(0, 324), 1);
  }
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);
  EXPECT_EQ(watch.Int(0, 324), 0);  // end of queue: the next call starts over
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 1);  // "a" was reported already
  int count = 0;
  vpiMsgCollGetCount(reported, &count);
  ASSERT_EQ(count, 3);

  // The triggered run: its input card gets two of the three and stops.
  Map run(*lib_, dir_ / "run.qmc", 1);
  ASSERT_EQ(run.Open(0, "-QMN QM1 -QN IN", kTriggered, kRemove, 1), 0);
  vpiPropertySetPtr(run.card(0).adapter, 316, 0, reported);
  Connection rc(*lib_);
  ASSERT_EQ(Start(run, 0, rc, 1), 0);
  ASSERT_EQ(ops().Get(run.card(0).adapter, rc.obj()), 0);
  EXPECT_EQ(run.Output(0), "a");
  ASSERT_EQ(ops().Get(run.card(0).adapter, rc.obj()), 0);
  EXPECT_EQ(run.Output(0), "b");
  ASSERT_EQ(ops().EndTransaction(run.card(0).adapter, rc.obj(), 0), 0);
  ASSERT_EQ(ops().OnNotify(run.card(0).adapter, 2, 0, rc.obj()), 0);  // GET stop
  EXPECT_EQ(lib_->conn()->Disconnect(rc.obj()), 0);

  // "a" and "b" are gone and forgotten; "c" was handed back and comes again.
  vpiMsgCollDestroy(reported);
  reported = vpiMsgCollCreate();
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, reported);
  // Until the next refresh "c" still counts as reported.
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 1);
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);  // end of queue
  EXPECT_EQ(watch.Int(0, 324), 0);
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);  // refresh: "c" again
  EXPECT_EQ(watch.Int(0, 324), 1);
  vpiMsgCollGetCount(reported, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(lib_->conn()->Disconnect(lc.obj()), 0);
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, nullptr);
  vpiMsgCollDestroy(reported);
}

// A card's connection whose unit of work ended cleanly is kept for the next
// card that connects to the same queue manager; a connection left with its
// unit of work open is ended as before (the queue manager commits what it
// holds) and not kept; a kept one whose queue manager went away meanwhile
// is replaced on the next card's open.
TEST_P(KxsAdapterTest, ConnectionsAreKeptBetweenCardsOnlyAfterACleanEnd) {
  for (const char* d : {"one", "two", "three", "four"}) ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", d}), 0);
  struct Run {
    std::string got;
    int handle = 0;
  };
  // One input card's run: connect, start, one get, the end of its unit of
  // work (unless `end` is false), stop and disconnect.
  auto card = [&](bool end) {
    Run r;
    Map m(*lib_, dir_ / "map.qmc", 1);
    EXPECT_EQ(m.Open(0, "-QMN QM1 -QN IN", kInput, kRemove, 1), 0);
    Connection c(*lib_);
    EXPECT_EQ(Start(m, 0, c, 1), 0);
    vpiPropertyGetInteger(c.obj(), 1001, 0, &r.handle);
    EXPECT_EQ(ops().Get(m.card(0).adapter, c.obj()), 0);
    r.got = m.Output(0);
    if (end) {
      EXPECT_EQ(ops().EndTransaction(m.card(0).adapter, c.obj(), 0), 0);
    }
    EXPECT_EQ(ops().OnNotify(m.card(0).adapter, 2, 0, c.obj()), 0);
    EXPECT_EQ(lib_->conn()->Disconnect(c.obj()), 0);
    return r;
  };
  Run first = card(true), second = card(true);
  EXPECT_EQ(first.got, "one");
  EXPECT_EQ(second.got, "two");
  EXPECT_EQ(second.handle, first.handle);  // the same connection, kept
  Run open = card(false);
  EXPECT_EQ(open.got, "three");
  EXPECT_EQ(open.handle, first.handle);
  EXPECT_EQ(Depth("QM1", "IN"), "1");  // the disconnect committed the get
  Run next = card(true);
  EXPECT_EQ(next.got, "four");
  EXPECT_NE(next.handle, first.handle);  // that connection was ended
  // The queue manager restarts: the kept connection is stale. The server
  // bindings reach the new one at the same place (the client bindings'
  // address, which they do not read, is put back as it was).
  const std::string server = std::getenv("KX_SERVER");
  daemon_.Kill();
  ASSERT_TRUE(daemon_.Start());
  if (!Client()) setenv("KX_SERVER", server.c_str(), 1);
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "five"}), 0);
  Run after = card(true);
  EXPECT_EQ(after.got, "five");
  EXPECT_EQ(Depth("QM1", "IN"), "0");
}

// A hexadecimal wildcard matches the identifier written in hexadecimal.
TEST_P(KxsAdapterTest, HexadecimalWildcards) {
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--correlid", "OR", "x"}), 0);
  struct Case {
    const char* option;
    int reported;
  } cases[] = {{"-HCID 4F52*", 1}, {"-HCID 4F53*", 0}, {"-HCID *", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Map watch(*lib_, dir_ / "watch.qmc", 1);
    ASSERT_EQ(watch.Open(0, "-QMN QM1 -QN IN " + std::string(c.option), kTriggered, kKeep, 1), 0);
    VPIMSGCOLL reported = vpiMsgCollCreate();
    vpiPropertySetPtr(watch.card(0).adapter, 316, 0, reported);
    Connection lc(*lib_);
    ASSERT_EQ(Start(watch, 0, lc, 5), 0);
    EXPECT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), c.reported ? 0 : 1);
    int count = -1;
    vpiMsgCollGetCount(reported, &count);
    EXPECT_EQ(count, c.reported);
    EXPECT_EQ(lib_->conn()->Disconnect(lc.obj()), 0);
    vpiPropertySetPtr(watch.card(0).adapter, 316, 0, nullptr);
    vpiMsgCollDestroy(reported);
  }
}

// A reported message that someone else took meanwhile fails the triggered get.
TEST_P(KxsAdapterTest, AReportedMessageThatIsGoneFailsTheTriggeredGet) {
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "gone"}), 0);
  Map watch(*lib_, dir_ / "watch.qmc", 1);
  ASSERT_EQ(watch.Open(0, "-QMN QM1 -QN IN -REFRESH", kTriggered, kRemove, 1), 0);
  VPIMSGCOLL reported = vpiMsgCollCreate();
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, reported);
  Connection lc(*lib_), rc(*lib_);
  ASSERT_EQ(Start(watch, 0, lc, 5), 0);
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);
  ASSERT_EQ(daemon_.Adm({"get", "QM1", "IN"}), 0);
  Map run(*lib_, dir_ / "run.qmc", 1);
  ASSERT_EQ(run.Open(0, "-QMN QM1 -QN IN -TE run.log", kTriggered, kRemove, 1), 0);
  vpiPropertySetPtr(run.card(0).adapter, 316, 0, reported);
  ASSERT_EQ(Start(run, 0, rc, 1), 0);
  EXPECT_EQ(ops().Get(run.card(0).adapter, rc.obj()), -1005);
  EXPECT_EQ(run.Int(0, 324), 0);
  EXPECT_EQ(run.Text(0, 1), "Message_could_not_be_retrieved_from_the_queue");
  std::string trace = qrx::test::ReadFile(dir_ / "run.log");
  EXPECT_NE(trace.find("could not be found on the queue (GrpCnt=1)."), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Syncpoint required"), std::string::npos) << trace;  // errors only
  EXPECT_EQ(lib_->conn()->Disconnect(rc.obj()), 0);
  EXPECT_EQ(lib_->conn()->Disconnect(lc.obj()), 0);
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, nullptr);
  vpiPropertySetPtr(run.card(0).adapter, 316, 0, nullptr);
  vpiMsgCollDestroy(reported);
}

// A listener that reconnects frees its reported messages while a triggered
// run still holds their keys: the run's later bookkeeping finds them gone
// instead of writing into freed memory.
TEST_P(KxsAdapterTest, ARunOutlivingTheListenersNodesLeavesThemAlone) {
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--correlid", "ORDER-7", "x"}), 0);
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "--correlid", "OTHER", "y"}), 0);
  Map watch(*lib_, dir_ / "watch.qmc", 1);
  ASSERT_EQ(watch.Open(0, "-QMN QM1 -QN IN -REFRESH 3600 -CID ORDER-*", kTriggered, kRemove, 1), 0);
  VPIMSGCOLL reported = vpiMsgCollCreate();
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, reported);
  Connection lc(*lib_);
  ASSERT_EQ(Start(watch, 0, lc, 5), 0);
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);
  EXPECT_EQ(watch.Int(0, 324), 1);
  const void* id;
  int n;
  const char* text;
  int textLength;
  ASSERT_EQ(vpiMsgCollGetNext(reported, &id, &n, &text, &textLength), 0);
  EXPECT_EQ(std::string(text, size_t(textLength)), "7");  // what the wildcard stood for
  vpiMsgCollGotoFirst(reported);
  EXPECT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 1);  // "OTHER" does not match

  Map run(*lib_, dir_ / "run.qmc", 1);
  ASSERT_EQ(run.Open(0, "-QMN QM1 -QN IN", kTriggered, kRemove, 1), 0);
  vpiPropertySetPtr(run.card(0).adapter, 316, 0, reported);
  Connection rc(*lib_);
  ASSERT_EQ(Start(run, 0, rc, 1), 0);
  // The listener's connection is made again: its old nodes are freed.
  ASSERT_EQ(lib_->conn()->Connect(lc.obj(), watch.card(0).adapter), 0);
  ASSERT_EQ(ops().OnNotify(run.card(0).adapter, 2, 0, rc.obj()), 0);  // GET stop
  EXPECT_EQ(lib_->conn()->Disconnect(rc.obj()), 0);
  EXPECT_EQ(lib_->conn()->Disconnect(lc.obj()), 0);
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, nullptr);
  vpiPropertySetPtr(run.card(0).adapter, 316, 0, nullptr);
  vpiMsgCollDestroy(reported);
}

// The listener refreshes (and frees handed-back nodes) on every call in one
// thread while triggered runs hand their messages back in another.
TEST_P(KxsAdapterTest, ListenerAndTriggeredRunsInParallel) {
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "a"}), 0);
  Map watch(*lib_, dir_ / "watch.qmc", 1);
  ASSERT_EQ(watch.Open(0, "-QMN QM1 -QN IN -REFRESH 0", kTriggered, kRemove, 1), 0);
  VPIMSGCOLL reported = vpiMsgCollCreate();
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, reported);
  Connection lc(*lib_), rc(*lib_);
  ASSERT_EQ(Start(watch, 0, lc, 5), 0);
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);
  Map run(*lib_, dir_ / "run.qmc", 1);
  ASSERT_EQ(run.Open(0, "-QMN QM1 -QN IN", kTriggered, kRemove, 1), 0);
  ASSERT_EQ(lib_->conn()->Connect(rc.obj(), run.card(0).adapter), 0);
  std::thread listener([&] {
    for (int i = 0; i < 100; ++i) ops().Listen(watch.card(0).adapter, lc.obj());
  });
  for (int i = 0; i < 100; ++i) {
    Map one(*lib_, dir_ / "run.qmc", 1);
    ASSERT_EQ(one.Open(0, "-QMN QM1 -QN IN", kTriggered, kRemove, 1), 0);
    vpiPropertySetPtr(one.card(0).adapter, 316, 0, reported);
    ASSERT_EQ(ops().OnNotify(one.card(0).adapter, 1, 0, rc.obj()), 0);
    ASSERT_EQ(ops().OnNotify(one.card(0).adapter, 2, 0, rc.obj()), 0);
  }
  listener.join();
  // Whether a listen came after some run handed the message back is the
  // machine's timing; one more run and one more listen, in that order, show
  // that a message handed back is reported again.
  {
    Map one(*lib_, dir_ / "run.qmc", 1);
    ASSERT_EQ(one.Open(0, "-QMN QM1 -QN IN", kTriggered, kRemove, 1), 0);
    vpiPropertySetPtr(one.card(0).adapter, 316, 0, reported);
    ASSERT_EQ(ops().OnNotify(one.card(0).adapter, 1, 0, rc.obj()), 0);
    ASSERT_EQ(ops().OnNotify(one.card(0).adapter, 2, 0, rc.obj()), 0);
  }
  ASSERT_EQ(ops().Listen(watch.card(0).adapter, lc.obj()), 0);
  int count = 0;
  vpiMsgCollGetCount(reported, &count);
  EXPECT_GT(count, 1);  // handed back, so reported again
  EXPECT_EQ(lib_->conn()->Disconnect(rc.obj()), 0);
  EXPECT_EQ(lib_->conn()->Disconnect(lc.obj()), 0);
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, nullptr);
  vpiMsgCollDestroy(reported);
}

INSTANTIATE_TEST_SUITE_P(Builds, KxsAdapterTest, ::testing::Values("t4kxsc", "t4kxs"));

}  // namespace
