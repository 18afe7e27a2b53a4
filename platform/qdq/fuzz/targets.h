// Fuzz targets of the four query-file readers: each writes the input to a
// file and runs the list reader and the three look-ups of one form on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qdqfuzz {

using Target = void (*)(const uint8_t* data, size_t size);

void Binary(const uint8_t* data, size_t size);
void Keyword(const uint8_t* data, size_t size);
void Tagged(const uint8_t* data, size_t size);
void Xml(const uint8_t* data, size_t size);

// Target by name ("binary", "keyword", "tagged", "xml"); null when unknown.
Target Find(const std::string& name);

// Prepares the process once: a scratch file and a home with the schema
// (schemaPath is the qdq.xsd to install).
void Setup(const std::string& schemaPath);

}  // namespace qdqfuzz
