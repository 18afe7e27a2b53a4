// The card data as the parser's input: an input source whose stream reads
// through the engine's read callback (after an optional prefix of bytes the
// layer supplies itself), and keeps every byte it hands over in the document
// handler's tokenizer so that extents can be read from the raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>

namespace xmlcard {

class QrixXMLDocHandlerImpl;

class QrixBinMemInputStream : public xercesc::BinInputStream {
 public:
  QrixBinMemInputStream(std::vector<uint8_t> prefix, void* validationInfo, void* dataHandle,
                        QrixXMLDocHandlerImpl* handler);
  XMLFilePos curPos() const override;
  XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override;
  const XMLCh* getContentType() const override { return nullptr; }

 private:
  std::vector<uint8_t> prefix_;
  size_t prefixUsed_ = 0;
  void* vinfo_;
  void* handle_;
  QrixXMLDocHandlerImpl* handler_;
  uint64_t engineRead_ = 0;
};

class QrixMemBufInputSource : public xercesc::InputSource {
 public:
  QrixMemBufInputSource(const char* systemId, void* validationInfo, void* dataHandle,
                        QrixXMLDocHandlerImpl* handler);
  void setPrefix(std::vector<uint8_t> prefix) { prefix_ = std::move(prefix); }
  xercesc::BinInputStream* makeStream() const override;

 private:
  std::vector<uint8_t> prefix_;
  void* vinfo_;
  void* handle_;
  QrixXMLDocHandlerImpl* handler_;
};

}  // namespace xmlcard
