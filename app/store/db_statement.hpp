#pragma once
// One prepared statement of the store, for the record files that step through
// rows themselves instead of building records. Only the store uses it.

#include <sqlite3.h>

#include <string_view>

#include "app/store/db.hpp"

namespace temdix::store {

[[noreturn]] inline void fail(sqlite3* conn, int rc) {
    throw DbError(rc, conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
}

// Finalised on every path out.
class Statement {
  public:
    Statement(sqlite3* conn, std::string_view sql) : conn_(conn) {
        const int rc =
            sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (rc != SQLITE_OK) fail(conn, rc);
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // To the next row: false once there is none; a failure throws.
    bool step() {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) fail(conn_, rc);
        return false;
    }
    // Back to the start with one integer bound, for a statement run per id.
    void rerun_with(std::int64_t id) {
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, id);
    }

    sqlite3_stmt* stmt = nullptr;

  private:
    sqlite3* conn_;
};

}  // namespace temdix::store
