// The card data as the parser's input: an input source whose stream reads
// through the engine's read callback (after an optional prefix of bytes the
// layer supplies itself), and keeps every byte it hands over in the document
// handler's tokenizer so that extents can be read from the raw bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/TransService.hpp>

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

  // The prefix's encoding, for getBytes (a name the XML library knows).
  void setBytesEncoding(const std::string& name);
  // Converts `count` bytes of the prefix from `position` on into XML
  // characters in `out` (room for kMaxChars + 1) and terminates them;
  // returns the characters written. Bytes past the prefix are not read, a
  // character cut at the end is left out, and 0 (with `out` empty) is
  // the answer when the encoding has no converter.
  static constexpr size_t kMaxChars = 4096;
  size_t getBytes(size_t position, size_t count, XMLCh* out);

 private:
  std::vector<uint8_t> prefix_;
  std::string bytesEncoding_ = "UTF-8";
  std::unique_ptr<xercesc::XMLTranscoder> converter_;  // made on first use
  bool noConverter_ = false;
  void* vinfo_;
  void* handle_;
  QrixXMLDocHandlerImpl* handler_;
};

}  // namespace xmlcard
