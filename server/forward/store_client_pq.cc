// The central store over libpq: one connection, the schema checked (or created) once per
// connection, each batch one transaction of one INSERT per table.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "server/forward/store_client.h"
#include "server/forward/store_schema_file.h"

namespace pelmora::forward {
namespace {

// SQLSTATEs of a store that has no tables of ours yet.
constexpr char kUndefinedTable[] = "42P01";
constexpr char kInvalidSchemaName[] = "3F000";

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string TrimmedError(const char* text) {
  std::string error = text == nullptr ? std::string() : text;
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
  for (char& c : error) {
    if (c == '\n') c = ' ';
  }
  return error.empty() ? "no answer" : error;
}

bool IsTlsMode(const char* mode) {
  return mode != nullptr &&
         (std::strcmp(mode, "require") == 0 || std::strcmp(mode, "verify-ca") == 0 ||
          std::strcmp(mode, "verify-full") == 0);
}

class PostgresClient : public StoreClient {
 public:
  explicit PostgresClient(std::string connection) : connection_(std::move(connection)) {}
  ~PostgresClient() override { Disconnect(); }

  bool Connect(std::string* error) override {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
    Disconnect();
    // Ours first, then the operator's string, which may set any of them otherwise; the
    // encoding last, since the rows are UTF-8.
    const char* keywords[] = {"connect_timeout",
                              "keepalives",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "application_name",
                              "dbname",
                              "client_encoding",
                              nullptr};
    const char* values[] = {"10",   "1",    "30", "10", "3", "pelmora", connection_.c_str(),
                            "UTF8", nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      *error = conn_ == nullptr ? "out of memory" : TrimmedError(PQerrorMessage(conn_));
      Disconnect();
      return false;
    }
    if (!CheckSchema(error)) {
      Disconnect();
      return false;
    }
    return true;
  }

  InsertResult Insert(const std::vector<StoreRow>& rows, std::string* error,
                      size_t* inserted) override {
    inserted_ = 0;
    if (!Command("BEGIN", error)) return Fail();
    for (RecordKind kind :
         {RecordKind::kSegmentLine, RecordKind::kCombinedCall, RecordKind::kWorkbookRecord}) {
      if (InsertKind(rows, kind, error)) continue;
      // A value the store will not take is the batch's fault, not the store's: the rest of
      // the transaction is dropped and the connection kept.
      if (refused_ && Command("ROLLBACK", &scratch_)) return InsertResult::kRefused;
      return Fail();
    }
    if (!Command("COMMIT", error)) return Fail();
    if (inserted != nullptr) *inserted = inserted_;
    return InsertResult::kCommitted;
  }

  void Disconnect() override {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
  }

  int schema_version() const override { return version_; }

 private:
  InsertResult Fail() {
    Disconnect();
    return InsertResult::kFailed;
  }

  bool Command(const char* sql, std::string* error) {
    Result result(PQexec(conn_, sql), &PQclear);
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK ||
        PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
      return true;
    }
    *error = TrimmedError(PQerrorMessage(conn_));
    return false;
  }

  // store_schema.sql, compiled in: it makes only what is missing.
  bool RunSchema(std::string* error) {
    const std::string schema(StoreSchemaFiles().front().body);
    return Command(schema.c_str(), error);
  }

  // The schema's version, creating the tables first when the store has none of ours.
  bool CheckSchema(std::string* error) {
    const char* query = "SELECT max(version) FROM pelmora.pelmora_schema_version";
    Result result(PQexec(conn_, query), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      const bool missing = state != nullptr && (std::strcmp(state, kUndefinedTable) == 0 ||
                                                std::strcmp(state, kInvalidSchemaName) == 0);
      if (!missing) {
        *error = TrimmedError(PQerrorMessage(conn_));
        return false;
      }
      if (!RunSchema(error)) {
        *error =
            "the store has no tables of ours and this account cannot create them (run "
            "store_schema.sql as the database's owner): " +
            *error;
        // The failed script leaves its transaction open.
        Command("ROLLBACK", &scratch_);
        return false;
      }
      version_ = kSchemaVersion;
      return true;
    }
    const char* value = PQgetisnull(result.get(), 0, 0) ? "0" : PQgetvalue(result.get(), 0, 0);
    const int version = std::atoi(value);
    if (version > kSchemaVersion) {
      *error = "the store's tables are of version " + std::to_string(version) +
               ", newer than this server's " + std::to_string(kSchemaVersion) +
               ": update the server";
      return false;
    }
    if (version < 1) {
      // Versions below the first do not exist; an empty version table gets the script again,
      // which makes only what is missing.
      if (!RunSchema(error)) return false;
      version_ = kSchemaVersion;
      return true;
    }
    // An older version is not migrated here: that is the administrator's (the account
    // may not change tables). Its rows go in without the newer columns.
    version_ = version;
    return true;
  }

  // One statement per table and batch: each column's values go as one array, which the
  // store takes apart with unnest; the statement is prepared once per connection.
  bool InsertKind(const std::vector<StoreRow>& rows, RecordKind kind, std::string* error) {
    refused_ = false;
    const StoreTable& table = TableOf(kind);
    const size_t columns = ColumnsOfVersion(table, version_);
    arrays_.assign(columns, std::string());
    bool any = false;
    for (const StoreRow& row : rows) {
      if (row.kind != kind) continue;
      for (size_t c = 0; c < columns; ++c) AppendElement(&arrays_[c], row.cells[c], !any);
      any = true;
    }
    if (!any) return true;
    std::vector<const char*> values(columns);
    for (size_t c = 0; c < columns; ++c) {
      arrays_[c].push_back('}');
      values[c] = arrays_[c].c_str();
    }
    const std::string name = std::string("pelmora_insert_") + table.key;
    if (prepared_.count(name) == 0) {
      Result made(PQprepare(conn_, name.c_str(), InsertText(table, columns).c_str(),
                            static_cast<int>(columns), nullptr),
                  &PQclear);
      if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
        *error = TrimmedError(PQerrorMessage(conn_));
        return false;
      }
      prepared_.insert(name);
    }
    Result result(PQexecPrepared(conn_, name.c_str(), static_cast<int>(columns), values.data(),
                                 nullptr, nullptr, 0),
                  &PQclear);
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
      // "INSERT 0 N": N rows were new, the others' keys the store had.
      inserted_ += static_cast<size_t>(std::strtoull(PQcmdTuples(result.get()), nullptr, 10));
      return true;
    }
    *error = TrimmedError(PQerrorMessage(conn_));
    // Data exceptions (class 22) and broken constraints (class 23) are the rows' own.
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    refused_ = state != nullptr &&
               (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "23", 2) == 0);
    return false;
  }

  // An element of an array literal: NULL, or the value in double quotes with its quotes and
  // backslashes escaped.
  static void AppendElement(std::string* array, const Cell& cell, bool first) {
    array->push_back(first ? '{' : ',');
    if (!cell) {
      array->append("NULL");
      return;
    }
    array->push_back('"');
    for (const char c : *cell) {
      if (c == '"' || c == '\\') array->push_back('\\');
      array->push_back(c);
    }
    array->push_back('"');
  }

  static const char* ColumnType(std::string_view column) {
    if (column.ends_with("_at")) return "timestamptz";
    if (column == "outbox_seq" || column == "cost_fen") return "bigint";
    if (column == "duration" || column == "segment_count" || column == "call_duration") {
      return "integer";
    }
    return "text";
  }

  // The first `columns` columns of the table.
  static std::string InsertText(const StoreTable& table, size_t columns) {
    std::string sql = "INSERT INTO ";
    sql.append(table.name).append(" (");
    for (size_t c = 0; c < columns; ++c) {
      sql.append(c == 0 ? "" : ", ").append(table.columns[c]);
    }
    sql.append(") SELECT * FROM unnest(");
    for (size_t c = 0; c < columns; ++c) {
      sql.append(c == 0 ? "$" : ", $").append(std::to_string(c + 1)).append("::");
      sql.append(ColumnType(table.columns[c])).append("[]");
    }
    sql.append(") ON CONFLICT ON CONSTRAINT ").append(table.key).append(" DO NOTHING");
    return sql;
  }

  const std::string connection_;
  PGconn* conn_ = nullptr;
  // The version of the connected store's tables.
  int version_ = 0;
  std::string scratch_;
  // Whether the last statement failed on the rows' values.
  bool refused_ = false;
  // The rows the statements of the open transaction inserted.
  size_t inserted_ = 0;
  // The statements prepared on this connection, and each column's array of a batch.
  std::set<std::string> prepared_;
  std::vector<std::string> arrays_;
};

}  // namespace

std::unique_ptr<StoreClient> MakePostgresClient(std::string connection) {
  return std::make_unique<PostgresClient>(std::move(connection));
}

std::optional<std::string> ShownConnection(const std::string& connection, std::string* error) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), &message);
  if (options == nullptr) {
    *error = message == nullptr ? "out of memory" : TrimmedError(message);
    PQfreemem(message);
    return std::nullopt;
  }
  std::string shown;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    // libpq marks the settings it never shows ("*"): the password.
    if (option->val == nullptr || std::strchr(option->dispchar, '*') != nullptr) continue;
    if (!shown.empty()) shown.push_back(' ');
    shown.append(option->keyword).push_back('=');
    shown.append(option->val);
  }
  PQconninfoFree(options);
  return shown;
}

bool AsksForMissingTls(const std::string& connection) {
  if (PQsslAttribute(nullptr, "library") != nullptr) return false;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), nullptr);
  if (options == nullptr) return false;
  bool asks = false;
  bool named = false;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "sslmode") == 0 && option->val != nullptr) {
      named = true;
      asks = IsTlsMode(option->val);
    }
  }
  if (!named) asks = IsTlsMode(std::getenv("PGSSLMODE"));
  PQconninfoFree(options);
  return asks;
}

}  // namespace pelmora::forward
