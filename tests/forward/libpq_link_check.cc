// Proves that the cross-built libpq links statically into a Windows program and runs: prints
// the library's version and the error of a connection that cannot be made.
// Built and run under Wine by scripts/build-libpq-mingw.sh --check.
#include <libpq-fe.h>

#include <cstdio>

int main() {
  const int version = PQlibVersion();
  std::printf("libpq version %d.%d\n", version / 10000, version % 10000);
  // A port nothing listens on, on the loopback address, and a short timeout.
  PGconn* connection = PQconnectdb("host=127.0.0.1 port=1 dbname=none connect_timeout=2");
  const bool refused = PQstatus(connection) == CONNECTION_BAD;
  std::printf("connection: %s; libpq says: %s", refused ? "bad, as expected" : "made",
              PQerrorMessage(connection));
  PQfinish(connection);
  // A conninfo that cannot be parsed.
  PGconn* unparsable = PQconnectdb("host='unterminated");
  const bool rejected = PQstatus(unparsable) == CONNECTION_BAD;
  PQfinish(unparsable);
  return version >= 150000 && refused && rejected ? 0 : 1;
}
