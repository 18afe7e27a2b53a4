// Database functions of maps in event-server runs: the real launcher runs a
// map whose rule calls dbquery and dblookup on a database a query file
// declares, on an SQLite file and on a private PostgreSQL cluster; the
// output holds exactly the rows the databases' own command-line clients
// give for the same queries, and a bad query or an unknown database fails
// the run with the database's or the adapter's own text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/pgcluster.h"
#include "tests/support/qdq/fixtures.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::RunProcess;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
namespace q = qrx::qsl;

const char kSchema[] =
    "CREATE TABLE items(id integer NOT NULL, name varchar(20), amount numeric(10,2));"
    "INSERT INTO items VALUES (1, 'one', 1.5), (2, 'two', NULL), (3, 'three', 30);";
const char kQuery[] = "SELECT id, name, amount FROM items ORDER BY id";
const char kLookup[] = "SELECT name FROM items WHERE id = 2";

// A hostile PostgreSQL server on loopback: it speaks enough of the start-up
// to let any client in, then treats a statement by its text: one naming
// "silent" is never answered, one naming "stream" gets rows for ever. It
// counts the cancel requests it receives.
class HostilePgPeer {
 public:
  HostilePgPeer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HostilePgPeer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : sessions_) t.join();
    if (listen_ >= 0) close(listen_);
  }
  int port() const { return port_; }
  int queries() const { return queries_; }
  int cancels() const { return cancels_; }

 private:
  // Waits for bytes while the peer runs; false once it stops or the client left.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  bool ReadExact(int fd, void* to, size_t n) {
    auto* at = static_cast<char*>(to);
    while (n > 0) {
      if (!Readable(fd)) return false;
      ssize_t got = recv(fd, at, n, 0);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static void Put32(std::string& s, uint32_t v) {
    v = htonl(v);
    s.append(reinterpret_cast<const char*>(&v), 4);
  }
  static void Put16(std::string& s, uint16_t v) {
    v = htons(v);
    s.append(reinterpret_cast<const char*>(&v), 2);
  }
  static std::string Message(char type, const std::string& body) {
    std::string m(1, type);
    Put32(m, static_cast<uint32_t>(body.size() + 4));
    return m + body;
  }
  static bool SendAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void Accept() {
    while (Readable(listen_)) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) sessions_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }
  // The start-up: SSL and GSS requests refused, a cancel counted, anyone
  // let in.
  bool StartUp(int fd) {
    for (;;) {
      uint32_t length = 0, code = 0;
      if (!ReadExact(fd, &length, 4) || !ReadExact(fd, &code, 4)) return false;
      length = ntohl(length);
      code = ntohl(code);
      if (length < 8 || length > 10000) return false;
      std::string rest(length - 8, '\0');
      if (!ReadExact(fd, rest.data(), rest.size())) return false;
      if (code == 80877103 || code == 80877104) {  // SSL, GSS encryption: not here
        if (!SendAll(fd, "N")) return false;
        continue;
      }
      if (code == 80877102) {  // a cancel request
        ++cancels_;
        return false;
      }
      std::string hello = Message('R', std::string(4, '\0'));
      const std::pair<std::string, std::string> settings[] = {
          {"server_version", "15.0"}, {"client_encoding", "UTF8"}, {"standard_conforming_strings", "on"}};
      for (const auto& [name, value] : settings) hello += Message('S', name + '\0' + value + '\0');
      std::string key;
      Put32(key, 4242);
      Put32(key, 99);
      hello += Message('K', key) + Message('Z', "I");
      return SendAll(fd, hello);
    }
  }
  void Serve(int fd) {
    if (!StartUp(fd)) return;
    std::string seen;
    while (Readable(fd)) {
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      seen.append(buffer, static_cast<size_t>(n));
      if (seen.find("silent") != std::string::npos) {
        ++queries_;
        seen.clear();  // and never a word back
      } else if (seen.find("stream") != std::string::npos) {
        ++queries_;
        Stream(fd);
        return;
      }
    }
  }
  void Stream(int fd) {
    std::string head = Message('1', "") + Message('2', "");
    std::string field = std::string("x") + '\0';
    Put32(field, 0);
    Put16(field, 0);
    Put32(field, 25);
    Put16(field, 0xffff);
    Put32(field, 0xffffffff);
    Put16(field, 0);
    std::string fields;
    Put16(fields, 1);
    head += Message('T', fields + field);
    std::string row;
    Put16(row, 1);
    Put32(row, 1000);
    row += std::string(1000, 'r');
    std::string rows;
    for (int i = 0; i < 64; ++i) rows += Message('D', row);
    if (!SendAll(fd, head)) return;
    while (!stop_ && SendAll(fd, rows)) {
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0}, cancels_{0};
  std::thread acceptor_;
  std::list<std::thread> sessions_;
};

// One map per case, all on the same watch shape: in/<case>*.txt starts it,
// out/<name>.txt gets the rule's result.
class DbFunctions : public ::testing::Test {
 protected:
  // A query file in the maps folder declaring database SHOP.
  // xml: the XML form (read through the XML library against the schema in
  // the home's src folder), else the keyword form.
  void DeclareDatabase(const std::string& source, const std::string& user, const std::string& password,
                       bool xml = false) {
    qdqtest::Fixture f;
    f.database = "SHOP";
    f.design = f.run = source;
    f.user = user;
    f.password = password;
    f.sql = kQuery;
    if (xml) {
      qrx::test::MakeDirs(home_ / "src");
      WriteFile(home_ / "src/qdq.xsd", ReadFile(std::string(QDQ_SOURCE_DIR) + "/qdq.xsd"));
    }
    WriteFile(home_ / "maps/shop.qdq", xml ? qdqtest::XmlForm(f) : qdqtest::KeywordForm(f));
  }

  void AddMap(const std::string& name, const std::string& rule) {
    WriteFile(home_ / ("maps/" + name + ".qmc"),
              "QRXMAP 1\n"
              "input\n  name In\n  type file\n  resource in/x.txt\nend\n"
              "output\n  name Out\n  type file\n  resource out/x.txt\n  rule " + rule + "\nend\n");
    q::Watch w = LauncherHome::UpperWatch();
    w.mapFile = "maps/" + name + ".qmc";
    w.mapName = name;
    w.inputs[0].source = "../in/" + name + "*.txt";
    w.outputs[0].target = "../out/" + name + "*.txt";
    w.outputs[0].rollback = 1;  // a failed run leaves no output
    // The run's audit log carries a failed run's text.
    w.eo.auditLocation = "../logs/" + name + ".log";
    w.eo.raw = {{20, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}};
    watches_.push_back(w);
  }

  void Start() {
    qrx::test::MakeDirs(home_ / "logs");
    home_.WriteIni();
    home_.WriteSystem("db.qsl", watches_);
    launcher_ = home_.Start();
    ASSERT_TRUE(home_.WaitRunning()) << home_.Report() << home_.MessageLog();
  }

  // Drops in/<name>1.txt and waits for its run to end: the output written,
  // or the input consumed by a failed run.
  void Trigger(const std::string& name) {
    WriteFile(home_ / ("in/" + name + "1.txt"), "go\n");
    ASSERT_TRUE(WaitFor([&] { return !FileExists(home_ / ("in/" + name + "1.txt")); }, 30s))
        << home_.Report() << home_.MessageLog();
  }

  std::string Output(const std::string& name) { return ReadFile(home_ / ("out/" + name + "1.txt")); }
  std::string Audit(const std::string& name) { return ReadFile(home_ / ("logs/" + name + ".log")); }
  // The audit log is placed as the run ends, which may come after its input
  // is gone: a test that has not stopped the server waits for the text.
  bool AuditSays(const std::string& name, const std::string& text) {
    return WaitFor([&] { return Audit(name).find(text) != std::string::npos; }, 30s);
  }

  void Stop() { home_.StopCleanly(*launcher_); }

  // Rules shared by both databases: the rows and a lookup, a bad query, an
  // unknown database and a text of two statements.
  void AddCases() {
    const std::string shop = "-MDQ shop.qdq -DBNAME SHOP";
    AddMap("rows", "concat(dbquery(\"" + shop + "\", \"" + kQuery + "\"), \"--\\n\", dblookup(\"" + shop +
                       "\", \"" + kLookup + "\"))");
    AddMap("badsql", "dbquery(\"" + shop + "\", \"SELECT nope FROM items\")");
    AddMap("nodb", "dbquery(\"-MDQ shop.qdq -DBNAME NODB\", \"SELECT 1\")");
    AddMap("twostmt", "dbquery(\"" + shop + "\", \"SELECT 1; DELETE FROM items\")");
  }

  LauncherHome home_;
  std::vector<q::Watch> watches_;
  std::unique_ptr<qrx::test::Process> launcher_;
};

TEST_F(DbFunctions, SqliteRowsMatchTheSqliteClient) {
  std::string db = home_ / "maps/shop.db";
  auto made = RunProcess({"/usr/bin/sqlite3", db, kSchema});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // A relative source in the query file is found beside the map.
  DeclareDatabase("shop.db", "", "unused");
  AddCases();
  // A data source named in the text itself, beside the map.
  AddMap("direct", "dblookup(\"-SOURCE shop.db\", \"" + std::string(kLookup) + "\")");
  Start();
  for (const char* name : {"rows", "badsql", "nodb", "twostmt", "direct"}) Trigger(name);
  auto rows = RunProcess({"/usr/bin/sqlite3", db, kQuery});
  auto lookup = RunProcess({"/usr/bin/sqlite3", db, kLookup});
  ASSERT_EQ(rows.exit_code, 0);
  ASSERT_NE(rows.out, "");
  // The CLI ends the lookup's one value with a line feed; dblookup does not.
  EXPECT_EQ(Output("rows"), rows.out + "--\n" + lookup.out.substr(0, lookup.out.size() - 1));
  EXPECT_EQ(Output("direct"), "two");
  EXPECT_FALSE(FileExists(home_ / "out/badsql1.txt"));
  EXPECT_FALSE(FileExists(home_ / "out/nodb1.txt"));
  EXPECT_FALSE(FileExists(home_ / "out/twostmt1.txt"));
  Stop();
  EXPECT_NE(Audit("badsql").find("<Message>The map was stopped by a FAIL function:-1 no such column: nope</Message>"), std::string::npos) << Audit("badsql");
  // The report log's MAP ERROR block gives the database's own text too (the
  // audit log is off by default).
  const std::string report = home_.Report();
  EXPECT_NE(report.find("Return code:         30 (The map was stopped by a FAIL function)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Reason:              -1 no such column: nope\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Reason:              -1 database NODB is not declared in shop.qdq\n"), std::string::npos)
      << report;
  EXPECT_NE(Audit("nodb").find("-1 database NODB is not declared in shop.qdq"), std::string::npos) << Audit("nodb");
  EXPECT_NE(Audit("twostmt").find("-1 only one SQL statement may be run at a time"), std::string::npos) << Audit("twostmt");
  EXPECT_EQ(RunProcess({"/usr/bin/sqlite3", db, "SELECT count(*) FROM items"}).out, "3\n");
}

// Many runs of a dbquery map at once, each reading the query file on its own
// worker: every run answers with the rows, and the server keeps running
// through rounds of 16 files dropped together.
TEST_F(DbFunctions, ManyRunsAtOnceEachReadTheQueryFile) {
  std::string db = home_ / "maps/shop.db";
  ASSERT_EQ(RunProcess({"/usr/bin/sqlite3", db, kSchema}).exit_code, 0);
  DeclareDatabase("shop.db", "", "unused", true);
  AddMap("many", "dbquery(\"-MDQ shop.qdq -DBNAME SHOP\", \"" + std::string(kQuery) + "\")");
  watches_.back().eo.workFileMode = 2;  // work in memory: the watch's runs overlap
  Start();
  const std::string rows = RunProcess({"/usr/bin/sqlite3", db, kQuery}).out;
  ASSERT_NE(rows, "");
  qrx::test::MakeDirs(home_ / "stage");
  const int kRounds = 3, kFiles = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
      names.push_back("many" + std::to_string(round) + "_" + std::to_string(i) + ".txt");
      WriteFile(home_ / ("stage/" + names.back()), "go\n");
    }
    // Renamed in one after the other, so the watch sees them all at once.
    for (const std::string& n : names)
      ASSERT_EQ(rename((home_ / ("stage/" + n)).c_str(), (home_ / ("in/" + n)).c_str()), 0);
    ASSERT_TRUE(WaitFor([&] {
      if (!launcher_->running()) return true;
      for (const std::string& n : names)
        if (FileExists(home_ / ("in/" + n)) || !FileExists(home_ / ("out/" + n))) return false;
      return true;
    }, 60s)) << home_.MessageLog();
    ASSERT_TRUE(launcher_->running()) << "the server ended by signal " << launcher_->Wait(1s).signal;
    for (const std::string& n : names) EXPECT_EQ(ReadFile(home_ / ("out/" + n)), rows) << n;
  }
  Stop();
}

TEST_F(DbFunctions, PostgresRowsMatchPsql) {
  if (!qrx::test::PgCluster::Available()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
  qrx::test::PgCluster pg;
  ASSERT_TRUE(pg.ok()) << pg.error();
  auto r = pg.Psql("postgres", "CREATE DATABASE shop");
  if (r.exit_code == 0) r = pg.Psql("shop", kSchema);
  if (r.exit_code == 0) r = pg.Psql("shop", "CREATE ROLE mapper LOGIN PASSWORD 'm@p s3cret'; GRANT SELECT, DELETE ON items TO mapper");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The user logs in with the query file's password only.
  ASSERT_TRUE(pg.RequirePassword("mapper"));
  DeclareDatabase(pg.Uri("shop"), "mapper", "m@p s3cret");
  AddCases();
  Start();
  for (const char* name : {"rows", "badsql", "nodb", "twostmt"}) Trigger(name);
  auto rows = pg.Psql("shop", kQuery);
  auto lookup = pg.Psql("shop", kLookup);
  ASSERT_EQ(rows.exit_code, 0);
  ASSERT_NE(rows.out, "");
  EXPECT_EQ(Output("rows"), rows.out + "--\n" + lookup.out.substr(0, lookup.out.size() - 1));
  EXPECT_FALSE(FileExists(home_ / "out/badsql1.txt"));
  EXPECT_FALSE(FileExists(home_ / "out/nodb1.txt"));
  EXPECT_FALSE(FileExists(home_ / "out/twostmt1.txt"));
  Stop();
  EXPECT_NE(Audit("badsql").find("-1 column &quot;nope&quot; does not exist"), std::string::npos) << Audit("badsql");
  EXPECT_NE(Audit("nodb").find("-1 database NODB is not declared in shop.qdq"), std::string::npos) << Audit("nodb");
  EXPECT_NE(Audit("twostmt").find("-1 cannot insert multiple commands into a prepared statement"), std::string::npos) << Audit("twostmt");
  std::string report = home_.Report() + home_.MessageLog() + Audit("rows") + Audit("badsql");
  EXPECT_EQ(pg.Psql("shop", "SELECT count(*) FROM items").out, "3\n");
  EXPECT_EQ(report.find("m@p s3cret"), std::string::npos) << "the password is never logged";
}

// A database server that lets the client in and then never answers, or
// answers with rows for ever: the statement's deadline ends the first run
// and the cap on a result's bytes the second, each with its reason and a
// cancel sent to the server; and a run waiting on the silent server does not
// hold the stop, which cancels its statement.
TEST_F(DbFunctions, HostilePostgresPeerEndsTheRunNotTheServer) {
  HostilePgPeer peer;
  ASSERT_NE(peer.port(), 0);
  DeclareDatabase("postgresql://127.0.0.1:" + std::to_string(peer.port()) + "/shop?sslmode=disable", "mapper",
                  "secret");
  const std::string shop = "-MDQ shop.qdq -DBNAME SHOP";
  AddMap("silent", "dbquery(\"" + shop + "\", \"SELECT 'silent'\")");
  AddMap("stream", "dbquery(\"" + shop + "\", \"SELECT 'stream'\")");
  home_.SetEnv("QRX_DB_STATEMENT_TIMEOUT", "3");
  home_.SetEnv("QRX_DB_MAX_RESULT_BYTES", "1048576");
  Start();
  Trigger("silent");
  EXPECT_TRUE(AuditSays("silent", "the statement was cancelled: it took over 3 s (QRX_DB_STATEMENT_TIMEOUT)"))
      << Audit("silent");
  Trigger("stream");
  EXPECT_TRUE(AuditSays("stream", "the result holds over 1048576 bytes (QRX_DB_MAX_RESULT_BYTES)"))
      << Audit("stream");
  EXPECT_FALSE(FileExists(home_ / "out/silent1.txt"));
  EXPECT_FALSE(FileExists(home_ / "out/stream1.txt"));
  EXPECT_TRUE(WaitFor([&] { return peer.cancels() >= 2; }, 30s)) << peer.cancels();
  Stop();

  // The default deadline is long: the stop ends the waiting statement.
  home_.SetEnv("QRX_DB_STATEMENT_TIMEOUT", "");
  Start();
  const int before = peer.queries();
  WriteFile(home_ / "in/silent2.txt", "go\n");
  ASSERT_TRUE(WaitFor([&] { return peer.queries() > before; }, 30s)) << home_.MessageLog();
  launcher_->Signal(SIGUSR1);
  auto ended = launcher_->Wait(60s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err << home_.MessageLog();
  EXPECT_TRUE(WaitFor([&] { return peer.cancels() >= 3; }, 30s)) << peer.cancels();
}

}  // namespace
