// The central store over libpq: one connection, the schema checked (or created) once per
// connection, each batch one transaction of one INSERT per table.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "server/forward/store_client.h"
#include "server/forward/store_schema_file.h"

namespace pelmora::forward {
namespace {

// SQLSTATEs of a store that has no tables of ours yet.
constexpr char kUndefinedTable[] = "42P01";
constexpr char kInvalidSchemaName[] = "3F000";

// A parameter of a statement is numbered $1 to $65535.
constexpr size_t kMostParameters = 65535;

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

  bool Insert(const std::vector<StoreRow>& rows, std::string* error, size_t* inserted) override {
    inserted_ = 0;
    if (!Command("BEGIN", error)) return Fail();
    for (RecordKind kind :
         {RecordKind::kSegmentLine, RecordKind::kCombinedCall, RecordKind::kWorkbookRecord}) {
      if (!InsertKind(rows, kind, error)) return Fail();
    }
    if (!Command("COMMIT", error)) return Fail();
    if (inserted != nullptr) *inserted = inserted_;
    return true;
  }

  void Disconnect() override {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
  }

 private:
  bool Fail() {
    Disconnect();
    return false;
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
      const std::string schema(StoreSchemaFiles().front().body);
      if (!Command(schema.c_str(), error)) {
        *error =
            "the store has no tables of ours and this account cannot create them (run "
            "store_schema.sql as the database's owner): " +
            *error;
        // The failed script leaves its transaction open.
        Command("ROLLBACK", &scratch_);
        return false;
      }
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
    if (version < kSchemaVersion) {
      // Versions below the first do not exist; an empty version table gets the script again,
      // which makes only what is missing.
      const std::string schema(StoreSchemaFiles().front().body);
      return Command(schema.c_str(), error);
    }
    return true;
  }

  bool InsertKind(const std::vector<StoreRow>& rows, RecordKind kind, std::string* error) {
    const StoreTable& table = TableOf(kind);
    const size_t columns = table.columns.size();
    const size_t per_statement = kMostParameters / columns;
    std::vector<const char*> values;
    size_t in_statement = 0;
    auto flush = [&]() {
      if (in_statement == 0) return true;
      const bool ok = Execute(table, in_statement, values, error);
      values.clear();
      in_statement = 0;
      return ok;
    };
    for (const StoreRow& row : rows) {
      if (row.kind != kind) continue;
      for (const Cell& cell : row.cells) values.push_back(cell ? cell->c_str() : nullptr);
      if (++in_statement == per_statement && !flush()) return false;
    }
    return flush();
  }

  bool Execute(const StoreTable& table, size_t rows, const std::vector<const char*>& values,
               std::string* error) {
    std::string& sql = statements_[{table.name, rows}];
    if (sql.empty()) sql = InsertText(table, rows);
    Result result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0),
                  &PQclear);
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
      // "INSERT 0 N": N rows were new, the others' keys the store had.
      inserted_ += static_cast<size_t>(std::strtoull(PQcmdTuples(result.get()), nullptr, 10));
      return true;
    }
    *error = TrimmedError(PQerrorMessage(conn_));
    return false;
  }

  static std::string InsertText(const StoreTable& table, size_t rows) {
    std::string sql = "INSERT INTO ";
    sql.append(table.name).append(" (");
    for (size_t c = 0; c < table.columns.size(); ++c) {
      sql.append(c == 0 ? "" : ", ").append(table.columns[c]);
    }
    sql.append(") VALUES ");
    size_t parameter = 1;
    for (size_t r = 0; r < rows; ++r) {
      sql.append(r == 0 ? "(" : ", (");
      for (size_t c = 0; c < table.columns.size(); ++c) {
        sql.append(c == 0 ? "$" : ", $").append(std::to_string(parameter++));
      }
      sql.push_back(')');
    }
    sql.append(" ON CONFLICT ON CONSTRAINT ").append(table.key).append(" DO NOTHING");
    return sql;
  }

  const std::string connection_;
  PGconn* conn_ = nullptr;
  std::string scratch_;
  // The rows the statements of the open transaction inserted.
  size_t inserted_ = 0;
  // The statements made so far, by table and number of rows.
  std::map<std::pair<std::string, size_t>, std::string> statements_;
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
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "sslmode") == 0) asks = IsTlsMode(option->val);
  }
  PQconninfoFree(options);
  return asks;
}

}  // namespace pelmora::forward
