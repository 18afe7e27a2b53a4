// One rule over every adapter: a command is read whole however many words it
// holds, and a value longer than what the adapter keeps for it is refused,
// the reason naming the option and the limit; nothing is cut to fit. Each
// adapter is driven as the engine drives it, through its own library:
// e-mail and socket through their name-list entries, the message queue in
// both bindings through its operation table, the Oracle queue through its
// adapter objects, and the Oracle object library through its context.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "adapters/tavradp.h"
#include "tests/support/adapters/adapter_host.h"
#include "tests/support/oracle_queue/taq_host.h"
#include "tests/support/queue/engine_driver.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// What validating one command gave: accepted, or refused with a reason.
struct Verdict {
  bool accepted = false;
  std::string reason;
};

using Validator = std::function<Verdict(const std::string& command)>;

struct Row {
  const char* adapter;
  std::string base;    // what the card needs besides the option under test
  std::string filler;  // a harmless option, repeated to make the command long
  std::string option;
  std::string fits;    // a value at or under the limit
  std::string over;    // a value over it
  std::string limit;   // the limit as the reason states it
};

// A run with its own work folder, and no option sources from outside.
class AdapterOptionLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QRX_TMP_DIR", work_.path().c_str(), 1);
    unsetenv("T4EMAIL_OPT");
  }

  // An e-mail or socket card validated through the library's entries.
  Validator NameList(const std::string& library, const std::string& name, bool input) {
    auto host = std::make_shared<AdapterHost>(LibDir() + "/" + library, name);
    return [host, name, input](const std::string& command) {
      EXITPARAM r = CardRecord(command.c_str(), input);
      host->Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
      const Verdict v{r.nReturn == 0, Message(r)};
      if (name == "t4email") {
        // The instance the validation made is released as the engine does.
        r.bCleanup = 1;
        host->Call(ADAPTER_ROLE_CONNECT, &r);
      } else if (v.accepted) {
        host->Call(ADAPTER_ROLE_FREE_PARMS, &r);
      }
      return v;
    };
  }

  // A message-queue input card in one binding ("t4kxsc" or "t4kxs").
  Validator Queue(const std::string& binding) {
    auto lib = std::make_shared<kxstest::Library>(binding);
    auto map = std::make_shared<kxstest::Map>(*lib, work_ / "map.qmc", 1);
    return [lib, map](const std::string& command) {
      const int rc = map->Open(0, command, 14, 2, 1);
      return Verdict{rc == 0, rc == 0 ? std::string() : map->Text(0, 1)};
    };
  }

  // An Oracle queue input card, validated as the engine validates it; its
  // error text is what the report log takes.
  static Verdict OracleQueue(const std::string& command) {
    taqtest::Card card(command, 1);
    try {
      card.adapter->ValidateProperties();
    } catch (const CVpiException&) {
      return Verdict{false, card.adapter->GetText(VPI_P_ERRTEXT)};
    }
    return Verdict{true, ""};
  }

  TempDir work_{"optlimits"};
};

std::string Repeat(const std::string& words, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += words + " ";
  return out;
}

// Every row makes a command of well over 100 words with the bounded option
// last: a value that fits is accepted, and one over the limit is refused
// naming the option and the limit, which shows too that the last word was
// read at all.
TEST_F(AdapterOptionLimits, LongCommandsAreReadWholeAndOverlongValuesRefused) {
  const std::string pw = work_ / "pw";
  WriteFile(pw, "S3cret\n");
  const std::string longPw = work_ / "longpw";
  WriteFile(longPw, std::string(128, 'p') + "\n");
  const Row rows[] = {
      {"e-mail send", "-server s -from f@x", "-cc c@x", "-to -addr t@x -name", std::string(255, 'n'),
       std::string(256, 'n'), "255"},
      {"e-mail receive", "-server s -user u -pass p", "-from f*", "-subject", std::string(200, 's'),
       std::string(600, 's'), "511"},
      {"socket", "-PORT 5000", "-QTY 2", "-EOM", "END", std::string(208, 'e'), "207"},
      {"message queue client", "-QN IN", "-HDR", "-QMN", std::string(48, 'm'), std::string(49, 'm'), "48"},
      {"message queue server", "-QN IN", "-HDR", "-QMN", std::string(48, 'm'), std::string(49, 'm'), "48"},
      {"Oracle queue", "-US scott -C ORCL -Q RQ", "-I", "-PW", "@" + pw, "@" + longPw, "127"},
  };
  const Validator validators[] = {
      NameList("libt4email.so", "t4email", false), NameList("libt4email.so", "t4email", true),
      NameList("libt4sockt.so", "t4sockt", true),  Queue("t4kxsc"),
      Queue("t4kxs"),                              OracleQueue,
  };
  static_assert(std::size(rows) == std::size(validators));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.adapter);
    const std::string head = row.base + " " + Repeat(row.filler, 60);
    const Verdict fits = validators[i](head + row.option + " " + row.fits);
    EXPECT_TRUE(fits.accepted) << fits.reason;
    const Verdict over = validators[i](head + row.option + " " + row.over);
    EXPECT_FALSE(over.accepted);
    const std::string option = row.option.substr(row.option.rfind(' ') + 1);
    EXPECT_NE(over.reason.find(option), std::string::npos) << over.reason;
    EXPECT_NE(over.reason.find(row.limit), std::string::npos) << over.reason;
  }
}

// The Oracle object library takes no command: what a card sets for it are
// the special strings of its text form, and a length over the field that
// holds one is refused the same way.
TEST_F(AdapterOptionLimits, OracleObjectSpecialStringsOverTheirFieldAreRefused) {
  CVpiTrace trace;
  DB_SPECIAL_STRINGS ss;
  memset(&ss, 0, sizeof ss);
  memcpy(ss.delimiterLength, "64", 2);
  memcpy(ss.terminatorLength, "1", 1);
  memset(ss.delimiter, '=', sizeof ss.delimiter);
  ss.terminator[0] = '\n';
  TAVRADP* ctx = nullptr;
  ASSERT_EQ(adpCreateContext(&ctx, &trace, &ss), 0);
  adpDestroyContext(ctx, &trace);
  memcpy(ss.delimiterLength, "65", 2);
  ctx = nullptr;
  EXPECT_EQ(adpCreateContext(&ctx, &trace, &ss), ADP_ERR_BAD_FORMAT);
  ASSERT_NE(VpiGetLastException(), nullptr);
  EXPECT_STREQ(VpiGetLastException()->GetText(), "The delimiter length 65 is over the limit of 64 bytes");
}

}  // namespace
}  // namespace qrx::test
