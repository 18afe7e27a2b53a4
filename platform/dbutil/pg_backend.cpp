// PostgreSQL backend: a statement is prepared and described (only a map's
// database functions run one); tables, types and procedures are read from
// the catalogue with every name bound as a parameter. libpq is loaded on
// first use.
//
// The server is a peer: every statement is sent without waiting and its
// answer read as it comes, row by row (single-row mode), within the
// statement's deadline, its caps on rows and bytes and the host's stop
// (limits.h). A statement ended that way is cancelled on the server and the
// connection is not used again. TCP keep-alives find a server that went away
// without a word.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dbutil.h"
#include "platform/dbutil/backend.h"
#include "platform/dbutil/limits.h"
#include "sysio/symbols.h"

namespace dbu {
namespace {

// The libpq functions this backend calls, looked up by name (sysio::LookUpSymbol).
struct PqApi {
  decltype(&::PQconnectdbParams) connectdbParams;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQprepare) prepare;
  decltype(&::PQdescribePrepared) describePrepared;
  decltype(&::PQexecParams) execParams;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQclear) clear;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQnfields) nfields;
  decltype(&::PQfname) fname;
  decltype(&::PQftype) ftype;
  decltype(&::PQfmod) fmod;
  decltype(&::PQftable) ftable;
  decltype(&::PQftablecol) ftablecol;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQsendQueryParams) sendQueryParams;
  decltype(&::PQsendPrepare) sendPrepare;
  decltype(&::PQsendDescribePrepared) sendDescribePrepared;
  decltype(&::PQsetSingleRowMode) setSingleRowMode;
  decltype(&::PQconsumeInput) consumeInput;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQsocket) socket;
  decltype(&::PQsetnonblocking) setnonblocking;
  decltype(&::PQgetCancel) getCancel;
  decltype(&::PQcancel) cancel;
  decltype(&::PQfreeCancel) freeCancel;
};

template <typename F>
bool Resolve(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(sysio::LookUpSymbol(lib, name));
  return fn != nullptr;
}

// A cancel is sent from a thread of its own (PgBackend::GiveUp), which may
// outlive every connection: this library stays loaded for the process's
// life, so that the thread's code never goes away under it.
void PinThisLibrary() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&PinThisLibrary), &self) != 0 && self.dli_fname != nullptr)
    (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // a handle kept on purpose
}

// Loads libpq once per process; null leaves dlerror() pending.
const PqApi* LoadApi() {
  static PqApi api;
  // Runs on many threads connect at once: one loads, the others wait for it.
  static std::mutex mu;
  static std::atomic<bool> loaded{false};
  if (loaded.load(std::memory_order_acquire)) return &api;
  std::lock_guard<std::mutex> g(mu);
  if (loaded.load(std::memory_order_relaxed)) return &api;
  const char* name = std::getenv("QRX_DBUTIL_PQ_LIBRARY");
  void* lib = dlopen(name && *name ? name : "libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  bool ok = Resolve(lib, "PQconnectdbParams", api.connectdbParams) &&
            Resolve(lib, "PQstatus", api.status) &&
            Resolve(lib, "PQerrorMessage", api.errorMessage) &&
            Resolve(lib, "PQfinish", api.finish) && Resolve(lib, "PQprepare", api.prepare) &&
            Resolve(lib, "PQdescribePrepared", api.describePrepared) &&
            Resolve(lib, "PQexecParams", api.execParams) &&
            Resolve(lib, "PQresultStatus", api.resultStatus) &&
            Resolve(lib, "PQresultErrorMessage", api.resultErrorMessage) &&
            Resolve(lib, "PQresultErrorField", api.resultErrorField) &&
            Resolve(lib, "PQclear", api.clear) && Resolve(lib, "PQntuples", api.ntuples) &&
            Resolve(lib, "PQnfields", api.nfields) && Resolve(lib, "PQfname", api.fname) &&
            Resolve(lib, "PQftype", api.ftype) && Resolve(lib, "PQfmod", api.fmod) &&
            Resolve(lib, "PQftable", api.ftable) && Resolve(lib, "PQftablecol", api.ftablecol) &&
            Resolve(lib, "PQgetvalue", api.getvalue) &&
            Resolve(lib, "PQgetisnull", api.getisnull) && Resolve(lib, "PQgetlength", api.getlength) &&
            Resolve(lib, "PQsendQueryParams", api.sendQueryParams) &&
            Resolve(lib, "PQsendPrepare", api.sendPrepare) &&
            Resolve(lib, "PQsendDescribePrepared", api.sendDescribePrepared) &&
            Resolve(lib, "PQsetSingleRowMode", api.setSingleRowMode) &&
            Resolve(lib, "PQconsumeInput", api.consumeInput) && Resolve(lib, "PQisBusy", api.isBusy) &&
            Resolve(lib, "PQgetResult", api.getResult) && Resolve(lib, "PQsocket", api.socket) &&
            Resolve(lib, "PQsetnonblocking", api.setnonblocking) &&
            Resolve(lib, "PQgetCancel", api.getCancel) && Resolve(lib, "PQcancel", api.cancel) &&
            Resolve(lib, "PQfreeCancel", api.freeCancel);
  if (!ok) return nullptr;
  PinThisLibrary();
  loaded.store(true, std::memory_order_release);
  return &api;
}

// A PGresult, cleared on scope exit.
class Result {
 public:
  Result(const PqApi* api, PGresult* r) : api_(api), r_(r) {}
  ~Result() { if (r_) api_->clear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return r_; }
  PGresult* release() {
    PGresult* r = r_;
    r_ = nullptr;
    return r;
  }
  void reset(PGresult* r) {
    if (r_) api_->clear(r_);
    r_ = r;
  }
  bool Ok() const {
    ExecStatusType s = r_ ? api_->resultStatus(r_) : PGRES_FATAL_ERROR;
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_SINGLE_TUPLE;
  }
  // The server's primary message, without the severity prefix.
  std::string Error() const {
    if (!r_) return "no result";
    const char* primary = api_->resultErrorField(r_, PG_DIAG_MESSAGE_PRIMARY);
    return Chomp(primary ? primary : api_->resultErrorMessage(r_));
  }
  static std::string Chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  const PqApi* api_;
  PGresult* r_;
};

// The rows of one statement as they were read (a null value as none), or
// why there are none.
class Answer {
 public:
  using Row = std::vector<std::optional<std::string>>;
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  int Rows() const { return static_cast<int>(rows_.size()); }
  std::string Value(int row, int col) const { return Cell(row, col).value_or(std::string()); }
  bool Null(int row, int col) const { return !Cell(row, col).has_value(); }
  void Fail(std::string why) {
    if (error_.empty()) error_ = why.empty() ? "the statement failed" : std::move(why);
  }
  void Add(Row row) { rows_.push_back(std::move(row)); }
  std::vector<Row>& rows() { return rows_; }

 private:
  const std::optional<std::string>& Cell(int row, int col) const {
    static const std::optional<std::string> none;
    if (row < 0 || row >= Rows() || col < 0 || static_cast<size_t>(col) >= rows_[size_t(row)].size()) return none;
    return rows_[size_t(row)][size_t(col)];
  }
  std::string error_;
  std::vector<Row> rows_;
};

// The type of one column or argument, from the catalogue.
struct TypeFacts {
  std::string formatted;  // format_type(oid, typmod)
  char typtype = 'b';     // 'c' composite, 'd' domain, 'e' enum
  std::string typrelid;   // the composite's attribute relation
  bool array = false;
  std::string elemOid;    // element type of an array
  PgType pg;              // what classifies a base type
};

class PgBackend : public Backend {
 public:
  PgBackend(const PqApi* api, PGconn* c) : api_(api), conn_(c) {}
  ~PgBackend() override {
    // A connection given up may hold a server that reads nothing: the
    // goodbye libpq sends must not wait on it.
    if (!givenUp_.empty()) (void)api_->setnonblocking(conn_, 1);
    api_->finish(conn_);
  }

  bool DescribeQuery(const std::string& sql, ColumnSpecs& out, std::string& err) override;
  bool DescribeTable(const std::string& table, ColumnSpecs& out, std::string& err) override;
  bool DescribeProcedure(const std::string& proc, int directions, ColumnSpecs& out,
                         std::string& err) override;
  bool Execute(const std::string& sql, uint32_t maxRows, Rows& out, std::string& err) override;
  const char* DbmsName() const override { return "PostgreSQL"; }
  int DefaultTimeFraction() const override { return 6; }

 private:
  // Runs one statement with text parameters, its rows read one at a time;
  // at most `keep` rows are kept (0: all), the others read and dropped.
  Answer Run(const char* sql, const std::vector<std::string>& params, uint64_t keep);
  Answer Exec(const char* sql, const std::vector<std::string>& params) { return Run(sql, params, 0); }
  // Reads until libpq has a whole result (or the end of them) in hand;
  // false, with the reason, when the statement's budget ends first or the
  // connection fails.
  bool AwaitResult(const StatementBudget& budget, std::string& why);
  // The next result of the statement sent (null at the end), or why none.
  std::optional<PGresult*> Next(const StatementBudget& budget, std::string& why);
  // The last result of a statement sent whole (a prepare or a describe).
  bool Finish(const StatementBudget& budget, Result& last, std::string& why);
  // Cancels the statement on the server and keeps the connection from
  // further use.
  void GiveUp(const std::string& why);
  bool Usable(std::string& why) const;
  bool Facts(const std::string& oid, const std::string& typmod, TypeFacts& f, std::string& err);
  bool AddColumn(const std::string& name, const std::string& oid, const std::string& typmod,
                 bool notNull, int depth, ColumnSpecs& out, std::string& err);
  const PqApi* api_;
  PGconn* conn_;
  std::string givenUp_;  // why the connection was given up
};

bool PgBackend::Usable(std::string& why) const {
  if (givenUp_.empty()) return true;
  why = "the database connection was given up: " + givenUp_;
  return false;
}

void PgBackend::GiveUp(const std::string& why) {
  if (!givenUp_.empty()) return;
  givenUp_ = why;
  PGcancel* cancel = api_->getCancel(conn_);
  if (cancel == nullptr) return;
  // A cancel opens a connection of its own and waits until the server
  // closes it: a server that never does must not hold this thread.
  try {
    std::thread([api = api_, cancel] {
      char error[256];
      (void)api->cancel(cancel, error, sizeof error);  // the connection is given up either way
      api->freeCancel(cancel);
    }).detach();
  } catch (const std::system_error&) {
    api_->freeCancel(cancel);  // no thread to send it: closing the connection still ends our part
  }
}

bool PgBackend::AwaitResult(const StatementBudget& budget, std::string& why) {
  while (api_->isBusy(conn_) != 0) {
    const sysio::ReadStatus w = sysio::WaitReadable(api_->socket(conn_), budget.Deadline(), budget.Stop());
    if (w != sysio::ReadStatus::kOk) {
      why = budget.EndedWhy();
      if (why.empty()) why = "the database connection failed while waiting for the server";
      GiveUp(why);
      return false;
    }
    if (api_->consumeInput(conn_) == 0) {
      why = Result::Chomp(api_->errorMessage(conn_));
      GiveUp(why);
      return false;
    }
  }
  return true;
}

std::optional<PGresult*> PgBackend::Next(const StatementBudget& budget, std::string& why) {
  if (!AwaitResult(budget, why)) return std::nullopt;
  return api_->getResult(conn_);
}

bool PgBackend::Finish(const StatementBudget& budget, Result& last, std::string& why) {
  for (;;) {
    std::optional<PGresult*> r = Next(budget, why);
    if (!r) return false;
    if (*r == nullptr) return true;
    // An error result is kept over what may follow it.
    if (last.get() != nullptr && !last.Ok()) {
      api_->clear(*r);
      continue;
    }
    last.reset(*r);
  }
}

Answer PgBackend::Run(const char* sql, const std::vector<std::string>& params, uint64_t keep) {
  Answer answer;
  std::string why;
  if (!Usable(why)) {
    answer.Fail(why);
    return answer;
  }
  StatementBudget budget;
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  if (api_->sendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                            0) == 0) {
    answer.Fail(Result::Chomp(api_->errorMessage(conn_)));
    return answer;
  }
  (void)api_->setSingleRowMode(conn_);  // refused only when no query is under way; then results come whole
  for (;;) {
    std::optional<PGresult*> next = Next(budget, why);
    if (!next) {
      answer.Fail(why);
      return answer;
    }
    if (*next == nullptr) return answer;
    Result r(api_, *next);
    if (!r.Ok()) {
      answer.Fail(r.Error());
      continue;  // the results that follow are read, so that the connection stays in step
    }
    const int cols = api_->nfields(r.get());
    for (int i = 0; i < api_->ntuples(r.get()) && answer.Ok(); ++i) {
      if (keep != 0 && static_cast<uint64_t>(answer.Rows()) >= keep) continue;  // read on, so the statement completes
      size_t bytes = 0;
      Answer::Row row;
      row.reserve(size_t(cols));
      for (int j = 0; j < cols; ++j) {
        bytes += size_t(api_->getlength(r.get(), i, j));
        if (api_->getisnull(r.get(), i, j) != 0)
          row.emplace_back();
        else
          row.emplace_back(std::string(api_->getvalue(r.get(), i, j), size_t(api_->getlength(r.get(), i, j))));
      }
      if (!budget.ChargeRow(bytes, why)) {
        answer.Fail(why);
        GiveUp(why);
        return answer;
      }
      answer.Add(std::move(row));
    }
  }
}

// A domain is described as its base type, with the domain's own modifier
// when the column has none; domains over domains are followed down.
bool PgBackend::Facts(const std::string& oid, const std::string& typmod, TypeFacts& f,
                      std::string& err) {
  std::string at = oid, mod = typmod;
  for (int depth = 0;; ++depth) {
    Answer r = Exec(
        "SELECT format_type(t.oid, $2::int), t.typtype, t.typrelid, t.typcategory = 'A', "
        "t.typelem, t.typname, t.typcategory, t.typbasetype, t.typtypmod, "
        "(SELECT max(octet_length(enumlabel)) FROM pg_enum WHERE enumtypid = t.oid) "
        "FROM pg_type t WHERE t.oid = $1::oid",
        {at, mod});
    if (!r.Ok() || r.Rows() != 1) {
      err = r.Ok() ? "type " + at + " was not found" : r.Error();
      return false;
    }
    char typtype = r.Value(0, 1).empty() ? 'b' : r.Value(0, 1)[0];
    if (depth == 0) f.formatted = r.Value(0, 0);
    if (typtype == 'd' && depth < 16) {
      if (mod == "-1") mod = r.Value(0, 8);
      at = r.Value(0, 7);
      continue;
    }
    f.typtype = typtype;
    f.typrelid = r.Value(0, 2);
    f.array = r.Value(0, 3) == "t";
    f.elemOid = r.Value(0, 4);
    f.pg.name = r.Value(0, 5);
    f.pg.category = r.Value(0, 6).empty() ? 'X' : r.Value(0, 6)[0];
    f.pg.typmod = std::atoi(mod.c_str());
    f.pg.labelLength = r.Null(0, 9) ? 0 : std::atoi(r.Value(0, 9).c_str());
    return true;
  }
}

// Adds one column; a composite value adds its begin entry, its attributes and
// its end entry. An array becomes its element with unbounded occurrences.
bool PgBackend::AddColumn(const std::string& name, const std::string& oid,
                          const std::string& typmod, bool notNull, int depth, ColumnSpecs& out,
                          std::string& err) {
  if (depth > 16) {
    err = "composite types nest too deeply";
    return false;
  }
  TypeFacts f;
  if (!Facts(oid, typmod, f, err)) return false;
  uint32_t occurs = 0;
  if (f.array) {
    occurs = DBU_UNBOUNDED_OCCURS;
    std::string formatted = f.formatted;
    if (!Facts(f.elemOid, std::to_string(f.pg.typmod), f, err)) return false;
    f.formatted = formatted;
  }
  uint16_t member = depth > 0 ? DBU_TYPE_MEMBER : 0;
  if (f.typtype != 'c') {
    out.push_back({name, f.formatted, notNull, occurs, member, f.pg});
    return true;
  }
  out.push_back({name, f.formatted, notNull, occurs,
                 static_cast<uint16_t>(DBU_COMPLEX_BEGIN | member), {}});
  Answer attrs = Exec(
      "SELECT attname, atttypid, atttypmod FROM pg_attribute "
      "WHERE attrelid = $1::oid AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
      {f.typrelid});
  if (!attrs.Ok()) {
    err = attrs.Error();
    return false;
  }
  for (int i = 0; i < attrs.Rows(); ++i)
    if (!AddColumn(attrs.Value(i, 0), attrs.Value(i, 1), attrs.Value(i, 2), false, depth + 1, out,
                   err))
      return false;
  // The end entry is never written by name; an empty name keeps it out of
  // the way when the writer makes column names unique.
  out.push_back({"", f.formatted, false, 0, static_cast<uint16_t>(DBU_COMPLEX_END | member), {}});
  return true;
}

bool PgBackend::DescribeQuery(const std::string& sql, ColumnSpecs& out, std::string& err) {
  if (!Usable(err)) return false;
  StatementBudget budget;
  if (api_->sendPrepare(conn_, "", sql.c_str(), 0, nullptr) == 0) {
    err = Result::Chomp(api_->errorMessage(conn_));
    return false;
  }
  Result prep(api_, nullptr);
  if (!Finish(budget, prep, err)) return false;
  if (!prep.Ok()) {
    err = prep.Error();
    return false;
  }
  if (api_->sendDescribePrepared(conn_, "") == 0) {
    err = Result::Chomp(api_->errorMessage(conn_));
    return false;
  }
  Result desc(api_, nullptr);
  if (!Finish(budget, desc, err)) return false;
  if (!desc.Ok()) {
    err = desc.Error();
    return false;
  }
  int n = api_->nfields(desc.get());
  if (n == 0) {
    err = "the statement returns no columns";
    return false;
  }
  for (int i = 0; i < n; ++i) {
    std::string table = std::to_string(api_->ftable(desc.get(), i));
    std::string col = std::to_string(api_->ftablecol(desc.get(), i));
    Answer nn = Exec(
        "SELECT attnotnull FROM pg_attribute WHERE attrelid = $1::oid AND attnum = $2::int2",
        {table, col});
    bool notNull = nn.Ok() && nn.Rows() == 1 && nn.Value(0, 0) == "t";
    if (!AddColumn(api_->fname(desc.get(), i), std::to_string(api_->ftype(desc.get(), i)),
                   std::to_string(api_->fmod(desc.get(), i)), notNull, 0, out, err))
      return false;
  }
  return true;
}

// The extended query protocol runs exactly one statement: a text holding
// more is refused by the server.
bool PgBackend::Execute(const std::string& sql, uint32_t maxRows, Rows& out, std::string& err) {
  Answer r = Run(sql.c_str(), {}, maxRows);
  if (!r.Ok()) {
    err = r.Error();
    return false;
  }
  for (Answer::Row& cells : r.rows()) {
    std::vector<std::string> row;
    row.reserve(cells.size());
    for (std::optional<std::string>& cell : cells) row.push_back(cell ? std::move(*cell) : std::string());
    out.push_back(std::move(row));
  }
  return true;
}

bool PgBackend::DescribeTable(const std::string& table, ColumnSpecs& out, std::string& err) {
  Answer rel = Exec("SELECT to_regclass($1)::oid", {table});
  if (!rel.Ok()) {
    err = rel.Error();
    return false;
  }
  if (rel.Rows() != 1 || rel.Null(0, 0)) {
    err = "table " + table + " was not found";
    return false;
  }
  Answer cols = Exec(
      "SELECT attname, atttypid, atttypmod, attnotnull FROM pg_attribute "
      "WHERE attrelid = $1::oid AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
      {rel.Value(0, 0)});
  if (!cols.Ok()) {
    err = cols.Error();
    return false;
  }
  for (int i = 0; i < cols.Rows(); ++i)
    if (!AddColumn(cols.Value(i, 0), cols.Value(i, 1), cols.Value(i, 2), cols.Value(i, 3) == "t",
                   0, out, err))
      return false;
  return true;
}

// Mode letters of pg_proc against the caller's direction mask.
bool Wanted(char mode, int directions) {
  switch (mode) {
    case 'o': case 't': return directions & DBU_ARG_OUT;
    case 'b': return directions & DBU_ARG_INOUT;
    default: return directions & DBU_ARG_IN;
  }
}

bool PgBackend::DescribeProcedure(const std::string& proc, int directions, ColumnSpecs& out,
                                  std::string& err) {
  // to_regproc gives null both for a missing name and for an overloaded one.
  Answer p = Exec("SELECT to_regproc($1)::oid, (SELECT count(*) FROM pg_proc "
                  "WHERE proname = lower($1) OR proname = $1)",
                  {proc});
  if (!p.Ok()) {
    err = p.Error();
    return false;
  }
  if (p.Null(0, 0)) {
    err = std::stoi(p.Value(0, 1)) > 1 ? "procedure " + proc + " is overloaded"
                                       : "procedure " + proc + " was not found";
    return false;
  }
  Answer args = Exec(
      "SELECT COALESCE(p.proargnames[a.i], ''), COALESCE(p.proargmodes[a.i], 'i'), a.typ "
      "FROM pg_proc p, unnest(COALESCE(p.proallargtypes, p.proargtypes::oid[])) "
      "WITH ORDINALITY AS a(typ, i) WHERE p.oid = $1::oid ORDER BY a.i",
      {p.Value(0, 0)});
  if (!args.Ok()) {
    err = args.Error();
    return false;
  }
  bool hasOut = false;
  for (int i = 0; i < args.Rows(); ++i) {
    char mode = args.Value(i, 1)[0];
    hasOut = hasOut || mode == 'o' || mode == 'b' || mode == 't';
    if (!Wanted(mode, directions)) continue;
    std::string name = args.Value(i, 0);
    if (name.empty()) name = "ARG" + std::to_string(i + 1);
    if (!AddColumn(name, args.Value(i, 2), "-1", false, 0, out, err)) return false;
  }
  // A function without OUT arguments returns its value as one more output.
  Answer ret = Exec("SELECT prorettype, prokind FROM pg_proc WHERE oid = $1::oid",
                    {p.Value(0, 0)});
  if (ret.Ok() && ret.Rows() == 1 && !hasOut && ret.Value(0, 1) == "f" &&
      (directions & DBU_ARG_OUT)) {
    TypeFacts f;
    if (Facts(ret.Value(0, 0), "-1", f, err) && f.formatted != "void" &&
        !AddColumn("RETURN_VALUE", ret.Value(0, 0), "-1", false, 0, out, err))
      return false;
  }
  if (out.empty()) {
    err = "procedure " + proc + " has no arguments";
    return false;
  }
  return true;
}

}  // namespace

OpenResult OpenPostgres(const std::string& uri, const std::string& user,
                        const std::string& password) {
  OpenResult r;
  const PqApi* api = LoadApi();
  if (!api) {
    r.library_missing = true;
    return r;
  }
  // The URI is expanded as the database name; user and password travel as
  // separate keywords so they can never add connection options.
  // Keep-alives find a server (or a route) that went away without a word
  // while a statement waits: about a minute and a half, not hours.
  std::vector<const char*> keys{"dbname", "connect_timeout", "keepalives", "keepalives_idle",
                                "keepalives_interval", "keepalives_count"};
  std::vector<const char*> values{uri.c_str(), "10", "1", "60", "10", "3"};
  if (!user.empty()) keys.push_back("user"), values.push_back(user.c_str());
  if (!password.empty()) keys.push_back("password"), values.push_back(password.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = api->connectdbParams(keys.data(), values.data(), 1);
  if (!c || api->status(c) != CONNECTION_OK) {
    r.error = c ? Result::Chomp(api->errorMessage(c)) : "out of memory";
    if (c) api->finish(c);
    return r;
  }
  r.backend = std::make_unique<PgBackend>(api, c);
  return r;
}

}  // namespace dbu
