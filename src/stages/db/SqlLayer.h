// Statement layer of the stage database: connections, transactions, prepared statements
// with bound parameters, rows and the service calls (backup, validation) over the client
// library in embedded use. Every value reaches the engine as a bound parameter.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace QX::ParameterLib::Sql {

// A column or parameter value. Integers of any width come as int64_t, scaled numbers and
// floating point as double, everything else (text, timestamps) as text. Text comes exactly
// as stored; only the blanks the engine pads a CHAR(n) column with are taken off. A text
// value longer than the engine's longest VARCHAR is refused (Error), never cut.
using Value = std::variant<std::monostate, int64_t, double, std::string>;
using Row = std::vector<Value>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }
int64_t AsInt(const Value& v, int64_t fallback = 0);
double AsDouble(const Value& v, double fallback = 0.0);
std::string AsText(const Value& v);

// Where the client library is and who the engine sees. The embedded engine checks no
// password; a user name is still passed because the engine records it.
struct Settings {
    std::string clientLibrary;   // file name or path of the client library
    std::string user;
    std::string password;        // never logged
    static Settings FromEnvironment();   // QX_FB_CLIENT_LIB, QX_FB_USER, QX_FB_PASSWORD
};

// Failure of the engine or of the client library. lostFile: the database file is gone or
// unreadable under the open connection (I/O error, shut down, lost connection).
class Error : public std::runtime_error {
public:
    Error(const std::string& text, int engineCode, bool lostFile)
        : std::runtime_error(text), m_engineCode(engineCode), m_lostFile(lostFile) {}
    int EngineCode() const { return m_engineCode; }
    bool LostFile() const { return m_lostFile; }

private:
    int m_engineCode;
    bool m_lostFile;
};

class Transaction;

class Statement {
public:
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Runs with the values bound to the placeholders in order; returns the rows of a query
    // (empty for other statements).
    std::vector<Row> Run(const std::vector<Value>& params = {});

    struct Impl;   // defined next to the client library

private:
    friend class Transaction;
    explicit Statement(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

class Transaction {
public:
    ~Transaction();   // rolls back what was not committed
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    std::unique_ptr<Statement> Prepare(const char* sql);
    std::vector<Row> Run(const char* sql, const std::vector<Value>& params = {});
    void Commit();
    void Rollback();
    bool IsActive() const;

    struct Impl;

private:
    friend class Connection;
    explicit Transaction(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

class Connection {
public:
    // Opens an existing database file; never creates one. Throws Error.
    static std::unique_ptr<Connection> Open(const std::string& path, const Settings& settings);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    std::unique_ptr<Transaction> Begin();
    // Closes the connection; rolls back transactions still open.
    void Close();

    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

// Backup service: writes the database to a backup file in the engine's portable format.
void Backup(const std::string& database, const std::string& backupFile, const Settings& settings);

// The engine's own validation of a database file (online, the file may be open). Returns the
// validation report; errors found are the report lines that name errors.
struct ValidationResult {
    bool ok = true;
    std::vector<std::string> lines;
};
ValidationResult Validate(const std::string& database, const Settings& settings);

} // namespace QX::ParameterLib::Sql
