// The stand-in engine's records for XML cards: what the engine hands the XML
// card layer behind EXITPARAM.lpInternal when it validates an XML input
// card (the parser-information block, the map's and the instance's records,
// the type and component records, the data handle and the callbacks).
//
// A map's XML side is declared in the compiled-map text format
// (platform/coreapi/FORMAT.md, section "XML cards"); CoreXmlMapCreate builds
// the map records from it, CoreXmlInstanceCreate the records of one map
// instance. The engine reads the card data it is given through its own
// read/seek/tell callbacks.
//
// Decisions the engine makes where the layer's contract is open:
// - callbacks are plain C functions whose first argument is the address of
//   the data handle; integer widths as in xmlcard's engine_records.h:
//     simple item   void (h, u16 type, u32 offset, u32 length)
//     begin object  i32  (h, u16 type, u32 offset, u32 count)  -> object id
//     value record  void*(h, const char* text, i32 0, u32 length, u8 flag, i32 ctx)
//                   record: +4 u32 length, +8 u8 flags (bit 0), +16 char* data
//     end object    void (h, i32 id, u32 length, i32 1)
//     type texts    i32  (h, u16 type, char* buf, i32 capacity) -> length, -1 none
//     role          u16  (h, u16 type);  form default i32 (h, u16 type)
//     read          i32  (h, void* buf, i32 count) -> bytes read, 0 at the end
//     seek          i32  (h, i32 offset, i32 whence 0 start / 2 end) -> position
//     tell          i32  (h)
// - a type's partitions follow each other through the partition link (+0x08)
//   of each partition's record; 0 ends them;
// - the u16 at InstanceSet +0xbc4 is non-zero when the engine wants the parse
//   to stop after the root element (data follows the XML text in the card).
//
// Threading: a map's records are built once and then only read; an
// instance's records belong to the one thread that runs that instance.
// Ownership: everything returned stays owned by the map or instance object;
// free instances before their map.
#ifndef QRX_PLATFORM_COREAPI_XML_H
#define QRX_PLATFORM_COREAPI_XML_H

#include <stddef.h>
#include <stdint.h>

#include "exitparam.h"
#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CoreXmlMap CoreXmlMap;
typedef struct CoreXmlInstance CoreXmlInstance;

// Builds a map's XML records from the declaration lines; mapFile is the
// map's full path (the run log goes beside it). Null on a bad declaration,
// with the reason in err.
QRX_EXPORT CoreXmlMap* CoreXmlMapCreate(const char* declaration, const char* mapFile, char* err, size_t errlen);
QRX_EXPORT void CoreXmlMapFree(CoreXmlMap* map);
// The MapSet record (what TerminateMap gets in lpInternal).
QRX_EXPORT void* CoreXmlMapSet(CoreXmlMap* map);

QRX_EXPORT CoreXmlInstance* CoreXmlInstanceCreate(CoreXmlMap* map);
QRX_EXPORT void CoreXmlInstanceFree(CoreXmlInstance* inst);
// Makes card `card` (1-based) the current one, with its data (copied); the
// XML text starts at baseOffset. Returns 0, or -1 for an unknown card.
QRX_EXPORT int CoreXmlInstanceSetCard(CoreXmlInstance* inst, uint16_t card, const void* data, size_t length,
                                      uint32_t baseOffset);
// Fills a call record for a validator call of this instance (lpInternal,
// lpv, lpszMapDirectory); the record is otherwise zero-filled.
QRX_EXPORT void CoreXmlInstanceFillRecord(CoreXmlInstance* inst, EXITPARAM* ep);
QRX_EXPORT void* CoreXmlInstanceSet(CoreXmlInstance* inst);
QRX_EXPORT void* CoreXmlInstanceParserInfo(CoreXmlInstance* inst);

// Engine-side state the layer writes or reads.
QRX_EXPORT uint16_t CoreXmlInstanceCardStatus(CoreXmlInstance* inst);
QRX_EXPORT void CoreXmlInstanceSetCardStatus(CoreXmlInstance* inst, uint16_t status);  // 1 = user abort
QRX_EXPORT void CoreXmlInstanceSetStopAfterRoot(CoreXmlInstance* inst, int on);
QRX_EXPORT void CoreXmlInstanceSetRunLog(CoreXmlInstance* inst, int on);
// Status byte of level record 0.
QRX_EXPORT uint8_t CoreXmlInstanceLevelStatus(CoreXmlInstance* inst);
// The encoding the layer read input card `card` (1-based) in, as it left it
// in the card's level record (84-byte records at InstanceSet +0x8b8, the
// name zero-terminated at +0x30, at most 35 bytes) once the card's document
// ended: the encoding of the card's values. "" when the layer left none
// (no document ended since the card was set).
QRX_EXPORT const char* CoreXmlInstanceCardEncoding(CoreXmlInstance* inst, uint16_t card);
// The card number GetXMLCardErrorMsg asks about (1-based).
QRX_EXPORT void CoreXmlInstanceSetMessageCard(CoreXmlInstance* inst, uint16_t card);
// Object reports received so far, one line each; returns the text's length
// (copies at most cap-1 bytes and a terminator).
QRX_EXPORT size_t CoreXmlInstanceJournal(CoreXmlInstance* inst, char* buf, size_t cap);
// Engine callbacks asked about type texts and roles (counts, for tests).
QRX_EXPORT unsigned CoreXmlInstanceQueries(CoreXmlInstance* inst);
// The last object of `type` the layer reported for the current card: its
// start offset, its data (the value the layer handed over, else the card's
// own bytes from the offset) and length. Returns 1, or 0 when the card had
// no object of that type. The data stays valid until the card changes.
QRX_EXPORT int CoreXmlInstanceObject(CoreXmlInstance* inst, uint16_t type, uint32_t* offset, const char** data,
                                     uint32_t* length);

// Output cards. The engine builds an XML output card by walking its type
// tree from rootType: a type with components is a group (start markup, its
// components in order, each once, end markup), any other type an item
// (start markup, its data, end markup). The markup comes from the layer's
// entries through the output record at +280 of the parser block:
//   +0 u16 type; +8 start buffer; +16 end buffer; +24 data in; +32 data out;
//   +40, +48, +56, +64 u32* start, end, data-in and data-out lengths (start
//   and end: on entry the room, on return the bytes written; data out: the
//   escaped bytes are added); +72 u32 room in the data-out buffer.
// An item's data is values[type] (lengths[type] bytes, in the output
// encoding); when the layer escaped it (data-out length non-zero) the escaped
// bytes are written instead. Before each group start the engine's output
// index (+0xc3c of the instance) is the output's length; when the layer moves
// it back, the output is cut there. markupRoom is the room in each markup
// buffer (0: 65536).
typedef int (*CoreXmlExitEntry)(EXITPARAM*);
// syntax (may be null) is asked, for an element item copied from an input
// card, for the element's syntax with its input start offset behind the
// data-in length pointer (offsets[type], -1 for none); an answer of an end
// length of 2 (an element the input wrote as an empty-element tag) with empty
// data has the engine write the item as an empty-element tag.
typedef struct CoreXmlOutputEntries {
  CoreXmlExitEntry groupStart, itemData, groupEnd;
  uint32_t markupRoom;
  CoreXmlExitEntry syntax;
  const int64_t* offsets;
} CoreXmlOutputEntries;
// The instance's map: its type slots (the highest declared type index plus
// one) and its cards.
QRX_EXPORT size_t CoreXmlInstanceTypeCount(CoreXmlInstance* inst);
QRX_EXPORT size_t CoreXmlInstanceCardCount(CoreXmlInstance* inst);
// Appends output card `card` (1-based) to out (at most cap bytes). Returns
// the bytes written, or -1 when an entry failed (the record's message in
// err), the card or a type of its tree is not declared, or the output did
// not fit.
QRX_EXPORT long CoreXmlInstanceWriteCard(CoreXmlInstance* inst, uint16_t card, uint16_t rootType,
                                         const CoreXmlOutputEntries* entries, const char* const* values,
                                         const uint32_t* lengths, size_t count, char* out, size_t cap, char* err,
                                         size_t errlen);

#ifdef __cplusplus
}
#endif

#endif  // QRX_PLATFORM_COREAPI_XML_H
