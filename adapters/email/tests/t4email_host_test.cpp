// End-to-end tests of libt4email.so through an engine-side host that binds it
// by name, as the mapping engine does: descriptors, option sources, traces,
// refused protocols, results per thread and client counting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/adapters/adapter_host.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// The work directory is settled once per process, before the library runs.
class WorkDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("t4emailwork");
    setenv("QRX_TMP_DIR", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  static std::string Path() { return getenv("QRX_TMP_DIR"); }

 private:
  std::unique_ptr<TempDir> dir_;
};

const auto* gWorkDirEnv = ::testing::AddGlobalTestEnvironment(new WorkDirEnvironment);

class T4EmailHost : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("T4EMAIL_OPT");
    unsetenv("SS_DEBUG_FILE");
    unsetenv("SS_DEBUG_FILE_X");
    unlink((WorkDirEnvironment::Path() + "/t4email.ini").c_str());
  }

  // ParseMailCmd, then the clean-up call of MakeMailConn that releases the
  // instance. Returns the answer of ParseMailCmd.
  EXITPARAM Validate(const std::string& cmd, bool input = true, const char* map = nullptr) {
    EXITPARAM r = CardRecord(cmd.c_str(), input, map);
    host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
    EXITPARAM answer = r;
    Release(r);
    return answer;
  }

  void Release(EXITPARAM& r) {
    r.bCleanup = 1;
    host_.Call(ADAPTER_ROLE_CONNECT, &r);
    EXPECT_EQ(r.nReturn, 0);
  }

  AdapterHost host_{LibDir() + "/libt4email.so", "t4email"};
  TempDir tmp_{"t4email"};
};

TEST_F(T4EmailHost, DescriptorsNameTheEntries) {
  const AdapterConfig50& c = host_.Config50();
  const char* expected[ADAPTER_ROLE_COUNT] = {"", "", "GetMail", "PutMail", "", "",
                                              "ParseMailCmd", "CompareMailConn", "MakeMailConn",
                                              "", "", ""};
  for (int k = 0; k < ADAPTER_ROLE_COUNT; ++k) {
    ASSERT_NE(c.names[k], nullptr) << k;
    EXPECT_STREQ(c.names[k], expected[k]) << k;
    if (expected[k][0] != '\0') {
      EXPECT_NE(host_.Role(static_cast<AdapterRole>(k)), nullptr) << k;
    }
  }
  auto* config = static_cast<const AdapterConfig*>(host_.Symbol("t4email_config"));
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->size, 160u);
  EXPECT_EQ(config->InitializeLibrary, nullptr);
  EXPECT_STREQ(config->resourceTemplate, "-u % -server %");
  const int32_t values[22] = {27, 28, 0, 0, 0, 1, 1, 1, 7, 3, 3, 1, 2, 1, 0, 1, 7, 5, 3, 1, 1, 1};
  for (int i = 0; i < 22; ++i) EXPECT_EQ(config->values[i], values[i]) << i;

  for (const char* name : {"GetMailINET", "PutMailINET", "PutINETMail", "PutMailSMTP", "PutSMTPMail",
                           "GetINETMail", "GetMailPOP3", "GetPOP3Mail", "GetSMTPMail", "PutPOP3Mail",
                           "GetMAPIMail", "PutMAPIMail", "GetVIMMail", "PutVIMMail", "GetQUIRENMail",
                           "PutQUIRENMail", "g_nInits", "UnixMain", "UnixMain2", "SSInitializeLibrary",
                           "jumptable", "MaskPasswd"})
    EXPECT_NE(host_.Symbol(name), nullptr) << name;
  for (const char* name : {"EMailFlags", "POP3Flags", "GetMailCoreInfo", "mcGetMail", "DoFreeMem"})
    EXPECT_EQ(host_.Symbol(name), nullptr) << name;

  struct Jump {
    const char* name;
    int (*entry)(EXITPARAM*);
  };
  auto* table = static_cast<const Jump*>(host_.Symbol("jumptable"));
  int n = 0;
  int (*quiren)(EXITPARAM*) = nullptr;
  for (; table[n].name != nullptr; ++n)
    if (std::string(table[n].name) == "GetMailQUIREN") quiren = table[n].entry;
  EXPECT_EQ(n, 15);
  ASSERT_NE(quiren, nullptr);
  EXITPARAM r = CardRecord("", true);
  quiren(&r);
  EXPECT_EQ(r.nReturn, -1);
  EXPECT_EQ(Message(r), "Unsupported_protocol.");
}

// The adapter type called by its exported name as a host calls it: with the
// module only; the text belongs to the library.
TEST_F(T4EmailHost, AdapterTypeTakesTheModuleOnly) {
  using AdapterTypeFn = char* (*)(void*);
  auto type = reinterpret_cast<AdapterTypeFn>(host_.Symbol("GetAdapterType"));
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(type(nullptr), "EMAIL");
  EXPECT_STREQ(type(nullptr), "EMAIL") << "rebuilt at each call";
}

TEST_F(T4EmailHost, RefusedFamiliesAndDirectionsAnswerWithTheirTexts) {
  const struct {
    const char* entry;
    const char* text;
  } cases[] = {{"GetMailMAPI", "Unsupported_protocol."},   {"PutMAPIMail", "Unsupported_protocol."},
               {"GetMailVIM", "Unsupported_protocol."},    {"PutVIMMail", "Unsupported_protocol."},
               {"GetQUIRENMail", "Unsupported_protocol."}, {"PutMailQUIREN", "Unsupported_protocol."},
               {"GetMailSMTP", "Invalid_protocol_selection."},
               {"GetSMTPMail", "Invalid_protocol_selection."},
               {"PutMailPOP3", "Invalid_protocol_selection."}};
  for (const auto& c : cases) {
    EXITPARAM r = CardRecord("-server s", true);
    host_.Call(c.entry, &r);
    EXPECT_EQ(r.nReturn, -1) << c.entry;
    EXPECT_EQ(Message(r), c.text) << c.entry;
  }
}

TEST_F(T4EmailHost, FamilyChoiceAndRawConflictsAreTraced) {
  const struct {
    const char* options;
    const char* line;
  } cases[] = {{"-proto MAPI", "MAPI services are not available"},
               {"-proto vim", "VIM services are not available."},
               {"-proto CQUIREN", "QUIREN services are not available."},
               {"-raw -cc -attach", "RAW specified with -attach."},
               {"-raw -header", "RAW specified with -header."},
               {"-raw -type", "-type specified with no -attach: -type has no effect."},
               {"-raw -proto MAPI", "RAW specified with MAPI proto."},
               // Receiving, the patterns filter which messages are taken
               // and -raw leaves them as they came.
               {"-raw -cc c* -bcc b* -subject s*", "GetMailCoreInfo: Successful."},
               {"-proto pop3", "GetMailCoreInfo: Successful."}};
  for (const auto& c : cases) {
    const std::string trace = tmp_ / "family.trc";
    const std::string cmd = std::string(c.options) + " -server s -user u -pass p -trace " + trace;
    EXITPARAM r = CardRecord(cmd.c_str(), true);
    host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
    const bool loaded = std::string(c.line) == "GetMailCoreInfo: Successful.";
    const bool rawRefused = std::string(c.options).rfind("-raw", 0) == 0 && !loaded;
    if (rawRefused) {
      // A refused -raw combination fails the card with its own text, so the
      // report log's Reason says why.
      EXPECT_EQ(r.nReturn, -103) << c.options;
      EXPECT_EQ(Message(r), c.line) << c.options;
    } else {
      EXPECT_EQ(r.nReturn, 0) << c.options;
    }
    if (!loaded && !rawRefused) {
      // The router stays unloaded: the logon is a mail failure.
      host_.Call(ADAPTER_ROLE_CONNECT, &r);
      EXPECT_EQ(r.nReturn, -1) << c.options;
      EXPECT_EQ(Message(r), "Mail_Error") << c.options;
    }
    Release(r);
    EXPECT_NE(ReadFile(trace).find(c.line), std::string::npos) << c.options << "\n" << ReadFile(trace);
  }
}

TEST_F(T4EmailHost, OptionSourcesMergeAndTheCommandLineWins) {
  const std::string mapDir = tmp_ / "maps";
  MakeDirs(mapDir);
  const std::string map = mapDir + "/orders.qmc";
  const std::string workIni = WorkDirEnvironment::Path() + "/t4email.ini";
  const std::string mapIni = mapDir + "/t4email.ini";
  const std::string trace = tmp_ / "merge.trc";
  struct Case {
    bool env, work, mapFile, cmd;
    const char* server;
  } cases[] = {{true, true, true, true, "cmd-server"},
               {true, true, true, false, "ini-map"},
               {true, true, false, false, "ini-work"},
               {true, false, false, false, "env-server"}};
  for (const Case& c : cases) {
    // Credentials come from different sources: the answer is OK only when merged.
    setenv("T4EMAIL_OPT", c.env ? "-server env-server -pass envpass" : "", 1);
    unlink(workIni.c_str());
    unlink(mapIni.c_str());
    if (c.work) WriteFile(workIni, "# work directory options\n-server ini-work ; comment\n-user iniuser\n");
    if (c.mapFile) WriteFile(mapIni, "-server ini-map\n");
    std::string cmd = "-trace " + trace;
    if (c.cmd) cmd += " -server cmd-server";
    if (!c.work) cmd += " -user cmduser";
    const EXITPARAM r = Validate(cmd, true, map.c_str());
    EXPECT_EQ(r.nReturn, 0) << c.server << ": " << Message(r);
    EXPECT_NE(ReadFile(trace).find(std::string("POP3 Server '") + c.server + "' will be used."),
              std::string::npos)
        << ReadFile(trace);
  }
  unlink(workIni.c_str());
  unlink(mapIni.c_str());

  // An option file named after an at sign on the command line.
  const std::string opts = tmp_ / "card.opt";
  WriteFile(opts, "-server at-server -user u # -server commented\n-pass p\n-trace " + trace + "\n");
  EXITPARAM r = Validate("@" + opts);
  EXPECT_EQ(r.nReturn, 0) << Message(r);
  EXPECT_NE(ReadFile(trace).find("POP3 Server 'at-server' will be used."), std::string::npos);
}

TEST_F(T4EmailHost, OptionFilesOfOthersAreRefused) {
  const std::string trace = tmp_ / "refused.trc";
  const std::string opts = tmp_ / "card.opt";
  for (int variant = 0; variant < 2; ++variant) {
    WriteFile(opts, "-server from-file\n");
    if (variant == 0) ASSERT_EQ(chmod(opts.c_str(), 0666), 0);
    else if (geteuid() == 0) ASSERT_EQ(chown(opts.c_str(), 65534, 65534), 0);
    else continue;
    setenv("T4EMAIL_OPT", ("@" + opts).c_str(), 1);
    const EXITPARAM r = Validate("-user u -pass p -trace " + trace);
    EXPECT_EQ(r.nReturn, -101) << variant;
    EXPECT_EQ(Message(r), "No server was specified.");
    const std::string text = ReadFile(trace);
    EXPECT_NE(text.find("Option file '" + opts + "' ignored"), std::string::npos) << text;
    unlink(opts.c_str());
  }
}

// Option files are opened without waiting and without following a link: a
// FIFO or a symbolic link in the place of t4email.ini or of an @file is
// refused with its reason (the card goes on without that file's options),
// instead of holding the card until someone writes to the FIFO.
TEST_F(T4EmailHost, OptionFilesThatAreFifosOrLinksAreRefusedWithoutWaiting) {
  const std::string trace = tmp_ / "special.trc";
  const std::string real = tmp_ / "real.opt";
  WriteFile(real, "-server from-file\n");
  const std::string workIni = WorkDirEnvironment::Path() + "/t4email.ini";
  const std::string named = tmp_ / "named.opt";
  const struct {
    const char* name;
    std::string path;  // made a FIFO or a link to `real`
    bool fifo;
    std::string cmd;
    const char* reason;
  } cases[] = {
      {"FIFO as the work directory's file", workIni, true, "", "it is a named pipe (FIFO), not a regular file"},
      {"link as the work directory's file", workIni, false, "", "it is a symbolic link"},
      {"FIFO named by @", named, true, "@" + named, "it is a named pipe (FIFO), not a regular file"},
      {"link named by @", named, false, "@" + named, "it is a symbolic link"},
  };
  setenv("T4EMAIL_OPT", ("-user u -pass p -trace " + trace).c_str(), 1);
  for (const auto& c : cases) {
    unlink(c.path.c_str());
    if (c.fifo) ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0) << c.name;
    else ASSERT_EQ(symlink(real.c_str(), c.path.c_str()), 0) << c.name;
    auto answer = std::async(std::launch::async, [&] { return Validate(c.cmd); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the card waits on the FIFO";
      const int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);  // lets its open return
      if (writer >= 0) close(writer);
    }
    const EXITPARAM r = answer.get();
    EXPECT_EQ(r.nReturn, -101) << c.name << ": " << Message(r);
    const std::string text = ReadFile(trace);
    EXPECT_NE(text.find("Option file '" + c.path + "' ignored: " + c.reason), std::string::npos)
        << c.name << "\n" << text;
    unlink(c.path.c_str());
  }
}

// Traces never follow a symbolic link: a link planted where a trace (or an
// errors-only trace, opened at the first error) will be written is refused
// and the file it points to stays as it was; the rest of the option step
// still runs (here the audit log). A new trace is the running user's alone,
// whatever the umask.
TEST_F(T4EmailHost, TracesNeverFollowLinksAndAreTheUsersAlone) {
  const std::string victim = tmp_ / "victim.txt";
  const std::string link = tmp_ / "planted.trc";
  const std::string audit = tmp_ / "audit.log";
  WriteFile(victim, "precious\n");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const struct {
    const char* trace;
    const char* rest;
    bool audited;
  } cases[] = {{"-trace", " -server s -user u -pass p -audit ", true},
               {"-trace -+", " -server s -user u -pass p -audit ", true},
               // The unknown family writes an error line, which opens an errors-only trace.
               {"-TE+", " -proto MAPI", false}};
  for (const auto& c : cases) {
    unlink(audit.c_str());
    const EXITPARAM r = Validate(std::string(c.trace) + " " + link + c.rest + (c.audited ? audit : ""));
    EXPECT_EQ(r.nReturn, 0) << c.trace << ": " << Message(r);
    EXPECT_EQ(ReadFile(victim), "precious\n") << c.trace;
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.trace;
    if (c.audited) {
      EXPECT_NE(ReadFile(audit).find("BEGIN EMAIL AUDIT"), std::string::npos) << c.trace;
    }
  }
  const std::string fresh = tmp_ / "fresh.trc";
  const mode_t saved = umask(0);
  const EXITPARAM r = Validate("-trace " + fresh + " -server s -user u -pass p");
  umask(saved);
  EXPECT_EQ(r.nReturn, 0) << Message(r);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A trace or audit log planted by another user (mode 0666, so that they
// could read the user name, subject and body and append lines of their own)
// is never written into: the card runs without it, and the file stays as
// the other user left it.
TEST_F(T4EmailHost, TracesAndAuditLogsOfOtherUsersAreNotWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a file of another user needs root";
  const std::string trace = tmp_ / "other.trc";
  const std::string audit = tmp_ / "other.audit";
  const std::string mine = tmp_ / "mine.trc";
  const struct {
    const char* name;
    std::string planted;
    std::string cmd;
  } cases[] = {
      {"trace", trace, "-trace " + trace + " -server s -user joe -pass p"},
      {"appended trace", trace, "-trace -+ " + trace + " -server s -user joe -pass p"},
      {"audit log", audit, "-trace " + mine + " -server s -user joe -pass p -audit " + audit},
  };
  for (const auto& c : cases) {
    WriteFile(c.planted, "planted\n");
    ASSERT_EQ(chown(c.planted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(c.planted.c_str(), 0666), 0);
    const EXITPARAM r = Validate(c.cmd);
    EXPECT_EQ(r.nReturn, 0) << c.name << ": " << Message(r);
    EXPECT_EQ(ReadFile(c.planted), "planted\n") << c.name;
    struct stat st {};
    ASSERT_EQ(stat(c.planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0666u) << c.name;
    unlink(c.planted.c_str());
  }
}

TEST_F(T4EmailHost, TraceShowsVersionOptionsAndPrefixesButNoSecrets) {
  const std::string trace = tmp_ / "card.trc";
  const std::string debug = tmp_ / "debug.log";
  setenv("SS_DEBUG_FILE", debug.c_str(), 1);
  const EXITPARAM r = Validate("-trace -v -st " + trace + " -server mail.local -user joe -pass Sekr3t -secret Sh4red");
  EXPECT_EQ(r.nReturn, 0) << Message(r);
  EXPECT_EQ(Message(r), "OK");
  std::string text = ReadFile(trace);
  // The trace starts with its heading line; the adapter's lines follow.
  EXPECT_EQ(text.rfind("qrx adapter log started ", 0), 0u) << text;
  text.erase(0, text.find('\n') + 1);
  for (const char* line : {"e-mail Adapter, Version 8.2(183)", "Built for LINUX on",
                           "Options used: trace, verbose, showtime, name, server, user, pass, secret",
                           "Retry Count is 0. Retry Interval is 0. OnFailure is Commit.",
                           "Fetch Unit is 1.  Card Mode is Integral.", "Run Started at",
                           "Using POP3 protocol.", "POP3 Server 'mail.local' will be used.",
                           "A default mail server timeout of 120 seconds will be used.",
                           "Run Completed at"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  const std::regex timed(R"(^\d\d:\d\d:\d\d\.\d{3} )");
  std::size_t lines = 0, prefixed = 0;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    if (line.empty() || line[0] == ' ') continue;  // continuation of a message
    ++lines;
    prefixed += std::regex_search(line, timed) ? 1 : 0;
  }
  EXPECT_GT(lines, 8u);
  EXPECT_EQ(prefixed, lines) << text;
  const std::string dbg = ReadFile(debug);
  EXPECT_NE(dbg.find("Dumping EXITPARAM..."), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("-pass ******"), std::string::npos) << dbg;
  for (const std::string& file : {text, dbg}) {
    EXPECT_EQ(file.find("Sekr3t"), std::string::npos);
    EXPECT_EQ(file.find("Sh4red"), std::string::npos);
  }
}

// A value that masking shortens when read as a connection text (a file name
// "password=..." taken as the subject) is listed in the trace's option line
// like any other: the card is valid, the value is not shown, and no word
// after it is lost.
TEST_F(T4EmailHost, AValueThatReadsAsAPasswordSettingIsMaskedInPlace) {
  const std::string trace = tmp_ / "subject.trc";
  const EXITPARAM r =
      Validate("-server 127.0.0.1 -subject password=hunter2-report.txt -user joe -timeout 20 -t " + trace, false);
  EXPECT_EQ(r.nReturn, 0) << Message(r);
  const std::string text = ReadFile(trace);
  EXPECT_NE(text.find("Options used: trace, name, login, subject, server, timeout"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(T4EmailHost, ErrorsOnlyTraceWaitsForTheFirstError) {
  const std::string trace = tmp_ / "errors.trc";
  EXITPARAM ok = Validate("-TE+ " + trace + " -server s -user u -pass p");
  EXPECT_EQ(ok.nReturn, 0) << Message(ok);
  EXPECT_FALSE(FileExists(trace));

  EXITPARAM bad = Validate("-TE+ " + trace + " -proto MAPI");
  EXPECT_EQ(bad.nReturn, 0);
  const std::string text = ReadFile(trace);
  EXPECT_NE(text.find("MAPI services are not available"), std::string::npos) << text;
  EXPECT_EQ(text.find("Built for LINUX"), std::string::npos) << "only errors: " << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} MAPI)")))
      << text;
}

TEST_F(T4EmailHost, LogonFollowsTheRetryRule) {
  const std::string trace = tmp_ / "retry.trc";
  const std::string cmd = "-server 127.0.0.1 -user u -pass p -trace " + trace;
  EXITPARAM r = CardRecord(cmd.c_str(), true);
  r.uRetryCount = 3;
  host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
  ASSERT_EQ(r.nReturn, 0);
  host_.Call(ADAPTER_ROLE_CONNECT, &r);
  EXPECT_LT(r.nReturn, 0);
  EXPECT_EQ(Message(r), "Mail_Error");
  Release(r);
  const std::string text = ReadFile(trace);
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("will retry after 0 second delay."), 2u) << text;
  EXPECT_EQ(count("Attempt #3 failed, no more retries allowed."), 1u) << text;
}

TEST_F(T4EmailHost, SixteenThreadsKeepTheirResultsAndTheClientCountReturnsToZero) {
  const struct {
    const char* cmd;
    int code;
    const char* text;
  } cases[] = {{"-user u -pass p", -101, "No server was specified."},
               {"-server s", -102, "No logon credentials supplied."},
               {"-server s -user u -secret x", 0, "OK"},
               {"-proto QUIREN -server s", 0, "OK"}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const auto& c = cases[(t + i) % 4];
        EXITPARAM r = CardRecord(c.cmd, true);
        host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
        if (r.nReturn != c.code || Message(r) != c.text) ++wrong;
        r.bCleanup = 1;
        host_.Call(ADAPTER_ROLE_CONNECT, &r);
        if (r.nReturn != 0 || Message(r) != "OK") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // With no client left the next call starts the library again.
  auto* inits = static_cast<int*>(host_.Symbol("g_nInits"));
  ASSERT_NE(inits, nullptr);
  const int before = *inits;
  EXITPARAM r = CardRecord("", true);
  host_.Call("GetMailSMTP", &r);
  EXPECT_EQ(*inits, before + 1);
}

TEST_F(T4EmailHost, TraceModeThreeAppendsToTheCallersTraceFile) {
  const std::string trace = tmp_ / "map.trc";
  WriteFile(trace, "Map /maps/m.qmc started with 2 cards\n");
  EXITPARAM r = CardRecord("-server s -user u -pass p", true);
  r.wTraceMode = EXITPARAM_TRACE_TO_FILE;
  snprintf(r.szTraceFile, sizeof r.szTraceFile, "%s", trace.c_str());
  host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
  EXPECT_EQ(r.nReturn, 0);
  Release(r);
  const std::string text = ReadFile(trace);
  EXPECT_EQ(text.rfind("Map /maps/m.qmc started with 2 cards\n", 0), 0u) << text;
  EXPECT_NE(text.find("POP3 Server 's' will be used."), std::string::npos) << text;
}

TEST_F(T4EmailHost, TraceAndAuditDefaultToFilesBesideTheMap) {
  const std::string mapDir = tmp_ / "maps";
  MakeDirs(mapDir);
  const std::string map = mapDir + "/orders.qmc";
  const EXITPARAM r = Validate("-trace -audit -server s -user u -pass p", true, map.c_str());
  EXPECT_EQ(r.nReturn, 0) << Message(r);
  EXPECT_NE(ReadFile(mapDir + "/t4email.qtr").find("POP3 Server 's' will be used."), std::string::npos);
  const std::string audit = ReadFile(mapDir + "/t4email.log");
  // The audit log starts with its heading line, then its BEGIN line.
  EXPECT_EQ(audit.rfind("qrx adapter log started ", 0), 0u) << audit;
  EXPECT_EQ(audit.substr(audit.find('\n') + 1).rfind("BEGIN EMAIL AUDIT - VERSION 8.2(183) [1.0.6]\n", 0), 0u)
      << audit;
  EXPECT_NE(audit.find("\nEND EMAIL AUDIT"), std::string::npos) << audit;
}

TEST_F(T4EmailHost, SendInstancesShareAConnectionOnlyToTheSameGateway) {
  auto make = [&](const char* cmd) {
    EXITPARAM r = CardRecord(cmd, false);
    host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
    EXPECT_EQ(r.nReturn, 0) << cmd << ": " << Message(r);
    return r;
  };
  EXITPARAM a = make("-server gw.local -to x@y");
  EXITPARAM b = make("gw.local -to z@y");
  EXITPARAM c = make("-server other.local -to z@y");
  const struct {
    EXITPARAM* asking;
    EXITPARAM* candidate;
    int verdict;
  } cases[] = {{&a, &b, 1}, {&a, &c, 0}};
  for (const auto& k : cases) {
    EXITPARAM q = CardRecord("", false);
    q.lpAdaptParms = k.asking->lpAdaptParms;
    q.lpv = k.candidate->lpAdaptParms;
    host_.Call(ADAPTER_ROLE_COMPARE_CONNECTIONS, &q);
    EXPECT_EQ(q.nReturn, k.verdict);
  }
  void* pair[2] = {a.lpAdaptParms, c.lpAdaptParms};
  EXITPARAM base = CardRecord("", false);
  base.dwSize = EXITPARAM_BASE_SIZE;
  base.lpv = pair;
  base.nReturn = 77;
  host_.Call(ADAPTER_ROLE_COMPARE_CONNECTIONS, &base);
  EXPECT_EQ(base.nReturn, 0) << "the base record carries the two instances in lpv";
  EXITPARAM odd = CardRecord("", false);
  odd.dwSize = 500;
  odd.nReturn = 77;
  host_.Call(ADAPTER_ROLE_COMPARE_CONNECTIONS, &odd);
  EXPECT_EQ(odd.nReturn, 77) << "a record of another size is left untouched";
  for (EXITPARAM* r : {&a, &b, &c}) Release(*r);
}

TEST_F(T4EmailHost, DriverManagedCallsReleaseTheirInstance) {
  const std::string trace = tmp_ / "driver.trc";
  for (bool input : {true, false}) {
    const std::string cmd = "-server s -user u -pass p -to a@b -trace " + trace;
    EXITPARAM r = CardRecord(cmd.c_str(), input);
    host_.Call(input ? ADAPTER_ROLE_GET : ADAPTER_ROLE_PUT, &r);
    // A receive fails at its logon (the server cannot be reached), a send
    // at the check of its message (no originator was given).
    // The receive answers the general failure; the send, the checker's own
    // reason, which names what to mend.
    if (input) {
      EXPECT_LT(r.nReturn, 0);
      EXPECT_EQ(Message(r), "Mail_Error");
    } else {
      EXPECT_EQ(r.nReturn, -9);
      EXPECT_EQ(Message(r), "No valid From or Sender headers found (must be exactly one originator).");
    }
    EXPECT_NE(ReadFile(trace).find("Run Terminated at"), std::string::npos) << ReadFile(trace);
  }
}

}  // namespace
}  // namespace qrx::test
