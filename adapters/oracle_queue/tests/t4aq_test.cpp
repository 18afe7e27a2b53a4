// The Oracle queue adapter end to end over the Oracle client stand-in:
// output cards enqueue raw and object messages with header blocks and LOBs,
// input cards dequeue them with exact card bytes; failures carry their
// codes and texts; a watch delivers queued and later-committed messages
// (from a separate producer process) exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>

#include "base/eventtext.h"
#include "base/text.h"
#include "adapters/oracle_queue/taq.h"
#include "tests/support/oci/session.h"
#include "tests/support/oracle_queue/taq_host.h"
#include "platform/oci_test.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"
#include "tests/support/qdq/fixtures.h"

namespace {

using taqtest::Card;

const char* kDecl =
    "database ORCL store=orcl.sqlite\n"
    "user SCOTT S3cret dba\n"
    "type SCOTT.NOTE object TITLE varchar2(20), BODY clob\n"
    "queue_table SCOTT.NQT payload SCOTT.NOTE\n"
    "queue SCOTT.NQ queue_table SCOTT.NQT\n"
    "queue_table SCOTT.RQT payload raw\n"
    "queue SCOTT.RQ queue_table SCOTT.RQT\n"
    "queue_table SCOTT.MQT payload raw multiple_consumers\n"
    "queue SCOTT.MQ queue_table SCOTT.MQT\n"
    "type SCOTT.NUMS varray(10) of number\n"
    "type SCOTT.NUMSS varray(5) of NUMS\n"
    "type SCOTT.NEST object NAME varchar2(20), B number, C number, D number, GRID NUMSS\n"
    "queue_table SCOTT.XQT payload SCOTT.NEST\n"
    "queue SCOTT.XQ queue_table SCOTT.XQT\n"
    // One attribute of each kind whose limits the value table tries.
    "type SCOTT.LIM object N number, N38 number(38), NS number(38,38), BF binary_float,"
    " BD binary_double, DT date, C clob, B blob\n"
    "queue_table SCOTT.LQT payload SCOTT.LIM\n"
    "queue SCOTT.LQ queue_table SCOTT.LQT\n";

class TaqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qrx::test::WriteFile(dir_ / "db.decl", kDecl);
    setenv("QRX_OCI_DECLARATIONS", (dir_ / "db.decl").c_str(), 1);
    ocisTestReloadDeclarations();
    // Most cards take the password from a file, as a site keeps it out of
    // the command line.
    qrx::test::WriteFile(dir_ / "pw", "S3cret\n");
  }
  void TearDown() override {
    if (HasFailure())
      fprintf(stderr, "adapter trace:\n%s\n", qrx::test::ReadFile(dir_ / "trace.log").c_str());
  }
  std::string Cmd(const std::string& queue, const std::string& more = "") {
    return "-US scott -PW @" + (dir_ / "pw") + " -C ORCL -Q " + queue + " -T+ " +
           (dir_ / "trace.log") + " " + more;
  }
  qrx::test::TempDir dir_{"t4aq"};
};

std::string Header(int priority, const std::string& corr, const std::string& sender) {
  return "<Header>\r\n<Priority>" + std::to_string(priority) + "</Priority>\r\n<Correlation>" +
         corr + "</Correlation>\r\n<Sender>" + sender + "</Sender>\r\n</Header>\r\n";
}

TEST_F(TaqTest, OutputCardsEnqueueAndInputCardsDequeueWithHeaders) {
  {
    Card out(Cmd("RQ", "-T+ " + (dir_ / "trace.log")), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    EXPECT_EQ(out.Put(Header(2, "ORD17", "APP1") + "raw\x01\x02 bytes\r\n"), 0);
    EXPECT_EQ(out.Put("second"), 0);  // no block: the block's values stay in force
    ASSERT_EQ(out.Notify(4), 0);
    out.End();
  }
  {
    Card out(Cmd("NQ"), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    EXPECT_EQ(out.Put(Header(1, "N1", "") + "Title one|a long clob body\r\n"), 0);
    ASSERT_EQ(out.Notify(4), 0);
    out.End();
  }
  Card in(Cmd("RQ", "-HDR"), 1, 2);
  ASSERT_EQ(in.Open(), 0);
  ASSERT_EQ(in.Notify(1), 0);
  int n = 0;
  std::string got = in.GetAll(&n);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(in.Notify(2), 0);
  in.End();
  // Enqueue time is the store's; compare around it.
  size_t t = got.find("<EnqueueTime>");
  ASSERT_NE(t, std::string::npos);
  std::string when = got.substr(t + 13, 19);
  auto msg = [&](const std::string& body) {
    return "<Message>\r\n<Header>\r\n<Priority>2</Priority>\r\n<Delay>0</Delay>\r\n"
           "<Expiration>-1</Expiration>\r\n<Correlation>ORD17</Correlation>\r\n"
           "<ExceptionQueue></ExceptionQueue>\r\n<Sender>APP1</Sender>\r\n<EnqueueTime>" +
           when + "</EnqueueTime>\r\n<Recipients></Recipients>\r\n</Header>\r\n" + body +
           "\r\n</Message>\r\n";
  };
  EXPECT_EQ(got, msg("raw\x01\x02 bytes\r\n") + msg("second"));

  Card obj(Cmd("NQ", "-HDR"), 1, 2);
  ASSERT_EQ(obj.Open(), 0);
  ASSERT_EQ(obj.Notify(1), 0);
  got = obj.GetAll(&n);
  EXPECT_EQ(n, 1);
  t = got.find("<EnqueueTime>");
  ASSERT_NE(t, std::string::npos);
  EXPECT_EQ(got,
            "<Message>\r\n<Header>\r\n<Priority>1</Priority>\r\n<Delay>0</Delay>\r\n"
            "<Expiration>-1</Expiration>\r\n<Correlation>N1</Correlation>\r\n"
            "<ExceptionQueue></ExceptionQueue>\r\n<Sender></Sender>\r\n<EnqueueTime>" +
                got.substr(t + 13, 19) +
                "</EnqueueTime>\r\n<Recipients></Recipients>\r\n</Header>\r\n"
                "Title one|a long clob body\r\n</Message>\r\n");
  ASSERT_EQ(obj.Notify(2), 0);
  obj.End();

  // Removed and committed: the queues are empty now.
  Card again(Cmd("RQ"), 1, 2);
  ASSERT_EQ(again.Open(), 0);
  ASSERT_EQ(again.Notify(1), 0);
  EXPECT_EQ(again.GetAll(&n), "");
  EXPECT_EQ(n, 0);
  again.Notify(2);

  std::string trace = qrx::test::ReadFile(dir_ / "trace.log");
  EXPECT_NE(trace.find("Password: *****"), std::string::npos);
  EXPECT_EQ(trace.find("S3cret"), std::string::npos);
}

// Puts one card's data on the RAW queue and gets it back with the header
// block on; returns the put's code and the card data of the get.
std::pair<int, std::string> PutAndGet(const std::string& cmd, const std::string& data,
                                      int onSuccess = 2, std::string* why = nullptr) {
  int rc;
  {
    Card out(cmd, 0, onSuccess);
    if (out.Open() != 0 || out.Notify(3) != 0) return {-99, ""};
    rc = out.Put(data);
    if (why) *why = out.adapter->GetText(VPI_P_ERRTEXT);
    out.Notify(4);
    out.End(rc != 0);
  }
  Card in(cmd + " -HDR", 1, 2);
  if (in.Open() != 0 || in.Notify(1) != 0) return {-98, ""};
  std::string got = in.GetAll();
  in.Notify(2);
  in.End();
  return {rc, got};
}

// The header fields of the first message in card data, or "" without one.
std::string Field(const std::string& data, const std::string& name) {
  size_t a = data.find("<" + name + ">");
  if (a == std::string::npos) return "<none>";
  a += name.size() + 2;
  return data.substr(a, data.find('<', a) - a);
}

std::string Payload(const std::string& data) {
  size_t a = data.find("</Header>\r\n");
  if (a == std::string::npos) return "<none>";
  a += 11;
  return data.substr(a, data.rfind("\r\n</Message>\r\n") - a);
}

TEST_F(TaqTest, HeaderBlocksOnPut) {
  const std::string big = "99999999999";  // past 32 bits: never wrapped
  const std::string pad = "<Correlation>" + std::string(480, 'c') + "</Correlation>\r\n";
  struct Case {
    std::string data;
    int rc;
    std::string priority, correlation, payload;
    std::string why = "";  // in the put's error text
  } cases[] = {
      {"plain data", 0, "0", "", "plain data"},
      {"<Head", 0, "0", "", "<Head"},  // shorter than the tag: data as it is
      {"<Header>\r\n</Header>\r\nafter empty block", 0, "0", "", "after empty block"},
      {"<Header>\r\n<Correlation>X</Correlation>\r\n</Header>\r\nbody", 0, "0", "X", "body"},
      {"<Header>\r\n<Priority>abc</Priority>\r\n</Header>\r\nb", 0, "0", "", "b"},
      {"<Header>\r\n<Priority>3</Priority>\r\n<Priority>4</Priority>\r\n</Header>\r\nb", 0, "4", "",
       "b"},
      {"<Header>\r\n<Priority>5</Priority>\r\n<Bogus>1</Bogus>\r\n</Header>\r\nb", -1006, "", "",
       ""},
      {"<Header>\r\n<Correlation>" + std::string(600, 'x') + "</Correlation>\r\n</Header>\r\n", -21,
       "", "", "", "Invalid_message_header:_the_block_is_over_the_limit_of_512_bytes_after_<Header>"},
      // Complete elements past the limit: the end tag is not within it.
      {"<Header>\r\n" + pad + "<Priority>1</Priority>\r\n</Header>\r\nb", -1006, "", "", "",
       "Invalid_message_header:_the_block_is_over_the_limit_of_512_bytes_after_<Header>"},
      {"<Header>\r\n<Priority>" + big + "</Priority>\r\n</Header>\r\nb", -1006, "", "", "",
       "Invalid_message_header:_<Priority>_is_past_the_32-bit_range"},
      {"<Header>\r\n<Delay>-" + big + "</Delay>\r\n</Header>\r\nb", -1006, "", "", "",
       "Invalid_message_header:_<Delay>_is_past_the_32-bit_range"},
      {"<Header>\r\n<Expiration>" + big + "</Expiration>\r\n</Header>\r\nb", -1006, "", "", "",
       "Invalid_message_header:_<Expiration>_is_past_the_32-bit_range"},
      {"<Header>\r\n<Priority>2147483647</Priority>\r\n</Header>\r\nb", 0, "2147483647", "", "b"},
      {"<Header>\r\n<Priority>5</Priority></Header>\r\nb", -1006, "", "", "",
       "Invalid_message_header:_missing_end_tag_for_<Priority>"},
      {"<Header>\r\n<Priority>1</Priority>\r\n</Header>\r\n", 0, "1", "", ""},  // null payload
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 60));
    std::string why;
    auto [rc, got] = PutAndGet(Cmd("RQ"), c.data, 2, &why);
    EXPECT_EQ(rc, c.rc);
    if (!c.why.empty()) {
      EXPECT_EQ(why, c.why);
    }
    if (c.rc != 0) {
      EXPECT_EQ(got, "");  // rolled back
      continue;
    }
    EXPECT_EQ(Field(got, "Priority"), c.priority);
    EXPECT_EQ(Field(got, "Correlation"), c.correlation);
    EXPECT_EQ(Payload(got), c.payload);
  }
  EXPECT_NE(qrx::test::ReadFile(dir_ / "trace.log").find("*ERR: Missing end tag for <Priority>"),
            std::string::npos);
  // Empty card data with on-success action 4: nothing is enqueued.
  auto [rc, got] = PutAndGet(Cmd("RQ"), "", 4);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, "");
}

// Event text that the event server puts into a database-queue card's value
// (base::SubstituteEventText) comes back from the adapter's own reading as
// exactly that text, and the card's other options stay as written.
TEST_F(TaqTest, EventTextInAValueComesBackWhole) {
  const char* const texts[] = {"ORD1", "a b", "-x", "x -Q OTHER", "it's", "say \"hi\"", "--", "-", " lead"};
  for (const char* text : texts) {
    base::Substituted r =
        base::SubstituteEventText("-US scott -Q rq -cid ORD*", "*", text, base::EventTextInto::kDbQueueCommand);
    ASSERT_TRUE(r.ok) << text << ": " << r.problem;
    SCOPED_TRACE(r.text);
    Card c(r.text, 1);
    c.map.SetText(VPI_P_MAP_PATH, dir_ / "maps/m.qmc");
    c.adapter->ValidateProperties();
    EXPECT_EQ(c.adapter->GetText(TAQ_P_CORRELATION), std::string("ORD") + text);
    EXPECT_EQ(c.adapter->GetText(TAQ_P_QUEUE), "RQ");
  }
  EXPECT_FALSE(base::SubstituteEventText("-Q rq -cid *", "*", "a'b\"c", base::EventTextInto::kDbQueueCommand).ok);
  EXPECT_FALSE(base::SubstituteEventText("-Q rq -cid *", "*", "a_b", base::EventTextInto::kDbQueueFilter).ok);
  EXPECT_TRUE(base::SubstituteEventText("-Q rq -cid *", "*", "a_b", base::EventTextInto::kDbQueueCommand).ok);
}

TEST_F(TaqTest, CommandLineOptionsAndTraceModes) {
  Card c("-us scott -pw \"My Pass word\" -q rq -nodata -p 3 -bak backup.txt -cid 'ORD *'", 1);
  c.map.SetText(VPI_P_MAP_PATH, dir_ / "maps/m.qmc");
  c.adapter->ValidateProperties();
  EXPECT_EQ(c.adapter->GetText(TAQ_P_USER), "SCOTT");
  EXPECT_EQ(c.adapter->GetText(TAQ_P_PASSWORD), "MY PASS WORD");
  EXPECT_EQ(c.adapter->GetText(TAQ_P_QUEUE), "RQ");
  EXPECT_EQ(c.adapter->GetInt(TAQ_P_NODATA), 1);
  EXPECT_EQ(c.adapter->GetInt(TAQ_P_HEADER), 1);
  EXPECT_EQ(c.adapter->GetInt(TAQ_P_PRIORITY), 3);
  EXPECT_EQ(c.adapter->GetText(TAQ_P_BACKUP), dir_ / "maps/backup.txt");
  EXPECT_EQ(c.adapter->GetText(TAQ_P_CORRELATION), "ORD *");

  // -P -5: the argument is taken for the next option.
  Card neg("-US scott -Q RQ -P -5", 1);
  EXPECT_NE(neg.Open(), 0);
  EXPECT_EQ(neg.adapter->GetInt(VPI_P_RC), -1002);

  // Errors only: the trace file stays closed until a failure, which then
  // reaches it; the quoted password is masked whole in the command line.
  std::string te = dir_ / "te.log";
  Card quiet("-US scott -PW @" + (dir_ / "pw") + " -C ORCL -Q RQ -TE " + te, 1);
  EXPECT_EQ(quiet.Open(), 0);
  EXPECT_FALSE(qrx::test::FileExists(te));
  Card full("-US scott -PW 'a b' -C NOWHERE -Q RQ -TE " + te, 1);
  EXPECT_NE(full.Open(), 0);
  std::string trace = qrx::test::ReadFile(te);
  EXPECT_NE(trace.find("ORA-12154"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("A B"), std::string::npos);
  Card shown("-US scott -PW 'a b' -Q RQ -T " + (dir_ / "dump.log"), 1);
  shown.adapter->ValidateProperties();
  EXPECT_NE(qrx::test::ReadFile(dir_ / "dump.log").find("-PW ***** -Q RQ"), std::string::npos);
  // A long command whose password lands around its 300th character is shown
  // whole and masked whole: nothing after the password is cut away.
  const std::string head = "-US scott -Q RQ -T " + (dir_ / "long.log") + " -C ";
  for (size_t at : {290u, 296u, 299u, 302u}) {
    SCOPED_TRACE(at);
    const std::string pad(at - head.size() - 4, 'c');
    const std::string secret = "S3cretWordAcrossTheCut";
    const std::string command = head + pad + " -PW " + secret + " -EQ AFTER_THE_PASSWORD";
    Card longer(command, 1);
    longer.adapter->ValidateProperties();
    const std::string dump = qrx::test::ReadFile(dir_ / "long.log");
    EXPECT_EQ(dump.find("S3cret"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Adapter command line: " + head + pad + " -PW " + std::string(secret.size(), '*') +
                        " -EQ AFTER_THE_PASSWORD\n"),
              std::string::npos)
        << dump;
  }
}

// A password reaches no trace however it is spelt: on its own, in another
// case, quoted, or typed joined to its option, which the option reader
// refuses, naming the word it saw. The trace still names the option.
TEST_F(TaqTest, APasswordReachesNoTraceHoweverItIsSpelt) {
  const std::string secret = "Tiger7x";
  const std::string spellings[] = {"-PW " + secret,         "-pw " + secret,         "-Pw '" + secret + " b'",
                                   "-PW" + secret,          "-pw=" + secret,         "-PW x\"" + secret + " b\"",
                                   "-PW @" + (dir_ / "pw") + " -PW" + secret};
  int n = 0;
  for (const std::string& spelt : spellings) {
    SCOPED_TRACE(spelt);
    const std::string trace = dir_ / ("spelt" + std::to_string(++n) + ".log");
    Card c("-T " + trace + " -US scott " + spelt + " -C NOWHERE -Q RQ", 1);
    c.Open();
    const std::string text = base::Upper(qrx::test::ReadFile(trace));
    EXPECT_NE(text.find("-PW"), std::string::npos) << "the trace shows the option\n" << text;
    EXPECT_EQ(text.find(base::Upper(secret)), std::string::npos) << text;
  }
}

TEST_F(TaqTest, BackupHoldsTheLastCardData) {
  Card out(Cmd("RQ", "-BAK " + (dir_ / "bak.txt")), 0);
  ASSERT_EQ(out.Open(), 0);
  ASSERT_EQ(out.Notify(3), 0);
  ASSERT_EQ(out.Put("first"), 0);
  ASSERT_EQ(out.Put("<Header>\r\n</Header>\r\nsecond"), 0);
  out.Notify(4);
  out.End(1);
  const std::string text = qrx::test::ReadFile(dir_ / "bak.txt");
  EXPECT_EQ(text.rfind("qrx queue adapter backup started ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.find('\n') + 1), "Data passed to adapter (size = 27):\n<Header>\r\n</Header>\r\nsecond");
}

TEST_F(TaqTest, FailuresCarryCodesAndTexts) {
  struct Case {
    std::string cmd;
    int code;
    const char* text;
  } cases[] = {
      {Cmd("NOSUCH"), -1005, "Invalid_queue_name"},
      {"-US scott -PW @" + (dir_ / "pw") + " -C ORCL -Q RQ -X", -1001,
       "Invalid_command_line_option"},
      {"-US scott -Q", -1002, "Missing_command_line_argument_for_-Q"},
      {"-US scott -PW 'my secret -Q RQ", -1004, "Command_line_processing_failed:_No_queue_name_provided"},
      {"-DBNAME X -US scott -Q RQ", -1004,
       "Command_line_processing_failed:_-DBNAME_is_invalid_without_-QDQ_option"},
      // Refused before a -T after them could open the trace: the text says why.
      {"-US scott -PW tiger -C ORCL -Q RQ -P 5x -T " + (dir_ / "p.trace"), -1004,
       "Command_line_processing_failed:_-P_is_not_a_whole_number_from_-2147483648_to_2147483647"},
      {"-US scott -PW tiger -C ORCL -Q RQ -D 99999999999 -T " + (dir_ / "d.trace"), -1004,
       "Command_line_processing_failed:_-D_is_not_a_whole_number_from_-2147483648_to_2147483647"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Card card(c.cmd, 1);
    int rc = card.Open();
    if (rc == 0) rc = card.Notify(1);
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(card.adapter->GetInt(VPI_P_RC), c.code);
    EXPECT_EQ(card.adapter->GetText(VPI_P_ERRTEXT), c.text);
  }
  // A RAW message holds at most 65,535 bytes: a larger card is refused with
  // the reason in the adapter's text, where the run's report log takes it.
  Card out(Cmd("RQ"), 0);
  ASSERT_EQ(out.Open(), 0);
  ASSERT_EQ(out.Notify(3), 0);
  EXPECT_EQ(out.Put(std::string(65535, 'x')), 0);
  EXPECT_EQ(out.Put(std::string(1048576, 'x')), -18);
  EXPECT_EQ(out.adapter->GetText(VPI_P_ERRTEXT),
            "RAW payload of 1048576 bytes exceeds the 65535 bytes a RAW queue message holds");
  EXPECT_EQ(out.Notify(4), 0);
}

// A message whose object holds a collection of collections goes on the
// queue and comes back byte for byte (in the form the library writes).
TEST_F(TaqTest, NestedCollectionsTravelThroughTheQueue) {
  {
    Card out(Cmd("XQ"), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    EXPECT_EQ(out.Put("A||||[[1|2]]"), 0);
    EXPECT_EQ(out.Put("B|1.||3.|[[1.|2.]|[]|[3.||5.]]"), 0);
    ASSERT_EQ(out.Notify(4), 0);
    out.End();
  }
  Card in(Cmd("XQ"), 1, 2);
  ASSERT_EQ(in.Open(), 0);
  ASSERT_EQ(in.Notify(1), 0);
  int n = 0;
  EXPECT_EQ(in.GetAll(&n), "<Message>\r\nA||||[[1.|2.]]\r\n</Message>\r\n"
                           "<Message>\r\nB|1.||3.|[[1.|2.]|[]|[3.||5.]]\r\n</Message>\r\n");
  EXPECT_EQ(n, 2);
  ASSERT_EQ(in.Notify(2), 0);
  in.End();
}

// An object's text may be written in brackets, as every embedded object is
// ("[title|body]"): the brackets are the object's own, not part of its first
// value, and the message comes back in the form the library writes.
TEST_F(TaqTest, AnObjectWrittenInBracketsIsReadAsTheObject) {
  {
    Card out(Cmd("NQ"), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    EXPECT_EQ(out.Put("[Main St|12345]"), 0);
    EXPECT_EQ(out.Put("![plain|text"), 0);  // a released "[" is the value's own
    EXPECT_EQ(out.Put("[open|ended"), 1);   // a group must be closed
    ASSERT_EQ(out.Notify(4), 0);
    out.End();
  }
  Card in(Cmd("NQ"), 1, 2);
  ASSERT_EQ(in.Open(), 0);
  ASSERT_EQ(in.Notify(1), 0);
  int n = 0;
  EXPECT_EQ(in.GetAll(&n), "<Message>\r\nMain St|12345\r\n</Message>\r\n"
                           "<Message>\r\n![plain|text\r\n</Message>\r\n");
  EXPECT_EQ(n, 2);
  ASSERT_EQ(in.Notify(2), 0);
  in.End();
}

// An inline password is upper-cased by the option; the database compares
// such passwords without regard to case, so it logs on as the password file
// does. A refused logon carries the database's own text, never the password.
TEST_F(TaqTest, InlinePasswordsLogOnAndRefusalsCarryTheDatabaseText) {
  auto [rc, got] = PutAndGet("-US scott -PW S3cret -C ORCL -Q RQ -T+ " + (dir_ / "trace.log"),
                             "inline password");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Payload(got), "inline password");
  for (int direction : {0, 1}) {
    Card bad("-US scott -PW Wrong5 -C ORCL -Q RQ", direction);
    int code = bad.Open();
    if (code == 0) code = bad.Notify(direction == 1 ? 1 : 3);
    EXPECT_NE(code, 0) << direction;
    // A failed connect leaves its code and text on the connection object.
    ASSERT_NE(bad.con, nullptr);
    EXPECT_EQ(bad.con->GetInt(VPI_P_RC), code);
    std::string text = bad.con->GetText(VPI_P_ERRTEXT);
    EXPECT_NE(text.find("ORA-01017: invalid username/password; logon denied"), std::string::npos)
        << direction << " [" << text << "]";
    EXPECT_EQ(text.find("WRONG5"), std::string::npos) << text;
  }
  std::string trace = qrx::test::ReadFile(dir_ / "trace.log");
  EXPECT_EQ(trace.find("S3CRET"), std::string::npos);
}

// A password file whose first line is longer than a password may be is
// refused with the reason in the trace, never cut to another password.
TEST_F(TaqTest, AnOverlongPasswordFileLineIsRefusedNotCut) {
  qrx::test::WriteFile(dir_ / "longpw", "S3cret" + std::string(200, 'x') + "\n");
  const std::string trace = dir_ / "pwtrace.log";
  Card card("-US scott -PW @" + (dir_ / "longpw") + " -C ORCL -Q RQ -T+ " + trace, 1);
  int rc = card.Open();
  if (rc == 0) rc = card.Notify(1);
  EXPECT_EQ(rc, -1004);
  EXPECT_EQ(card.adapter->GetText(VPI_P_ERRTEXT),
            "Command_line_processing_failed:_-PW_password_file's_first_line_is_206_bytes,_over_the_limit_of_127");
  const std::string t = qrx::test::ReadFile(trace);
  EXPECT_NE(t.find("The password file's first line is 206 bytes, over the limit of 127"), std::string::npos) << t;
  EXPECT_EQ(t.find("xxxxxxxx"), std::string::npos) << "the password is never traced";
}

// A priority, delay or expiration is the whole value given: one read in part
// or past 32 bits is refused, never taken as another number.
TEST_F(TaqTest, ANumberReadInPartOrPastItsFieldIsRefused) {
  for (const char* bad : {"-P 5x", "-D 4294967297", "-E never"}) {
    SCOPED_TRACE(bad);
    const std::string trace = dir_ / "trace.log";
    Card card(Cmd("RQ", bad), 1);
    int rc = card.Open();
    if (rc == 0) rc = card.Notify(1);
    EXPECT_EQ(rc, -1004);
    const std::string t = qrx::test::ReadFile(trace);
    EXPECT_NE(t.find(std::string(bad).substr(0, 2) + " is not a whole number from -2147483648 to 2147483647"),
              std::string::npos)
        << t;
  }
  // A value that begins with '-' is the next option: no negative number can
  // be written on the card, and the card says which option lost its value.
  for (const char* negative : {"-P -5", "-D -1", "-E -1"}) {
    SCOPED_TRACE(negative);
    Card card(Cmd("RQ", negative), 1);
    EXPECT_EQ(card.Open(), -1002);
    EXPECT_EQ(card.adapter->GetText(VPI_P_ERRTEXT),
              "Missing_command_line_argument_for_" + std::string(negative).substr(0, 2));
  }
}

TEST_F(TaqTest, DifferentCredentialsNeverShareASession) {
  Card a(Cmd("RQ"), 0);
  ASSERT_EQ(a.Open(), 0);
  Card same(Cmd("RQ"), 0);
  Card other("-US scott -PW WRONG -C ORCL -Q RQ", 0);
  same.adapter->ValidateProperties();
  other.adapter->ValidateProperties();
  EXPECT_EQ(same.adapter->CompareConnection(*a.con), 0);
  EXPECT_NE(other.adapter->CompareConnection(*a.con), 0);
}

// A card's session is kept for the next card with the same credentials,
// and only a sound one: what the card left open is rolled back first (the
// message it took without committing is there for the next card), a session
// whose database went away is not handed out, and one that had a failed
// call is ended instead of kept.
TEST_F(TaqTest, SessionsKeptBetweenCardsAreSoundAndHoldNothingOpen) {
  auto reused = [&] {
    std::string t = qrx::test::ReadFile(dir_ / "trace.log");
    size_t n = 0;
    for (size_t at = t.find("Reusing a logged-on session"); at != std::string::npos;
         at = t.find("Reusing a logged-on session", at + 1))
      ++n;
    return n;
  };
  {
    Card out(Cmd("RQ"), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    ASSERT_EQ(out.Put("m1"), 0);
    ASSERT_EQ(out.Notify(4), 0);
    out.End();
  }
  const size_t before = reused();
  {
    Card in(Cmd("RQ"), 1, 2);
    ASSERT_EQ(in.Open(), 0);
    EXPECT_EQ(reused(), before + 1);
    ASSERT_EQ(in.Notify(1), 0);
    EXPECT_EQ(in.GetAll(), "m1");
    ASSERT_EQ(in.Notify(2), 0);  // disconnects with the removal still open
  }
  {
    Card in(Cmd("RQ"), 1, 2);
    ASSERT_EQ(in.Open(), 0);
    EXPECT_EQ(reused(), before + 2);
    ASSERT_EQ(in.Notify(1), 0);
    EXPECT_EQ(in.GetAll(), "m1");  // rolled back, not lost
    ASSERT_EQ(in.Notify(2), 0);
    in.End();
  }
  ocisTestBreakDatabase("ORCL", 1);
  {
    Card in(Cmd("RQ"), 1, 2);
    EXPECT_EQ(in.Open(), -13);  // the kept session is checked, and a fresh logon fails
  }
  ocisTestBreakDatabase("ORCL", 0);
  const size_t afterBreak = reused();
  {
    Card in(Cmd("RQ"), 1, 2);
    ASSERT_EQ(in.Open(), 0);
    EXPECT_EQ(reused(), afterBreak);  // nothing was kept from before the break
    ASSERT_EQ(in.Notify(1), 0);
    ocisTestBreakDatabase("ORCL", 1);
    EXPECT_THROW(in.adapter->Get(*in.con), CVpiException);
    ocisTestBreakDatabase("ORCL", 0);  // the session would pass the probe again
    ASSERT_EQ(in.Notify(2), 0);
  }
  {
    Card in(Cmd("RQ"), 1, 2);
    ASSERT_EQ(in.Open(), 0);
    EXPECT_EQ(reused(), afterBreak);  // the session with the failed call was ended
  }
}

// Enqueues count raw messages through the adapter, committing each.
void Produce(Card& out, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    ASSERT_EQ(out.Put("<Header>\r\n<Correlation>ORD" + std::to_string(i) +
                      "</Correlation>\r\n</Header>\r\nmsg" + std::to_string(i)),
              0);
    out.End();
  }
}

TEST_F(TaqTest, WatchDeliversQueuedAndProducedMessagesOnceAndTheCardTakesExactlyThose) {
  setenv("QRX_TAQ_GRACE_MS", "300", 1);
  {
    Card out(Cmd("RQ"), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    Produce(out, 1, 3);
    out.Notify(4);
  }
  taqtest::Coll coll;
  Card watch(Cmd("RQ", "-CID ORD*"), 1, 1, 15);
  watch.adapter->SetPtr(VPI_P_MSG_COLL, coll.h);
  ASSERT_EQ(watch.Open(), 0);
  ASSERT_EQ(watch.Notify(5), 0);
  // A separate process enqueues two more while the watch polls.
  qrx::test::ProcessOptions opts;
  opts.env["QRX_OCI_DECLARATIONS"] = dir_ / "db.decl";
  auto producer = qrx::test::RunProcess(
      {qrx::test::BinPath("taq_producer"), dir_ / "pw", "RQ", "4", "2"}, opts);
  ASSERT_EQ(producer.exit_code, 0) << producer.err;
  ASSERT_TRUE(qrx::test::WaitFor([&] {
    while (watch.adapter->Listen(*watch.con) == 0) {
    }
    return coll.GetCount() >= 5;
  }));
  // Past the grace period nothing more arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  while (watch.adapter->Listen(*watch.con) == 0) {
  }
  ASSERT_EQ(coll.GetCount(), 5);
  std::set<std::string> ids, texts;
  std::string id, text;
  while (coll.GetNext(&id, &text) == 0) {
    ids.insert(id);
    texts.insert(text);
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(texts, (std::set<std::string>{"1", "2", "3", "4", "5"}));
  ASSERT_EQ(watch.Notify(6), 0);

  // A sixth message that nobody listed, then the triggered card.
  {
    Card out(Cmd("RQ"), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    Produce(out, 6, 1);
    out.Notify(4);
  }
  coll.GotoFirst();
  Card in(Cmd("RQ"), 1, 2);
  in.adapter->SetPtr(VPI_P_MSG_COLL, coll.h);
  ASSERT_EQ(in.Open(), 0);
  ASSERT_EQ(in.Notify(1), 0);
  int n = 0;
  std::string got = in.GetAll(&n);
  EXPECT_EQ(n, 5);  // the stale last id never reads a message twice
  for (int i = 1; i <= 5; ++i) EXPECT_NE(got.find("msg" + std::to_string(i)), std::string::npos);
  EXPECT_EQ(got.find("msg6"), std::string::npos);
  in.Notify(2);
  in.End();
  unsetenv("QRX_TAQ_GRACE_MS");
}

TEST_F(TaqTest, CredentialsFromAQueryFile) {
  qdqtest::Fixture f;
  f.database = "ORCLDB";
  f.run = "ORCL";
  f.user = "scott";
  f.password = "S3cret";  // a query file's password keeps its case
  qrx::test::MakeDirs(dir_ / "maps");
  qrx::test::WriteFile(dir_ / "maps/db.qdq", qdqtest::TaggedForm(f));
  struct Case {
    std::string options;
    int code;
  } cases[] = {
      {"-QDQ db.qdq -DBNAME ORCLDB", 0},
      {"-QDQ none.qdq -DBNAME ORCLDB", -1009},
      {"-QDQ db.qdq -DBNAME OTHER", -1010},
      {"-QDQ db.qdq", -1004},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.options);
    Card card(c.options + " -Q RQ", 1);
    card.map.SetText(VPI_P_MAP_PATH, dir_ / "maps/m.qmc");  // relative files are the map's
    EXPECT_EQ(card.Open(), c.code);
    if (c.code == 0) {
      EXPECT_EQ(card.Notify(1), 0);
      card.Notify(2);
    }
  }
}

TEST_F(TaqTest, ConnectionRetriesValidationAndGlobalTransactions) {
  Card retry("-US scott -PW x -C NOWHERE -Q RQ", 1);
  retry.adapter->SetInt(VPI_P_RETRY, 1);
  retry.adapter->SetInt(VPI_P_RETRY_COUNT, 3);
  retry.adapter->SetInt(VPI_P_RETRY_INTERVAL, 60);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(retry.Open(), -13);  // the mapping of an unreachable database
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(180));  // three pauses
  EXPECT_EQ(retry.con->GetInt(VPI_P_RC), -13);

  std::string te = dir_ / "te.log";
  Card live(Cmd("RQ") + " -TE " + te, 1);
  ASSERT_EQ(live.Open(), 0);
  EXPECT_EQ(live.adapter->ValidateConnection(*live.con), 0);
  ocisTestBreakDatabase("ORCL", 1);
  EXPECT_EQ(live.adapter->ValidateConnection(*live.con), -13);
  EXPECT_NE(qrx::test::ReadFile(te).find("Connection invalid."), std::string::npos);
  ocisTestBreakDatabase("ORCL", 0);

  Card gtx(Cmd("RQ", "-GTX"), 1);
  EXPECT_EQ(gtx.Open(), -1008);  // the map names no transaction manager
  Card xa(Cmd("RQ", "-GTX"), 1);
  xa.map.SetInt(VPI_P_MAP_TXN_MANAGER, 1);
  EXPECT_EQ(xa.Open(), -1007);  // no global transaction is open
}

TEST_F(TaqTest, WatchOnAMultiConsumerQueueFiltersByCorrelation) {
  setenv("QRX_TAQ_GRACE_MS", "100", 1);
  taqtest::Coll coll;
  Card watch(Cmd("MQ", "-R alpha -CID ORD*"), 1, 1, 15);
  watch.adapter->SetPtr(VPI_P_MSG_COLL, coll.h);
  ASSERT_EQ(watch.Open(), 0);
  ASSERT_EQ(watch.Notify(5), 0);  // registers as MQ:alpha after MQ alone is refused
  {
    Card out(Cmd("MQ"), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    for (const char* corr : {"INV17", "ORD17"}) {
      ASSERT_EQ(out.Put(std::string("<Header>\r\n<Correlation>") + corr +
                        "</Correlation>\r\n</Header>\r\nx"),
                0);
      out.End();
    }
    out.Notify(4);
  }
  ASSERT_TRUE(qrx::test::WaitFor([&] {
    while (watch.adapter->Listen(*watch.con) == 0) {
    }
    return coll.GetCount() >= 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  while (watch.adapter->Listen(*watch.con) == 0) {
  }
  ASSERT_EQ(coll.GetCount(), 1);
  std::string id, text;
  coll.GetNext(&id, &text);
  EXPECT_EQ(text, "17");
  EXPECT_EQ(watch.Notify(6), 0);
  unsetenv("QRX_TAQ_GRACE_MS");
}

TEST_F(TaqTest, RecipientsFromTheListOrAFile) {
  qrx::test::WriteFile(dir_ / "rcpt", "carol\n  dave  \n");
  {
    Card out(Cmd("MQ", "-R \"alpha, beta\""), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    ASSERT_EQ(out.Put("to alpha and beta"), 0);
    out.Notify(4);
    out.End();
  }
  {
    Card out(Cmd("MQ", "-R @" + (dir_ / "rcpt")), 0);
    ASSERT_EQ(out.Open(), 0);
    ASSERT_EQ(out.Notify(3), 0);
    ASSERT_EQ(out.Put("to carol and dave"), 0);
    out.Notify(4);
    out.End();
  }
  auto take = [&](const char* consumer) {
    Card in(Cmd("MQ", std::string("-R ") + consumer), 1, 2);
    EXPECT_EQ(in.Open(), 0);
    EXPECT_EQ(in.Notify(1), 0);
    std::string got = in.GetAll();
    in.Notify(2);
    in.End();
    return got;
  };
  EXPECT_EQ(take("beta"), "to alpha and beta");
  EXPECT_EQ(take("dave"), "to carol and dave");
  EXPECT_EQ(take("erin"), "");
  EXPECT_EQ(take("beta"), "");  // each consumer takes its copy once
  Card missing(Cmd("MQ", "-R @" + (dir_ / "none")), 0);
  ASSERT_EQ(missing.Open(), 0);
  EXPECT_EQ(missing.Notify(3), -14);
}

TEST_F(TaqTest, AnIdThatNeverBecomesVisibleEndsInNoMessage) {
  taqtest::Coll coll;
  unsigned char id[16] = {0xAB};
  coll.NewMsg(id, 16, nullptr, 0);
  Card in(Cmd("RQ"), 1, 2);
  in.adapter->SetPtr(VPI_P_MSG_COLL, coll.h);
  ASSERT_EQ(in.Open(), 0);
  ASSERT_EQ(in.Notify(1), 0);
  int n = -1;
  EXPECT_EQ(in.GetAll(&n), "");
  EXPECT_EQ(n, 0);
  in.Notify(2);
  std::string trace = qrx::test::ReadFile(dir_ / "trace.log");
  EXPECT_NE(trace.find("First dequeue attempt failed, MID = AB000000000000000000000000000000"),
            std::string::npos);
  EXPECT_NE(trace.find("Dequeue retry # 1000 failed"), std::string::npos);
  EXPECT_EQ(trace.find("Dequeue retry # 1001"), std::string::npos);
}

TEST_F(TaqTest, ListenStopEndsPromptlyDuringTheGracePeriod) {
  taqtest::Coll coll;
  Card watch(Cmd("RQ"), 1, 1, 15);
  watch.adapter->SetPtr(VPI_P_MSG_COLL, coll.h);
  ASSERT_EQ(watch.Open(), 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(watch.Notify(5), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(watch.Notify(6), 0);  // the grace period is 30 s by default
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace

namespace {

// The attributes of SCOTT.LIM, in order.
enum LimCol { kN, kN38, kNS, kBF, kBD, kDT, kC, kB, kLimCols };

// Object text of SCOTT.LIM with one attribute set, the others null (a null
// BLOB is written as its "|" marker).
std::string LimText(int col, const std::string& field) {
  std::vector<std::string> f(kLimCols);
  f[kB] = "|";
  f[col] = field;
  std::string s;
  for (size_t i = 0; i < f.size(); ++i) s += (i ? "|" : "") + f[i];
  return s;
}

// The card data a get writes for one object message.
std::string Framed(const std::string& text) { return "<Message>\r\n" + text + "\r\n</Message>\r\n"; }

// Bytes with every special string of object text released by '!'.
std::string Released(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '|' || c == '[' || c == ']' || c == '!' || (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
      out += '!';
    out += c;
  }
  return out;
}

std::string BlobField(const std::string& bytes) { return std::to_string(bytes.size()) + "|" + bytes; }

template <class T>
std::string MachineBytes(T v) {
  std::string s(sizeof v, '\0');
  memcpy(s.data(), &v, sizeof v);
  return Released(s);
}

std::string Repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// What one get card took before no message came or a get failed.
struct Taken {
  std::string data;
  int rc = 0;          // the failed get's code, or 0
  std::string reason;  // its error text
};

Taken TakeAll(const std::string& cmd, int onSuccess = 2, int most = 1000) {
  Taken t;
  Card in(cmd, 1, onSuccess);
  if (in.Open() != 0 || in.Notify(1) != 0) {
    t.rc = -99;
    return t;
  }
  for (int n = 0; n < most; ++n) {
    try {
      in.adapter->Get(*in.con);
    } catch (const CVpiException& e) {
      t.rc = e.GetRC();
      t.reason = e.GetText();
      break;
    }
    if (in.adapter->GetInt(VPI_P_MSG_AVAILABLE) != 1) break;
  }
  CVpiStream& out = in.adapter->OutputStream();
  t.data.assign(static_cast<size_t>(out.GetSize()), '\0');
  out.Seek(0, 0);
  out.Read(t.data.data(), t.data.size());
  in.Notify(2);
  in.End(t.rc != 0);
  return t;
}

// Puts one message's card data in a card of its own; the put's code and
// error text.
std::pair<int, std::string> PutOne(const std::string& cmd, const std::string& data) {
  Card out(cmd, 0);
  if (out.Open() != 0 || out.Notify(3) != 0) return {-99, ""};
  int rc = out.Put(data);
  std::string why = out.adapter->GetText(VPI_P_ERRTEXT);
  out.Notify(4);
  out.End(rc != 0);
  return {rc, why};
}

struct LimRow {
  int col;
  std::string field;  // the card's item
  std::string back;   // the get's item when the put changes its form; empty: byte-equal
  const char* refused = nullptr;  // the put's reason when it refuses the value
};

}  // namespace

// Each kind's values at and past its limits go through a real put and get:
// what the put accepts comes back byte-equal (or in the one form the get
// writes), what it refuses is refused with the reason, and a message put
// after it still reaches a get card.
TEST_F(TaqTest, ValuesAtAndPastEachKindsLimitsComeBackWholeOrAreRefused) {
  const std::string digits = "12345678901234567890123456789012345678", nines(38, '9');
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string continuation, tis620;
  for (int i = 0x80; i <= 0xBF; ++i) continuation += static_cast<char>(i);
  for (int i = 0xA1; i <= 0xCE; ++i) tis620 += static_cast<char>(i);  // Thai consonants
  const std::string thaiUtf8 = "\xE0\xB8\x81\xE0\xB8\x82\xE0\xB8\xAE";  // the same letters in UTF-8
  const std::vector<LimRow> rows = {
      // NUMBER: all its digits, both ends of its exponent, signs and zeros.
      {kN, digits + ".", ""},
      {kN, "1" + std::string(125, '0') + ".", ""},             // 1e125, 127 characters
      {kN, nines + std::string(88, '0') + ".", ""},            // the largest
      {kN, "-1" + std::string(124, '0') + ".", ""},            // 127 characters with its sign
      {kN, "-1" + std::string(125, '0'), "", "would be written back as 128 characters"},
      {kN, "-" + nines + std::string(88, '0'), "", "would be written back as 128 characters"},
      {kN, "." + std::string(125, '0') + "1", ""},             // 1e-126
      {kN, "-." + std::string(124, '0') + "1", ""},
      {kN, "0." + std::string(124, '0') + "1", "." + std::string(124, '0') + "1"},
      {kN, "-." + std::string(125, '0') + "1", "", "is 128 characters"},
      {kN, "-." + std::string(87, '0') + digits, ""},
      {kN, "0.", ""},
      {kN, "0", "0."},
      {kN, "-0", "0."},
      {kN, "+0.", "0."},
      {kN, "-.5", ""},
      {kN38, nines, ""},
      {kN38, "-" + nines, ""},
      {kN38, "0", ""},
      {kNS, "." + digits, ""},
      {kNS, "-." + std::string(37, '0') + "1", ""},
      {kNS, "0", "."},
      // BINARY_FLOAT and BINARY_DOUBLE: signed zeros, extremes, subnormals.
      {kBF, MachineBytes(-0.0f), ""},
      {kBF, MachineBytes(0.0f), ""},
      {kBF, MachineBytes(std::numeric_limits<float>::max()), ""},
      {kBF, MachineBytes(-std::numeric_limits<float>::denorm_min()), ""},
      {kBD, MachineBytes(-0.0), ""},
      {kBD, MachineBytes(0.0), ""},
      {kBD, MachineBytes(-9.999999999999999e125), ""},
      {kBD, MachineBytes(1e-129), ""},
      // DATE at both ends.
      {kDT, "9999-12-31 23:59:59", ""},
      {kDT, "0001-01-01 00:00:00", ""},
      // CLOB: every class of byte valid UTF-8 has, and bytes that are not
      // UTF-8 (refused, as the database's character set has no such text).
      {kC, Released(std::string("\0\x01\t\r\n\r|[]!\x7F", 11) + std::string(70000, 'c')), ""},
      {kC, Repeat(thaiUtf8, 1000), ""},
      {kC, Repeat("\xF0\x9F\x98\x82\xC3\xA9\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 500), ""},
      {kC, tis620, "", "is not UTF-8"},
      {kC, Repeat(continuation, 50), "", "is not UTF-8"},
      {kC, "ok\xC3", "", "is not UTF-8"},
      {kC, "\xED\xA0\x80", "", "is not UTF-8"},  // a surrogate
      {kC, "\xC0\x80", "", "is not UTF-8"},      // an overlong NUL
      {kC, "\xE0\x80\xAF", "", "is not UTF-8"},  // an overlong '/'
      {kC, "\xF5\x80\x80\x80", "", "is not UTF-8"},  // past U+10FFFF
      // BLOB: every byte value, bytes 0x80-0xBF alone, empty, large.
      {kB, BlobField(all), ""},
      {kB, BlobField(Repeat(continuation, 100)), ""},
      {kB, BlobField(tis620), ""},
      {kB, "0|", ""},
      {kB, BlobField(Repeat(all, 400)), ""},
  };
  const std::string later = LimText(kN, "7.");
  for (const LimRow& r : rows) {
    SCOPED_TRACE("attribute " + std::to_string(r.col) + ": " + r.field.substr(0, 40));
    const auto put = PutOne(Cmd("LQ"), LimText(r.col, r.field));
    ASSERT_EQ(PutOne(Cmd("LQ"), later).first, 0);
    const Taken got = TakeAll(Cmd("LQ"));
    EXPECT_EQ(got.rc, 0) << got.reason;
    if (r.refused) {
      EXPECT_NE(put.first, 0);
      EXPECT_NE(put.second.find(r.refused), std::string::npos) << put.second;
      EXPECT_EQ(got.data, Framed(later));
    } else {
      EXPECT_EQ(put.first, 0) << put.second;
      EXPECT_EQ(got.data, Framed(LimText(r.col, r.back.empty() ? r.field : r.back)) + Framed(later));
    }
    // What a failed row left on the queue goes, so that each row stands alone.
    EXPECT_EQ(TakeAll(Cmd("LQ", "-NODATA")).data, "");
  }
}

// A value another producer stored that the get cannot write (a NUMBER
// below 1e-126 needs over 127 characters) fails every get with the reason
// and says how to take the message off; -NODATA does, and the message
// behind it then reaches the card.
TEST_F(TaqTest, AGetThatCannotWriteAMessageSaysHowToRemoveIt) {
  ocitest::Conn c;
  ASSERT_EQ(c.Open("ORCL", "SCOTT", "S3cret"), 0);
  OCIType* lim = c.Type("SCOTT", "LIM");
  void* obj = nullptr;
  ASSERT_EQ(OCIObjectNew(c.env, c.err, c.svc, SQLT_NTY, lim, nullptr, OCI_DURATION_DEFAULT, 1, &obj), OCI_SUCCESS);
  OCINumber num;
  const char* tiny = "1e-127";
  ASSERT_EQ(OCINumberFromText(c.err, reinterpret_cast<const OraText*>(tiny), 6, nullptr, 0, nullptr, 0, &num),
            OCI_SUCCESS);
  const OraText* nm[] = {reinterpret_cast<const OraText*>("N")};
  ub4 len[] = {1};
  ASSERT_EQ(OCIObjectSetAttr(c.env, c.err, obj, nullptr, lim, nm, len, 1, nullptr, 0, OCI_IND_NOTNULL, nullptr, &num),
            OCI_SUCCESS);
  void* ind = nullptr;
  OCIObjectGetInd(c.env, c.err, obj, &ind);
  char msgid[33];
  ASSERT_EQ(ocisTestStorePayload(c.svc, c.err, "SCOTT.LQ", lim, obj, ind, msgid), OCI_SUCCESS);
  ASSERT_EQ(OCITransCommit(c.svc, c.err, 0), OCI_SUCCESS);
  OCIObjectFree(c.env, c.err, obj, OCI_OBJECTFREE_FORCE);
  // Behind it in the queue's order (the producer's priority is 1).
  const std::string later = LimText(kN, "7.");
  ASSERT_EQ(PutOne(Cmd("LQ", "-P 2"), later).first, 0);

  for (int attempt = 0; attempt < 2; ++attempt) {
    const Taken got = TakeAll(Cmd("LQ"));
    EXPECT_EQ(got.rc, -1103);
    EXPECT_EQ(got.data, "");
    EXPECT_NE(got.reason.find("NUMBER N is 128 characters, over the 127 object text reads"), std::string::npos)
        << got.reason;
    EXPECT_NE(got.reason.find("a get card with -NODATA removes it"), std::string::npos) << got.reason;
  }
  const Taken removed = TakeAll(Cmd("LQ", "-NODATA -HDR"), 2, 1);
  EXPECT_EQ(removed.rc, 0) << removed.reason;
  EXPECT_NE(removed.data.find("<Priority>1</Priority>"), std::string::npos) << removed.data;
  // Only the message that blocked went: the one behind it is the next get's.
  const Taken next = TakeAll(Cmd("LQ"));
  EXPECT_EQ(next.rc, 0) << next.reason;
  EXPECT_EQ(next.data, Framed(later));
}

// A LOB the client hands over in pieces is read to its end; one that comes
// short of the length the client gave fails the get with the reason, and
// the message is kept for a later get.
TEST_F(TaqTest, LobsAreReadToTheEndOrTheGetFails) {
  const std::string thai = Repeat("\xE0\xB8\x81\xE0\xB8\x82", 2000);
  const std::string blob = BlobField(Repeat(std::string("\x80\xBF\x00\xFF", 4), 3000));
  ASSERT_EQ(PutOne(Cmd("LQ"), LimText(kC, thai)).first, 0);
  ASSERT_EQ(PutOne(Cmd("LQ"), LimText(kB, blob)).first, 0);
  ocisTestLimitLobReads(1000, 0);
  Taken got = TakeAll(Cmd("LQ"), 1);
  EXPECT_EQ(got.rc, 0) << got.reason;
  EXPECT_EQ(got.data, Framed(LimText(kC, thai)) + Framed(LimText(kB, blob)));

  ocisTestLimitLobReads(0, 5000);
  got = TakeAll(Cmd("LQ"));
  ocisTestLimitLobReads(0, 0);
  EXPECT_EQ(got.rc, -24);
  EXPECT_NE(got.reason.find("CLOB C holds 4000 characters, 1667 came from the database"), std::string::npos)
      << got.reason;
  EXPECT_NE(got.reason.find("stays on the queue"), std::string::npos) << got.reason;
  got = TakeAll(Cmd("LQ"));
  EXPECT_EQ(got.rc, 0) << got.reason;
  EXPECT_EQ(got.data, Framed(LimText(kC, thai)) + Framed(LimText(kB, blob)));
}
