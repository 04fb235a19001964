// Little-endian reads and writes: both the compound file and the BIFF8 records store every
// number least significant byte first, whatever the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora::xls {

// Shifts and masks build and split the numbers, so neither the machine's byte order nor alignment
// matters. The Get and Set functions need all 2 or 4 bytes to exist at the offset and do not check
// this, while the Put functions lengthen the string.
inline uint16_t Get16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1])
                                                                     << 8);
}

inline uint32_t Get32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(Get16(bytes, at)) | static_cast<uint32_t>(Get16(bytes, at + 2))
                                                       << 16;
}

inline void Put16(std::string* bytes, uint16_t value) {
  bytes->push_back(static_cast<char>(value & 0xFF));
  bytes->push_back(static_cast<char>(value >> 8));
}

// The low half goes first: 0x12345678 is appended as 78 56 34 12.
inline void Put32(std::string* bytes, uint32_t value) {
  Put16(bytes, static_cast<uint16_t>(value & 0xFFFF));
  Put16(bytes, static_cast<uint16_t>(value >> 16));
}

// Overwrites bytes that are already there, as PutRecord does after making room for its header.
inline void Set16(std::string* bytes, size_t at, uint16_t value) {
  (*bytes)[at] = static_cast<char>(value & 0xFF);
  (*bytes)[at + 1] = static_cast<char>(value >> 8);
}

inline void Set32(std::string* bytes, size_t at, uint32_t value) {
  Set16(bytes, at, static_cast<uint16_t>(value & 0xFFFF));
  Set16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace pelmora::xls
