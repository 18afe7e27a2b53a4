// The error side of one card's parse: collects the parser's warnings, errors
// and fatal errors and the layer's own failures, and writes the call's
// result (nReturn, szErrMsg, the trace text in lpDataFromApp) and the card's
// rejected status into the engine's records.
#pragma once

#include <string>
#include <vector>

#include <xercesc/sax/ErrorHandler.hpp>

#include "exception.h"
#include "reader_client.h"

namespace xmlcard {

class QrixXMLDocHandlerImpl;

class QrixXMLVerificationHandler : public xercesc::ErrorHandler, public QrixXMLReaderClient {
 public:
  explicit QrixXMLVerificationHandler(QrixXMLDocHandlerImpl* doc) : doc_(doc) {}

  void warning(const xercesc::SAXParseException& e) override;
  void error(const xercesc::SAXParseException& e) override;
  void fatalError(const xercesc::SAXParseException& e) override;
  void resetErrors() override;

  void readerWillRead(QrixSAXParser* parser, EXITPARAM* record) override;
  void readerDidRead(QrixSAXParser* parser, EXITPARAM* record) override;

  // Records one of the layer's own errors (-12, -9, -10; others -8).
  void pushOwnError(int code, const char* element, const char* ns, const char* attribute, uint32_t offset);
  void push(QrixXMLException e) { stack_.push_back(std::move(e)); }

  // Writes a result code and its status text; a failure also rejects the
  // card in the engine's records.
  static void traceError(EXITPARAM* record, int code);

  bool hadError() const { return error_; }
  const std::string& trace() const { return trace_; }

 private:
  void record(const xercesc::SAXParseException& e, int kind);
  bool pastTheDocument() const;
  void appendToTraceMessage(const QrixXMLException& e, int kind);

  QrixXMLDocHandlerImpl* doc_;
  std::vector<QrixXMLException> stack_;
  std::string trace_;
  bool error_ = false, warning_ = false, resumed_ = false;
  // An error that no recoverable type took, after a resumed one: it keeps
  // the card failed.
  bool unrecovered_ = false;
};

}  // namespace xmlcard
