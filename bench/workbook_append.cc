// How long adding one row to a month's workbook takes, and how many bytes it writes, as the
// workbook grows: each row is one Open, sheet check, insertion, Commit and Close, as the
// server does per record.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/export/utf16_text.h"
#include "server/export/workbook_writer.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/compound_file.h"

namespace {

const std::vector<std::wstring> kColumns = {L"帐号", L"类型", L"主叫", L"被叫",
                                            L"时间", L"时长", L"线路"};

std::vector<std::wstring> RowValues(int n) {
  wchar_t time[16];
  wchar_t duration[16];
  swprintf(time, 16, L"%02d:%02d:%02d", n / 3600 % 24, n / 60 % 60, n % 60);
  swprintf(duration, 16, L"00:%02d:%02d", n / 60 % 60, n % 60);
  return {std::to_wstring(8000 + n % 50),
          n % 2 ? L"OU" : L"IN",
          std::to_wstring(8000 + n % 50),
          L"0755" + std::to_wstring(10000000 + n * 7919 % 9000000),
          time,
          duration,
          L"IP"};
}

// A workbook of `rows` rows under the header, made in one go: the rows as cells that hold
// their text, put in front of the sheet's closing WINDOW2 and EOF, then read and written
// once more by the codec (as a workbook it had written itself).
void MakeWorkbook(const std::wstring& path, int rows) {
  pelmora::xls::Biff8Workbook workbook;
  std::vector<std::u16string> header;
  for (const std::wstring& column : kColumns) header.push_back(pelmora::xls::ToUtf16(column));
  workbook.AddSheet(u"01", header);
  std::string stream = workbook.Serialize();
  std::string cells;
  auto put16 = [&cells](uint32_t value) {
    cells.push_back(static_cast<char>(value & 0xFF));
    cells.push_back(static_cast<char>((value >> 8) & 0xFF));
  };
  for (int n = 0; n < rows; ++n) {
    const std::vector<std::wstring> values = RowValues(n);
    for (uint32_t column = 0; column < values.size(); ++column) {
      const std::wstring& text = values[column];
      put16(0x0204);  // LABEL: row, column, XF, then the text, one byte a character
      put16(static_cast<uint32_t>(6 + 3 + text.size()));
      put16(static_cast<uint32_t>(n + 1));
      put16(column);
      put16(15);
      put16(static_cast<uint32_t>(text.size()));
      cells.push_back('\0');
      for (wchar_t c : text) cells.push_back(static_cast<char>(c));
    }
  }
  stream.insert(stream.size() - 26, cells);
  const size_t dimensions = stream.rfind(std::string("\x00\x02\x0E\x00", 4));
  for (int i = 0; i < 4; ++i) stream[dimensions + 8 + i] = static_cast<char>((rows + 1) >> (8 * i));
  pelmora::xls::Biff8Workbook whole;
  pelmora::xls::Biff8Workbook::Parse(stream, &whole);
  platform::ReplaceFile(platform::DefaultFileSystem(), path,
                        pelmora::xls::WriteCompoundFile(u"Workbook", whole.Serialize()));
}

// Bytes this process has written so far (/proc/self/io, "wchar").
double BytesWritten() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return 0;
  char line[128];
  double bytes = 0;
  while (std::fgets(line, sizeof line, io) != nullptr) {
    if (std::sscanf(line, "wchar: %lf", &bytes) == 1) break;
  }
  std::fclose(io);
  return bytes;
}

using Milliseconds = std::chrono::duration<double, std::milli>;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Adds `added` rows one record at a time; returns the median time per row and sets
// `*bytes` to the bytes written per row. The median, since other programs on the machine
// (and the disk's flush) make single figures jump.
double WholeRecord(const std::wstring& path, int rows, int added, double* bytes) {
  MakeWorkbook(path, rows);
  std::vector<double> times;
  const double written = BytesWritten();
  for (int n = 0; n < added; ++n) {
    const auto start = std::chrono::steady_clock::now();
    pelmora::WorkbookWriter writer(platform::DefaultFileSystem());
    if (!writer.Open(path)) {
      std::fprintf(stderr, "open failed\n");
      std::exit(1);
    }
    writer.CreateSheet(L"01", kColumns);
    if (!writer.InsertRow(L"01", kColumns, RowValues(rows + n)) || !writer.Commit()) {
      std::fprintf(stderr, "row not written\n");
      std::exit(1);
    }
    writer.Close();
    times.push_back(Milliseconds(std::chrono::steady_clock::now() - start).count());
  }
  *bytes = (BytesWritten() - written) / added;
  return Median(times);
}

// A workbook read and written whole in memory, as every record did before rows were added
// in place (and as a row for an earlier sheet still does): the codec's share of that path,
// without reading, writing and flushing.
double CodecOnly(const std::wstring& path, int added) {
  std::string file;
  platform::DefaultFileSystem().ReadWholeFile(path, {}, &file);
  std::vector<double> times;
  for (int n = 0; n < added; ++n) {
    const auto start = std::chrono::steady_clock::now();
    std::string copy;
    std::string_view stream;
    std::u16string name;
    pelmora::xls::ReadCompoundStream(file, u"Workbook", u"Book", &copy, &stream, &name);
    pelmora::xls::Biff8Workbook workbook;
    if (copy.empty()) {
      const size_t begin = static_cast<size_t>(stream.data() - file.data());
      pelmora::xls::Biff8Workbook::Parse(file, begin, stream.size(), &workbook);
    } else {
      pelmora::xls::Biff8Workbook::Parse(copy, &workbook);
    }
    std::vector<pelmora::xls::TextCell> cells;
    const std::vector<std::wstring> values = RowValues(n);
    for (size_t c = 0; c < values.size(); ++c) {
      cells.push_back({static_cast<uint16_t>(c), pelmora::xls::ToUtf16(values[c])});
    }
    workbook.ColumnNames(0);
    workbook.AppendRow(0, cells);
    std::string out(pelmora::xls::kCompoundHeaderSize, '\0');
    workbook.Serialize(&out);
    pelmora::xls::FinishCompoundFile(name, &out);
    file = std::move(out);
    times.push_back(Milliseconds(std::chrono::steady_clock::now() - start).count());
  }
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  // The folder matters: the figures include writing the file and flushing it to the disk.
  std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  std::string pattern = folder + "/workbook-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::wstring path = std::filesystem::path(pattern).wstring() + L"/201711.xls";
  constexpr int kAdded = 50;
  std::printf(
      "rows in sheet   file size   per added row (median of %d)   written per row   "
      "of which the codec\n",
      kAdded);
  for (int rows : {100, 1000, 10000, 60000}) {
    double bytes = 0;
    const double whole = WholeRecord(path, rows, kAdded, &bytes);
    const double codec = CodecOnly(path, kAdded);
    std::printf("%13d   %7.0f KB   %26.3f ms   %12.1f KB   %15.3f ms\n", rows,
                std::filesystem::file_size(std::filesystem::path(path)) / 1024.0, whole,
                bytes / 1024.0, codec);
  }
  std::filesystem::remove_all(pattern);
  return 0;
}
