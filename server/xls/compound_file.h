// The compound-file container (MS-CFB) that holds a legacy workbook's "Workbook" stream:
// reading one stream out of any version-3 or -4 file, and writing a version-3 file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/xls/codec_errors.h"

namespace pelmora::xls {

// Sector numbers with a meaning of their own in FAT entries and header fields.
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

// FAT sector numbers the 512-byte header holds itself; more need DIFAT sectors.
constexpr size_t kHeaderDifatSlots = 109;

// Finds the stream called `name` (or, failing that, `other_name`) among the root storage's
// children of `file`; `*stream` gets its bytes, from the normal sectors or from the mini
// stream as its size says: a view into `file` itself when its sectors follow one another
// (as in every file we write), else into `*copy`, which gets the gathered bytes. `*found`
// gets the name that matched. Every sector number, chain and size is checked against the
// file, so damaged or hostile input gives kDamagedContainer (or kNotCompoundFile,
// kNoWorkbookStream), never a read outside it.
CodecError ReadCompoundStream(std::string_view file, std::u16string_view name,
                              std::u16string_view other_name, std::string* copy,
                              std::string_view* stream, std::u16string* found);

// The bytes in front of the stream in the files we write: the header sector.
constexpr size_t kCompoundHeaderSize = 512;

// Makes `*file`, which holds kCompoundHeaderSize bytes of any value followed by a stream,
// a version-3 compound file (512-byte sectors) whose root holds that stream as `name`,
// padded with zeros to a multiple of 4096 bytes so that it always lives in normal sectors
// (no mini stream needed). Files past the 109 FAT sectors that the header addresses
// (about 6.8 MB) get DIFAT sectors.
void FinishCompoundFile(std::u16string_view name, std::string* file);

// The same for a stream given apart.
std::string WriteCompoundFile(std::u16string_view name, std::string_view stream);

// The longest stream FinishCompoundFile and CompoundFileFrame take: the directory keeps a
// stream's length in 32 bits, and readers take it as signed.
constexpr uint64_t kMaxStreamBytes = 0x7FFFFFFF - 0xFFFFF;

// What FinishCompoundFile puts around a stream of `stream_bytes` (at most kMaxStreamBytes),
// for a stream written to the file as it is made: `*header` (kCompoundHeaderSize bytes) goes
// in front of the stream, `*tail` (its zero padding, the directory, FAT and DIFAT) behind.
void CompoundFileFrame(std::u16string_view name, uint64_t stream_bytes, std::string* header,
                       std::string* tail);

}  // namespace pelmora::xls
