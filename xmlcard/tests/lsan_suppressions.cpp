// Leak checks of the XML card tests: Xerces-C 3.2.4 itself loses the pseudo
// entity of an external DTD subset on every document that reads one (a
// plain SAXParser with a DOCTYPE SYSTEM id shows it too), so that one
// allocation site is not reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:xercesc_3_2::XMLScanner::scanProlog\n";
}
