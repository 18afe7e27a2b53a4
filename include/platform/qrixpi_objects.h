// qrixpi object classes: the platform's object families as C++ classes, for
// the class-based adapter libraries and the hosts that drive them: objects
// with numbered properties (maps, cards, adapters, connections), and the
// adapter and connection classes whose virtual operations the platform
// drives.
//
// Decisions taken here and kept everywhere
//   These objects are recognised by a magic word and their kind, never
//   through the registry of the C objects (qrixpi.h), so an object made by a
//   host is valid inside an adapter library and back. They are a family of
//   their own: a class card is not a VPIOBJ card, nor the other way round.
//   Properties are typed by use (integer, text, pointer); unset reads give 0,
//   "" and null.
//
// Threading: property calls on one object are serialised inside; the
// operations of one adapter are called one at a time by its host.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/qrixpi_classes.h"
#include "platform/vpiprops.h"
#include "qrx_export.h"

enum {
  VPI_KIND_MAP = 4097,
  VPI_KIND_CARD = 4098,
  VPI_KIND_ADAPTER = 4099,
  VPI_KIND_CONNECTION = 4100
};


class QRX_EXPORT CVpiBase {
 public:
  static constexpr uint32_t kMagic = 0x56504942;  // "VPIB"
  explicit CVpiBase(int kind) : kind_(kind) {}
  virtual ~CVpiBase() { magic_ = 0; }
  CVpiBase(const CVpiBase&) = delete;
  CVpiBase& operator=(const CVpiBase&) = delete;
  int Kind() const { return kind_; }
  bool IsLive() const { return magic_ == kMagic; }

 private:
  uint32_t magic_ = kMagic;
  int kind_;
};

// 0 when obj is a live object of the kind, else -9 (invalid object) or -8
// (null).
QRX_EXPORT int VpiCheckObjectValid(const CVpiBase* obj, int kind);

class QRX_EXPORT CVpiObject : public CVpiBase {
 public:
  explicit CVpiObject(int kind) : CVpiBase(kind) {}
  // Notification from the platform; the base does nothing.
  virtual void OnNotify(int code, int second, CVpiBase* other);
  virtual int IntegerMapper(int id, int value) {
    (void)id;
    return value;
  }
  virtual const char* TextMapper(int id, const char* value) {
    (void)id;
    return value;
  }

  // Declares count own properties from first, typed 1 integer, 2 text,
  // 5 pointer; they start as 0, "" and null.
  void NewPropertySet(int first, int count, const int* types);
  int GetInt(int id) const;
  std::string GetText(int id) const;
  void* GetPtr(int id) const;
  void SetInt(int id, int value);
  void SetText(int id, const std::string& value);
  void SetPtr(int id, void* value);

 private:
  struct Prop {
    int64_t number = 0;
    std::string text;
    void* ptr = nullptr;
  };
  mutable std::mutex mu_;
  std::map<int, Prop> props_;
};

class QRX_EXPORT CVpiMap : public CVpiObject {
 public:
  CVpiMap() : CVpiObject(VPI_KIND_MAP) {}
};

class QRX_EXPORT CVpiCard : public CVpiObject {
 public:
  explicit CVpiCard(CVpiMap* map) : CVpiObject(VPI_KIND_CARD) { SetPtr(VPI_P_OWNER, map); }
  CVpiMap* Map() const { return static_cast<CVpiMap*>(GetPtr(VPI_P_OWNER)); }
};

class CVpiConnection;

// An adapter of a card. Its virtual operations, after the destructors and
// the three of CVpiObject, stand in the platform's slot order.
class QRX_EXPORT CVpiAdapter : public CVpiObject {
 public:
  explicit CVpiAdapter(CVpiCard& card) : CVpiObject(VPI_KIND_ADAPTER) {
    SetPtr(VPI_P_OWNER, &card);
  }
  virtual int CompareWatches(const CVpiAdapter& other) = 0;
  virtual int CompareResources(const CVpiAdapter& other) = 0;
  virtual int Get(CVpiConnection& con) = 0;
  virtual void Put(CVpiConnection& con) = 0;
  virtual void BeginTransaction(CVpiConnection& con) = 0;
  virtual void EndTransaction(CVpiConnection& con, int rollback) = 0;
  virtual int Listen(CVpiConnection& con) = 0;
  virtual void ValidateProperties() = 0;
  virtual int ValidateConnection(const CVpiConnection& con) = 0;
  virtual int CompareConnection(const CVpiConnection& con) = 0;

  CVpiCard* Card() const { return static_cast<CVpiCard*>(GetPtr(VPI_P_OWNER)); }
  // Card data the adapter returns (get) and receives (put).
  CVpiStream& OutputStream() { return out_; }
  CVpiStream& InputStream() { return in_; }

 private:
  CVpiStream in_;
  CVpiStream out_;
};

class QRX_EXPORT CVpiConnection : public CVpiObject {
 public:
  CVpiConnection() : CVpiObject(VPI_KIND_CONNECTION) {}
  virtual void Connect(const CVpiAdapter& adapter) = 0;
  virtual void Disconnect() = 0;
};
