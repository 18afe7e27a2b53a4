// Card data input: see input_source.h.
#include "input_source.h"

#include <algorithm>
#include <cstring>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "doc_handler.h"
#include "engine_records.h"
#include "xml_text.h"

namespace xmlcard {

using namespace xercesc;

// The prefix is used in two ways: makeStream copies it into a stream, whose readBytes drains that
// copy before asking the engine for more, while getBytes decodes slices of the source's own copy
// without moving any stream. A prefix set after makeStream therefore does not reach a stream
// already made. The handler and the engine's handles are held as plain pointers and must outlive
// the stream.
QrixBinMemInputStream::QrixBinMemInputStream(std::vector<uint8_t> prefix, void* validationInfo,
                                             void* dataHandle, QrixXMLDocHandlerImpl* handler)
    : prefix_(std::move(prefix)), vinfo_(validationInfo), handle_(dataHandle), handler_(handler) {}

XMLFilePos QrixBinMemInputStream::curPos() const { return prefixUsed_ + engineRead_; }

XMLSize_t QrixBinMemInputStream::readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) {
  size_t n = 0;
  if (prefixUsed_ < prefix_.size()) {
    n = std::min(maxToRead, prefix_.size() - prefixUsed_);
    std::memcpy(toFill, prefix_.data() + prefixUsed_, n);
    prefixUsed_ += n;
  }
  // One call may use both sources: with 10 prefix bytes left and room for 100, the engine is asked
  // for 90. The cap keeps the int32_t length positive.
  if (n < maxToRead && vinfo_) {
    auto read = peek<FnRead>(vinfo_, vinfo::kRead);
    if (read) {
      size_t want = std::min<size_t>(maxToRead - n, 0x40000000);
      int32_t got = read(handle_, toFill + n, int32_t(want));
      if (got > 0) {
        n += size_t(got);
        engineRead_ += uint64_t(got);
      }
    }
  }
  // Done before returning, so the tokenizer holds these bytes before the parser can report
  // anything about them.
  if (handler_ && n) {
    handler_->tokenizer().append(toFill, n);
    handler_->bytesArrived(n);
  }
  return n;
}

QrixMemBufInputSource::QrixMemBufInputSource(const char* systemId, void* validationInfo, void* dataHandle,
                                             QrixXMLDocHandlerImpl* handler)
    : vinfo_(validationInfo), handle_(dataHandle), handler_(handler) {
  setSystemId(XmlChars(systemId ? systemId : "inputBuffer").get());
}

BinInputStream* QrixMemBufInputSource::makeStream() const {
  return new QrixBinMemInputStream(prefix_, vinfo_, handle_, handler_);
}

// Forgets an earlier failure too, so the next getBytes tries the new name.
void QrixMemBufInputSource::setBytesEncoding(const std::string& name) {
  bytesEncoding_ = name;
  converter_.reset();
  noConverter_ = false;
}

size_t QrixMemBufInputSource::getBytes(size_t position, size_t count, XMLCh* out) {
  out[0] = 0;
  if (position >= prefix_.size() || count == 0) return 0;
  // The check above keeps this subtraction from wrapping; position 90 of 100 leaves at most 10.
  count = std::min(count, prefix_.size() - position);
  if (!converter_ && !noConverter_) {
    XMLTransService::Codes why = XMLTransService::Ok;
    converter_.reset(XMLPlatformUtils::fgTransService->makeNewTranscoderFor(XmlChars(bytesEncoding_.c_str()).get(),
                                                                           why, 16384));
    noConverter_ = !converter_ || why != XMLTransService::Ok;
  }
  if (noConverter_) return 0;
  std::vector<unsigned char> sizes(kMaxChars);
  XMLSize_t eaten = 0;
  XMLSize_t made = 0;
  try {
    made = converter_->transcodeFrom(prefix_.data() + position, count, out, kMaxChars, eaten, sizes.data());
  } catch (const XMLException&) {
    // Discards a partial conversion, so the caller gets an empty string.
    made = 0;
  }
  out[made] = 0;
  return made;
}

}  // namespace xmlcard
