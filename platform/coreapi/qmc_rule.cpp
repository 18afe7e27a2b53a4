// Recursive-descent parser of the rule language (see qmc_rule.h). Each
// function is described by a small signature string, so adding a function
// is one table row: S a quoted text, I an integer, E an expression, a
// trailing * repeats the last letter, letters after ? are optional.
#include "qmc_rule.h"

#include <cctype>
#include <optional>

#include "qmc_text.h"

namespace qrx::coreapi {

namespace {

// Parses one output rule into a tree of Expr nodes and checks it on the way. ParseExpr reads a
// quoted text or a function name, ParseArgs collects the arguments and calls ParseExpr again for
// nested ones, and Bind sorts them by the row's signature before Finish checks their values. Inner
// calls are therefore complete and checked before the call around them. The functions share one
// position in the text and one error message, and a failure ends the parse.
constexpr int kMaxDepth = 64;  // a hostile map cannot exhaust the stack

struct FunctionRow {
  const char* name;
  ExprKind kind;
  const char* signature;
};

// A bare quoted text and lit() give the same Literal node, and in and copy the same Input node.
constexpr FunctionRow kFunctions[] = {
    {"lit", ExprKind::Literal, "S"},       {"in", ExprKind::Input, "I"},
    {"copy", ExprKind::Input, "I"},        {"upper", ExprKind::Upper, "E"},
    {"concat", ExprKind::Concat, "E*"},    {"run", ExprKind::Run, "SS?E*"},
    {"get", ExprKind::Get, "SS"},          {"put", ExprKind::Put, "SSE"},
    {"exit", ExprKind::Exit, "SSE"},       {"fnlib", ExprKind::FnLib, "SE"},
    {"dbquery", ExprKind::DbQuery, "SS"},  {"dblookup", ExprKind::DbLookup, "SS"},
    {"query", ExprKind::Query, "SS"},
    {"validate", ExprKind::Validate, "IE?S"}, {"fail", ExprKind::Fail, "I?S"},
    {"warn", ExprKind::Warn, "IE"},        {"slow", ExprKind::Slow, "I?IE"},
    {"xml", ExprKind::XmlCard, "IIE*"},    {"item", ExprKind::XmlItem, "IE"},
    {"from", ExprKind::XmlFrom, "IE"},
};

bool IsWarningCode(int64_t c) {
  return c == 14 || c == 18 || c == 21 || c == 26 || c == 27 || c == 28 || c == 29 ||
         c == 34;
}

// One parsed argument: an integer token or an expression.
struct Arg {
  // Tells which of the other two members counts: value for an integer, expr otherwise.
  bool isInt = false;
  int64_t value = 0;
  Expr expr;
};

class RuleParser {
 public:
  RuleParser(std::string_view text, int nInputs) : s_(text), nInputs_(nInputs) {}

  bool Parse(Expr& out, std::string& error) {
    bool ok = ParseExpr(out, 0);
    SkipBlanks();
    if (ok && pos_ != s_.size()) ok = Fail("unexpected text after the rule");
    error = error_;
    return ok;
  }

 private:
  bool Fail(const std::string& why) {
    // Keeps the first message if there are several. The column is where reading stopped, not where
    // the mistake begins: in(9) with two inputs is reported at column 6, just behind the closing
    // bracket.
    if (error_.empty()) error_ = why + " at column " + std::to_string(pos_ + 1);
    return false;
  }

  void SkipBlanks() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  bool Expect(char c) {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return Fail(std::string("expected '") + c + "'");
  }

  std::string Identifier() {
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
      ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  bool ParseExpr(Expr& out, int depth) {
    // The outermost expression has depth 0 and each argument is one deeper than its call, so depth
    // 64 still parses and 65 fails.
    if (depth > kMaxDepth) return Fail("rule nested too deeply");
    SkipBlanks();
    if (pos_ >= s_.size()) return Fail("expression expected");
    if (s_[pos_] == '"') {
      auto text = DecodeQuoted(s_, pos_);
      if (!text) return Fail("broken quoted text");
      out.kind = ExprKind::Literal;
      out.text = std::move(*text);
      return true;
    }
    // A number is valid only as an argument, where ParseArgs takes it first. A rule that is just
    // 123 is read as a name here and fails as an unknown function.
    std::string name = Identifier();
    if (name.empty()) return Fail("expression expected");
    const FunctionRow* row = nullptr;
    for (const auto& f : kFunctions)
      if (name == f.name) row = &f;
    if (!row) return Fail("unknown function '" + name + "'");
    std::vector<Arg> args;
    if (!ParseArgs(args, depth)) return false;
    out.kind = row->kind;
    return Bind(*row, args, out);
  }

  bool ParseArgs(std::vector<Arg>& args, int depth) {
    if (!Expect('(')) return false;
    SkipBlanks();
    // An empty list is accepted here and refused in Bind, since each signature in the table
    // requires at least one argument. A comma before the bracket fails earlier, as an expression
    // must follow it.
    if (pos_ < s_.size() && s_[pos_] == ')') return ++pos_, true;
    for (;;) {
      Arg a;
      SkipBlanks();
      if (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-')) {
        size_t start = pos_++;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        auto v = ParseInt(s_.substr(start, pos_ - start), -1000000000, 1000000000);
        if (!v) return Fail("bad number");
        a.isInt = true;
        a.value = *v;
      } else if (!ParseExpr(a.expr, depth + 1)) {
        return false;
      }
      args.push_back(std::move(a));
      SkipBlanks();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      return Expect(')');
    }
  }

  // Matches the arguments against the row's signature and fills out.
  bool Bind(const FunctionRow& row, std::vector<Arg>& args, Expr& out) {
    std::string sig = row.signature;
    // The position of the ? is also the number of required arguments. For "SS?E*" it is 2, and sig
    // shrinks to "SSE" with repeat set, so run() takes two texts and then zero or more
    // expressions.
    size_t optionalFrom = sig.find('?');
    if (optionalFrom != std::string::npos) sig.erase(optionalFrom, 1);
    bool repeat = !sig.empty() && sig.back() == '*';
    if (repeat) sig.pop_back();
    size_t required = optionalFrom == std::string::npos ? sig.size() : optionalFrom;
    if (args.size() < required || (!repeat && args.size() > sig.size()))
      return Fail(std::string("wrong number of arguments to ") + row.name);
    // slow(n, e) skips the optional middle integer.
    if (row.kind == ExprKind::Slow && args.size() < 2)
      return Fail("wrong number of arguments to slow");
    // slow(5, e) would otherwise match its expression against the optional integer. With this
    // signature one integer is bound, and Finish sets number2 to 10.
    if (row.kind == ExprKind::Slow && args.size() == 2) sig = "IE";
    std::vector<int64_t> ints;
    std::vector<std::string> texts;
    for (size_t i = 0; i < args.size(); ++i) {
      // Arguments beyond the signature repeat its last letter; the count check above lets them
      // through only when repeat is set.
      char want = i < sig.size() ? sig[i] : sig.back();
      if (!BindOne(want, args[i], ints, texts, out)) return Fail(std::string("bad argument to ") + row.name);
    }
    return Finish(row, ints, texts, out);
  }

  bool BindOne(char want, Arg& a, std::vector<int64_t>& ints, std::vector<std::string>& texts,
               Expr& out) {
    if (want == 'I') {
      if (!a.isInt) return false;
      ints.push_back(a.value);
    } else if (want == 'S') {
      // Any argument that parsed to a Literal will do, so lit("a") works like "a", but concat("a",
      // "b") does not, even though its parts are fixed.
      if (a.isInt || a.expr.kind != ExprKind::Literal) return false;
      texts.push_back(a.expr.text);
    } else {
      if (a.isInt) return false;
      out.args.push_back(std::move(a.expr));
    }
    return true;
  }

  bool Finish(const FunctionRow& row, const std::vector<int64_t>& ints,
              const std::vector<std::string>& texts, Expr& out) {
    // Values are stored by type, not by position: validate(3, e, "x") puts 3 in number, e in
    // args[0] and x in text. Members without an argument keep their defaults.
    if (!texts.empty()) out.text = texts[0];
    if (texts.size() > 1) out.text2 = texts[1];
    if (!ints.empty()) out.number = ints[0];
    if (ints.size() > 1) out.number2 = ints[1];
    switch (row.kind) {
      case ExprKind::Input:
        if (out.number < 1 || out.number > nInputs_) return Fail("no such input card");
        break;
      case ExprKind::Warn:
        if (!IsWarningCode(out.number)) return Fail("warn() takes a warning code");
        break;
      case ExprKind::Fail:
        if (out.number < 1 || out.number > 65535) return Fail("fail() code out of range");
        break;
      case ExprKind::Slow:
        if (ints.size() == 1) out.number2 = 10;
        if (out.number < 0 || out.number > 1000000 || out.number2 < 0 || out.number2 > 10000)
          return Fail("slow() step count or delay out of range");
        break;
      case ExprKind::Validate:
        if (out.number < 0 || out.number > 65535) return Fail("validator row out of range");
        break;
      case ExprKind::XmlCard:
        if (out.number < 1 || out.number > 65535) return Fail("xml() card number out of range");
        if (out.number2 < 1 || out.number2 > 65534) return Fail("xml() root type out of range");
        // The arguments were checked when they were parsed, so only their order and uniqueness are
        // left. from() may stand only at index 0, which also rules out a second one, and no two
        // items may have the same type.
        for (size_t i = 0; i < out.args.size(); ++i) {
          if (out.args[i].kind == ExprKind::XmlFrom) {
            if (i != 0) return Fail("xml() takes from() before its items");
            continue;
          }
          if (out.args[i].kind != ExprKind::XmlItem) return Fail("xml() takes item(type, expr) arguments");
          for (size_t j = 0; j < i; ++j)
            if (out.args[j].kind == ExprKind::XmlItem && out.args[j].number == out.args[i].number)
              return Fail("xml() names a type twice");
        }
        break;
      case ExprKind::XmlItem:
        if (out.number < 1 || out.number > 65534) return Fail("item() type out of range");
        break;
      case ExprKind::XmlFrom:
        if (out.number < 1 || out.number > 65535) return Fail("from() card number out of range");
        break;
      default:
        break;
    }
    return true;
  }

  std::string_view s_;
  int nInputs_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Validate and XmlCard share type 8. Kinds not listed, such as Literal, Concat or Slow, give 0.
uint16_t ExitTypeOf(ExprKind kind) {
  switch (kind) {
    case ExprKind::Exit: return 1;
    case ExprKind::Query: return 2;
    case ExprKind::Run: return 3;
    case ExprKind::DbQuery: return 4;
    case ExprKind::DbLookup: return 5;
    case ExprKind::Get: return 6;
    case ExprKind::Put: return 7;
    case ExprKind::Validate:
    case ExprKind::XmlCard: return 8;
    case ExprKind::FnLib: return 9;
    default: return 0;
  }
}

// out should be a fresh Expr, because arguments are appended to it. On failure it may be partly
// filled; on success error comes back empty.
bool ParseRule(std::string_view text, int nInputs, Expr& out, std::string& error) {
  RuleParser p(text, nInputs);
  return p.Parse(out, error);
}

}  // namespace qrx::coreapi
