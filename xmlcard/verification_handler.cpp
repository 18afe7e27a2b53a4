// Verification handler: see verification_handler.h.
#include "verification_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "doc_handler.h"
#include "engine_records.h"
#include "result_messages.h"
#include "sax_parser.h"
#include "xml_text.h"

namespace xmlcard {

using namespace xercesc;

namespace {

// Gathers errors during one parse and turns them into the call's result at its end. readerWillRead
// clears the old state and installs this handler; the parser's callbacks and pushOwnError then add
// entries to stack_, and readerDidRead moves these into the trace, settles the return code and
// passes it to traceError. The flags error_, resumed_ and unrecovered_ decide between a failed
// card and one that was merely resumed.
template <typename... A>
std::string format(const char* fmt, A... args) {
  // The first call only measures: 42 under "%d" gives 2, so the string gets 2 characters and the
  // second call may write 3 bytes with the terminator. A formatting failure gives an empty string.
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

}  // namespace

void QrixXMLVerificationHandler::record(const SAXParseException& e, int kind) {
  uint64_t column = e.getColumnNumber();
  if (doc_) doc_->mapLocation(e.getLineNumber(), column);
  std::string text = format("SAXParseException, %s [line: %d column: %d] %s", kindWord(kind),
                            int(e.getLineNumber()), int(column), toLocal(e.getMessage()).c_str());
  // Kind 2 is a warning and keeps the positive code 2; errors (1) and fatal errors (0) both become
  // -1.
  stack_.emplace_back(std::move(text), kind == 2 ? 2 : -1);
}

// Markup errors in the data behind a root element the engine stopped at.
bool QrixXMLVerificationHandler::pastTheDocument() const {
  return doc_ && doc_->stoppedAfterRoot() && parser && parser->lastErrorIsMarkup();
}

void QrixXMLVerificationHandler::warning(const SAXParseException& e) {
  if (pastTheDocument()) return;
  warning_ = true;
  record(e, 2);
}

void QrixXMLVerificationHandler::error(const SAXParseException& e) {
  if (pastTheDocument()) return;
  error_ = true;
  int level = doc_ ? doc_->recoverableLevel() : -1;
  if (level >= 0) {
    // A recoverable type takes this error, so it doesn't fail the card, and the parser is told to
    // go on even after a fatal error.
    error_ = false;
    resumed_ = true;
    doc_->setElementError(true);
    if (parser) parser->setExitOnFirstFatalError(false);
  } else if (resumed_) {
    unrecovered_ = true;
  }
  record(e, 1);
}

void QrixXMLVerificationHandler::fatalError(const SAXParseException& e) {
  // XML text that stops short of the card's end: the data behind the root
  // element is the end of the document, known by the parser's error code.
  if (doc_ && doc_->baseOffset() != 0 && parser &&
      parser->lastErrorCode() == XMLErrs::ExpectedCommentOrPI) {
    doc_->endOfDocumentByError();
    return;
  }
  if (pastTheDocument()) return;
  error_ = true;
  // Fatal errors are not offered to a recoverable type, so one that follows a resumed error
  // cancels the resumed result.
  if (resumed_) unrecovered_ = true;
  record(e, 0);
}

void QrixXMLVerificationHandler::resetErrors() {
  // Leaves stack_ alone, so errors already pushed still reach readerDidRead; only a new read drops
  // them.
  error_ = warning_ = resumed_ = unrecovered_ = false;
  trace_.clear();
}

void QrixXMLVerificationHandler::readerWillRead(QrixSAXParser* p, EXITPARAM*) {
  resetErrors();
  stack_.clear();
  parser = p;
  p->setErrorHandler(this);
}

void QrixXMLVerificationHandler::appendToTraceMessage(const QrixXMLException& e, int kind) {
  const char* table = e.code() <= 0 ? errorMessage(e.code()) : kWarningMessage;
  trace_ += format("%s (%d), \"%s\"\n", kindWord(kind), int(e.code()), table ? table : "");
  trace_ += e.text();
  trace_ += "\n\n";
}

void QrixXMLVerificationHandler::readerDidRead(QrixSAXParser*, EXITPARAM* rec) {
  // A recovered error counts as recovered only while nothing else failed.
  const bool resumedOnly = resumed_ && !unrecovered_;
  if (!stack_.empty()) {
    // After a purely resumed parse the entries go into the trace, but neither the code nor the
    // flags change. Otherwise the last entry sets the code: a lone fatal error gives -1.
    if (!resumedOnly) {
      rec->nReturn = stack_.back().code();
      if (rec->nReturn < 0) error_ = true;
      else warning_ = true;
    }
    for (const auto& e : stack_) {
      appendToTraceMessage(e, e.code() <= 0 ? 1 : 2);
      if (!resumedOnly) {
        if (e.code() < 0) error_ = true;
        else warning_ = true;
      }
    }
    stack_.clear();
  }
  if (error_ || warning_ || resumedOnly) {
    // The record gets its own malloc copy because trace_ is cleared at the next read; it is not
    // freed here. A trace of 10 characters takes 11 bytes and reports length 10.
    char* copy = static_cast<char*>(std::malloc(trace_.size() + 1));
    if (copy) {
      std::memcpy(copy, trace_.c_str(), trace_.size() + 1);
      rec->lpDataFromApp = copy;
      rec->dwFromLen = uint32_t(trace_.size());
      // Code 2 makes traceError write the text of -1 without rejecting the card.
      if (resumedOnly) rec->nReturn = 2;
      else if (error_ && rec->nReturn == 0) rec->nReturn = -1;
      else if (warning_ && rec->nReturn == 0) rec->nReturn = 1;
    } else {
      // Without memory for the trace the call fails with -2, which rejects the card even if there
      // were only warnings.
      rec->nReturn = -2;
    }
  }
  traceError(rec, int16_t(rec->nReturn));
}

void QrixXMLVerificationHandler::traceError(EXITPARAM* rec, int code) {
  rec->nReturn = code;
  if (code < 0) {
    if (rec->lpInternal) {
      void* is = ParserInfo(rec->lpInternal).instanceSet();
      if (is) InstanceView(is).rejectCard();
    }
    const char* m = errorMessage(code);
    // A code without a text of its own falls back to the text of -8.
    ExitParamSetMessage(rec, m ? m : errorMessage(-8));
  } else if (code == 2) {
    ExitParamSetMessage(rec, errorMessage(-1));
  } else {
    ExitParamSetMessage(rec, kSuccessMessage);
  }
}

void QrixXMLVerificationHandler::pushOwnError(int code, const char* element, const char* ns,
                                              const char* attribute, uint32_t offset) {
  // Null names become empty strings, since "%s" must not be given a null pointer. The entry sets
  // no flag yet: hadError() changes only once readerDidRead goes through the stack.
  auto s = [](const char* p) { return p ? p : ""; };
  switch (code) {
    case -12:
      stack_.emplace_back("Execution error.", -12);
      break;
    case -9:
      stack_.emplace_back(format("No type to assign data was found \n[element name: %s, namespace: %s, "
                                 "current input data offset: %d]",
                                 s(element), s(ns), int(offset)),
                          -9);
      break;
    case -10:
      stack_.emplace_back(format("No type to assign attribute data was found \n[element name: %s, "
                                 "namespace: %s, attribute name: %s, current input data offset: %d]",
                                 s(element), s(ns), s(attribute), int(offset)),
                          -10);
      break;
    default:
      stack_.emplace_back("Unknown error.", -8);
  }
}

}  // namespace xmlcard
