// MaskSecrets on the command texts of adapter cards and the connection texts
// of the tools: every secret hidden, everything else left as it was.
#include <gtest/gtest.h>

#include <string>

#include <vector>

#include "base/secrets.h"

namespace {

TEST(Secrets, CommandTextsPlainAndXml) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"-user joe -pass s3cr3t -server m", "-user joe -pass ****** -server m"},
      {"-P 'a b' -SECRET x", "-P ***** -SECRET *"},
      {"-p \"it\"\"s\" y", "-p ******* y"},
      // A value joined to a secret word: the readers take it, or refuse the
      // word and name it. "-P" alone begins other options too.
      {"-passive on", "-pass*** on"},
      {"-QN q1 -USER scott -PW tiger -DB x", "-QN q1 -USER scott -PW ***** -DB x"},
      {"-pwd ab -password cd -pwdx ef", "-pwd ** -password ** -pwd* ef"},
      {"-PWtiger -pw=tiger -Pwd\"a b\" -secretX", "-PW***** -pw****** -Pwd***** -secret*"},
      {"-PW x\"a b\" -QN q", "-PW ****** -QN q"},
      {"-PORT 80 -Psecret -PRIORITY 5", "-PORT 80 -Psecret -PRIORITY 5"},
      // Split at spaces only (the message-queue adapter) or at any white
      // space (the others): masked for both readings.
      {"-PW a\tb -QN q", "-PW *** -QN q"},
      {"-QN\t-PW s -T t", "-QN\t-PW * -T t"},
      {"-pass\t-pass -pass x", "-pass****** -pass *"},
      {"-pass", "-pass"},
      // A quote inside a word opens a run for one reader; the others read
      // it as a letter (a quote opens a run only at a word's start, and a
      // run closed ends its word): the secret after it is masked for all.
      {"-user o'brien -pass s3cr3t -server m", "-user o'brien -pass ****** -server m"},
      {"-to a\"b -PW tiger", "-to a\"b -PW *****"},
      {"-subject 'x'-pass s3 -server m", "-subject 'x'-pass ** -server m"},
      {"<user>joe</user><pass>s3</pass><secret>zz</secret>",
       "<user>joe</user><pass>**</pass><secret>**</secret>"},
      {"  <PASS>ab</Pass><p>c</p>", "  <PASS>**</Pass><p>*</p>"},
      {"<secret>open to the end", "<secret>***************"},
      {"<pass><p></pass>zz</p>", "<pass>***</pass>zz</p>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::MaskSecrets(c.in), c.out) << c.in;
  EXPECT_EQ(base::MaskSecrets(static_cast<const char*>(nullptr)), "");
}

TEST(Secrets, ConnectionTexts) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgresql://u:pw-secret-2@/x?host=/nonexistent&password=pw-secret-3",
       "postgresql://u:****@/x?host=/nonexistent&password=****"},
      {"postgres://joe:a:b@host:5432/db", "postgres://joe:****@host:5432/db"},
      {"postgres://joe@host/db?x=y@z", "postgres://joe@host/db?x=y@z"},
      {"host=h user=u PassWord=tiger dbname=d", "host=h user=u PassWord=**** dbname=d"},
      {"a=1;password=x;password=;b=2", "a=1;password=****;password=****;b=2"},
      {"/data/items.db", "/data/items.db"},
      {"-DB socks5://proxyuser:proxy-pw@127.0.0.1:1080 -pw q",
       "-DB socks5://proxyuser:****@127.0.0.1:1080 -pw *"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::MaskSecrets(std::string(c.in)), c.out) << c.in;
}

// The log writers' form: a whole line of any shape, masked in place. Every
// secret of both forms above, each character a '*', so the line keeps its
// length (the writers find their inserted pieces by offset, and a caller
// reads on after a masked prefix).
TEST(Secrets, LogLinesKeepTheirLength) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Not run, left in place: -US scott -PW S3cret -C ORCL -Q RQ",
       "Not run, left in place: -US scott -PW ****** -C ORCL -Q RQ"},
      {"Adapter events received : -US scott -PW S3cret", "Adapter events received : -US scott -PW ******"},
      // A file's name with a connection setting in it, and the next word.
      {"in/password=hunter2-report.txt -subject x", "in/password=****************** -subject x"},
      {"conn UID=u;PWD=tiger;DB=d", "conn UID=u;PWD=*****;DB=d"},
      {"via socks5://u:pw@h:1080 and http://v:qq@w/x", "via socks5://u:**@h:1080 and http://v:**@w/x"},
      {"http://a@b c:d@e", "http://a@b c:d@e"},
      // A card in the XML form inside a line, after other text.
      {"card 2: <user>u</user><pass>s3</pass> done", "card 2: <user>u</user><pass>**</pass> done"},
      // A control character is a blank to most readers and part of the word
      // to the one that splits at spaces only: masked for both readings.
      {"-pass\nS3cret\t-server m", "-pass*************** m"},
      {"-pass\tS3cret -server m", "-pass******* -server m"},
      {"nothing to hide here", "nothing to hide here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string masked = base::MaskSecretsKeepingLength(c.in);
    EXPECT_EQ(masked, c.out) << c.in;
    EXPECT_EQ(masked.size(), std::string(c.in).size()) << c.in;
  }
}

}  // namespace

// A report block's lines are masked apart at its layout's line ends: a
// password at a line's end covers its own characters only, and the line end
// and label after it stay. A line end inside an inserted text is no break.
TEST(Secrets, LinesOfALayoutAreMaskedApart) {
  const std::string block = "Output 1:  -US scott -PW S3cret\n\t\tRollback: yes   Delete: yes\n";
  const std::vector<size_t> ends = {block.find('\n'), block.size() - 1};
  EXPECT_EQ(base::MaskLinesKeepingLength(block, ends),
            "Output 1:  -US scott -PW ******\n\t\tRollback: yes   Delete: yes\n");
  // Without the layout, the reader that splits at spaces only takes the
  // line end and label for the password's.
  EXPECT_EQ(base::MaskSecretsKeepingLength(block).find("Rollback:"), std::string::npos);
  const std::string inserted = "-pass\nS3cret\t-server m";
  EXPECT_EQ(base::MaskLinesKeepingLength(inserted, {}), "-pass*************** m");
}

// -P is a password option only on the e-mail adapters' cards (type 100);
// the socket adapter's port (101) and the Oracle-queue adapter's priority
// (104) are shown; a card of a type this system does not know masks it.
TEST(Secrets, MinusPIsMaskedOnlyOnTheCardsWhosePasswordItIs) {
  const struct {
    int type;
    const char* in;
    const char* out;
  } cases[] = {
      {100, "-server m -user u -p S3cret", "-server m -user u -p ******"},
      {101, "-HOST h -P 5000 -PW x", "-HOST h -P 5000 -PW *"},
      {104, "-US s -PW t -Q q -P 5", "-US s -PW * -Q q -P 5"},
      {103, "-QMN Q -P 7", "-QMN Q -P 7"},
      {105, "-X -P S3cret", "-X -P ******"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::MaskCardSecrets(c.in, c.type), c.out) << c.type << " " << c.in;
  EXPECT_EQ(base::MaskSecrets("-HOST h -P 5000"), "-HOST h -P ****");
}


// The address a socket listener hands its event's run on the command line
// (-MEM) is shown as a placeholder of the same length in every form, on the
// socket adapter's cards and wherever the card is not known; its descriptor
// (-SOC) is shown. Only the word on its own takes a value, so an option that
// merely begins with it keeps its text, and a card of another known adapter
// has no such word.
TEST(Secrets, AListenersHandedOverAddressIsNeverShown) {
  const std::string line = "-HOST 127.0.0.1 -PORT 5000 -MEM 0x7f50adb3b360 -SOC 26";
  const std::string shown = "-HOST 127.0.0.1 -PORT 5000 -MEM ************** -SOC 26";
  EXPECT_EQ(base::MaskCardSecrets(line, 101), shown);
  EXPECT_EQ(base::MaskCardSecrets(line, 105), shown);
  EXPECT_EQ(base::MaskSecrets(line), shown);
  EXPECT_EQ(base::MaskSecretsKeepingLength("Source: " + line + "\n"), "Source: " + shown + "\n");
  EXPECT_EQ(base::MaskSecretsKeepingLength("x -mem (nil) -SOC 3"), "x -mem ***** -SOC 3");
  EXPECT_EQ(base::MaskCardSecrets("-MEMBERS 4 -MEM0x10", 101), "-MEMBERS 4 -MEM0x10");
  EXPECT_EQ(base::MaskCardSecrets("-QMN Q -MEM 7", 103), "-QMN Q -MEM 7");
}
