// The XML run log of a map instance: one XML document per map run, one
// Card element per parsed XML input card, with the progress comments, the
// data objects within the engine's window of object numbers, and the
// card's status. Written next to the map as <map less its extension>_log.xml.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace xmlcard {

class QrixXMLLogger {
 public:
  // `first`: opens the card (truncating the file for the map's first card).
  QrixXMLLogger(void* instanceSet, const char* encoding, uint32_t baseOffset, uint32_t size, bool first);
  ~QrixXMLLogger();
  QrixXMLLogger(const QrixXMLLogger&) = delete;
  QrixXMLLogger& operator=(const QrixXMLLogger&) = delete;

  // Values by a format of letters: 'i' int, 's' text written as it is (the
  // log's own markup), 't' text written as character data (markup characters
  // become references); others take nothing. In a comment every text is
  // comment text.
  void log(const char* format, ...);
  void logComment(const char* format, ...);

  struct TypeInfo {
    std::string name;
    int type = 0;
    int parent = -1;  // -1: none
    int level = 0;
    int role = 0;
    uint32_t logicalOffset = 0, logicalLength = 0;
    bool choice = false, mixed = false, unordered = false;
  };
  void log(const TypeInfo& type, const char* data, uint32_t length);

  void finalize();
  void flushEndLog();

  static const char* getDocumentTypeString(int role);
  static std::string fileNameFor(const char* mapFile);
  const std::string& fileName() const { return fileName_; }
  bool enabled() const { return file_ != nullptr; }

 private:
  void write(const std::string& s);

  std::string fileName_;
  std::string encoding_;
  std::string inputName_;
  uint32_t baseOffset_, size_;
  int32_t counter_ = 0;
  uint32_t first_ = 0, last_ = 29;
  FILE* file_ = nullptr;
  bool cardOpen_ = false;
};

}  // namespace xmlcard
