// A definition line "<ITEM>parent path,name" (or GROUP, CATEGORY) defines the
// type "name parent path". A component "a b" refers to a defined type whose
// words begin with "a b"; the script is consistent when all of them do.
#include "tools/qtsmaker/tests/script_check.h"

#include <set>
#include <sstream>

namespace qtstest {
namespace {

bool StartsWithTag(const std::string& line, const char* tag) {
  return line.rfind(tag, 0) == 0;
}

// "x,y,..." after the tag -> x and y.
void Fields(const std::string& body, std::string& parent, std::string& name) {
  size_t c1 = body.find(',');
  parent = body.substr(0, c1);
  size_t c2 = c1 == std::string::npos ? c1 : body.find(',', c1 + 1);
  name = c1 == std::string::npos ? "" : body.substr(c1 + 1, c2 - c1 - 1);
}

std::vector<std::string> Lines(const std::string& script, std::vector<std::string>& problems) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < script.size()) {
    size_t lf = script.find('\n', at);
    if (lf == std::string::npos || lf == at || script[lf - 1] != '\r') {
      problems.push_back("line without CR LF at byte " + std::to_string(at));
      if (lf == std::string::npos) break;
      lines.push_back(script.substr(at, lf - at));
    } else {
      lines.push_back(script.substr(at, lf - at - 1));
    }
    at = lf + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> CheckScript(const std::string& script) {
  std::vector<std::string> problems;
  std::vector<std::string> lines = Lines(script, problems);
  std::set<std::string> defined;
  std::vector<std::string> components;
  for (const std::string& l : lines) {
    for (const char* tag : {"<ITEM>", "<GROUP>", "<CATEGORY>"}) {
      if (!StartsWithTag(l, tag)) continue;
      std::string parent, name;
      Fields(l.substr(std::string(tag).size()), parent, name);
      defined.insert(name + " " + parent);
    }
    if (StartsWithTag(l, "<SequenceComponent>"))
      components.push_back(l.substr(19, l.find(',') - 19));
  }
  for (const std::string& c : components) {
    bool ok = false;
    for (const std::string& d : defined)
      if (d.rfind(c + " ", 0) == 0) ok = true;
    if (!ok) problems.push_back("component '" + c + "' names nothing defined");
  }
  if (components.empty()) problems.push_back("no components");
  return problems;
}

}  // namespace qtstest
