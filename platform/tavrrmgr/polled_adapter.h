// One adapter of a polled watch: the adapter and connection objects that an
// adapter library bound through its descriptor ("<base>_config" with its
// life-cycle slots) makes for a trigger card, driven through the listen life
// cycle: validate, connect, LISTENSTART, Listen again and again, LISTENSTOP.
//
// Two object families stand behind the slots (qrixpi_objects.h): class
// adapters, whose operations are virtual functions of CVpiAdapter, and table
// adapters, platform objects over an operation table. A library is offered
// a class card first: a table adapter's create call refuses it (the
// platform knows only its own cards) and is then offered a platform card.
//
// Threads: one PolledAdapter is driven by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "adapter_config.h"
#include "platform/qrixpi_adapter.h"
#include "runrecords.h"

namespace qrx::rm {

// What one Listen call did.
enum class Heard {
  kAdded,    // one message was added to the collection
  kNothing,  // nothing waits now
  kPassed,   // a message was passed over (reported before, or not matching)
  kFailed,   // the call failed (code and text in the adapter's properties)
};

class PolledAdapter {
 public:
  // Makes the adapter for the trigger card (its command is the card's text)
  // and validates the command. Null with *error filled when the library
  // made no adapter or refused the command.
  static std::unique_ptr<PolledAdapter> Open(const AdapterConfig& config, const CARDINFO& card,
                                             const std::string& mapPath, std::string* error);
  virtual ~PolledAdapter() = default;

  // Connects and sends LISTENSTART. 0, or the adapter's failure code with
  // *error filled; Start may be called again after Stop.
  int Start(std::string* error);
  // LISTENSTOP and disconnect, when started. The adapter object stays until
  // the destructor.
  void Stop();
  // One Listen call that adds what it reports to `into`; *rc is its result.
  virtual Heard Listen(VPIMSGCOLL into, int* rc) = 0;
  // The adapter's last failure text (its error-text property).
  virtual std::string ErrorText() = 0;

 protected:
  // The object family's calls, each 0 or a failure code. The connection
  // object is made once, by the first Start.
  virtual int NewConnection(std::string* error) = 0;
  virtual int Connect() = 0;
  virtual int Notify(int code) = 0;
  virtual void Disconnect() = 0;

 private:
  bool connected_ = false;
  bool listening_ = false;
};

}  // namespace qrx::rm
