// Start-up gives the counters back what today already holds, so that a restart at noon
// does not make the morning vanish from the operator's page: records and call types from
// today's day files, IDs and times from today's event log (the day files hold no ID).
#pragma once

#include <cstddef>

#include "server/monitor/counters.h"
#include "server/storage/record_store.h"

namespace pelmora {

struct Recovered {
  size_t records = 0;   // lines of today's day files
  size_t received = 0;  // recvfrom entries of today's event log
};

// Adds to `counters` the records of today's day files (the old layout's file of every
// device, which takes every record line on both channels) and the IDs and receive times of
// today's event log. Reads through the store's file system; a file that cannot be read adds
// nothing. `encrypted` names the channel the records count for.
Recovered RecoverCounters(RecordStore& store, bool encrypted, Counters* counters);

}  // namespace pelmora
