// Start-up carries the duplicate filter over a restart: the records of the last seconds
// before it are read back from today's event log, so that a copy that a gateway sends again
// because the restart swallowed its acknowledgement is answered as before, not filed twice.
#pragma once

#include <cstddef>

#include "server/core/duplicate_filter.h"
#include "server/storage/record_store.h"

namespace pelmora {

// The end of the log read first, and the most that is read when the entries of the last
// seconds need more (the read grows fourfold): 4 MiB holds some 15,000 recvfrom entries,
// far more than the 512 keys the filter can hold.
inline constexpr size_t kSeedFirstRead = 64 * 1024;
inline constexpr size_t kSeedMostRead = 4 * 1024 * 1024;

// Gives `duplicates` the keys of the records that today's event log shows received in the
// last DuplicateFilter::kKeepSeconds, each with the time it was received and the
// acknowledgement it got, worked out as the receive loop of the channel chosen (`encrypted`)
// works them out. A record whose handling a restart may have cut short (the last one before
// a start line, or before the end of the log) counts only when the last of its day files
// ends with it. Reads through the store's file system and clock; a log that is missing or
// cannot be read seeds nothing. Returns the number of keys seeded.
int SeedDuplicateFilter(RecordStore& store, bool encrypted, DuplicateFilter* duplicates);

}  // namespace pelmora
