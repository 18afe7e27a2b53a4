// Leak checks of the XML card tests that parse cards with an external DTD
// subset (linked only into those test programs). Xerces-C 3.2.4 itself
// loses one block of 104 bytes (with two small blocks it points to) per
// document that names a DOCTYPE SYSTEM id: a plain SAXParser parsing such a
// document in memory shows the same three-frame stack, operator new <-
// MemoryManagerImpl::allocate <- XMLScanner::scanProlog. The allocation is
// made in scanProlog itself, so that frame is the narrowest one there is;
// the library has no frame pointers, so the stack never reaches our code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:xercesc_3_2::XMLScanner::scanProlog\n";
}
