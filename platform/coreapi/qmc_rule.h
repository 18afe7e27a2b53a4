// The rule language of an output card: one expression that builds the card's
// data from the inputs. Parsing happens once at load; the tree is immutable
// afterwards, so concurrent runs of one loaded map share it.
//
//   expr := "text" | in(N) | upper(expr) | concat(expr, ...)
//         | run("map", "options", expr...)      sub-map, exit type 3
//         | get("adapter", "arg")               exit type 6
//         | put("adapter", "arg", expr)         exit type 7
//         | exit("lib.so" | "command", "arg", expr)   exit type 1
//         | fnlib("lib->function", expr)        exit type 9
//         | query("text", "arg")                exit type 2
//         | dbquery("database", "query")        exit type 4
//         | dblookup("database", "query")       exit type 5
//         | validate(row, expr [, "schema"])    exit type 8
//         | fail(code [, "text"]) | warn(code, expr)
//         | slow(n, expr) | slow(n, ms, expr)
//         | xml(card, root, [from(card, expr),] item(type, expr)...)
//                                             XML output card, exit type 8
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrx::coreapi {

enum class ExprKind {
  Literal, Input, Upper, Concat,
  Run, Get, Put, Exit, FnLib, Query, DbQuery, DbLookup, Validate,
  Fail, Warn, Slow, XmlCard, XmlItem, XmlFrom
};

struct Expr {
  ExprKind kind = ExprKind::Literal;
  int64_t number = 0;        // input number, code, row, step count, XML card or type
  int64_t number2 = 0;       // slow(): milliseconds per step; xml(): root type
  std::string text;          // literal, map, adapter, library or database
  std::string text2;         // options, argument, query or schema
  std::vector<Expr> args;    // sub-expressions
};

// Exit type the engine passes to the exit callback for a rule kind; 0 when
// the kind is evaluated inside the engine.
uint16_t ExitTypeOf(ExprKind kind);

// Parses a rule. nInputs bounds in(N). On failure returns false and sets
// error to a short description.
bool ParseRule(std::string_view text, int nInputs, Expr& out, std::string& error);

}  // namespace qrx::coreapi
