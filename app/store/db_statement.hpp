#pragma once
// One prepared statement of the store, for the record files that step through
// rows themselves instead of building records. Only the store uses it.

#include <sqlite3.h>

#include <string_view>

#include "app/store/db.hpp"

namespace temdix::store {

// SQLite's refusal rc on conn, with its words (SQLite's own unless given).
inline DbError error(sqlite3* conn, int rc, const char* message = nullptr) {
    // The store's only commit hook refuses a commit once its file has left
    // the path.
    if (rc == SQLITE_CONSTRAINT_COMMITHOOK)
        return DbError(SQLITE_READONLY_DBMOVED, std::string(db::MOVED));
    // SQLite keeps the errno of the last disk error or failed opening, and
    // keeps it: only for such a refusal does it belong to this one.
    const int primary = rc & 0xff;
    const int system_errno =
        conn && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) ? sqlite3_system_errno(conn) : 0;
    return DbError(rc, message ? message : conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc), system_errno);
}

[[noreturn]] inline void fail(sqlite3* conn, int rc) { throw error(conn, rc); }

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
