// BuildDBTreeScript: writes the type tree script for one query, table or
// procedure. The script is assembled in memory and put in place whole
// through the atomic writer: a failure, or the program's end at any moment,
// leaves either the script that was there before or the new one, never a
// part of it.
#include "tools/qtsmaker/dbqts.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qrixicu.h"
#include "sysio/atomic_write.h"
#include "tools/qtsmaker/datemask.h"

#define QTS_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kLanguage = "Western";
constexpr const char* kCharset = "";
constexpr const char* kDelimiter = "|";
constexpr const char* kTerminator = "<CR><LF>";
constexpr const char* kRelease = "!";
constexpr unsigned kUnbounded = 2147483647u;

bool IsComplex(const Column_Def* c) { return c->structFlags & (DBU_COMPLEX_BEGIN | DBU_COMPLEX_END); }
int Occurs(const Column_Def* c) { return c->occurrences == 0 ? 1 : static_cast<int>(c->occurrences); }

// The script text with printf-style lines, each ended by CR LF.
class Script {
 public:
  __attribute__((format(printf, 2, 3))) void Line(const char* format, ...) {
    va_list ap, copy;
    va_start(ap, format);
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
      size_t at = text_.size();
      text_.resize(at + static_cast<size_t>(n) + 1);
      std::vsnprintf(text_.data() + at, static_cast<size_t>(n) + 1, format, ap);
      text_.resize(at + static_cast<size_t>(n));
    }
    va_end(ap);
    text_ += "\r\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Words {
  const char* item;    // Column / Argument
  const char* record;  // Row / ProcedureCall
  const char* kind;    // DBSelect / DBTable / DBProcedure
};

Words WordsFor(int kind) {
  if (kind == QTS_KIND_PROCEDURE) return {"Argument", "ProcedureCall", "DBProcedure"};
  return {"Column", "Row", kind == QTS_KIND_TABLE ? "DBTable" : "DBSelect"};
}

struct Context {
  Script out;
  std::string type;
  Words words{};
  bool fixed = false;
  char decimal = '.';
  DbmsSwitches switches;
  bool needSized = false;
  bool needComplex = false;
};

std::string TextPadding(int size) {
  char b[128];
  std::snprintf(b, sizeof b, "[<PadText><SP>,[<PaddedToFixedSize>%d],LEFT,FIXEDGROUP]", size);
  return b;
}

std::string NumberPadding(int size, bool closing) {
  char b[128];
  std::snprintf(b, sizeof b, "[<PadNumber>0,[<PaddedToFixedSize>%d],RIGHT,FIXEDGROUP,AFTER]%s",
                size, closing ? "]" : "");
  return b;
}

void TextLine(Context& cx, int min, int size, const char* charset, const std::string& padding) {
  cx.out.Line("<CharText%s>[<SIZE>%d,%d],[<%s>%s],%s", kLanguage, min, size, kLanguage, charset,
              padding.c_str());
}

void DecimalLine(Context& cx, const Column_Def* c, int min) {
  int display = static_cast<int>(c->displaySize);
  if (c->scale >= 0) {
    int whole = static_cast<int>(c->precision) - c->scale;
    cx.out.Line("<CharNumber>[<Decimal>{L-####%d['%c'##%d]},,,[<TotalDigits>%d,%d],%s]",
                whole < 0 ? 0 : whole, cx.decimal, c->scale, min, display - 2,
                NumberPadding(display, false).c_str());
  } else {
    cx.out.Line("<CharNumber>[<Decimal>{L-####%d['%c'##]},,,[<TotalDigits>%d,%d],%s]",
                static_cast<int>(c->precision), cx.decimal, min, display - 2,
                NumberPadding(display, false).c_str());
  }
}

// Other and long types: text of the length when it has one, else unsized.
void OtherLine(Context& cx, const Column_Def* c, int min) {
  const char* charset = c->charsetCode == 9 ? "UNICODE_LITTLEENDIAN" : kCharset;
  bool sized = c->length >= 1 && c->length <= 65534;
  int size = sized ? static_cast<int>(c->length) : 0;
  TextLine(cx, min, size, charset, sized ? TextPadding(size) : std::string());
}

void DateLine(Context& cx, const Column_Def* c, int min) {
  DateMask m = ChooseDateMask(c->precision, c->length, c->scale, cx.switches);
  if (m.mask.empty()) {
    TextLine(cx, min, m.size, kCharset, TextPadding(m.size));
    return;
  }
  cx.out.Line("<CharDatetime>[<%s>%s],%s,%s", kLanguage, kCharset, m.mask.c_str(),
              TextPadding(m.size).c_str());
}

// Writes one item's syntax line; false for a variable binary in fixed layout.
bool SyntaxLine(Context& cx, Column_Def* c, int min) {
  uint32_t presetMark = c->sizedItem;
  c->sizedItem = 0;
  int length = static_cast<int>(c->length);
  switch (c->typeClass) {
    case 0: TextLine(cx, min, length, kCharset, TextPadding(length)); return true;
    case 1:
      // The length counts digits; the field also holds the leading minus of
      // a negative value ("-2147483648" is 11 characters for 10 digits), so
      // it is one wider than the digits, else the lowest values overflow it.
      cx.out.Line("<CharNumber>[<CharInt>{L-%d####%d},,[<TotalDigits>%d,%d],%s", min, length, min,
                  length, NumberPadding(length + 1, true).c_str());
      return true;
    case 4: cx.out.Line("<BinaryNumber>[<BinFloat>4]"); break;
    case 5: cx.out.Line("<BinaryNumber>[<BinFloat>8]"); break;
    case 6: case 8: DecimalLine(cx, c, min); return true;
    case 7: {
      if (cx.fixed && presetMark == 1) return false;
      int high = c->length > 65536 ? 0 : length;
      cx.out.Line("<BinaryText>[<SIZE>%d,%d]", presetMark == 1 ? min : high, high);
      c->sizedItem = presetMark;
      cx.needSized = cx.needSized || !cx.fixed;
      return true;
    }
    case 9: cx.out.Line("<BinaryNumber>[<BinInt>1,YES,NATIVE]"); break;
    case 10: cx.out.Line("<BinaryNumber>[<BinInt>2,YES,NATIVE]"); break;
    case 11: cx.out.Line("<BinaryNumber>[<BinInt>4,YES,NATIVE]"); break;
    case 12: DateLine(cx, c, min); return true;
    default: OtherLine(cx, c, min); return true;
  }
  // Binary numbers: sized items.
  c->sizedItem = 1;
  cx.needSized = cx.needSized || !cx.fixed;
  return true;
}

int WriteItems(Context& cx, Column_Def* columns) {
  for (Column_Def* c = columns; c; c = c->next) {
    if (IsComplex(c)) {
      if (cx.fixed) return QTS_FIXED_COMPLEX;
      cx.needComplex = true;
      continue;
    }
    int min = c->nullable == 0 ? 1 : 0;
    cx.out.Line("<ITEM>%s %s Data,%s", cx.words.item, cx.type.c_str(), c->name);
    if (!SyntaxLine(cx, c, min)) return QTS_FIXED_VARIABLE_BINARY;
  }
  return 0;
}

void DelimitedSequence(Context& cx) {
  cx.out.Line("<Sequence>NO,[<Explicit>[<Delimited>[<DelimiterLiteral>[<Western>NATIVE],%s]],PLACES]",
              kDelimiter);
}

void WriteSizedPart(Context& cx, const Column_Def* columns) {
  const char* t = cx.type.c_str();
  cx.out.Line("<CATEGORY>%s Data,SizedGroup", t);
  cx.out.Line("<ITEM>SizedGroup %s Data,Sizeof", t);
  cx.out.Line("<CharNumber>[<CharInt>{0####12}]");
  for (const Column_Def* c = columns; c; c = c->next) {
    if (!c->sized) continue;
    cx.out.Line("<GROUP>SizedGroup %s Data,%s", t, c->name);
    DelimitedSequence(cx);
    cx.out.Line("<SequenceComponent>Sizeof,[<Range>1,1],,,EXCLUDESELF");
    cx.out.Line("<SequenceComponent>%s %s,[<Range>0,1]", c->name, cx.words.item);
  }
}

// The members of one complex column, up to its end entry.
void WriteComplexMembers(Context& cx, const Column_Def* c) {
  int depth = 0;
  for (; c; c = c->next) {
    bool begin = c->structFlags & DBU_COMPLEX_BEGIN, end = c->structFlags & DBU_COMPLEX_END;
    if (depth == 0 && begin) {
      cx.out.Line("<SequenceComponent>%s,[<Range>%d,%d]", c->name, 0,
                  c->occurrences == kUnbounded ? 0 : Occurs(c));
    } else if (depth == 0 && !end) {
      if (c->sized)
        cx.out.Line("<SequenceComponent>%s SizedGroup,[<Range>%d,%d]", c->name, 0, Occurs(c));
      else
        cx.out.Line("<SequenceComponent>%s %s,[<Range>%d,%d]", c->name, cx.words.item, 0,
                    Occurs(c));
    }
    if (begin) ++depth;
    if (end && depth-- == 0) return;
  }
}

void WriteComplexPart(Context& cx, Column_Def* columns) {
  const char* syntax =
      "[<TypeSyntax>[<INITIATOR>[<Literal>[<Western>NATIVE],\\[,NO]],[<TERMINATOR>[<Literal>"
      "[<Western>NATIVE],\\],NO]],[<RELEASE>[<OneByteLiteral>%s]]]";
  std::string category = std::string("<CATEGORY>%s Data,ADT,,,,") + syntax;
  std::string group = std::string("<GROUP>ADT %s Data,%s,,,,") + syntax;
  cx.out.Line(category.c_str(), cx.type.c_str(), kRelease);
  for (Column_Def* c = columns; c; c = c->next) {
    if (!(c->structFlags & DBU_COMPLEX_BEGIN) || c->complexWritten) continue;
    c->complexWritten = 1;
    cx.out.Line(group.c_str(), cx.type.c_str(), c->name, kRelease);
    DelimitedSequence(cx);
    WriteComplexMembers(cx, c->next);
  }
}

void WriteRow(Context& cx, const Column_Def* columns) {
  const char* t = cx.type.c_str();
  if (cx.fixed) {
    cx.out.Line("<GROUP>%s Data,%s,,,,[<TypeSyntax>,[<TERMINATOR>[<Literal>[<Western>NATIVE],%s,NO]]]",
                t, cx.words.record, kTerminator);
    cx.out.Line("<Sequence>NO,[<Explicit>[<Fixed>],PLACES]");
  } else {
    cx.out.Line("<GROUP>%s Data,%s,DEFAULT,,,[<TypeSyntax>,[<TERMINATOR>[<Literal>[<Western>NATIVE],"
                "%s,NO]],[<RELEASE>[<OneByteLiteral>%s]]]",
                t, cx.words.record, kTerminator, kRelease);
    DelimitedSequence(cx);
  }
  int min = cx.fixed ? 1 : 0;
  int depth = 0;
  for (const Column_Def* c = columns; c; c = c->next) {
    if (c->structFlags & DBU_COMPLEX_BEGIN) {
      if (depth++ == 0)
        cx.out.Line("<SequenceComponent>%s ADT,[<Range>%d,%d]", c->name, min, Occurs(c));
    } else if (c->structFlags & DBU_COMPLEX_END) {
      --depth;
    } else if (depth == 0) {
      if (!cx.fixed && c->sizedItem)
        cx.out.Line("<SequenceComponent>%s SizedGroup,[<Range>%d,1]", c->name, min);
      else
        cx.out.Line("<SequenceComponent>%s %s,[<Range>%d,%d]", c->name, cx.words.item, min,
                    Occurs(c));
    }
  }
}

void WriteHeader(Context& cx, const char* qttPath) {
  cx.out.Line("<PI>%s,ANALYZE%s", "UTF-8", "");
  cx.out.Line("%s", "");
  cx.out.Line("%s", "");
  // Sized to the path, so a long tree path is escaped whole, never cut.
  size_t len = std::strlen(qttPath);
  std::string escaped(len * 2 + 1, '\0'), utf8(len * 8 + 1, '\0');
  AddReleasesToFileName(qttPath, escaped.data(), static_cast<int>(escaped.size()));
  // A path the locale's code set cannot convert keeps its own bytes: the
  // tree would otherwise get no name at all.
  const bool converted = qrixICU_convertPlatformToUTF8(escaped.c_str(), utf8.data(),
                                                       static_cast<int>(utf8.size())) >= 0;
  cx.out.Line("<NEWTREE>%s,[<ROOT>Data,DEFAULT,DELETE]",
              converted ? utf8.c_str() : escaped.c_str());
  const char* t = cx.type.c_str();
  cx.out.Line("<CATEGORY>Data,%s", t);
  cx.out.Line("<ITEM>%s Data,%s", t, cx.words.item);
  cx.out.Line("<PROPAGATE>%s %s Data,DELETESUBTYPES", cx.words.item, t);
}

void ReadSwitches(Context& cx, const Column_Def* columns) {
  const char* dbms = columns && columns->dbmsName ? columns->dbmsName : "";
  cx.switches.pelgrin = std::strstr(dbms, "Pelgrin") != nullptr;
  cx.switches.sqlServer = std::strstr(dbms, "Microsoft SQL Server") != nullptr;
  cx.switches.postgres = std::strstr(dbms, "PostgreSQL") != nullptr;
  if (std::strstr(dbms, "Oracle")) {
    const char* nls = std::getenv("NLS_NUMERIC_CHARACTERS");
    if (nls && *nls) cx.decimal = nls[0];
  }
}

int WriteBody(Context& cx, Column_Def* columns, const char* qttPath) {
  WriteHeader(cx, qttPath);
  MakeColumnNamesUnique(columns);
  ReadSwitches(cx, columns);
  if (int rc = WriteItems(cx, columns)) return rc;
  if (cx.needSized) WriteSizedPart(cx, columns);
  if (cx.needComplex) WriteComplexPart(cx, columns);
  WriteRow(cx, columns);
  cx.out.Line("<GROUP>%s Data,%s", cx.type.c_str(), cx.words.kind);
  cx.out.Line("<Sequence>NO,[<Implicit>]");
  cx.out.Line("<SequenceComponent>%s,[<Range>0,S]", cx.words.record);
  return 0;
}

// Whether a failed write means the script's folder takes no file there (a
// folder missing, not searchable or not writable), rather than a write that
// failed on the way.
bool FolderRefusesFiles(int error_number) {
  switch (error_number) {
    case ENOENT: case ENOTDIR: case EACCES: case EPERM: case EROFS: case ENAMETOOLONG: case ELOOP:
      return true;
    default:
      return false;
  }
}

std::string gLastWriteError;

}  // namespace

const std::string& LastScriptWriteError() { return gLastWriteError; }

QTS_API int BuildDBTreeScript(const char* typeName, Column_Def* columns, const char* qtsPath,
                              const char* qttPath, int kind, int optionWord) {
  gLastWriteError.clear();
  if (qtsPath == nullptr || *qtsPath == '\0') return QTS_CANNOT_CREATE;
  char type[DBU_NAME_CAPACITY] = {};
  std::snprintf(type, 257, "%s", typeName ? typeName : "");
  MakeNameValid(type, optionWord);
  MakeColumnNamesValid(columns, optionWord, type);
  Context cx;
  cx.type = type;
  cx.words = WordsFor(kind);
  cx.fixed = (optionWord & QTS_OPT_FIXED) != 0;
  if (int rc = WriteBody(cx, columns, qttPath ? qttPath : "")) return rc;
  // Nothing is written until the whole script is known; an older script at
  // the path stays as it was unless the new one replaces it whole.
  // The script is written as the one placement allows: never over a file
  // the program reads (its database, its query file), never replacing a
  // device, which takes the script where it stands.
  sysio::AtomicWriteSpec how;
  how.mode = 0644;
  how.placing.kind = "type tree script";
  how.placing.intoDevice = true;
  const sysio::AtomicWriteResult put = sysio::WriteAtomically(qtsPath, cx.out.text(), how);
  if (put.ok) return 0;
  gLastWriteError = put.error;
  return FolderRefusesFiles(put.error_number) ? QTS_CANNOT_CREATE : QTS_WRITE_FAILED;
}
