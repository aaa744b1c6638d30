// Data recorder reading: synchronous queries, the asynchronous family and its reader thread.
#include "controller/DataRecorder.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <sstream>

#include "common/ErrorCodes.h"
#include "common/QXString.h"
#include "commands/QxKel2Functions.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

using namespace qx;

namespace qx::recorder {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trim(std::string_view s) {
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

constexpr const char* kNoValidArray = "could not create valid array from string";

} // namespace

// ---------------------------------------------------------------- synchronous answer reading

ArrayAnswerReader::ArrayAnswerReader(double* values, size_t wanted) : m_Values(values), m_Wanted(wanted) {}

void ArrayAnswerReader::Feed(std::string_view block) {
    const char* p = block.data();
    const char* const end = p + block.size();
    while (p < end && m_State == State::Header) {
        // Header lines start with '#'; the first line that does not is the first data line.
        if (m_Line.empty() && *p != '#') {
            StartData();
            break;
        }
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = lf ? lf + 1 : end;
        m_Line.append(p, stop);
        p = stop;
        if (m_Header.size() + m_Line.size() > kMaxHeaderBytes) {
            Fail(kNoValidArray);
            return;
        }
        if (!lf) return;
        m_Header += m_Line;
        const bool headerEnds = qx::kel::SplitHeaderLine(m_Line).kind == qx::kel::HeaderLineParts::End;
        m_Line.clear();
        if (headerEnds) StartData();
    }
    if (m_State == State::Data || m_State == State::Tail) FeedData(p, end);
}

void ArrayAnswerReader::StartData() {
    // The header as the array format reads it, whole.
    std::istringstream text(m_Header);
    CKELArrayHeader header;
    text >> header;
    m_Header.clear();
    m_Header.shrink_to_fit();
    if (!header.IsHeaderFound() || !header.CheckHeader()) return Fail(kNoValidArray);
    if (header.GetDim() != 1) return Fail("array has DIM != 1");
    m_Expected = header.GetDataSize();
    if (m_Expected < 0) return Fail(kNoValidArray);
    m_Scanner.emplace(header.GetSeparator());
    m_State = m_Expected == 0 ? State::Tail : State::Data;
}

void ArrayAnswerReader::FeedData(const char* p, const char* end) {
    if (m_State == State::Data) {
        p = m_Scanner->Feed(p, end, [this](bool ok, double v) { return Take(ok, v); }, [] { return true; });
        if (m_State != State::Tail) return;
    }
    // After the last value: the delimiter behind it, then only line ends.
    if (m_SkipDelimiter && p < end) {
        ++p;
        m_SkipDelimiter = false;
    }
    while (p < end && (*p == '\r' || *p == '\n')) ++p;
    if (p < end) Fail(kNoValidArray);   // more values than the header says
}

bool ArrayAnswerReader::Take(bool ok, double v) {
    if (!ok) {
        Fail(kNoValidArray);   // "Invalid data"
        return false;
    }
    if (m_Got < m_Wanted) m_Values[m_Got] = v;
    if (static_cast<int64_t>(++m_Got) < m_Expected) return true;
    m_State = State::Tail;
    m_SkipDelimiter = true;
    return false;
}

const char* ArrayAnswerReader::Finish() {
    if (m_State == State::Header && !m_Line.empty()) {
        // The answer ended inside the header.
        m_Header += m_Line;
        m_Line.clear();
    }
    if (m_State == State::Header) StartData();
    if (m_State == State::Data) m_Scanner->Finish([this](bool ok, double v) { return Take(ok, v); });
    if (m_State == State::Data) Fail(kNoValidArray);   // fewer values than the header says
    if (!m_Failure && m_Got < m_Wanted) Fail("GetData failed");
    return m_Failure;
}

bool IsLastLineOfAnswer(const std::string& line) {
    return line.empty() || line.back() != '\n' || line.size() < 2 || line[line.size() - 2] != ' ';
}

const AsyncQueryTraits& TraitsOf(AsyncQuery kind) {
    static const AsyncQueryTraits table[] = {
        {"DRR?", "qDRR", true, 100, true, false, false},
        {"GFR?", "qGFR", true, 100, true, false, false},
        {"HIT?", "qHIT", true, 100, true, false, false},
        {"TWS?", "qTWS", false, 100, true, false, false},
        {"GWD?", "qGWD", false, 0, false, true, false},
        {"DDL?", "qDDL", false, 0, false, true, false},
        {"JLT?", "qJLT", false, 100, false, true, true},
    };
    return table[static_cast<int>(kind)];
}

std::string AsyncRequestLine(const AsyncQueryTraits& traits, const int* ids, const int* ids2,
                             int n, int offset, int count) {
    std::string line = traits.word;
    if (offset >= 0) line += " " + std::to_string(offset);
    if (count == 0 && traits.zeroCountAsOne) count = 1;
    if (traits.countAlways || count >= 0) line += " " + std::to_string(count);
    for (int i = 0; i < n; ++i) {
        line += " " + std::to_string(ids[i]);
        if (traits.pairs) line += " " + std::to_string(ids2[i]);
    }
    return line;
}

std::string SyncRequestLine(const char* word, int table, int offset, int count) {
    return std::string(word) + " " + std::to_string(offset) + " " + std::to_string(count) + " " +
           std::to_string(table);
}

HeaderLine ScanHeaderLine(HeaderScan& scan, const std::string& line) {
    scan.text += line;
    if (scan.text.size() > kMaxHeaderBytes) return HeaderLine::Bad;
    // The line as the array format reads it: keys as keys ("# NDATA = 5"), in any case, so
    // that a name or a remark that merely contains one of the words is not taken for it.
    const qx::kel::HeaderLineParts parts = qx::kel::SplitHeaderLine(line);
    if (parts.kind == qx::kel::HeaderLineParts::End) return HeaderLine::End;
    if (parts.kind == qx::kel::HeaderLineParts::Key) {
        int* target = parts.key == "NDATA" ? &scan.rows : parts.key == "DIM" ? &scan.columns : nullptr;
        const bool isSeparator = parts.key == "SEPARATOR";
        if (target || isSeparator) {
            // Values that size the buffer must be numbers, not whatever atoi makes of them.
            int number = 0;
            if (!CQxKel2Functions::ToIntChecked(std::string(Trim(parts.text)), number)) return HeaderLine::Bad;
            if (isSeparator) {
                if (number < 1 || number > 255) return HeaderLine::Bad;
                scan.separator = static_cast<char>(number);
            } else {
                *target = number;
            }
        }
    }
    return IsLastLineOfAnswer(line) ? HeaderLine::Bad : HeaderLine::More;
}

bool HeaderSizesUsable(const HeaderScan& scan) {
    if (scan.rows <= 0 || scan.columns <= 0) return false;
    return static_cast<int64_t>(scan.rows) * scan.columns <= kMaxAsyncValues;
}

bool ParseField(std::string_view field, double& value) { return qx::kel::ParseValueToken(Trim(field), value); }

AsyncReadState::~AsyncReadState() {
    // The controller joins its reader before it lets go of the state; a thread still
    // joinable here belongs to a state that never ran one to the end.
    if (thread.joinable()) thread.detach();
    std::free(buffer);
}

bool AsyncReadState::Replace(int64_t n, int newRows, int newColumns, char newSeparator) {
    std::free(buffer);
    buffer = nullptr;
    capacity = 0;
    index = 0;
    rows = newRows;
    columns = newColumns;
    separator = newSeparator;
    buffer = static_cast<double*>(std::calloc(static_cast<size_t>(std::max<int64_t>(n, 1)), sizeof(double)));
    if (!buffer) return false;
    capacity = n;
    return true;
}

} // namespace qx::recorder

using qx::recorder::AsyncQuery;
using qx::recorder::AsyncReadState;

CDataRecorder::CDataRecorder(std::shared_ptr<CQxKel2Functions> functions, std::shared_ptr<std::recursive_mutex> lockB,
                             std::atomic<int>& lastError)
    : m_pFunctions(std::move(functions)), m_LockB(std::move(lockB)), m_LastError(lastError),
      m_AsyncState(std::make_shared<AsyncReadState>()) {}

CDataRecorder::~CDataRecorder() { StopReader(); }

// ---------------------------------------------------------------- synchronous queries

bool CDataRecorder::ReadTable(const char* word, int table, int offset, int count, double* values) {
    std::string line = qx::recorder::SyncRequestLine(word, table, offset, count);
    if (!m_pFunctions->SendCommand(line)) return false;
    // The answer is read in the blocks it arrives in and its values go straight into the
    // caller's buffer: a table of millions of values never exists as one text or a second
    // array. Header and data are one answer under one set of bounds; once the header tells
    // the table's size, the size cap grows to fit it.
    AnswerBounds bounds = m_pFunctions->NewAnswerBounds();
    const size_t wanted = static_cast<size_t>(std::max(count, 0));
    qx::recorder::ArrayAnswerReader reader(values, wanted);
    bool capSet = false, received = false;
    // The rest of the answer is read even after a failure, so the link stays in step.
    if (!m_pFunctions->ReadAnswerBlocks([&](std::string_view block) {
            received = received || !block.empty();
            reader.Feed(block);
            if (!capSet && reader.Expected() >= 0) {
                capSet = true;
                bounds.SetCap(AnswerBounds::ArrayCapBytes(std::max<int64_t>(reader.Expected(), static_cast<int64_t>(wanted))));
            }
            return true;
        }, &bounds)) {
        if (!received) m_pFunctions->AskWhyUnanswered(line);   // a table the controller refused
        return false;
    }
    const char* failure = reader.Finish();
    if (failure) {
        QXLOG_ERROR("CQxKel2Functions::GetDoubleValues1DimKelArray FAILED with exception \"%s\" - "
                    "set QX_UNEXPECTED_RESPONSE",
                    failure);
        m_pFunctions->SetError(QX_UNEXPECTED_RESPONSE);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- asynchronous family

bool CDataRecorder::AsyncArgumentsUsable(AsyncQuery kind, const int* ids, const int* ids2, int n, double** buffer,
                                         const char* header, int headerSize) {
    // A header buffer without room for its terminating NUL cannot be written safely.
    if (!buffer || !header || headerSize < 1) return Fail(QX_INVALID_ARGUMENT);
    if (n > 0 && (!ids || (qx::recorder::TraitsOf(kind).pairs && !ids2))) return Fail(QX_INVALID_ARGUMENT);
    return true;
}

CDataRecorder::AsyncRequest CDataRecorder::Begin(AsyncQuery kind) {
    AsyncReadState& state = *m_AsyncState;
    AsyncRequest request;
    request.m_Traits = &qx::recorder::TraitsOf(kind);
    std::unique_lock<std::mutex> lock(state.requestLock);
    if (state.thread.joinable()) {
        if (state.finished.Wait(request.m_Traits->waitMs) == qx::platform::WaitResult::TimedOut) {
            QXLOG_ERROR("CQxGKel2Controller::%s() QX_CONTROLLER_BUSY - reading of the last query still runs",
                        request.m_Traits->name);
            Fail(QX_CONTROLLER_BUSY);
            return request;
        }
        state.thread.join();
    }
    request.m_Lock = std::move(lock);
    return request;
}

CDataRecorder::HeaderResult CDataRecorder::RequestHeader(AsyncRequest& request, const int* ids, const int* ids2, int n,
                                                         int offset, int count) {
    AsyncReadState& state = *m_AsyncState;
    const qx::recorder::AsyncQueryTraits& traits = *request.m_Traits;
    qx::recorder::HeaderScan& scan = request.m_Scan;
    std::string line = qx::recorder::AsyncRequestLine(traits, ids, ids2, std::max(n, 0), offset, count);
    if (!m_pFunctions->SendCommand(line)) {
        m_LastError = m_pFunctions->GetError();
        return HeaderResult::LinkFailed;
    }
    {
        std::lock_guard<std::mutex> index(state.indexLock);
        state.index = 0;
    }
    // The header, under the bounds of an answer; the data lines behind it stay on the
    // link for the reader.
    qx::recorder::HeaderLine result = qx::recorder::HeaderLine::More;
    std::string text;
    bool received = false;
    if (!m_pFunctions->ReadAnswerLines([&](std::string_view part, bool) {
            received = true;
            text.assign(part);
            text += '\n';
            result = qx::recorder::ScanHeaderLine(scan, text);
            return result == qx::recorder::HeaderLine::More;
        })) {
        if (!received) m_pFunctions->AskWhyUnanswered(line);   // a query the controller refused
        m_LastError = m_pFunctions->GetError();
        return HeaderResult::LinkFailed;
    }
    if (result != qx::recorder::HeaderLine::End || !qx::recorder::HeaderSizesUsable(scan)) {
        QXLOG_ERROR("CQxGKel2Controller::%s() QX_UNEXPECTED_RESPONSE", traits.name);
        m_LastError = QX_UNEXPECTED_RESPONSE;
        return HeaderResult::BadHeader;
    }
    return HeaderResult::Read;
}

bool CDataRecorder::StartReader(AsyncRequest& request, int count, double** buffer, char* header, int headerSize) {
    AsyncReadState& state = *m_AsyncState;
    const qx::recorder::AsyncQueryTraits& traits = *request.m_Traits;
    const qx::recorder::HeaderScan& scan = request.m_Scan;
    {
        std::lock_guard<std::mutex> index(state.indexLock);
        if (!state.Replace(static_cast<int64_t>(scan.rows) * scan.columns, scan.rows, scan.columns, scan.separator)) {
            QXLOG_ERROR("CQxGKel2Controller::%s() no memory for %d x %d values", traits.name, scan.rows, scan.columns);
            return Fail(COM_INTERNAL_RESOURCES_ERROR);
        }
    }

    size_t copied = std::min(scan.text.size(), static_cast<size_t>(headerSize - 1));
    std::memcpy(header, scan.text.data(), copied);
    header[copied] = '\0';
    if (traits.storeAlways || count != 0) *buffer = state.buffer;

    state.terminate.Reset();
    state.started.Reset();
    state.finished.Reset();
    try {
        state.thread = std::thread(&CDataRecorder::ReaderThread, m_AsyncState, m_pFunctions, m_LockB, &m_LastError);
    } catch (const std::exception&) {
        state.finished.Set();
        QXLOG_ERROR("CQxGKel2Controller::%s() the reader thread could not be started", traits.name);
        return Fail(COM_INTERNAL_RESOURCES_ERROR);
    }
    if (state.started.Wait(qx::recorder::kThreadStartWaitMs) == qx::platform::WaitResult::TimedOut) {
        state.terminate.Set();
        QXLOG_ERROR("CQxGKel2Controller::%s() the reader thread did not start", traits.name);
        return Fail(QX_CONTROLLER_BUSY);
    }
    return true;
}

void CDataRecorder::ReaderThread(std::shared_ptr<AsyncReadState> statePtr, std::shared_ptr<CQxKel2Functions> functions,
                                 std::shared_ptr<std::recursive_mutex> lockB, std::atomic<int>* lastError) {
    AsyncReadState& state = *statePtr;
    qx::platform::RaiseCurrentThreadToTimeCritical();
    {
        std::lock_guard<std::recursive_mutex> b(*lockB);
        state.started.Set();
        // Set once by the query; read here without the index lock, which only guards index.
        const int64_t capacity = state.capacity;
        const int columns = state.columns;
        double* const buffer = state.buffer;

        if (state.terminate.IsSet()) {
            QXLOG_ERROR("CQxGKel2Controller::AsynchronThread() WaitForSingleObject(pCntroller->m_heventTerminateAsynchronThread, 0) == WAIT_OBJECT_0");
        } else {
            // Values go into the buffer as they come; the index that pollers see moves on
            // every kPublishLines whole lines, when the lines that have arrived are used up,
            // and at the end (fewer lock round trips per line).
            constexpr int kPublishLines = 64;
            int stored = 0;
            {
                std::lock_guard<std::mutex> index(state.indexLock);
                stored = state.index;
            }
            auto publish = [&] {
                std::lock_guard<std::mutex> index(state.indexLock);
                state.index = stored;
            };
            // The reader runs beside the caller's own commands: an error the caller has not
            // read yet (a -1008 for a second query, say) is never replaced by the reader's.
            auto report = [lastError](int code) {
                int none = 0;
                lastError->compare_exchange_strong(none, code);
            };
            // Each data line holds one value per column; a field that is not a number spoils
            // the rest of its line, a line short of fields is reported, extra fields are passed.
            qx::kel::ValueScanner scanner(state.separator);
            int field = 0;   // fields of the line so far; beyond columns: the rest is passed
            int untilPublish = kPublishLines;
            bool stop = false;
            auto onToken = [&](bool ok, double value) {
                if (field >= columns) return true;
                if (!ok) {
                    QXLOG_ERROR("CQxGKel2Controller::AsynchronThread() QX_UNEXPECTED_RESPONSE");
                    report(QX_UNEXPECTED_RESPONSE);
                    field = columns + 1;   // a line short of fields is not reported twice
                    return true;
                }
                ++field;
                if (stored < capacity) {
                    buffer[stored++] = value;
                    return true;
                }
                QXLOG_ERROR("CQxGKel2Controller::AsynchronThread() QX_UNEXPECTED_RESPONSE - too much data!");
                report(QX_UNEXPECTED_RESPONSE);
                if (stored < INT_MAX) ++stored;
                return true;
            };
            auto onLineEnd = [&] {
                if (field < columns) {
                    QXLOG_ERROR("CQxGKel2Controller::AsynchronThread() QX_UNEXPECTED_RESPONSE");
                    report(QX_UNEXPECTED_RESPONSE);
                }
                field = 0;
                if (--untilPublish != 0) return true;
                untilPublish = kPublishLines;
                publish();
                // The controller object is going away: stop at a line boundary.
                stop = state.terminate.IsSet();
                return !stop;
            };
            AnswerBounds bounds = functions->NewAnswerBounds(AnswerBounds::ArrayCapBytes(capacity));
            const bool read = functions->ReadAnswerBlocks([&](std::string_view block) {
                scanner.Feed(block.data(), block.data() + block.size(), onToken, onLineEnd);
                return !stop;
            }, &bounds, publish);   // also before each wait: a poller sees what came before a pause
            publish();
            if (!read) {
                QXLOG_ERROR("CQxGKel2Controller::AsynchronThread() ReadLine failed");
                report(functions->GetError());
            }
        }
        state.terminate.Reset();
        // Set while lock B is still held: whoever gets lock B next sees the reader done.
        state.finished.Set();
    }
}

void CDataRecorder::StopReader() {
    if (!m_AsyncState) return;
    m_AsyncState->terminate.Set();
    if (!m_AsyncState->thread.joinable()) return;
    // A reader waiting for a controller that stopped sending would hold the close for as long
    // as the time-out (for ever without one): its read is ended now. The values it has
    // stored stay where they are.
    if (!m_AsyncState->finished.IsSet())
        if (CInterface* link = m_pFunctions ? m_pFunctions->Interface() : nullptr) link->AbortReads();
    m_AsyncState->thread.join();
}

int CDataRecorder::GetAsyncBufferIndex() {
    std::lock_guard<std::mutex> index(m_AsyncState->indexLock);
    return m_AsyncState->buffer ? m_AsyncState->index : -1;
}

bool CDataRecorder::GetAsyncBuffer(double** buffer) {
    if (!buffer) return Fail(QX_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> index(m_AsyncState->indexLock);
    if (!m_AsyncState->buffer) return Fail(QX_INVALID_ARGUMENT);
    *buffer = m_AsyncState->buffer;
    return true;
}
