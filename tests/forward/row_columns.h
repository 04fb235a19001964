// A row of the central store as its table's column names to values, for the tests of the
// rows made from outbox entries and from day-file lines.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/forward/store_rows.h"

namespace pelmora::testing {

// Column name to value ("NULL" for none); the row must have a value for every column.
inline std::map<std::string, std::string> Columns(const forward::StoreRow& row) {
  std::map<std::string, std::string> columns;
  const forward::StoreTable& table = forward::TableOf(row.kind);
  EXPECT_EQ(table.columns.size(), row.cells.size());
  for (size_t i = 0; i < row.cells.size() && i < table.columns.size(); ++i) {
    columns[table.columns[i]] = row.cells[i].value_or("NULL");
  }
  return columns;
}

}  // namespace pelmora::testing
