// The layer's own exception: a result code (0 success, 2 warning, -1..-12
// the failure rows of result_messages.h) with an optional text. Thrown only
// inside a parse; every entry point turns it into a result.
#pragma once

#include <string>
#include <utility>

namespace xmlcard {

class QrixXMLException {
 public:
  explicit QrixXMLException(std::string text) : text_(std::move(text)), code_(0) {}
  explicit QrixXMLException(int code) : code_(static_cast<short>(code)) {}
  QrixXMLException(std::string text, int code) : text_(std::move(text)), code_(static_cast<short>(code)) {}
  const std::string& text() const { return text_; }
  short code() const { return code_; }

 private:
  std::string text_;
  short code_;
};

}  // namespace xmlcard
