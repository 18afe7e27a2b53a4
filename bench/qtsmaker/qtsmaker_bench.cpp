// Benchmarks of the script writer on a 2,000-column list whose names are all
// equal, alone and with the SQLite description of such a query.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dbutil.h"
#include "tools/qtsmaker/dbqts.h"

namespace {

constexpr int kColumns = 2000;

// 2,000 columns named COL, alternating text, integer and binary float.
Column_Def* EqualNames() {
  // Each column is put in front of the list, so the one made last, i = 1999, becomes the head. The
  // caller owns the list and frees it with FreeColumnDefs.
  Column_Def* head = nullptr;
  for (int i = 0; i < kColumns; ++i) {
    auto* c = static_cast<Column_Def*>(std::calloc(1, sizeof(Column_Def)));
    // The buffer has the full name capacity, which leaves room for a name longer than COL.
    c->name = static_cast<char*>(std::calloc(1, DBU_NAME_CAPACITY));
    std::strcpy(c->name, "COL");
    c->dbmsName = strdup("SQLite");
    // The remainders 0, 1 and 2 give the classes 0, 1 and 5; only class 5 is marked as sized.
    c->typeClass = i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 5;
    c->length = c->displaySize = 10;
    c->sized = c->typeClass == 5;
    c->scale = -1;
    c->nullable = 1;
    c->next = head;
    head = c;
  }
  return head;
}

// The process id goes after the whole name, so runs side by side use different files: process 42
// gets /tmp/qtsbench.qts42 when TMPDIR is unset.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/" + name + std::to_string(getpid());
}

void BM_UniqueNames(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration needs a fresh list, since the names of the last one are already unique.
    // Building and freeing it are kept off the clock.
    state.PauseTiming();
    Column_Def* cols = EqualNames();
    state.ResumeTiming();
    MakeColumnNamesUnique(cols);
    state.PauseTiming();
    FreeColumnDefs(cols);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UniqueNames)->Unit(benchmark::kMillisecond);

void BM_WriteScript(benchmark::State& state) {
  std::string path = TempPath("qtsbench.qts");
  for (auto _ : state) {
    state.PauseTiming();
    Column_Def* cols = EqualNames();
    state.ResumeTiming();
    if (BuildDBTreeScript("WIDE", cols, path.c_str(), "wide.qtt", QTS_KIND_QUERY, 0x42) != 0)
      state.SkipWithError("script not written");
    state.PauseTiming();
    FreeColumnDefs(cols);
    state.ResumeTiming();
  }
  unlink(path.c_str());
}
BENCHMARK(BM_WriteScript)->Unit(benchmark::kMillisecond);

// Describing "SELECT 1 AS COL, 1 AS COL, ..." on SQLite, then writing.
void BM_DescribeAndWrite(benchmark::State& state) {
  std::string db = TempPath("qtsbench.db");
  std::string sql = "SELECT 1 AS COL";
  for (int i = 1; i < kColumns; ++i) sql += ", 1 AS COL";
  // The query reads no table; creating X makes the shell write a database file.
  std::string create = "/usr/bin/sqlite3 " + db + " 'CREATE TABLE X(A)'";
  if (std::system(create.c_str()) != 0) {
    state.SkipWithError("sqlite3 shell failed");
    return;
  }
  DBDefinition def = {};
  std::snprintf(def.typeKeyword, sizeof def.typeKeyword, "ODBC-UNIX");
  // Points into db's own buffer, so db must stay unchanged while def is in use.
  def.connText[0] = db.data();
  void* conn = nullptr;
  char* err = nullptr;
  if (ConnectToDB(&def, nullptr, &conn, &err, nullptr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string path = TempPath("qtsbench2.qts");
  for (auto _ : state) {
    // Nothing is paused here: the time covers describing, writing and freeing the list, but not
    // the connect, which is done once before the loop.
    Column_Def* cols = BuildQueryDef(sql.data(), &def, conn, &err, 0x42);
    if (!cols || BuildDBTreeScript("WIDE", cols, path.c_str(), "w.qtt", 0, 0x42) != 0)
      state.SkipWithError("describe or write failed");
    FreeColumnDefs(cols);
  }
  DisconnectDB(conn);
  unlink(path.c_str());
  unlink(db.c_str());
}
BENCHMARK(BM_DescribeAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
