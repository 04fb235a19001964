// The central store as the forwarder sees it: connect (and make sure its tables are
// there), insert a batch of rows in one transaction. One interface, so that tests can put
// a store in its place that fails when they want it to; PostgreSQL over libpq is the real one.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/forward/store_rows.h"

namespace pelmora::forward {

// The version of the tables this server writes (store_schema.sql).
inline constexpr int kSchemaVersion = 2;

enum class InsertResult {
  kCommitted,
  // The store refused a row's values (a number out of range, ...): nothing of the batch was
  // kept, the connection stays. Sent alone, the other rows go in.
  kRefused,
  // The connection failed or was closed, or the store cannot take rows now; whether a
  // commit happened is not known, and the rows are sent again.
  kFailed,
};

class StoreClient {
 public:
  virtual ~StoreClient() = default;
  // Connects when not connected, and checks the schema's version on a new connection
  // (creating the tables when the store has none). False, with the reason, when the store
  // cannot take rows now.
  virtual bool Connect(std::string* error) = 0;
  // Inserts the rows in one transaction; a row whose key the store has already is left
  // out. `*error` says why on kRefused and kFailed (after which the connection is closed);
  // on kCommitted `*inserted`, when asked for, is the number of rows the store did not have.
  virtual InsertResult Insert(const std::vector<StoreRow>& rows, std::string* error,
                              size_t* inserted = nullptr) = 0;
  virtual void Disconnect() = 0;
  // The version of the store's tables, as the last Connect found it (from 1 up to
  // kSchemaVersion; 0 before a connection). Rows go in without the columns that a store of
  // an older version lacks.
  virtual int schema_version() const { return kSchemaVersion; }
};

// A client for the libpq connection string (URI or key=value) `connection`.
std::unique_ptr<StoreClient> MakePostgresClient(std::string connection);

// What the event log may show of a connection string: every setting but the password, as
// key=value; `*error` holds why it cannot be read, and nothing is returned then.
std::optional<std::string> ShownConnection(const std::string& connection, std::string* error);

// Whether the connection string (or, when it names no sslmode, PGSSLMODE) insists on TLS
// (sslmode require, verify-ca or verify-full) while this build's libpq has none: it would
// then not connect, and a server that went on without TLS would send the records in the
// clear.
bool AsksForMissingTls(const std::string& connection);

}  // namespace pelmora::forward
