// The database text of a map's database function: the forms that name a
// database and the texts refused with a reason, and a query file's run-time
// source, user and password found beside the map.
#include <gtest/gtest.h>

#include <string>

#include "platform/dbadapter/database_text.h"
#include "tests/support/testenv.h"
#include "tests/support/qdq/fixtures.h"

namespace {

using qrx::dbadapter::DatabaseTarget;
using qrx::dbadapter::ResolveDatabase;

// Writes one keyword-form query file, shop.qdq, into a temporary directory, then runs
// ResolveDatabase over a table of texts with that directory as the base. The file must exist
// before the loop, since the -MDQ rows look it up there. Each row checks the success flag and the
// exact error text, and the target's fields are compared just for rows that resolve.
TEST(DatabaseText, NamedSourcesAndRefusals) {
  qrx::test::TempDir dir;
  qdqtest::Fixture f;
  f.database = "SHOP";
  f.run = "run.db";
  f.user = "mapper";
  f.password = "pw 1";
  qrx::test::WriteFile(dir / "shop.qdq", qdqtest::KeywordForm(f));
  // An empty error marks a row that must resolve. Relative sources are expected under the base
  // directory, so data/x.db becomes dir/data/x.db, while sqlite:/abs/x.db loses its prefix and
  // stays absolute.
  struct Case {
    std::string text, source, user, password, error;
  } cases[] = {
      {"-MDQ shop.qdq -DBNAME SHOP", dir / "run.db", "mapper", "pw 1", ""},
      {"-mdq \"" + dir / "shop.qdq" + "\" -dbname SHOP", dir / "run.db", "mapper", "pw 1", ""},
      {"-SOURCE data/x.db", dir / "data/x.db", "", "", ""},
      {"-SOURCE sqlite:/abs/x.db -USER u", "/abs/x.db", "u", "", ""},
      {"-SOURCE postgresql:///shop?host=/run -USER app", "postgresql:///shop?host=/run", "app", "", ""},
      {"-MDQ shop.qdq -DBNAME NODB", "", "", "", "database NODB is not declared in shop.qdq"},
      {"-MDQ none.qdq -DBNAME SHOP", "", "", "", "query file none.qdq cannot be opened"},
      {"-MDQ shop.qdq", "", "", "", "the database text needs both -MDQ and -DBNAME"},
      {"-MDQ shop.qdq -DBNAME SHOP -SOURCE x.db", "", "", "", "the database text names a query file and -SOURCE or -USER"},
      {"mydb", "", "", "", "unknown option mydb in the database text"},
      {"-SOURCE", "", "", "", "option -SOURCE needs a value"},
      {"-SOURCE \"x.db", "", "", "", "unterminated quote in the database text"},
      {"", "", "", "", "the database text names no database (-MDQ and -DBNAME, or -SOURCE)"},
  };
  for (const Case& c : cases) {
    DatabaseTarget t;
    std::string error;
    bool ok = ResolveDatabase(c.text, dir.path(), &t, &error);
    EXPECT_EQ(ok, c.error.empty()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // What the target holds after a refusal is left unchecked.
    if (!ok) continue;
    EXPECT_EQ(t.source, c.source) << c.text;
    EXPECT_EQ(t.user, c.user) << c.text;
    EXPECT_EQ(t.password, c.password) << c.text;
  }
}

}  // namespace
