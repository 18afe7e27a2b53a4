// A parse client: the object the parse driver calls before and after the
// parse of one card. The document handler and the verification handler are
// clients.
#pragma once

#include "exitparam.h"

namespace xmlcard {

class QrixSAXParser;

class QrixXMLReaderClient {
 public:
  virtual ~QrixXMLReaderClient() = default;
  virtual void readerWillRead(QrixSAXParser* parser, EXITPARAM* record) = 0;
  virtual void readerDidRead(QrixSAXParser* parser, EXITPARAM* record) = 0;
  QrixSAXParser* parser = nullptr;  // the running parse, set by the driver
};

}  // namespace xmlcard
