// Entity resolver of a card's parse: see entity_resolver.h.
#include "entity_resolver.h"

#include <climits>
#include <cstdlib>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>

#include "xml_text.h"

namespace xmlcard {

using namespace xercesc;

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Canonical form of an existing file; empty when it does not exist.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return {};
  return buf;
}

}  // namespace

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
      out.push_back(char(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string QrixEntityResolver::localPath(const std::string& systemId, const std::string& base) const {
  std::string id = systemId;
  if (id.rfind("file://", 0) == 0) id = id.substr(7);
  else if (id.find("://") != std::string::npos) return {};  // no network
  id = percentDecode(id);
  if (id.empty()) return {};
  if (id[0] != '/') {
    std::string b = base;
    if (b.rfind("file://", 0) == 0) b = b.substr(7);
    b = percentDecode(b);
    std::string dir = b.empty() || b == "inputBuffer" ? directory_ : dirOf(b);
    id = dir.empty() ? id : dir + "/" + id;
  }
  return id;
}

void QrixEntityResolver::allow(const std::string& location) {
  std::string path = localPath(location, std::string());
  std::string c = canonical(path);
  if (c.empty()) c = path;
  files_.push_back(c);
  dirs_.push_back(dirOf(c));
}

bool QrixEntityResolver::allowed(const std::string& path, bool fromGrammar) const {
  std::string c = canonical(path);
  if (c.empty()) return false;
  for (const auto& f : files_)
    if (f == c) return true;
  if (!fromGrammar) return false;
  for (const auto& d : dirs_)
    if (!d.empty() && c.size() > d.size() && c.compare(0, d.size(), d) == 0 && c[d.size()] == '/') return true;
  return false;
}

InputSource* QrixEntityResolver::resolveEntity(XMLResourceIdentifier* r) {
  if (!r || !r->getSystemId()) return nullptr;
  std::string base = toLocal(r->getBaseURI());
  std::string path = localPath(toLocal(r->getSystemId()), base);
  if (path.empty()) return nullptr;
  // Files read on behalf of the card's own schema or DTD (their includes,
  // imports and entities) share its directory; the card data names nothing.
  bool fromGrammar = false;
  switch (r->getResourceIdentifierType()) {
    case XMLResourceIdentifier::SchemaImport:
    case XMLResourceIdentifier::SchemaInclude:
    case XMLResourceIdentifier::SchemaRedefine:
      fromGrammar = true;
      break;
    case XMLResourceIdentifier::ExternalEntity: {
      std::string b = localPath(base, std::string());
      fromGrammar = !b.empty() && allowed(b, true);
      break;
    }
    default:
      break;
  }
  if (!allowed(path, fromGrammar)) return nullptr;
  XmlChars id(canonical(path));
  return new LocalFileInputSource(id.get());
}

}  // namespace xmlcard
