// The one file that speaks the client library's object interface. The library is loaded
// at first use by the file name of the settings, so that processes that never touch the
// stage database never load the engine.
#include "stages/db/SqlLayer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <firebird/Interface.h>
#include <ibase.h>

#include "platform/DynamicLibrary.h"

namespace QX::ParameterLib::Sql {

using namespace Firebird;

namespace {

// The engine runs inside this process; the server and loopback providers are never asked.
constexpr const char* kEmbeddedOnly = "Providers = Engine12";
constexpr int kDialect = 3;
constexpr unsigned kTextColumnLength = 64;   // timestamps and other types read as text
constexpr size_t kMaxTextValue = 32765;      // the longest VARCHAR the engine has
// Upper bound on the polling loop of RunService; once it passes, the call throws and detaches from
// the service manager.
constexpr auto kServiceDeadline = std::chrono::minutes(10);

// Process-wide holder of the loaded client library and its master interface, guarded by its own
// mutex so that concurrent first users load it only once.
struct Library {
    std::mutex mutex;
    qx::platform::DynamicLibrary dl;   // opened to stay: the engine's threads outlive every user
    IMaster* master = nullptr;
};

// Returns the cached master interface and loads the library on the first successful call. The
// settings are read only then, so a later call naming another clientLibrary still gets the first
// library. A failed load leaves master null, so the next call tries again.
IMaster* Master(const Settings& s) {
    static Library lib;
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (lib.master) return lib.master;
    if (!lib.dl.Open(s.clientLibrary, true))
        throw Error("client library " + s.clientLibrary + " not loadable: " + lib.dl.LastErrorText(), 0, false);
    using GetMaster = IMaster* (*)();
    auto get = reinterpret_cast<GetMaster>(lib.dl.Find("fb_get_master_interface"));
    if (!get) throw Error("client library " + s.clientLibrary + " has no object interface", 0, false);
    lib.master = get();
    return lib.master;
}

// Engine codes meaning the database file or its attachment is gone (I/O, shutdown, lost
// connection); ToError marks an error holding any of them as lost.
bool IsLostFileCode(intptr_t code) {
    switch (code) {
    case isc_io_error: case isc_io_open_err: case isc_io_read_err: case isc_network_error:
    case isc_shutdown: case isc_att_shutdown: case isc_conn_lost: case isc_lost_db_connection:
    case isc_shutinprog:
        return true;
    default:
        return false;
    }
}

// Builds an Error from a failed status: the formatted text on one line, the first engine (gds)
// code of the status vector, and whether any gds code is a lost-file code.
Error ToError(IMaster* master, IStatus* status) {
    char text[2048] = {};
    // One byte less than the buffer, so the zero-filled last byte keeps the text terminated for
    // strchr below.
    master->getUtilInterface()->formatStatus(text, sizeof text - 1, status);
    const intptr_t* v = status->getErrors();
    int first = 0;
    bool lost = false;
    // The vector is read as (kind, argument) pairs up to isc_arg_end, and only gds pairs carry
    // engine codes. For example, {isc_arg_gds, isc_io_error, isc_arg_end} gives first =
    // isc_io_error and lost = true.
    for (const intptr_t* p = v; p && *p != isc_arg_end;) {
        intptr_t kind = *p++;
        intptr_t arg = *p++;
        if (kind == isc_arg_gds) {
            if (!first) first = static_cast<int>(arg);
            lost = lost || IsLostFileCode(arg);
        }
    }
    // Newlines become blanks so the message stays a single line.
    for (char* nl; (nl = std::strchr(text, '\n'));) *nl = ' ';
    return Error(text, first, lost);
}

// One status object per call sequence, turned into Error when a call fails.
class Status {
public:
    // Each Status owns a fresh status object from the master and disposes it in the destructor;
    // the wrapper throws FbException on any failed call made through it.
    explicit Status(IMaster* master) : m_master(master), m_status(master->getStatus()), m_wrapper(m_status) {}
    ~Status() { m_status->dispose(); }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    ThrowStatusWrapper* Wrapper() { return &m_wrapper; }
    // Runs body with the wrapper and passes its return value through, converting the library's
    // FbException into Error so that callers above this file only ever see Error.
    template <class Body>
    auto Do(Body&& body) {
        try {
            return body(&m_wrapper);
        } catch (const FbException& e) {
            throw ToError(m_master, e.getStatus());
        }
    }

private:
    IMaster* m_master;
    IStatus* m_status;
    ThrowStatusWrapper m_wrapper;
};

// Releases an interface object of the client library at scope end.
template <class T>
struct Owned {
    // Holds one reference; copying is deleted so that release runs exactly once.
    T* p = nullptr;
    Owned() = default;
    explicit Owned(T* q) : p(q) {}
    ~Owned() {
        if (p) p->release();
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* operator->() const { return p; }
};

// A parameter block, disposed at scope end.
struct Block {
    IXpbBuilder* p;
    explicit Block(IXpbBuilder* q) : p(q) {}
    // The move is needed because LoginBlock returns a Block by value; nulling the source keeps
    // dispose from running twice.
    Block(Block&& o) noexcept : p(o.p) { o.p = nullptr; }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
        if (p) p->dispose();
    }
    IXpbBuilder* operator->() const { return p; }
};

// The login and provider choice of an attachment (database or service manager).
Block LoginBlock(IMaster* master, ThrowStatusWrapper* s, unsigned kind, const Settings& settings, int configTag) {
    // kind selects DPB for a database or SPB_ATTACH for the service manager, and configTag is the
    // matching configuration tag, whose text limits the providers to the embedded engine. An empty
    // password is left out of the block.
    Block b(master->getUtilInterface()->getXpbBuilder(s, kind, nullptr, 0));
    b->insertString(s, isc_dpb_user_name, settings.user.c_str());
    if (!settings.password.empty()) b->insertString(s, isc_dpb_password, settings.password.c_str());
    b->insertString(s, static_cast<unsigned char>(configTag), kEmbeddedOnly);
    return b;
}

// A message buffer described by its metadata.
struct Message {
    IMessageMetadata* meta = nullptr;
    std::vector<unsigned char> buffer;
    // Set by DescribeOutput and read by ReadRow to strip the blank padding of CHAR(n) columns.
    std::vector<bool> padded;   // a CHAR(n) column: the engine pads it with blanks
    ~Message() {
        if (meta) meta->release();
    }
};

// Describes the input from the values themselves, not from the statement's declared inputs: text
// as VARCHAR of its length, double as DOUBLE, anything else as BIGINT, each nullable (type + 1).
// The engine converts them to the parameter types on execution. The buffer is then filled with a
// null indicator of -1 for null values, otherwise with the data.
void FillInput(IMaster* master, const std::vector<Value>& params, Message& msg) {
    Status st(master);
    st.Do([&](ThrowStatusWrapper* s) {
        IMetadataBuilder* b = master->getMetadataBuilder(s, static_cast<unsigned>(params.size()));
        try {
            for (unsigned i = 0; i < params.size(); ++i) {
                const Value& v = params[i];
                if (const auto* text = std::get_if<std::string>(&v)) {
                    // the length travels in 16 bits: a longer text would be cut, not refused
                    if (text->size() > kMaxTextValue)
                        throw Error("text value of " + std::to_string(text->size()) + " bytes, at most " +
                                        std::to_string(kMaxTextValue) + " can be stored", 0, false);
                    b->setType(s, i, SQL_VARYING + 1);
                    // The declared length is at least 1, while an empty string still writes a
                    // length prefix of 0 below.
                    b->setLength(s, i, static_cast<unsigned>(std::max<size_t>(1, text->size())));
                } else if (std::holds_alternative<double>(v)) {
                    b->setType(s, i, SQL_DOUBLE + 1);
                    b->setLength(s, i, sizeof(double));
                } else {
                    // integers; a null travels as a null integer, which the engine casts
                    b->setType(s, i, SQL_INT64 + 1);
                    b->setLength(s, i, sizeof(int64_t));
                    b->setScale(s, i, 0);
                }
            }
            // The builder is released on both the failing and the normal path.
            msg.meta = b->getMetadata(s);
        } catch (...) {
            b->release();
            throw;
        }
        b->release();
        // The zeroed buffer starts every indicator and value at 0 before the loop sets them.
        msg.buffer.assign(msg.meta->getMessageLength(s), 0);
        for (unsigned i = 0; i < params.size(); ++i) {
            unsigned char* at = msg.buffer.data() + msg.meta->getOffset(s, i);
            int16_t null = IsNull(params[i]) ? -1 : 0;
            std::memcpy(msg.buffer.data() + msg.meta->getNullOffset(s, i), &null, sizeof null);
            if (null) continue;
            if (const auto* text = std::get_if<std::string>(&params[i])) {
                // VARCHAR layout is a 16-bit length followed by the bytes, so "abc" writes 3 and
                // then a, b, c. The size check above keeps this cast exact.
                uint16_t n = static_cast<uint16_t>(text->size());
                std::memcpy(at, &n, sizeof n);
                std::memcpy(at + sizeof n, text->data(), n);
            } else if (const auto* d = std::get_if<double>(&params[i])) {
                std::memcpy(at, d, sizeof *d);
            } else {
                // std::get throws std::bad_variant_access if the value holds a kind other than
                // int64_t.
                int64_t n = std::get<int64_t>(params[i]);
                std::memcpy(at, &n, sizeof n);
            }
        }
    });
}

// The statement's columns re-described in the three kinds of Value.
void DescribeOutput(IMaster* master, IStatement* stmt, Message& msg) {
    // Rewrites the output metadata so each column arrives in one of three shapes. Integers with
    // scale 0 become BIGINT; scaled integers and floats become DOUBLE; CHAR and VARCHAR become
    // VARCHAR of their own length; any other type becomes 64-byte text in charset 0, which the
    // engine converts.
    Status st(master);
    st.Do([&](ThrowStatusWrapper* s) {
        IMessageMetadata* out = stmt->getOutputMetadata(s);
        unsigned n = out->getCount(s);
        // With no columns, msg.meta stays null; Run uses that to pass no output buffer to execute
        // and to read no row.
        if (n == 0) {
            out->release();
            return;
        }
        IMetadataBuilder* b = out->getBuilder(s);
        msg.padded.assign(n, false);
        try {
            for (unsigned i = 0; i < n; ++i) {
                // "& ~1" strips the nullable bit, and each setType adds it back (+1) so every
                // column can carry null.
                unsigned type = out->getType(s, i) & ~1u;
                msg.padded[i] = type == SQL_TEXT;
                int scale = out->getScale(s, i);
                switch (type) {
                case SQL_SHORT: case SQL_LONG: case SQL_INT64:
                    b->setType(s, i, (scale == 0 ? SQL_INT64 : SQL_DOUBLE) + 1);
                    b->setLength(s, i, 8);
                    b->setScale(s, i, 0);
                    break;
                case SQL_FLOAT: case SQL_DOUBLE: case SQL_D_FLOAT:
                    b->setType(s, i, SQL_DOUBLE + 1);
                    b->setLength(s, i, 8);
                    b->setScale(s, i, 0);
                    break;
                case SQL_TEXT: case SQL_VARYING:
                    b->setType(s, i, SQL_VARYING + 1);
                    // The declared length is at least 1.
                    b->setLength(s, i, std::max(1u, out->getLength(s, i)));
                    break;
                default:
                    b->setType(s, i, SQL_VARYING + 1);
                    b->setLength(s, i, kTextColumnLength);
                    b->setScale(s, i, 0);
                    b->setCharSet(s, i, 0);
                    break;
                }
            }
            msg.meta = b->getMetadata(s);
        } catch (...) {
            b->release();
            out->release();
            throw;
        }
        b->release();
        out->release();
        msg.buffer.assign(msg.meta->getMessageLength(s), 0);
    });
}

// Copies the filled output buffer into a Row of Values. A null column keeps the value that Row(n)
// constructed for it.
Row ReadRow(IMaster* master, const Message& msg) {
    Status st(master);
    return st.Do([&](ThrowStatusWrapper* s) {
        unsigned n = msg.meta->getCount(s);
        Row row(n);
        for (unsigned i = 0; i < n; ++i) {
            const unsigned char* at = msg.buffer.data() + msg.meta->getOffset(s, i);
            int16_t null;
            std::memcpy(&null, msg.buffer.data() + msg.meta->getNullOffset(s, i), sizeof null);
            if (null) continue;
            // Only the three rewritten types can occur here: INT64, DOUBLE or VARYING.
            switch (msg.meta->getType(s, i) & ~1u) {
            case SQL_INT64: {
                int64_t v;
                std::memcpy(&v, at, sizeof v);
                row[i] = v;
                break;
            }
            case SQL_DOUBLE: {
                double v;
                std::memcpy(&v, at, sizeof v);
                row[i] = v;
                break;
            }
            default: {
                uint16_t len;
                std::memcpy(&len, at, sizeof len);
                std::string text(reinterpret_cast<const char*>(at + sizeof len), len);
                // Only CHAR(n) columns lose their trailing blanks. A CHAR(5) holding "ab" arrives
                // as "ab   " and becomes "ab", while VARCHAR text keeps its blanks.
                if (i < msg.padded.size() && msg.padded[i])
                    while (!text.empty() && text.back() == ' ') text.pop_back();
                row[i] = std::move(text);
                break;
            }
            }
        }
        return row;
    });
}

} // namespace

// A double is truncated toward zero (2.9 gives 2); text or null gives the fallback.
int64_t AsInt(const Value& v, int64_t fallback) {
    if (const auto* i = std::get_if<int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
    return fallback;
}

// An integer is widened to double; text or null gives the fallback.
double AsDouble(const Value& v, double fallback) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    return fallback;
}

// A double or null value gives an empty string.
std::string AsText(const Value& v) {
    if (const auto* t = std::get_if<std::string>(&v)) return *t;   // CHAR(n) padding is gone already
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    return {};
}

// Empty variables count as unset. An empty or unset QX_FB_PASSWORD both give an empty password,
// which LoginBlock then leaves out.
Settings Settings::FromEnvironment() {
    auto env = [](const char* name, const char* fallback) {
        const char* v = std::getenv(name);
        return std::string(v && *v ? v : fallback);
    };
    Settings s;
    s.clientLibrary = env("QX_FB_CLIENT_LIB", "libfbclient.so.2");
    s.user = env("QX_FB_USER", "SYSDBA");
    s.password = env("QX_FB_PASSWORD", "");
    return s;
}

// ---- connection ----

namespace {
// Ends an object with its closing call (which also releases it); one the engine cannot close,
// for example because its file is gone, is only released.
template <class T, class Close>
void CloseOrDrop(IMaster* master, T*& obj, Close close) {
    // obj is nulled on both paths, so a second call (an explicit Close followed by the destructor)
    // does nothing.
    if (!obj) return;
    Status st(master);
    try {
        close(obj, st.Wrapper());
    } catch (const FbException&) {
        // The close failed, so the object is only released, without the engine ending it.
        obj->release();
    }
    obj = nullptr;
}
} // namespace

// Transactions and statements share this object through shared_ptr, so its master and mutex remain
// while they exist. After Close, att is null and their next calls throw "not connected" or "no
// active transaction".
struct Connection::Impl {
    IMaster* master = nullptr;
    IAttachment* att = nullptr;
    std::mutex mutex;   // one engine call on this attachment at a time
    ~Impl() { Close(); }
    void Close() {
        CloseOrDrop(master, att, [](IAttachment* a, ThrowStatusWrapper* s) { a->detach(s); });
    }
};

// The destructor rolls back a transaction that was never committed. After Commit, tra is null and
// nothing happens.
struct Transaction::Impl {
    std::shared_ptr<Connection::Impl> conn;
    ITransaction* tra = nullptr;
    ~Impl() { Rollback(); }
    void Rollback() {
        CloseOrDrop(conn->master, tra, [](ITransaction* t, ThrowStatusWrapper* s) { t->rollback(s); });
    }
};

struct Statement::Impl {
    std::shared_ptr<Connection::Impl> conn;
    // A raw pointer, so a Statement must be destroyed before the Transaction that prepared it.
    Transaction::Impl* tra = nullptr;
    IStatement* stmt = nullptr;
    unsigned inputs = 0;
    // Chooses between openCursor (select) and execute in Run.
    bool isQuery = false;
    ~Impl() {
        CloseOrDrop(conn->master, stmt, [](IStatement* t, ThrowStatusWrapper* s) { t->free(s); });
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Connection::~Connection() = default;

// Loads the library if needed and attaches through the dispatcher, which is released at scope end.
// If the attach fails, Error propagates and impl is destroyed with att still null, so nothing is
// detached.
std::unique_ptr<Connection> Connection::Open(const std::string& path, const Settings& settings) {
    IMaster* master = Master(settings);
    auto impl = std::make_unique<Impl>();
    impl->master = master;
    Status st(master);
    st.Do([&](ThrowStatusWrapper* s) {
        Block dpb = LoginBlock(master, s, IXpbBuilder::DPB, settings, isc_dpb_config);
        Owned<IProvider> provider(master->getDispatcher());
        impl->att = provider->attachDatabase(s, path.c_str(), dpb->getBufferLength(s), dpb->getBuffer(s));
    });
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

// Holds the connection mutex so that starting a transaction never overlaps another call on the
// attachment.
std::unique_ptr<Transaction> Connection::Begin() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (!m_impl->att) throw Error("not connected", 0, false);
    auto impl = std::make_unique<Transaction::Impl>();
    impl->conn = m_impl;
    // read committed, newest committed versions, fail at once on a lock held elsewhere
    static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                        isc_tpb_rec_version, isc_tpb_nowait};
    Status st(m_impl->master);
    st.Do([&](ThrowStatusWrapper* s) { impl->tra = m_impl->att->startTransaction(s, sizeof tpb, tpb); });
    return std::unique_ptr<Transaction>(new Transaction(std::move(impl)));
}

void Connection::Close() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Close();
}

// ---- transaction ----

Transaction::Transaction(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The reset runs under the connection mutex, so the rollback done by the Impl destructor does not
// overlap another engine call on the same attachment.
Transaction::~Transaction() {
    if (m_impl && m_impl->conn) {
        std::lock_guard<std::mutex> lock(m_impl->conn->mutex);
        m_impl.reset();
    }
}

bool Transaction::IsActive() const { return m_impl->tra != nullptr; }

// Prepares the statement with metadata prefetched. It caches the input count for the argument
// check in Run and records whether the statement is a select.
std::unique_ptr<Statement> Transaction::Prepare(const char* sql) {
    auto& conn = *m_impl->conn;
    std::lock_guard<std::mutex> lock(conn.mutex);
    if (!m_impl->tra || !conn.att) throw Error("no active transaction", 0, false);
    auto impl = std::make_unique<Statement::Impl>();
    impl->conn = m_impl->conn;
    impl->tra = m_impl.get();
    Status st(conn.master);
    st.Do([&](ThrowStatusWrapper* s) {
        impl->stmt = conn.att->prepare(s, m_impl->tra, 0, sql, kDialect, IStatement::PREPARE_PREFETCH_METADATA);
        IMessageMetadata* in = impl->stmt->getInputMetadata(s);
        impl->inputs = in->getCount(s);
        in->release();
        impl->isQuery = impl->stmt->getType(s) == isc_info_sql_stmt_select ||
                        impl->stmt->getType(s) == isc_info_sql_stmt_select_for_upd;
    });
    return std::unique_ptr<Statement>(new Statement(std::move(impl)));
}

// The temporary statement is freed as soon as its rows are returned.
std::vector<Row> Transaction::Run(const char* sql, const std::vector<Value>& params) {
    return Prepare(sql)->Run(params);
}

// tra is cleared only after a successful commit; if the commit throws, tra stays set and the
// destructor rolls it back.
void Transaction::Commit() {
    auto& conn = *m_impl->conn;
    std::lock_guard<std::mutex> lock(conn.mutex);
    if (!m_impl->tra) throw Error("no active transaction", 0, false);
    Status st(conn.master);
    st.Do([&](ThrowStatusWrapper* s) { m_impl->tra->commit(s); });
    m_impl->tra = nullptr;
}

// Impl::Rollback nulls tra, so a second rollback or the destructor does nothing.
void Transaction::Rollback() {
    auto& conn = *m_impl->conn;
    std::lock_guard<std::mutex> lock(conn.mutex);
    m_impl->Rollback();
}

// ---- statement ----

Statement::Statement(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The statement is freed under the connection mutex, like the transaction.
Statement::~Statement() {
    if (m_impl && m_impl->conn) {
        std::lock_guard<std::mutex> lock(m_impl->conn->mutex);
        m_impl.reset();
    }
}

// Checks that the transaction is still active and that the value count equals the statement's
// inputs. For example, "WHERE A = ? AND B = ?" given one value throws before the engine is called.
std::vector<Row> Statement::Run(const std::vector<Value>& params) {
    auto& conn = *m_impl->conn;
    std::lock_guard<std::mutex> lock(conn.mutex);
    if (!m_impl->tra->tra || !conn.att) throw Error("no active transaction", 0, false);
    if (params.size() != m_impl->inputs)
        throw Error("statement takes " + std::to_string(m_impl->inputs) + " values, " +
                        std::to_string(params.size()) + " given", 0, false);
    IMaster* master = conn.master;
    Message in;
    // Without values, in.meta stays null and the engine receives no input message.
    if (!params.empty()) FillInput(master, params, in);
    Message out;
    DescribeOutput(master, m_impl->stmt, out);
    std::vector<Row> rows;
    Status st(master);
    st.Do([&](ThrowStatusWrapper* s) {
        ITransaction* tra = m_impl->tra->tra;
        if (m_impl->isQuery) {
            // Selects are read completely into memory, one Row per fetched record.
            IResultSet* rs = m_impl->stmt->openCursor(s, tra, in.meta, in.buffer.data(), out.meta, 0);
            try {
                while (rs->fetchNext(s, out.buffer.data()) == IStatus::RESULT_OK) rows.push_back(ReadRow(master, out));
                rs->close(s);
            } catch (...) {
                rs->release();
                throw;
            }
        } else {
            // Other statements run once. One with output columns, such as an INSERT with
            // RETURNING, yields a single row.
            m_impl->stmt->execute(s, tra, in.meta, in.buffer.data(), out.meta, out.meta ? out.buffer.data() : nullptr);
            if (out.meta) rows.push_back(ReadRow(master, out));
        }
    });
    return rows;
}

// ---- services ----

namespace {

// Runs one service action and collects its output lines until the service ends.
std::vector<std::string> RunService(const Settings& settings, IXpbBuilder* (*buildStart)(IMaster*, ThrowStatusWrapper*, const void*),
                                    const void* arg) {
    // Attaches to the service manager with the same login block and starts the action built by
    // buildStart. It then polls for isc_info_svc_line items until an empty line marks the end, or
    // until the deadline passes.
    IMaster* master = Master(settings);
    std::vector<std::string> lines;
    Status st(master);
    st.Do([&](ThrowStatusWrapper* s) {
        IService* svc = nullptr;
        {
            // The scope releases the login block and provider right after the attach.
            Block spb = LoginBlock(master, s, IXpbBuilder::SPB_ATTACH, settings, isc_spb_config);
            Owned<IProvider> provider(master->getDispatcher());
            svc = provider->attachServiceManager(s, "service_mgr", spb->getBufferLength(s), spb->getBuffer(s));
        }
        IXpbBuilder* start = nullptr;
        try {
            start = buildStart(master, s, arg);
            svc->start(s, start->getBufferLength(s), start->getBuffer(s));
            start->dispose();
            start = nullptr;
            const unsigned char send[] = {isc_info_svc_timeout, 4, 0, 1, 0, 0, 0};   // 1 s per query
            const unsigned char items[] = {isc_info_svc_line};
            std::vector<unsigned char> buf(16384);
            const auto deadline = std::chrono::steady_clock::now() + kServiceDeadline;
            std::string partial;
            for (bool done = false; !done;) {
                if (std::chrono::steady_clock::now() > deadline) throw Error("service did not finish in time", 0, false);
                svc->query(s, sizeof send, send, sizeof items, items, static_cast<unsigned>(buf.size()), buf.data());
                const unsigned char* p = buf.data();
                const unsigned char* end = p + buf.size();
                while (p < end && *p != isc_info_end) {
                    unsigned char tag = *p++;
                    // These tags carry no length, so parsing moves on to the next byte.
                    if (tag == isc_info_svc_timeout || tag == isc_info_truncated || tag == isc_info_data_not_ready) continue;
                    // Any other tag, or a length cut off by the buffer end, stops parsing this
                    // answer; the loop then queries again.
                    if (tag != isc_info_svc_line || p + 2 > end) break;
                    // The line length is little-endian in two bytes.
                    unsigned len = p[0] | (p[1] << 8);
                    p += 2;
                    // An empty line means the service has finished.
                    if (len == 0) {
                        done = true;
                        break;
                    }
                    // The length is clipped to the buffer end so a truncated line never reads past
                    // it.
                    lines.emplace_back(reinterpret_cast<const char*>(p), std::min<size_t>(len, end - p));
                    p += len;
                }
            }
        } catch (...) {
            // On failure the start block is disposed and the service detached before the error is
            // rethrown.
            if (start) start->dispose();
            svc->detach(s);
            throw;
        }
        svc->detach(s);
    });
    return lines;
}

// Points at the caller's strings, which are valid only during the call to Backup.
struct BackupArgs {
    const std::string* database;
    const std::string* file;
};

IXpbBuilder* BuildBackup(IMaster* master, ThrowStatusWrapper* s, const void* arg) {
    const auto* a = static_cast<const BackupArgs*>(arg);
    IXpbBuilder* b = master->getUtilInterface()->getXpbBuilder(s, IXpbBuilder::SPB_START, nullptr, 0);
    b->insertTag(s, isc_action_svc_backup);
    b->insertString(s, isc_spb_dbname, a->database->c_str());
    b->insertString(s, isc_spb_bkp_file, a->file->c_str());
    // Verbose makes the service report its progress as lines, which Backup discards.
    b->insertTag(s, isc_spb_verbose);
    return b;
}

IXpbBuilder* BuildValidate(IMaster* master, ThrowStatusWrapper* s, const void* arg) {
    IXpbBuilder* b = master->getUtilInterface()->getXpbBuilder(s, IXpbBuilder::SPB_START, nullptr, 0);
    b->insertTag(s, isc_action_svc_validate);
    b->insertString(s, isc_spb_dbname, static_cast<const std::string*>(arg)->c_str());
    return b;
}

// Case-insensitive search for ERROR or CORRUPT anywhere in the line.
bool NamesError(const std::string& line) {
    std::string upper(line);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("ERROR") != std::string::npos || upper.find("CORRUPT") != std::string::npos;
}

} // namespace

// The output lines are ignored; a failure surfaces only as a thrown Error.
void Backup(const std::string& database, const std::string& backupFile, const Settings& settings) {
    BackupArgs args{&database, &backupFile};
    RunService(settings, BuildBackup, &args);
}

// ok becomes false when any line names an error or corruption; otherwise it keeps its initial
// value from ValidationResult.
ValidationResult Validate(const std::string& database, const Settings& settings) {
    ValidationResult r;
    r.lines = RunService(settings, BuildValidate, &database);
    for (const std::string& l : r.lines)
        if (NamesError(l)) r.ok = false;
    return r;
}

} // namespace QX::ParameterLib::Sql
