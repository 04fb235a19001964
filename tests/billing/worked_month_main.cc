// Writes the guides' worked month into a folder (tests/billing/month_fixture.h), so that a
// script can report it with the Linux and the Windows build and compare their files.
#include <cstdio>
#include <filesystem>

#include "tests/billing/month_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  pelmora::billing::WriteWorkedMonth(PELMORA_DOCS_DIR, folder);
  // The month's day files are the last written: without them the table could not be read.
  if (!std::filesystem::exists(folder / "rec" / "err")) {
    std::fprintf(stderr, "%s: the worked month could not be written\n", argv[0]);
    return 1;
  }
  return 0;
}
