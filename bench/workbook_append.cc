// How long adding one row to a month's workbook takes as the workbook grows: each row is
// one Open, sheet check, insertion, Commit and Close, as the server does per record.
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

// A workbook of `rows` rows under the header, made through the codec in one go.
void MakeWorkbook(const std::wstring& path, int rows) {
  pelmora::xls::Biff8Workbook workbook;
  std::vector<std::u16string> header;
  for (const std::wstring& column : kColumns) header.push_back(pelmora::xls::ToUtf16(column));
  workbook.AddSheet(u"01", header);
  for (int n = 0; n < rows; ++n) {
    std::vector<pelmora::xls::TextCell> cells;
    std::vector<std::wstring> values = RowValues(n);
    for (size_t c = 0; c < values.size(); ++c) {
      cells.push_back({static_cast<uint16_t>(c), pelmora::xls::ToUtf16(values[c])});
    }
    workbook.AppendRow(0, cells);
  }
  platform::ReplaceFile(platform::DefaultFileSystem(), path,
                        pelmora::xls::WriteCompoundFile(u"Workbook", workbook.Serialize()));
}

using Milliseconds = std::chrono::duration<double, std::milli>;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Adds `added` rows one record at a time; returns the median time per row. The median,
// since other programs on the machine (and the disk's flush) make single figures jump.
double WholeRecord(const std::wstring& path, int rows, int added) {
  MakeWorkbook(path, rows);
  std::vector<double> times;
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
  return Median(times);
}

// The same work in memory only: the codec's share, without reading, writing and flushing.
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
    const size_t begin = static_cast<size_t>(stream.data() - file.data());
    pelmora::xls::Biff8Workbook workbook;
    pelmora::xls::Biff8Workbook::Parse(file, begin, stream.size(), &workbook);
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
  std::printf("rows in sheet   file size   per added row (median of %d)   of which the codec\n",
              kAdded);
  for (int rows : {100, 1000, 10000}) {
    const double whole = WholeRecord(path, rows, kAdded);
    const double codec = CodecOnly(path, kAdded);
    std::printf("%13d   %7.0f KB   %26.3f ms   %14.3f ms\n", rows,
                std::filesystem::file_size(std::filesystem::path(path)) / 1024.0, whole, codec);
  }
  std::filesystem::remove_all(pattern);
  return 0;
}
