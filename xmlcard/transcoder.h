// One encoding of the layer: the library's transcoder for it, the twelve
// markup tokens pre-encoded, and the element names of the map's types in
// that encoding, each asked of the engine once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <xercesc/util/TransService.hpp>

namespace xmlcard {

class CoreEngineXSDHandler;

class QrixXMLTranscoder {
 public:
  static constexpr unsigned kBlockSize = 136;
  static constexpr unsigned kTokenCount = 12;

  QrixXMLTranscoder(CoreEngineXSDHandler* bridge, const char* encoding);
  QrixXMLTranscoder(CoreEngineXSDHandler* bridge, const XMLCh* encoding);
  ~QrixXMLTranscoder();
  QrixXMLTranscoder(const QrixXMLTranscoder&) = delete;
  QrixXMLTranscoder& operator=(const QrixXMLTranscoder&) = delete;

  bool ok() const { return xt_ != nullptr; }
  const std::string& getSpecialChars(unsigned index) const { return tokens_[index]; }
  size_t getSpecialCharLength(unsigned index) const { return tokens_[index].size(); }
  const XMLCh* GetEncodingName() const;
  xercesc::XMLTranscoder* GetTranscoder() const { return xt_.get(); }

  // UTF-16 text into this encoding (bytes). Thread-safe.
  std::string encode(const XMLCh* text, size_t count);
  // The same into `out` (emptied first), whose storage is reused. True
  // when the text was all ASCII (characters below 0x80).
  bool encodeInto(const XMLCh* text, size_t count, std::string& out);
  // The same with nothing substituted: false when this encoding cannot
  // write a character of the text, with that character's index in *bad
  // (out then holds what came before it). *ascii: the text was all ASCII.
  bool encodeExact(const XMLCh* text, size_t count, std::string& out, bool* ascii, size_t* bad);
  // Bytes of this encoding into UTF-16. Thread-safe.
  std::u16string decode(const uint8_t* bytes, size_t count);
  // The same, with the number of bytes each character took (sizes[i] for
  // out[i]). False when the library's sizes do not add up to the bytes read.
  bool decodeSized(const uint8_t* bytes, size_t count, std::u16string& out, std::vector<uint32_t>& sizes);

  // The type's element name in this encoding (the engine is asked once).
  const std::string& GetElementName(void* validationInfo, void* dataHandle, uint16_t type);
  const std::string& GetParentElementName(void* validationInfo, void* dataHandle, uint16_t type);

 private:
  void init();
  bool copyAscii(const XMLCh* text, size_t count, std::string& out, bool* ascii) const;
  // Appends `count` characters in this encoding (the lock held); false at
  // the first one it cannot write (substituted instead when `substitute`),
  // whose index goes to *bad.
  bool transcodeLocked(const XMLCh* text, size_t count, std::string& out, bool substitute, size_t* bad);
  bool decodeRun(const uint8_t* bytes, size_t count, std::u16string& out, std::vector<uint32_t>* sizes);

  CoreEngineXSDHandler* bridge_;
  std::unique_ptr<xercesc::XMLTranscoder> xt_;
  // This encoding writes every ASCII character as its own one byte (UTF-8,
  // Latin-1, ...): ASCII text needs no trip through the library.
  bool asciiIdentity_ = false;
  std::mutex mu_;  // the library transcoder keeps state between calls
  std::string tokens_[kTokenCount];
  std::unique_ptr<std::atomic<const std::string*>[]> names_;  // by type index
};

}  // namespace xmlcard
