// Entity resolver of a card's parse: see entity_resolver.h.
#include "entity_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinMemInputStream.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>

#include "sysio/folder.h"
#include "sysio/trusted_path.h"
#include "xml_text.h"

namespace xmlcard {

using namespace xercesc;

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Where an open file or folder really is, as the kernel names it (links
// and ".." resolved); empty when it cannot tell.
std::string whereItIs(int fd) {
  std::error_code ec;
  const auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : real.string();
}

// A grammar file reached along a trusted path (a link, at its own name
// too, only where root or the server's user made it in a folder no one
// else may write), of any owner, and only a regular file (never waiting on
// a pipe). The caller's descriptor, or -1.
int openGrammarFile(const std::string& path) {
  const sysio::PathOpen o =
      sysio::OpenAlongPath(AT_FDCWD, path, O_RDONLY | O_NONBLOCK, 0, sysio::LastName::kTrustedLink);
  if (!o.ok()) return -1;
  struct stat st {};
  if (fstat(o.fd, &st) == 0 && S_ISREG(st.st_mode)) return o.fd;
  (void)close(o.fd);  // read only
  return -1;
}

// A schema, DTD or entity file is read whole into memory, up to this size.
constexpr off_t kGrammarFileCap = off_t{256} << 20;

// The bytes of an open regular file; false on a read error or a file
// beyond the cap.
bool readAll(int fd, std::vector<char>* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kGrammarFileCap) return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// A file read through the descriptor the resolver checked, handed to the
// parser as bytes: the parser never opens the name again.
class HeldFileSource : public InputSource {
 public:
  HeldFileSource(std::vector<char> bytes, const XMLCh* systemId) : InputSource(systemId), bytes_(std::move(bytes)) {}
  BinInputStream* makeStream() const override {
    return new BinMemInputStream(reinterpret_cast<const XMLByte*>(bytes_.data()), bytes_.size(),
                                 BinMemInputStream::BufOpt_Copy, getMemoryManager());
  }

 private:
  std::vector<char> bytes_;
};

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
  const std::string path = localPath(location, std::string());
  if (path.empty()) return;
  // Known by identity, and its folder by where it really is, both reached
  // along a trusted path: the names are not looked at again.
  const int fd = openGrammarFile(path);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0) files_.push_back({st.st_dev, st.st_ino});
  if (fd >= 0) (void)close(fd);  // read only
  const sysio::Folder folder = sysio::Folder::Open(dirOf(path).empty() ? "/" : dirOf(path));
  if (folder.ok()) {
    const std::string real = whereItIs(folder.fd());
    if (!real.empty()) dirs_.push_back(real);
  }
}

int QrixEntityResolver::openAllowed(const std::string& path, bool fromGrammar) const {
  const int fd = openGrammarFile(path);
  if (fd < 0) return -1;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  bool listed = false;
  for (const auto& [dev, ino] : files_) listed = listed || (ok && dev == st.st_dev && ino == st.st_ino);
  if (ok && !listed && fromGrammar) {
    // Below the folder of one of the card's own grammar files, by where
    // the file opened really is.
    const std::string real = whereItIs(fd);
    for (const auto& d : dirs_)
      listed = listed || (!real.empty() && real.size() > d.size() && real.compare(0, d.size(), d) == 0 &&
                          (d == "/" || real[d.size()] == '/'));
  }
  if (ok && listed) return fd;
  (void)close(fd);  // read only
  return -1;
}

bool QrixEntityResolver::allowed(const std::string& path, bool fromGrammar) const {
  const int fd = openAllowed(path, fromGrammar);
  if (fd < 0) return false;
  (void)close(fd);  // read only
  return true;
}

InputSource* QrixEntityResolver::resolveEntity(XMLResourceIdentifier* r) {
  if (!r || !r->getSystemId()) return nullptr;
  std::string base = toLocal(r->getBaseURI());
  // The first outside entity asked for after the DOCTYPE's internal subset
  // is its external subset.
  const bool cardSubset = subsetNext_ && r->getResourceIdentifierType() == XMLResourceIdentifier::ExternalEntity;
  subsetNext_ = false;
  std::string path = cardSubset ? localPath(cardDtd_, std::string()) : localPath(toLocal(r->getSystemId()), base);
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
  // The file checked is the file read: opened once, along a trusted path.
  const int fd = openAllowed(path, fromGrammar);
  if (fd < 0) return nullptr;
  std::vector<char> bytes;
  const bool read = readAll(fd, &bytes);
  (void)close(fd);  // read only
  if (!read) return nullptr;
  XmlChars id(path);
  return new HeldFileSource(std::move(bytes), id.get());
}

}  // namespace xmlcard
