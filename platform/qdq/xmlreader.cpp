// XML query files: read with the Xerces-C SAX2 reader, validated against the
// configured qdq.xsd, into the common model; and the three look-ups built on
// that model. The reader fetches nothing: the only entity it resolves is the
// configured schema file, a document type declaration fails the parse, and
// default entity resolution (which could reach the network) is switched off.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "platform/qdq/blocks.h"
#include "xml_start.h"

using namespace xercesc;

namespace qdq {
namespace {

// Turns one XML query file into linked lists of databases, queries, keys, columns, type trees and
// variables, and hands out the lists or a block for one query, table or database. An entry point
// runs parseXml, which reads the file into memory and lets Xerces call the handler: start tags
// append or check nodes, end tags store the text gathered since the last tag. The first failure
// sticks and makes later callbacks store nothing. The look-ups work on lists still owned by the
// handler. Xerces must already be started, since parseXml does not do it.
std::string Utf8(const XMLCh* s, XMLSize_t length) {
  if (!s || length == 0) return {};
  TranscodeToStr t(s, length, "UTF-8");
  return std::string(reinterpret_cast<const char*>(t.str()), t.length());
}

std::string Utf8(const XMLCh* s) { return s ? Utf8(s, XMLString::stringLen(s)) : std::string(); }

// Owns an XMLCh text made by transcoding.
struct XmlText {
  // transcode allocates the text and release gives it back to Xerces. An XmlText is not to be
  // copied, since both copies would release the same pointer.
  explicit XmlText(const char* s) : p(XMLString::transcode(s)) {}
  ~XmlText() { XMLString::release(&p); }
  XMLCh* p;
};

bool InGroup(const std::string& k, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (k == n) return true;
  return false;
}

bool OdbcGroup(const std::string& k) {
  return InGroup(k, {"ODBC", "ODBC-UNIX", "ORVIX", "ORVIX-UNIX", "ORVIXHEXMOCLI", "PLGN",
                     "PLGN-UNIX"});
}
// The match is exact, so MSSQLSVR belongs here while MSSQLSVR7 has its own row in RoleIndex.
bool OracleGroup(const std::string& k) {
  return InGroup(k, {"ORACLE", "ORA-UNIX", "MSSQLSVR", "SYB", "SYB-UNIX"});
}

// Connection text index (0-5) of a role by internal keyword; -1 none.
enum Role { kDesign, kRun, kUser, kPassword, kPlan, kSubsystem };

// The arrays are indexed by Role, so their columns follow the order of its enumerators. For
// ORA-UNIX the user is slot 0 and the design source slot 2; for ODBC the design source is slot 0
// and the user slot 1. A result of -1 means the type has no slot for the role, -2 that the keyword
// itself is unknown, and callers must tell the two apart.
int RoleIndex(const std::string& k, Role r) {
  if (OdbcGroup(k) || k == "OLEDB") {
    const int m[] = {0, 3, 1, 2, -1, -1};
    return m[r];
  }
  if (k == "ORVIX-HEXMO") {
    const int m[] = {0, -1, 1, 2, 3, 4};
    return m[r];
  }
  if (OracleGroup(k)) {
    const int m[] = {2, 3, 0, 1, -1, -1};
    return m[r];
  }
  if (k == "MSSQLSVR7") {
    const int m[] = {4, 5, 1, 2, -1, -1};
    return m[r];
  }
  // Both sources share slot 0, so whichever element ends later in the file replaces the other.
  if (k == "TAN_SQLMP" || k == "SQLMX") {
    const int m[] = {0, 0, 1, 2, -1, -1};
    return m[r];
  }
  return -2;  // not a keyword of the role table
}

struct PlatformName {
  const char* name;
  uint16_t number;
};
constexpr PlatformName kPlatforms[] = {
    {"WINDOWS", 1}, {"OSTREL", 2},     {"SOLARIS", 3}, {"HPUX", 4},   {"HEXMO", 8},
    {"HEXMO(CLI)", 9}, {"NONSTOP", 10}, {"LINUX", 11}, {"HPITANIUM", 12},
};

// Leads from the external type and the platform number to the keyword that RoleIndex knows. Unused
// places in platforms are zero, which is why platform number 0 must not reach the search.
struct InternalType {
  const char* type;
  uint16_t platforms[7];
  const char* keyword;
};
constexpr InternalType kInternalTypes[] = {
    {"ODBC", {1}, "ODBC"},
    {"ODBC", {2, 3, 4, 10, 11}, "ODBC-UNIX"},
    {"ORVIX", {1}, "ORVIX"},
    {"ORVIX", {2, 3, 4, 11}, "ORVIX-UNIX"},
    {"ORVIX", {8}, "ORVIX-HEXMO"},
    {"ORVIX", {9}, "ORVIXHEXMOCLI"},
    {"ORACLE", {1}, "ORACLE"},
    {"ORACLE", {2, 3, 4, 8, 11, 12}, "ORA-UNIX"},
    {"MSSQLSVR", {1}, "MSSQLSVR"},
    {"MSSQLSVR7", {1}, "MSSQLSVR7"},
    {"SYBASE", {1}, "SYB"},
    {"SYBASE", {2, 3, 4, 11}, "SYB-UNIX"},
    {"PELGRIN", {1}, "PLGN"},
    {"PELGRIN", {2, 3, 4, 11}, "PLGN-UNIX"},
    {"OLEDB", {1}, "OLEDB"},
    {"SQLMP", {10}, "TAN_SQLMP"},
    {"SQLMX", {10}, "SQLMX"},
};

}  // namespace

// Content, error, entity and lexical handler of one parse.
class CQDQHandler : public DefaultHandler {
 public:
  CQDQHandler(std::string schemaUri, std::string schemaPath)
      : schemaUri_(std::move(schemaUri)), schemaPath_(std::move(schemaPath)) {}
  // Frees the lists that nobody took; XMLReadQDQFile sets those it hands out to null first.
  ~CQDQHandler() override { freeMemoryForDBStructures(); }

  int status() const { return status_; }
  const std::string& firstError() const { return firstError_; }

  void startDocument() override { stack_.clear(); }
  void endDocument() override { stack_.clear(); }
  // The parser may deliver the text of one element in several calls, so the pieces are appended.
  void characters(const XMLCh* chars, const XMLSize_t length) override {
    if (status_ == 0) text_ += Utf8(chars, length);
  }
  void startElement(const XMLCh*, const XMLCh* localname, const XMLCh*,
                    const Attributes& attrs) override;
  void endElement(const XMLCh*, const XMLCh* localname, const XMLCh*) override;

  void error(const SAXParseException& e) override { Fail(e, firstError_); }
  void fatalError(const SAXParseException& e) override { Fail(e, firstError_); }
  // A warning sets the status as well, so a document with nothing worse than a warning is refused
  // too.
  void warning(const SAXParseException& e) override { Fail(e, firstWarning_); }

  // Only the configured schema is ever read.
  InputSource* resolveEntity(const XMLCh*, const XMLCh* systemId) override {
    std::string id = Utf8(systemId);
    struct stat st;
    // The id is compared as plain text with the URI given to the parser as schema location, and
    // the file is then opened by its path. The stat test turns down a missing file, a directory or
    // a device before Xerces tries to open it.
    if (id == schemaUri_ && stat(schemaPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      XmlText path(schemaPath_.c_str());
      // The parser takes over the returned source and deletes it; the source keeps its own copy of
      // the path.
      return new LocalFileInputSource(path.p);
    }
    SetStatus(QDQ_BAD_CONTENT, "refused to load " + (id == schemaUri_ ? schemaPath_ : id));
    // Null would normally make Xerces open the id itself. The feature
    // fgXercesDisableDefaultEntityResolution, set in parseXml, prevents that, so the refusal
    // depends on both.
    return nullptr;
  }
  // Reached because parseXml registers the handler as lexical handler too.
  void startDTD(const XMLCh*, const XMLCh*, const XMLCh*) override {
    SetStatus(QDQ_BAD_CONTENT, "a query file has no document type declaration");
  }

  // The lists, handed out (taken from the handler).
  ModelLists lists;
  void freeMemoryForDBStructures() { lists.Free(); }

 private:
  void Fail(const SAXParseException& e, std::string& first) {
    std::string msg = Utf8(e.getMessage()) + " (line " + std::to_string(e.getLineNumber()) + ")";
    if (first.empty()) first = msg;
    SetStatus(QDQ_BAD_CONTENT, msg);
  }
  // Keeps the first code and the first text, so follow-on errors do not hide the cause. Nothing is
  // thrown: the parse may run on, and startElement, characters and endElement test status_ before
  // they store.
  void SetStatus(int code, const std::string& why) {
    if (status_ == 0) status_ = code;
    if (firstError_.empty()) firstError_ = why;
  }
  // Counts on startElement having pushed the current element and on endElement not yet having
  // popped it. For the root element the result is empty.
  std::string Parent() const { return stack_.size() >= 2 ? stack_[stack_.size() - 2] : ""; }
  int setInternalPlatformAndType(DBDefinition* d, const std::string& platform);
  int setInternal(DBDefinition* d, Role role, const std::string& text);
  int StoreDatabaseChild(const std::string& name);
  int StoreElement(const std::string& name);

  int status_ = 0;
  std::string firstError_, firstWarning_;
  std::vector<std::string> stack_;
  // Text since the last start or end tag, so white space between two children is dropped when the
  // second one starts.
  std::string text_;
  // Set by QUERY, and by a TABLE or PROCEDURE with a name attribute. Columns, type trees and keys
  // are filed under this name, the first two also under kind_.
  std::string object_;
  uint16_t kind_ = 0;
  // These pointers lead into lists, which owns the nodes. They are not reset at an end tag, so
  // they mean the latest element of their kind, not necessarily an enclosing one.
  DBDefinition* db_ = nullptr;
  DBQuery* query_ = nullptr;
  DBColumnEntry* column_ = nullptr;
  DBTypeTreeEntry* typeTree_ = nullptr;
  DBVariable* variable_ = nullptr;
  std::string schemaUri_, schemaPath_;
};

void CQDQHandler::startElement(const XMLCh*, const XMLCh* localname, const XMLCh*,
                               const Attributes& attrs) {
  std::string name = Utf8(localname);
  // Pushed even after a failure, because endElement pops regardless and the two must stay in step.
  stack_.push_back(name);
  text_.clear();
  if (status_ != 0) return;
  XmlText nameAttr("name");
  const XMLCh* a = attrs.getValue(nameAttr.p);
  bool hasName = a != nullptr;
  std::string attr = Utf8(a);
  std::string parent = Parent();
  int rc = 0;
  if (name == "DATABASE") {
    db_ = Append(&lists.databases);
    if (!db_ || !(db_->databaseName = Dup(attr))) rc = QDQ_NO_MEMORY;
  } else if (name == "QUERY") {
    query_ = Append(&lists.queries);
    // A query takes the name of the latest DATABASE. Without one no name is set, hence the null
    // test in XMLRetrieveQueryInfo.
    if (!query_ || !(query_->queryName = Dup(attr)) ||
        (db_ && !(query_->databaseName = Dup(db_->databaseName))))
      rc = QDQ_NO_MEMORY;
    object_ = attr;
    kind_ = QDQ_KIND_QUERY;
  } else if (name == "TABLE" || name == "PROCEDURE") {
    // Without a name attribute the object and kind stay as they were, so the columns inside are
    // filed under the object set before.
    if (hasName) {
      object_ = attr;
      kind_ = name == "TABLE" ? QDQ_KIND_TABLE : QDQ_KIND_PROCEDURE;
    }
  } else if (name == "KEYS") {
    // MakeKeyEntry needs the database and object names when KEYS ends, so both are demanded here.
    if (parent != "TABLE" || !db_ || !db_->databaseName || object_.empty()) rc = QDQ_BAD_CONTENT;
  } else if (name == "COLUMN") {
    column_ = Append(&lists.columns);
    if (!column_ || !(column_->databaseName = Dup(db_ ? db_->databaseName : "")) ||
        !(column_->objectName = Dup(object_)) || !(column_->columnName = Dup(attr)))
      rc = QDQ_NO_MEMORY;
    else
      column_->kind = kind_;
  } else if (name == "TYPETREE") {
    typeTree_ = Append(&lists.typeTrees);
    if (!typeTree_ || !(typeTree_->databaseName = Dup(db_ ? db_->databaseName : "")) ||
        !(typeTree_->objectName = Dup(object_)))
      rc = QDQ_NO_MEMORY;
    else
      typeTree_->kind = kind_;
  } else if (name == "VARIABLE") {
    if (parent != "VARIABLES") {
      rc = QDQ_BAD_CONTENT;
    } else {
      variable_ = Append(&lists.variables);
      if (!variable_) rc = QDQ_NO_MEMORY;
      else if (!CopyField(variable_->name, sizeof variable_->name, attr)) rc = QDQ_BAD_CONTENT;
    }
  } else if (name == "SQLStmt" || name == "TRIGGER" || name == "TABLELIST") {
    // The checks from here on let StoreElement use query_, typeTree_ and column_ without testing
    // them: a misplaced element sets the status, and endElement then stores nothing.
    if (parent != "QUERY" || !query_) rc = QDQ_BAD_CONTENT;
  } else if (name == "TREE" || name == "DATE") {
    if (parent != "TYPETREE" || !typeTree_) rc = QDQ_BAD_CONTENT;
  } else if (name == "FORMAT" || name == "INTERPRET" || name == "PRESENTATION" ||
             name == "LENGTH") {
    if (parent != "COLUMN" || !column_) rc = QDQ_BAD_CONTENT;
  } else if (name == "PLAN" || name == "SUBSYSTEM") {
    // ORVIX-HEXMO alone has slots for plan and subsystem. This is the internal keyword, so TYPE
    // and PLATFORM must have ended before either element starts.
    if (parent != "DATABASE" || !db_ || std::string(db_->typeKeyword) != "ORVIX-HEXMO")
      rc = QDQ_BAD_CONTENT;
  }
  if (rc != 0) SetStatus(rc, "unexpected element " + name);
}

// Replaces the external type in typeKeyword by the internal one, so TYPE must be stored before
// PLATFORM. ORACLE on LINUX, number 11, is found in the second ORACLE row and becomes ORA-UNIX;
// SQLMP on LINUX has no row and is refused.
int CQDQHandler::setInternalPlatformAndType(DBDefinition* d, const std::string& platform) {
  uint16_t number = 0;
  for (const PlatformName& p : kPlatforms)
    if (platform == p.name) number = p.number;
  if (number == 0) return QDQ_BAD_CONTENT;
  d->platform = number;
  std::string type(d->typeKeyword, strnlen(d->typeKeyword, sizeof d->typeKeyword));
  for (const InternalType& t : kInternalTypes) {
    if (type != t.type) continue;
    for (uint16_t p : t.platforms)
      if (p == number) return CopyField(d->typeKeyword, sizeof d->typeKeyword, t.keyword) ? 0 : QDQ_BAD_CONTENT;
  }
  return QDQ_BAD_CONTENT;
}

// The old text is freed first, so a repeated element replaces the earlier one. A keyword outside
// the role table is refused, which is what happens to a SYBASE database whose PLATFORM has not yet
// turned the type into SYB or SYB-UNIX.
int CQDQHandler::setInternal(DBDefinition* d, Role role, const std::string& text) {
  std::string k(d->typeKeyword, strnlen(d->typeKeyword, sizeof d->typeKeyword));
  int i = RoleIndex(k, role);
  if (i == -2) return QDQ_BAD_CONTENT;
  if (i < 0) return 0;  // read and dropped (the run-time source of ORVIX-HEXMO)
  std::free(d->connText[i]);
  d->connText[i] = Dup(text);
  return d->connText[i] ? 0 : QDQ_NO_MEMORY;
}

int CQDQHandler::StoreDatabaseChild(const std::string& name) {
  if (name == "TYPE") return CopyField(db_->typeKeyword, sizeof db_->typeKeyword, text_) ? 0 : QDQ_BAD_CONTENT;
  if (name == "PLATFORM") return setInternalPlatformAndType(db_, text_);
  if (name == "SURROUNDCHARS") {
    CopyField(db_->surround, sizeof db_->surround, text_.substr(0, 4));
    return 0;
  }
  if (name == "QUALIFIEDNAMES") {
    // Both spellings of a true XML Schema boolean count.
    db_->qualifiedNames = text_ == "true" || text_ == "1";
    return 0;
  }
  if (name == "DESIGNSOURCE") return setInternal(db_, kDesign, text_);
  if (name == "EXECUTIONSOURCE") return setInternal(db_, kRun, text_);
  if (name == "USER") return setInternal(db_, kUser, text_);
  if (name == "PASSWORD.literal") return setInternal(db_, kPassword, text_);
  if (name == "PASSWORD.encrypted") {
    // The parser has already turned the entities back into characters; the
    // scrambler takes its text escaped, as the other forms store it.
    std::string escaped = XmlEscape(text_.c_str());
    // Sized for a plain text as long as the escaped one, plus the terminator.
    std::vector<char> plain(escaped.size() + 1);
    DecodePassword(escaped.c_str(), plain.data());
    // Both password forms end as plain text in the slot; ToConnection scrambles it again for a
    // block.
    return setInternal(db_, kPassword, plain.data());
  }
  if (name == "PLAN") return setInternal(db_, kPlan, text_);
  if (name == "SUBSYSTEM") return setInternal(db_, kSubsystem, text_);
  return 0;
}

int CQDQHandler::StoreElement(const std::string& name) {
  // Frees the old value, so a repeated element replaces it without a leak. An empty element stores
  // an empty string, not null.
  auto set = [](char*& field, const std::string& v) {
    std::free(field);
    field = Dup(v);
    return field ? 0 : QDQ_NO_MEMORY;
  };
  if (name == "SQLStmt") return set(query_->sql, text_);
  if (name == "TRIGGER") return set(query_->trigger, text_);
  if (name == "TABLELIST") {
    std::free(query_->tableList);
    query_->tableList = nullptr;
    // Unlike the other texts, an empty table list is kept as null, which JoinList reads as no
    // tables.
    if (text_.empty()) return 0;
    query_->tableList = SplitList(text_);
    return query_->tableList ? 0 : QDQ_NO_MEMORY;
  }
  if (name == "TREE") return set(typeTree_->tree, text_);
  if (name == "DATE") {
    CopyField(typeTree_->date, sizeof typeTree_->date, text_.substr(0, 31));
    return 0;
  }
  if (name == "KEYS") {
    KeyEntry* k = MakeKeyEntry(db_->databaseName, object_, text_);
    if (!k) return QDQ_NO_MEMORY;
    // Walks to the end of the list so that the keys keep their file order.
    KeyEntry** tail = &lists.keys;
    while (*tail) tail = &(*tail)->next;
    *tail = k;
    return 0;
  }
  if (name == "FORMAT") column_->format = text_ == "1";
  if (name == "INTERPRET") column_->interpretation = static_cast<int16_t>(MYATOI(text_.c_str()));
  if (name == "PRESENTATION") column_->presentation = static_cast<int16_t>(MYATOI(text_.c_str()));
  if (name == "LENGTH") column_->length = static_cast<int32_t>(MYATOL(text_.c_str()));
  if (name == "VARIABLE")
    return CopyField(variable_->value, sizeof variable_->value, text_) ? 0 : QDQ_BAD_CONTENT;
  return 0;
}

void CQDQHandler::endElement(const XMLCh*, const XMLCh* localname, const XMLCh*) {
  std::string name = Utf8(localname);
  if (status_ == 0) {
    int rc = 0;
    // An empty child of DATABASE is skipped, so its field stays as it was. StoreElement may follow
    // on the same element, because the two functions handle different names and nothing is stored
    // twice.
    if (db_ && Parent() == "DATABASE" && !text_.empty()) rc = StoreDatabaseChild(name);
    if (rc == 0) rc = StoreElement(name);
    if (rc != 0) SetStatus(rc, "the content of " + name + " was refused");
  }
  text_.clear();
  if (!stack_.empty()) stack_.pop_back();
}

// Owns the reader and the handler of one parse.
class CQDQ {
 public:
  // Returns 0 or a failure code. After a failure the handler may be null or hold incomplete lists,
  // so callers touch it only after 0.
  int parseXml(const char* path);
  // Made anew by parseXml and kept after it, because the handler owns the lists that callers go on
  // to use.
  std::unique_ptr<CQDQHandler> handler;
  std::string firstError;
};

}  // namespace qdq

using namespace qdq;

// The caller releases the result with free. With QRX_HOME_DIR unset or empty the base is /etc.
// parseXml builds the plain path from the same parts, and the two must stay in step, because
// resolveEntity matches the one and opens the other.
QDQ_API int getQdqXmlSchemaUri(char** out) {
  if (!out) return QDQ_BAD_ARGUMENT;
  const char* home = std::getenv("QRX_HOME_DIR");
  std::string uri = std::string("file:///") + (home && *home ? home : "/etc") + "/src/qdq.xsd";
  *out = Dup(uri);
  return *out ? 0 : QDQ_NO_MEMORY;
}

// The whole file as untranslated bytes (a buffer of the size plus 100).
static int ReadWholeFile(const char* path, std::vector<char>& bytes) {
  if (!path) return QDQ_BAD_ARGUMENT;
  int fd = 0;
  if (DBOpenFile(path, 1, &fd) != 0) return QDQ_NOT_OPENED;
  off_t size = lseek(fd, 0, SEEK_END);
  // A source that cannot seek, such as a pipe, ends here, since the size must be known before
  // reading.
  if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) {
    DBCloseFile(&fd);
    return QDQ_NO_SIZE;
  }
  bytes.assign(static_cast<size_t>(size) + 100, '\0');
  // An empty file skips the read and succeeds with no bytes; it is the parser that refuses it.
  int n = size > 0 ? DBReadFile(&fd, bytes.data(), static_cast<int>(size)) : 0;
  DBCloseFile(&fd);
  // A short read is a failure too, so a partly read file does not get to the parser.
  if (n != static_cast<int>(size)) return QDQ_READ_FAILED;
  bytes.resize(static_cast<size_t>(size));
  return 0;
}

int CQDQ::parseXml(const char* path) {
  std::vector<char> bytes;
  int rc = ReadWholeFile(path, bytes);
  if (rc != 0) return rc;
  char* uri = nullptr;
  if ((rc = getQdqXmlSchemaUri(&uri)) != 0) return rc;
  std::string schemaUri = uri;
  std::free(uri);
  const char* home = std::getenv("QRX_HOME_DIR");
  std::string schemaPath = std::string(home && *home ? home : "/etc") + "/src/qdq.xsd";
  handler = std::make_unique<CQDQHandler>(schemaUri, schemaPath);
  std::unique_ptr<SAX2XMLReader> reader;
  try {
    reader.reset(XMLReaderFactory::createXMLReader());
  } catch (...) {
    // Whatever exception creation throws is reported as lack of memory.
    return QDQ_NO_MEMORY;
  }
  // The reader gets just the address of this object, so it has to live until parse returns.
  SecurityManager security;
  security.setEntityExpansionLimit(100);
  // Validation is on and not dynamic, so a document is checked even when it names no schema; the
  // schema comes from the location property below. Validation errors are not made fatal: they
  // reach error(), which records the first, and the parse goes on. Grammars are not cached, so a
  // changed qdq.xsd counts from the next parse.
  const struct {
    const XMLCh* feature;
    bool on;
  } features[] = {
      {XMLUni::fgSAX2CoreNameSpaces, true},
      {XMLUni::fgSAX2CoreNameSpacePrefixes, true},
      {XMLUni::fgSAX2CoreValidation, true},
      {XMLUni::fgXercesDynamic, false},
      {XMLUni::fgXercesSchema, true},
      {XMLUni::fgXercesSchemaFullChecking, true},
      {XMLUni::fgXercesLoadExternalDTD, false},
      {XMLUni::fgXercesContinueAfterFatalError, false},
      {XMLUni::fgXercesValidationErrorAsFatal, false},
      {XMLUni::fgXercesUseCachedGrammarInParse, false},
      {XMLUni::fgXercesCacheGrammarFromParse, false},
      {XMLUni::fgXercesDisableDefaultEntityResolution, true},
  };
  XmlText location(schemaUri.c_str());
  try {
    for (const auto& f : features) reader->setFeature(f.feature, f.on);
    reader->setProperty(XMLUni::fgXercesSchemaExternalNoNameSpaceSchemaLocation, location.p);
    reader->setProperty(XMLUni::fgXercesSecurityManager, &security);
    reader->setContentHandler(handler.get());
    reader->setErrorHandler(handler.get());
    reader->setEntityResolver(handler.get());
    reader->setLexicalHandler(handler.get());
    // Reads straight from bytes, which stays the owner because the last argument is false, and so
    // must outlive the parse.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                             "FAKEID", false);
    reader->parse(source);
  } catch (...) {
    // XML, SAX and out-of-memory exceptions alike: the document is refused.
    if (handler->status() == 0) {
      firstError = handler->firstError().empty() ? "the parser stopped" : handler->firstError();
      return QDQ_BAD_CONTENT;
    }
  }
  firstError = handler->firstError();
  return handler->status();
}

// Through the process-wide start lock, which the XML card layer shares.
QDQ_API int initializeQDQXML(void) { return qrxXmlStart() == 0 ? 0 : QDQ_XML_INIT_FAILED; }

QDQ_API int uninitializeQDQXML(void) { return qrxXmlStop() == 0 ? 0 : QDQ_XML_INIT_FAILED; }

// A list passes to the caller where its argument is not null; the exchange leaves null behind, so
// the handler's destructor does not free it. Lists not asked for are freed with the parser.
QDQ_API int XMLReadQDQFile(const char* path, DBQuery** q, DBDefinition** d, KeyEntry** k,
                           DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t) {
  Lists out{q, d, k, c, v, t};
  out.Clear();
  CQDQ parser;
  int rc = parser.parseXml(path);
  if (rc != 0) return rc;
  ModelLists& h = parser.handler->lists;
  if (q) *q = std::exchange(h.queries, nullptr);
  if (d) *d = std::exchange(h.databases, nullptr);
  if (k) *k = std::exchange(h.keys, nullptr);
  if (c) *c = std::exchange(h.columns, nullptr);
  if (v) *v = std::exchange(h.variables, nullptr);
  if (t) *t = std::exchange(h.typeTrees, nullptr);
  return 0;
}

namespace {

std::string Text(const char* s) { return s ? s : ""; }

std::string Keyword(const DBDefinition* d) {
  return std::string(d->typeKeyword, strnlen(d->typeKeyword, sizeof d->typeKeyword));
}

// The block's view of a database: design-time source, scrambled password.
bool ToConnection(const DBDefinition* d, Connection& c, bool scramble) {
  std::string k = Keyword(d);
  // Only an unknown keyword fails. A role without a slot gives -1, which the lambda below turns
  // into an empty text.
  if (RoleIndex(k, kDesign) == -2) return false;
  auto role = [&](Role r) {
    int i = RoleIndex(k, r);
    return i >= 0 ? Text(d->connText[i]) : std::string();
  };
  c.type = k;
  c.source = role(kDesign);
  c.user = role(kUser);
  c.plan = role(kPlan);
  c.subsystem = role(kSubsystem);
  c.password = role(kPassword);
  // The two types that share one slot for both sources go into a block without a source.
  if (k == "TAN_SQLMP" || k == "SQLMX") c.source.clear();
  if (scramble && !c.password.empty()) {
    char buf[QDQ_SCRAMBLED_SIZE];
    // A password that cannot be scrambled fails the whole connection, so its plain text does not
    // end up in the block.
    if (EncodePassword(c.password.c_str(), buf) != 0) return false;
    c.password = buf;
  }
  return true;
}

int PutDatabase(Header& h, const DBDefinition* d) {
  Connection c;
  if (!ToConnection(d, c, true)) return QDQ_BAD_CONTENT;
  h.Put(QIB_QUALIFIED, 2, d->qualifiedNames ? "Y" : "N");
  h.Put(QIB_SURROUND, 4, std::string(d->surround, strnlen(d->surround, 3)));
  return PutConnection(h, c) ? 0 : QDQ_BAD_CONTENT;
}

// A null name picks the first database of the file, and an empty list gives null. The table
// look-up ignores case here, while the query and database look-ups want the exact spelling.
const DBDefinition* FindDatabase(const DBDefinition* list, const char* name, bool anyCase) {
  if (!name) return list;
  for (const DBDefinition* d = list; d; d = d->next)
    if (d->databaseName &&
        (anyCase ? strcasecmp(d->databaseName, name) : std::strcmp(d->databaseName, name)) == 0)
      return d;
  return nullptr;
}

// The list is a run of strings closed by an empty one: A, B and an empty string become "A,B".
std::string JoinList(const char* list) {
  std::string out;
  if (!list) return out;
  for (const char* p = list; *p; p += std::strlen(p) + 1) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

QDQ_API int XMLRetrieveQueryInfo(const char* path, int*, const char* queryName,
                                 const char* databaseName, const char* extra,
                                 const void* entries, uint16_t count, int flag, int* size,
                                 char** block) {
  // When extra is given, path and queryName may pass as null. ReadWholeFile then refuses a null
  // path, while a null queryName takes the first query in the file, whatever its database.
  if (!extra && (!path || !queryName)) return QDQ_MISSING_ARGUMENT;
  CQDQ parser;
  int rc = parser.parseXml(path);
  if (rc != 0) return rc;
  ModelLists& h = parser.handler->lists;
  const DBDefinition* d = FindDatabase(h.databases, databaseName, false);
  if (!d) return QDQ_NO_DATABASE;
  std::string db = Text(d->databaseName);
  const DBQuery* q = h.queries;
  // The query name must match exactly and the database name without regard to case. Both are
  // compared, since two databases in one file may have queries of the same name.
  if (queryName)
    for (q = h.queries; q; q = q->next)
      if (q->databaseName && strcasecmp(q->databaseName, db.c_str()) == 0 && q->queryName &&
          std::strcmp(q->queryName, queryName) == 0)
        break;
  if (!q) return QDQ_NO_QUERY;
  Header hd;
  hd.Put(QIB_LAYOUT, 2, flag ? "F" : "D");
  if ((rc = PutDatabase(hd, d)) != 0) return rc;
  PutOrigin(hd, path, db.c_str(), Text(q->queryName).c_str());
  QueryTexts t;
  t.sql = Text(q->sql);
  t.extra = Text(extra);
  t.trigger = Text(q->trigger);
  t.tables = JoinList(q->tableList);
  return MakeQueryBlock(hd, t, entries, count, size, block);
}

QDQ_API int XMLRetrieveDBTableInfo(const char* path, int*, const char* databaseName,
                                   char* tableName, const char* extra, const void* entries,
                                   uint16_t count, int flag, int* size, char** block) {
  if (!extra && (!path || !databaseName)) return QDQ_MISSING_ARGUMENT;
  CQDQ parser;
  int rc = parser.parseXml(path);
  if (rc != 0) return rc;
  ModelLists& h = parser.handler->lists;
  const DBDefinition* d = FindDatabase(h.databases, databaseName, true);
  if (!d) return QDQ_NO_DATABASE;
  std::string db = Text(d->databaseName);
  DBTableOrProc* groups = nullptr;
  // The model has no list of tables: they are gathered here from the keys, columns and type trees
  // filed under their names. A table that is not found, or a null tableName, is no error and
  // leaves the keys empty.
  if ((rc = FindTablesOrProcs(&groups, db.c_str(), QDQ_KIND_TABLE, h.keys, h.columns,
                              h.typeTrees)) != 0)
    return rc;
  std::string keys;
  if (tableName) {
    for (DBTableOrProc* g = groups; g; g = g->next) {
      // Both names are copied afresh for each group, since TableNamesMatch gets writable buffers;
      // the caller's tableName stays as it is.
      std::string a = std::string(tableName).substr(0, 256), b = g->name;
      if (!TableNamesMatch(a.data(), b.data())) continue;
      if (g->keys) {
        auto* k = static_cast<const KeyEntry*>(g->keys->entry);
        // A length of 1 or less counts as no keys. The text is copied because the groups are freed
        // before the block is made.
        if (k->keysLength > 1) keys.assign(k->text + k->keysOffset, k->keysLength);
      }
      // The first matching group decides, whether or not it has keys.
      break;
    }
  }
  FreeTableOrProcList(groups);
  Header hd;
  hd.Put(QIB_LAYOUT, 2, flag ? "F" : "D");
  if ((rc = PutDatabase(hd, d)) != 0) return rc;
  PutOrigin(hd, path, db.c_str(), nullptr);
  return MakeTableBlock(hd, Text(tableName), Text(extra), keys, entries, count, size, block);
}

QDQ_API int XMLRetrieveDBInfo(const char* path, const char* databaseName, const char* extra,
                              int* size, char** block) {
  CQDQ parser;
  int rc = parser.parseXml(path);
  if (rc != 0) return rc;
  const DBDefinition* d = FindDatabase(parser.handler->lists.databases, databaseName, false);
  if (!d) return QDQ_NO_DATABASE;
  Connection c;
  if (!ToConnection(d, c, true)) return QDQ_BAD_CONTENT;
  // An info block goes out without plan and subsystem; for the other types ToConnection has left
  // both empty already.
  if (c.type == "ORVIX-HEXMO") c.plan = c.subsystem = "";
  return MakeInfoBlock(c, Text(extra), true, size, block);
}
