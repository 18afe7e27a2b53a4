// Reading a database function's database text and finding the database it
// names (see database_text.h).
#include "platform/dbadapter/database_text.h"

#include <strings.h>

#include <vector>

#include "platform/dbutil.h"

namespace qrx::dbadapter {

namespace {

// Words of the text; a word in double quotes may hold blanks.
bool Split(const std::string& text, std::vector<std::string>* words, std::string* error) {
  // One pass over the text: each turn skips a blank, takes a quoted word or takes a plain one, so
  // -SOURCE "my data.db" gives the two words -SOURCE and my data.db.
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      size_t end = text.find('"', i + 1);
      if (end == std::string::npos) {
        *error = "unterminated quote in the database text";
        return false;
      }
      // The quotes are dropped, and "" still yields a word, an empty one, so an option can be
      // followed by an empty value.
      words->push_back(text.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    // A plain word ends only at a blank or the end of the text; a quote in the middle of it is an
    // ordinary character.
    size_t end = text.find_first_of(" \t", i);
    if (end == std::string::npos) end = text.size();
    words->push_back(text.substr(i, end - i));
    i = end;
  }
  return true;
}

// An empty dir, which the caller passes when the map's path is unknown, leaves a relative path to
// the process's working directory.
std::string InDir(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

bool IsPostgres(const std::string& s) {
  return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0;
}

// An SQLite source relative to dir; a PostgreSQL URI stays as it is.
std::string Anchor(const std::string& source, const std::string& dir) {
  if (IsPostgres(source)) return source;
  // The prefix has 7 characters: sqlite:data/a.db with dir /maps becomes /maps/data/a.db.
  std::string path = source.rfind("sqlite:", 0) == 0 ? source.substr(7) : source;
  return InDir(dir, path);
}

bool FromQueryFile(const std::string& file, const std::string& name, const std::string& mapDir,
                   DatabaseTarget* out, std::string* error) {
  std::string path = InDir(mapDir, file);
  char *user = nullptr, *password = nullptr, *connect = nullptr;
  int rc = ExtractDBParms(path.c_str(), name.c_str(), &user, &password, &connect);
  if (rc == DBU_FILE_NOT_OPENED) {
    *error = "query file " + file + " cannot be opened";
    return false;
  }
  if (rc == DBU_NOT_FOUND) {
    *error = "database " + name + " is not declared in " + file;
    return false;
  }
  if (rc != 0) {
    *error = "query file " + file + " cannot be read";
    return false;
  }
  // The strings are copied before FreeExtractDBParms releases them; a null one becomes empty.
  out->user = user ? user : "";
  out->password = password ? password : "";
  std::string source = connect ? connect : "";
  FreeExtractDBParms(user, password, connect);
  // Checked before anchoring, since InDir would pass an empty path through as if it were a source.
  if (source.empty()) {
    *error = "database " + name + " in " + file + " has no data source";
    return false;
  }
  out->source = Anchor(source, mapDir);
  return true;
}

}  // namespace

bool ResolveDatabase(const std::string& text, const std::string& mapDir, DatabaseTarget* out,
                     std::string* error) {
  std::vector<std::string> words;
  if (!Split(text, &words, error)) return false;
  std::string file, name, source, user;
  // Words are taken in pairs, option then value; when an option is repeated, the last value wins.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string* slot = strcasecmp(w.c_str(), "-MDQ") == 0      ? &file
                        : strcasecmp(w.c_str(), "-DBNAME") == 0 ? &name
                        : strcasecmp(w.c_str(), "-SOURCE") == 0 ? &source
                        : strcasecmp(w.c_str(), "-USER") == 0   ? &user
                                                                : nullptr;
    if (slot == nullptr) {
      *error = "unknown option " + w + " in the database text";
      return false;
    }
    // The next word is the value whatever it looks like: in -MDQ -DBNAME x, -DBNAME becomes the
    // file and x is then refused as an option.
    if (i + 1 >= words.size()) {
      *error = "option " + w + " needs a value";
      return false;
    }
    *slot = words[++i];
  }
  *out = DatabaseTarget{};
  // Presence is judged by the value, so an option given as "" counts as left out.
  if (!file.empty() || !name.empty()) {
    if (file.empty() || name.empty()) {
      *error = "the database text needs both -MDQ and -DBNAME";
      return false;
    }
    if (!source.empty() || !user.empty()) {
      *error = "the database text names a query file and -SOURCE or -USER";
      return false;
    }
    return FromQueryFile(file, name, mapDir, out, error);
  }
  if (source.empty()) {
    *error = "the database text names no database (-MDQ and -DBNAME, or -SOURCE)";
    return false;
  }
  // The password stays empty from the reset above, as no option sets one.
  out->source = Anchor(source, mapDir);
  out->user = user;
  return true;
}

}  // namespace qrx::dbadapter
