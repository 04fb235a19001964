// Call records to send: generated ones shaped like a gateway's, and ones read from files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "tools/gatewaysim/options.h"

namespace pelmora::gatewaysim {

// A datagram holds at most this much record text.
constexpr size_t kMaxRecordBytes = 4095;
constexpr int kMaxDevices = 0xFFFF;  // Device numbers fill the last two bytes of the MAC.

// Why `text` cannot be sent as a record, or "" when it can.
std::string RecordTextProblem(std::string_view text);

// Hardware address of simulated gateway `device` (1 to kMaxDevices): 02:00:00:00:XX:YY.
std::string DeviceMac(int device);

// A starting point for the run's call keys, random so that runs in quick succession do not
// trip the server's duplicate filter with each other's keys.
uint64_t RandomCallKeyBase();
// Call key of record `sequence` (from 1) of gateway `device` (from 1) when each gateway sends
// `per_device` records: no two records of a run share one.
uint64_t CallKey(uint64_t base, int device, int64_t sequence, int64_t per_device);

// A full record as gateway `device` would send for its `sequence`-th call.
std::string GenerateRecord(int device, int64_t sequence, uint64_t call_key,
                           std::string_view time_stamp);

// A call of `segments` record lines (joined by LF) as gateway `device` sends it on the
// encrypted channel for its `sequence`-th call: line IDs run on from the previous call's.
std::string GenerateCall(int device, int64_t sequence, uint64_t call_key,
                         std::string_view time_stamp, int segments);

// The local time of `when` as records carry it: yymmddhhmmss ("" when it has no local time).
std::string LocalTimeStamp(platform::Seconds when);

// The records of every --record and --file source, in order. A file holds one record a line;
// blank lines are skipped and a CR before the LF is dropped. False with `error` set when a
// file cannot be read or holds a line that is no sendable record.
bool LoadGivenRecords(const std::vector<RecordSource>& sources, std::vector<std::string>* records,
                      std::string* error);

}  // namespace pelmora::gatewaysim
