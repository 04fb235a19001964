// A month of records for the month's report tests, written out by hand with the line formats
// of the day files: the files, the tariff and the departments (month_report_test.cc says
// what each call costs).
#pragma once

#include <filesystem>
#include <string>

namespace pelmora::billing {

// Pelmora.ini (AREACODE 0755, PATH the folder's "cdr"), tariff.ini, departments.ini, the day
// files of rec and cdr, the err branch and the workbook rec/xls/202405.xls.
void WriteHandMadeMonth(const std::filesystem::path& folder);

// tariff.ini with `local_rule` (lines from line 3 on) as the rule [本地], beside the others.
void WriteTariff(const std::filesystem::path& folder, const std::wstring& local_rule);

void AppendBytes(const std::filesystem::path& path, const std::string& bytes);

// The guides' worked month (July 2024) in `folder`: the calls of `docs`/billing/calls.txt as
// the plain channel files them (each in new/ and in old/) for the gateway 02-00-00-01-02-03,
// one incomplete record in its err branch (in new/ and old/ too), Pelmora.ini (AREACODE
// 0755), the example tariff and the guides' departments.ini (docs/billing/).
void WriteWorkedMonth(const std::filesystem::path& docs, const std::filesystem::path& folder);

// Pelmora.ini and `calls` generated calls of one device in May 2024, in new/ only.
void WriteGeneratedMonth(const std::filesystem::path& folder, long calls);

}  // namespace pelmora::billing
