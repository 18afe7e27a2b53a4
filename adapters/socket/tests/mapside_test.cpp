// The map side of libt4sockt.so bound by name, as the engine binds it:
// descriptors and exports, request and reply against a socat echo in every
// framing (IPv4 and IPv6), sharing one socket between two output cards, bad
// command lines, sends that time out, and the codes of failed reads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "adapter_config.h"
#include "adapters/socket/tests/card.h"
#include "adapters/socket/tests/peer.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

std::string Lib() { return LibDir() + "/libt4sockt.so"; }

class SocketCards : public ::testing::Test {
 protected:
  AdapterHost host_{Lib(), "t4sockt"};
};

TEST_F(SocketCards, DescriptorsAndExportsAreExactlyThePublishedOnes) {
  const char* roles[] = {"InitializeAdapter", "ShutdownAdapter", "Get", "Put", "PauseAdapter", "ContinueAdapter",
                         "ValidateCommand", "CompareConnections", "Connect", "Disconnect", "ValidateConnection",
                         "FreeAdapterParms"};
  for (int k = 0; k < ADAPTER_ROLE_COUNT; ++k) {
    EXPECT_STREQ(host_.Config50().names[k], roles[k]);
    EXPECT_NE(host_.Role(AdapterRole(k)), nullptr) << roles[k];
  }
  auto* cfg = static_cast<const AdapterConfig*>(host_.Symbol("t4sockt_config"));
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->size, 160u);
  EXPECT_EQ(cfg->CreateAdapterInstance, nullptr);
  EXPECT_STREQ(cfg->resourceTemplate, "");
  const int32_t values[] = {27, 28, 1, 0, 0, 1, 0, 1, 7, 2, 3, 1, 2, 1, 0, 1, 1, 5, 3, 7, 1, 1};
  for (int i = 0; i < ADAPTER_CONFIG_VALUES; ++i) EXPECT_EQ(cfg->values[i], values[i]) << i;

  ProcessResult nm = RunProcess({"/usr/bin/nm", "-D", "--defined-only", Lib()});
  ASSERT_EQ(nm.exit_code, 0);
  std::set<std::string> got;
  std::istringstream in(nm.out);
  std::string addr, type, name;
  while (in >> addr >> type >> name)
    if (name[0] != '_') got.insert(name);
  std::set<std::string> want(std::begin(roles), std::end(roles));
  want.insert({"t4sockt_config50", "t4sockt_config", "IsSameResource", "gettimestring", "printIPv6",
               "determineIPtype"});
  EXPECT_EQ(got, want);
}

struct Framing {
  const char* options;
  std::string request;
  std::string reply;
};

TEST_F(SocketCards, RequestAndReplyAgainstSocatEchoInEveryFraming) {
  const Framing framings[] = {
      {"", "hello", "hello"},
      {"-ISIZED", "hello", "hello"},
      {"-FIXED 8", "abc", std::string("abc\0\0\0\0\0", 8)},
      {"-EOM 0x0D0A", "line", "line"},
      {"-EOF", "to the end", "to the end"},
      {"-DHDR HDR:", "junkHDR:payload", "payload"},
      {"-EOM \"<>\" -DHDR 0x2323", "a##b", "b"},
  };
  for (bool ipv6 : {false, true}) {
    SocatEcho echo(ipv6);
    for (const Framing& f : framings) {
      std::string cmd = std::string("-HOST ") + (ipv6 ? "::1" : "127.0.0.1") + " -PORT " +
                        std::to_string(echo.port()) + " -LSN 5 " + f.options;
      Card card(host_, cmd);
      ASSERT_TRUE(card.Open()) << cmd << ": " << card.message();
      EXPECT_EQ(card.Get(f.request), f.reply) << cmd;
      EXPECT_EQ(card.rc(), 0) << card.message();
      card.Disconnect();
    }
  }
}

TEST_F(SocketCards, TwoOutputCardsToOneHostAndPortShareASocket) {
  TempDir dir("t4socktcollect");
  SocatCollect collect(dir / "got.bin");
  std::string cmd = "-HOST 127.0.0.1 -PORT " + std::to_string(collect.port());
  Card first(host_, cmd, false), second(host_, cmd, false), other(host_, cmd + " -ROC 0", false, 2);
  ASSERT_TRUE(first.Open()) << first.message();
  ASSERT_EQ(second.Validate(), 0);
  EXPECT_EQ(second.Reuse(first), 1);
  ASSERT_EQ(other.Validate(), 0);
  EXPECT_EQ(other.Reuse(first), 0);  // another map instance, no reuse wanted
  EXPECT_EQ(first.Put("one"), 0);
  EXPECT_EQ(second.Put("two"), 0);
  first.Disconnect();
  second.Disconnect();  // already disconnected through the first: not closed twice
  first.Free();
  EXPECT_EQ(second.Put("late"), -1);  // the shared socket is gone; nothing freed is touched
  EXPECT_EQ(collect.Finish(), Sized("one") + Sized("two"));
}

// Every option that reads a value, under each of its names, with the line
// ending after it or another option following: the card is refused and its
// text names the option (never the local host, quantity 1 and the like).
TEST_F(SocketCards, EveryOptionWithoutItsValueIsRefusedByName) {
  const char* const needing[] = {"-HOST", "-H",       "-SERVICE", "-PORT", "-P",   "-LSN",   "-QTY",
                                 "-NEM",  "-DHDR",    "-FIXED",   "-FS",   "-EOM", "-WNDSIZE", "-MODE",
                                 "-M",    "-CCON",    "-CC",      "-ROC",  "-REUSEOLDCONN", "-MEM", "-SOC"};
  for (const char* option : needing) {
    for (const std::string& line : {"-PORT 5000 " + std::string(option) + " -SIZED",
                                    "-PORT 5000 -HOST 127.0.0.1 " + std::string(option)}) {
      SCOPED_TRACE(line);
      Card card(host_, line);
      EXPECT_EQ(card.Validate(), -1);
      EXPECT_EQ(card.record().nReturn, -9);
      EXPECT_EQ(card.message(), std::string("The_command_line_is_invalid:_") + option + "_has_no_value");
    }
  }
  Card quoted(host_, "-PORT 5000 -HOST 127.0.0.1 -DHDR \"\" -SIZED");
  EXPECT_EQ(quoted.Validate(), 0) << "a value given as empty is a value";
  quoted.Free();
}

// A refused command is written to the trace with any password masked, the
// adapter having no such option: on its own, quoted, or joined.
TEST_F(SocketCards, ARefusedCommandReachesTheTraceWithItsPasswordMasked) {
  TempDir dir("socktpw");
  const std::string secret = "Tiger7x";
  const std::string spellings[] = {"-PW " + secret, "-pass '" + secret + " b'", "-PW" + secret};
  int n = 0;
  for (const std::string& spelt : spellings) {
    SCOPED_TRACE(spelt);
    const std::string trace = dir / ("spelt" + std::to_string(++n) + ".log");
    Card card(host_, "-T " + trace + " -HOST 127.0.0.1 -LSN 5 6 " + spelt);
    EXPECT_EQ(card.Validate(), -1);
    const std::string text = ReadFile(trace);
    EXPECT_NE(text.find("cmd line = -T"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // A new trace is the server user's alone.
    struct stat st {};
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(SocketCards, BadCommandLinesGiveTheUnderscoreTexts) {
  struct Case {
    std::string cmd;
    int rc;
    const char* text;
  } cases[] = {
      {"-PORT 5000 -LSN 5 6", -9, "The_command_line_is_invalid"},
      {"-HOST no.such.host.invalid -PORT 5000", -10, "The_command_line_specified_an_invalid_host_name"},
      {"-SERVICE nonexistent_svc", -11, "The_command_line_specified_an_invalid_service_name"},
      {"-HOST 127.0.0.1", 1, "An_unspecified_error"},
      // Addresses and descriptors that no listener handed out are refused.
      {"-HOST 127.0.0.1 -PORT 5000 -MEM 0x1234 -SOC 0", -9, "The_command_line_is_invalid"},
      {"-HOST 127.0.0.1 -PORT 5000 -MODE S -MEM (nil) -SOC 2", -9, "The_command_line_is_invalid"},
  };
  for (const Case& c : cases) {
    Card card(host_, c.cmd);
    EXPECT_EQ(card.Validate(), -1) << c.cmd;
    EXPECT_EQ(card.record().nReturn, c.rc) << c.cmd;
    EXPECT_EQ(card.message(), c.text) << c.cmd;
  }
  Card server(host_, "-HOST 127.0.0.1 -PORT 5000 -MODE SERVER");
  ASSERT_EQ(server.Validate(), 0);
  EXPECT_EQ(server.Connect(), -1);
  EXPECT_EQ(server.message(), "Server_mode_is_allowed_only_when_called_from_Event_Server");
  Card refused(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(FreePort()));
  ASSERT_EQ(refused.Validate(), 0);
  EXPECT_EQ(refused.Connect(), -1);
  EXPECT_EQ(refused.message(), "Cannot_connect_to_remote_machine");
  // A -SOC without a listener's event takes over no descriptor.
  TcpServer peer;
  Card soc(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -SOC 0");
  ASSERT_TRUE(soc.Open());
  Fd s = peer.Accept();
  EXPECT_EQ(soc.Put("x"), 0);
  EXPECT_EQ(ReadN(s.get(), 5), Sized("x"));
}

// Messages far larger than the socket's buffers leave in many partial sends:
// each must still arrive whole, with its prefix, padding or marker.
TEST_F(SocketCards, LargeMessagesArriveWholeInEveryFraming) {
  const std::string big(3 << 20, 'q');
  struct Case {
    std::string options, data, wire;
  } cases[] = {
      {"", big, Sized(big)},
      {"-ISIZED", big, Sized(big, true)},
      {"-EOM 0x0D0A", big, big + "\r\n"},
      {"-FIXED 900000", "abc", "abc" + std::string(900000 - 3, '\0')},    // padding from shared zeros
      {"-FIXED 1200000", "abc", "abc" + std::string(1200000 - 3, '\0')},  // longer padding: a zeroed copy
      {"-FIXED 5", big, big.substr(0, 5)},
  };
  for (const Case& c : cases) {
    TcpServer peer;
    Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -LSN 10 " + c.options, false);
    ASSERT_TRUE(card.Open()) << c.options;
    Fd s = peer.Accept();
    std::string got;
    std::thread reader([&] { got = ReadAll(s.get()); });
    EXPECT_EQ(card.Put(c.data), 0) << c.options << ": " << card.message();
    EXPECT_EQ(card.Put(c.data), 0) << c.options << ": " << card.message();
    card.Disconnect();
    reader.join();
    EXPECT_TRUE(got == c.wire + c.wire) << c.options << ": " << got.size() << " bytes";
  }
}

TEST_F(SocketCards, SendTimeOutHoldsWhenThePeerStopsReading) {
  TcpServer peer;
  Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -LSN 1", false);
  ASSERT_TRUE(card.Open());
  Fd s = peer.Accept();
  std::string big(64 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(card.Put(big), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(card.message(), "Timeout_on_waiting_for_data_to_come");
}

TEST_F(SocketCards, FailedReadsReportWhatWentWrong) {
  TcpServer peer;
  std::string cmd = "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -LSN 5";
  {
    Card card(host_, cmd);
    ASSERT_TRUE(card.Open());
    Fd s = peer.Accept();
    WriteAll(s.get(), std::string("\xff\xff\xff\xf0", 4));  // 4 GB announced
    EXPECT_EQ(card.Get(), "");
    EXPECT_EQ(card.rc(), -1);
    // The refusal names the cap and the setting that moves it, not a lack of memory.
    EXPECT_EQ(card.message(), "Message_over_268435456_bytes_(ZN_SOCKET_MAX_MESSAGE_BYTES)");
  }
  {
    Card card(host_, cmd);
    ASSERT_TRUE(card.Open());
    Fd s = peer.Accept();
    WriteAll(s.get(), Sized("cut short").substr(0, 7));
    struct linger lg = {1, 0};  // a reset in the middle of the message
    setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    s = Fd();
    card.Get();
    EXPECT_EQ(card.rc(), -1);
    EXPECT_EQ(card.message(), "A_socket_error");
  }
  {
    // A card's read takes its room from the one all connections share: a
    // message that needs more than that room is refused, naming its setting.
    setenv("ZN_SOCKET_MAX_HELD_BYTES", "1000", 1);
    ASSERT_EQ(host_.Call(ADAPTER_ROLE_INITIALIZE, nullptr), 0);
    unsetenv("ZN_SOCKET_MAX_HELD_BYTES");
    Card card(host_, cmd);
    ASSERT_TRUE(card.Open());
    Fd s = peer.Accept();
    WriteAll(s.get(), Sized(std::string(2000, 'm')));
    EXPECT_EQ(card.Get(), "");
    EXPECT_EQ(card.rc(), -1);
    EXPECT_EQ(card.message(), "Messages_held_from_peers_over_1000_bytes_(ZN_SOCKET_MAX_HELD_BYTES)");
    ASSERT_EQ(host_.Call(ADAPTER_ROLE_INITIALIZE, nullptr), 0);
  }
  {
    // An -ISIZED prefix below its own four bytes fails the read with the
    // no-memory code, as callers know it, and a text that says why.
    TempDir dir("socktisized");
    Card card(host_, cmd + " -ISIZED -TE " + (dir / "t.log"));
    ASSERT_TRUE(card.Open());
    Fd s = peer.Accept();
    WriteAll(s.get(), std::string("\0\0\0\2", 4));
    EXPECT_EQ(card.Get(), "");
    EXPECT_EQ(card.rc(), -1);
    EXPECT_EQ(card.record().nReturn, -6);
    EXPECT_EQ(card.message(), "ISIZED_length_prefix_below_its_own_4_bytes");
    card.Free();
    EXPECT_NE(ReadFile(dir / "t.log").find("Length prefix 2 on socket"), std::string::npos)
        << ReadFile(dir / "t.log");
  }
  {
    Card card(host_, cmd + " -QTY 3");
    ASSERT_TRUE(card.Open());
    Fd s = peer.Accept();
    WriteAll(s.get(), Sized("a") + Sized("b"));
    s = Fd();  // closed after two of three: what came is delivered
    EXPECT_EQ(card.Get("", 0), "ab");
    EXPECT_EQ(card.rc(), 0);
  }
}

// What an empty or over-long card sends, per framing, as socat receives
// it: an empty sized card is its prefix alone (an empty message); an empty
// card in the other framings sends nothing; a card longer than -FIXED is cut
// to its frame, and the trace names what was dropped, also with -TE.
TEST_F(SocketCards, EmptyAndOverlongCardsOnTheWire) {
  const struct Row {
    const char* options;
    std::string data;
    std::string wire;
    const char* traced;  // in the -TE trace, or ""
  } rows[] = {
      {"", "", std::string("\0\0\0\0", 4), ""},
      {"-ISIZED", "", std::string("\0\0\0\4", 4), ""},
      {"-FIXED 4", std::string(1 << 20, 'x'), "xxxx",
       "Put: the card's 1048576 bytes are over the fixed message size of 4 (-FIXED): the first 4 are sent, the "
       "other 1048572 are dropped"},
      {"-FIXED 4", "abcd", "abcd", ""},
      {"-FIXED 4", "", "", ""},
      {"-EOM 0x0D0A", "", "", ""},
      {"-EOF", "", "", ""},
  };
  TempDir dir("socktempty");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options + std::string(" with ") + std::to_string(row.data.size()) + " bytes");
    SocatCollect collect(dir / ("got" + std::to_string(++n) + ".bin"));
    const std::string trace = dir / ("t" + std::to_string(n) + ".log");
    Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(collect.port()) + " -TE " + trace + " " + row.options,
              false);
    ASSERT_TRUE(card.Open()) << card.message();
    EXPECT_EQ(card.Put(row.data), 0) << card.message();
    card.Disconnect();
    card.Free();
    EXPECT_EQ(collect.Finish(), row.wire);
    const std::string text = ReadFile(trace);
    if (row.traced[0] != '\0') EXPECT_NE(text.find(row.traced), std::string::npos) << text;
    else EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  }
}

// An empty message between two end-of-message markers is one NUL byte: the
// marker alone cannot be told from no message, so the reader makes it one.
TEST_F(SocketCards, AnEmptyMarkedMessageIsOneNulByte) {
  TcpServer peer;
  Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -EOM 0x0D0A -QTY 3 -LSN 5");
  ASSERT_TRUE(card.Open());
  Fd s = peer.Accept();
  WriteAll(s.get(), "A\r\n\r\nB\r\n");
  EXPECT_EQ(card.Get("", 0), std::string("A\0B", 3));
  EXPECT_EQ(card.rc(), 0) << card.message();
}

TEST_F(SocketCards, AFetchUnitBelowTheQuantityDeliversTheUnitAndReadsTheRest) {
  TcpServer peer;
  Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -QTY 5 -LSN 2");
  ASSERT_TRUE(card.Open());
  Fd s = peer.Accept();
  WriteAll(s.get(), Sized("1") + Sized("2") + Sized("3") + Sized("4") + Sized("5") + Sized("6"));
  EXPECT_EQ(card.Get("", 2), "12");
  EXPECT_EQ(card.Get("", 1), "6");  // 3 to 5 were read off and dropped with the first get
}

// Messages that arrive in one piece are still counted out per fetch unit
// and quantity; what is beyond them stays on the socket.
TEST_F(SocketCards, BurstsTakeMessagesThatCameTogetherUpToTheirUnit) {
  TcpServer peer;
  Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -QTY 3 -LSN 2");
  ASSERT_TRUE(card.Open());
  Fd s = peer.Accept();
  WriteAll(s.get(), Sized("a") + Sized("b") + Sized("c") + Sized("d"));
  EXPECT_EQ(card.Get("", 2, 1), "ab");
  EXPECT_EQ(card.record().dwRecords, 2u);
  EXPECT_EQ(card.record().bBurst, 1);
  EXPECT_EQ(card.Get("", 2, 1), "c");  // the quantity's last
  EXPECT_EQ(card.record().bBurst, 0);
  Card next(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -LSN 2");
  ASSERT_EQ(next.Validate(), 0);
  ASSERT_EQ(next.Reuse(card), 1);
  EXPECT_EQ(next.Get("", 1), "d");
}

TEST_F(SocketCards, VerboseTraceShowsContentUpToTheLimit) {
  TempDir dir("t4sockttrace");
  SocatEcho echo;
  const std::string big(300, 'b');
  for (const char* limit : {"", "-1"}) {
    if (*limit) setenv("ZN_SOCKET_MAX_BYTES_IN_TRACE_MESSAGE", limit, 1);
    host_.Call(ADAPTER_ROLE_INITIALIZE, nullptr);  // takes the limit
    std::string trace = dir / (std::string("v") + limit + ".log");
    Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(echo.port()) + " -LSN 5 -TV \"" + trace + "\"");
    ASSERT_TRUE(card.Open()) << card.message() << " " << trace;
    EXPECT_EQ(card.Get(big), big);
    card.Disconnect();
    card.Free();
    std::string text = ReadFile(trace);
    if (*limit) {
      EXPECT_NE(text.find("Message size: 300, full content:\n\t\t" + big), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("Message size: 300, partial content (up to 256 bytes):\n\t\t" + big.substr(0, 256) + "\n"),
                std::string::npos) << text;
    }
    EXPECT_NE(text.find("Disconnect (Total Conns:"), std::string::npos);
  }
  unsetenv("ZN_SOCKET_MAX_BYTES_IN_TRACE_MESSAGE");
}

TEST_F(SocketCards, ValidateConnectionSeesAClosedPeer) {
  TcpServer peer;
  Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()));
  ASSERT_TRUE(card.Open());
  Fd s = peer.Accept();
  EXPECT_EQ(host_.Call(ADAPTER_ROLE_VALIDATE_CONNECTION, &card.record()), 0);
  s = Fd();
  WaitFor([&] { return host_.Call(ADAPTER_ROLE_VALIDATE_CONNECTION, &card.record()) == -1; },
          std::chrono::seconds(5));
  EXPECT_EQ(host_.Call(ADAPTER_ROLE_VALIDATE_CONNECTION, &card.record()), -1);
}

}  // namespace
}  // namespace qrx::test
