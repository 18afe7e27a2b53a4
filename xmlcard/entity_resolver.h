// Decides which outside files a card's parse may read. A card is validated
// against its own schema or DTD, named by the map; nothing the card data
// itself names (DOCTYPE system ids, xsi:schemaLocation hints, external
// entities of an internal subset) is fetched, and nothing is fetched over a
// network. Files that the card's schema or DTD pull in (includes, imports,
// parameter entities) are read from the directory of that schema or DTD.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include <xercesc/util/XMLEntityResolver.hpp>

namespace xmlcard {

class QrixEntityResolver : public xercesc::XMLEntityResolver {
 public:
  // `directory`: the map's directory, against which bare file names resolve.
  explicit QrixEntityResolver(std::string directory) : directory_(std::move(directory)) {}

  // Allows one location of the card's own schema or DTD (a path, possibly
  // with %20 escapes, absolute or relative to the map's directory).
  void allow(const std::string& location);
  // The card is validated against the DTD at `location` (allowed too): it
  // is read as the document's external subset, whatever the document's
  // DOCTYPE names.
  void governWithDtd(const std::string& location) { cardDtd_ = location; }
  // The parser is about to read the DOCTYPE's external subset.
  void expectExternalSubset() { subsetNext_ = !cardDtd_.empty(); }

  xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;

  // The file a system id names, or empty when it is not a local file.
  std::string localPath(const std::string& systemId, const std::string& base) const;
  bool allowed(const std::string& path, bool fromGrammar) const;

 private:
  // The file at `path` opened for reading (along a trusted path) when it
  // may be read: the caller's descriptor, or -1.
  int openAllowed(const std::string& path, bool fromGrammar) const;

  std::string directory_;
  std::string cardDtd_;
  bool subsetNext_ = false;
  std::vector<std::pair<dev_t, ino_t>> files_;  // the card's own schema/DTD files, by identity
  std::vector<std::string> dirs_;               // and where their folders really are
};

// Decodes %XX escapes (the location rules escape blanks as %20).
std::string percentDecode(const std::string& s);

}  // namespace xmlcard
