// MaskSecrets on the command texts of adapter cards and the connection texts
// of the tools: every secret hidden, everything else left as it was.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
