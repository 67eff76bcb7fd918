#pragma once
// A second, independent connection to a database file, so a test can look at
// (or tamper with) what a library stored without going through the library.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace testsupport {

using SqlRows = std::vector<std::vector<std::string>>;

class SqliteTestDb {
public:
    explicit SqliteTestDb(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~SqliteTestDb() { sqlite3_close(db_); }
    SqliteTestDb(const SqliteTestDb&) = delete;
    SqliteTestDb& operator=(const SqliteTestDb&) = delete;

    bool IsOpen() const { return db_ != nullptr; }

    bool Exec(const std::string& sql) {
        return db_ != nullptr && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // Every column as text; NULL reads as "NULL".
    SqlRows Rows(const std::string& sql) {
        SqlRows rows;
        sqlite3_stmt* stmt = nullptr;
        if (db_ == nullptr || sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }

    SqlRows Table(const std::string& table) { return Rows("SELECT * FROM " + table + " ORDER BY rowid;"); }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace testsupport
