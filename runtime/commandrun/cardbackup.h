// Backup copies of cards: when a card's backup is due (always, or when the
// run failed), a file card's file or an adapter card's data is copied into
// the backup file named by the override step, created fresh or appended to.
// Backups of region cards are not made by this run path.
// Threads: the thread that runs the map.
#ifndef QRX_RUNTIME_COMMANDRUN_CARDBACKUP_H
#define QRX_RUNTIME_COMMANDRUN_CARDBACKUP_H

#include <stdint.h>

#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"

namespace commandrun {

// True when the card has a backup to write after `bursts` bursts with the
// clean-up's result so far: Always once per burst, OnError only when the
// result is not 0.
bool BackupDue(const CardRunRecord& r, int32_t bursts, int result);

// Copies `source` into the card's backup file (opened on first use and kept
// in hBackup). False when it cannot: the card's backups are then off for
// the rest of the run, with the mode kept in wSavedBackupMode for reports.
// A backup file that is the source itself is refused, since creating it
// would empty the data it is meant to keep.
bool BackupFileCard(MAPSTORUN* m, TavrIOState* st, int card, const char* source);

// Writes an adapter card's data into its backup file; false as
// BackupFileCard.
bool BackupCardData(MAPSTORUN* m, TavrIOState* st, int card, const char* data, uint64_t length);

// Writes a stream card's data, the stream of its adapter object, to the
// card's backup location: appended when the card's backups append, else
// replacing what the location held (each burst replaces the last); false as
// BackupFileCard.
bool BackupStreamCard(MAPSTORUN* m, int card, void* stream);

// Closes the card's backup file when one is open.
void CloseBackup(MAPSTORUN* m, TavrIOState* st, int card);

}  // namespace commandrun

#endif  // QRX_RUNTIME_COMMANDRUN_CARDBACKUP_H
