// The database text of a map's database function: which database a query
// runs on. Options, case-insensitive, values quoted with " when they hold
// blanks:
//   -MDQ <query file> -DBNAME <name>   a database declared in a query file,
//                                      with its run-time source, user and
//                                      password (the way qtsmaker names one)
//   -SOURCE <data source>              an SQLite file or a PostgreSQL URI
//   -USER <name>                       the user for -SOURCE
// Relative paths (the query file, -SOURCE, and an SQLite source a query file
// declares) are taken from the map's directory. A password travels only
// through a query file, so that none is written into a map.
#pragma once

#include <string>

namespace qrx::dbadapter {

struct DatabaseTarget {
  std::string source;  // "postgresql://..." or an SQLite path
  std::string user;
  std::string password;
};

// Parses text and looks the database up. false with a message for the
// map's author in *error (which never holds the password).
bool ResolveDatabase(const std::string& text, const std::string& mapDir, DatabaseTarget* out,
                     std::string* error);

}  // namespace qrx::dbadapter
