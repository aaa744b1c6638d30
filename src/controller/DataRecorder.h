// Data recorder reading: the request lines of the bulk-data queries, the header scan of
// an asynchronous query, the parsing of one data line into the buffer, the state a
// background reader shares with its controller object, and CDataRecorder, the recorder
// reading of one controller object (owned and driven by the controller, which it does not know).
//
// Ownership: the controller and its running reader thread each hold a shared reference
// to AsyncReadState, so the buffer outlives neither of them and is released once both
// are done with it. The buffer stays where it is until the next asynchronous query of the
// same controller object (or the object's end); pointers handed to the caller stay valid
// until then.
//
// Bounds: one buffer holds at most kMaxAsyncValues doubles (64 Mi values, 512 MiB of
// address space, the same limit as one array of the array text format). A header asking
// for more, or for zero or negative counts, is an unexpected answer. The buffer is
// allocated zero-filled by the system, so pages the answer never fills are never touched.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "data/KELArray.h"
#include "data/KELText.h"
#include "platform/Event.h"

class CQxKel2Functions;

namespace qx::recorder {

inline constexpr int64_t kMaxAsyncValues = kMaxArrayValues;
// Header text of one asynchronous answer beyond this is an unexpected answer.
inline constexpr size_t kMaxHeaderBytes = 1024 * 1024;
// How long an asynchronous query waits for its reader thread to hold its locks.
inline constexpr int kThreadStartWaitMs = 10000;

// The members of the asynchronous family and how they differ.
enum class AsyncQuery { DRR, GFR, HIT, TWS, GWD, DDL, JLT };

struct AsyncQueryTraits {
    const char* word;        // command word sent
    const char* name;        // operation name in log lines
    bool countAlways;        // count written even when negative
    int waitMs;              // wait for a running reader before -1008
    bool zeroCountAsOne;     // count 0 goes out as 1
    bool storeAlways;        // buffer pointer stored even for count 0
    bool pairs;              // identifiers come in pairs
};

const AsyncQueryTraits& TraitsOf(AsyncQuery kind);

// "<word>[ offset][ count] id ..." as the member writes it (see TraitsOf).
std::string AsyncRequestLine(const AsyncQueryTraits& traits, const int* ids, const int* ids2,
                             int n, int offset, int count);
// "<word> offset count table" of the synchronous queries.
std::string SyncRequestLine(const char* word, int table, int offset, int count);

// The keys of an asynchronous answer header that size the buffer.
struct HeaderScan {
    int rows = -1;           // NDATA, -1 until seen
    int columns = -1;        // DIM, -1 until seen
    char separator = '\t';   // SEPARATOR, TAB when absent
    std::string text;        // every header line with its line feed
};

// The last line of an answer ends with a line feed that no blank precedes.
bool IsLastLineOfAnswer(const std::string& line);

enum class HeaderLine { More, End, Bad };
// Feeds one answer line (with its line feed) to the scan: More while the header goes on,
// End after "END_HEADER", Bad for a key value that is not a number, a header that ends
// before END_HEADER, or a header text beyond kMaxHeaderBytes.
HeaderLine ScanHeaderLine(HeaderScan& scan, const std::string& line);
// Rows and columns present, above zero and within kMaxAsyncValues together; separator usable.
bool HeaderSizesUsable(const HeaderScan& scan);

// One value field of a data line, trimmed, read as a value token of the array format
// (data/KELText.h). False for a field that is not a number.
bool ParseField(std::string_view field, double& value);

// The synchronous read of one answer in the array format, one dimension, fed with the
// answer's text in blocks as it arrives: the header exactly as CKELArrayHeader reads it,
// the values exactly as CKELArray reads them (one token definition, data/KELText.h). The
// first `wanted` values go straight into the caller's array: nothing of the answer is kept
// beyond its header and one token. An answer without header lines is refused (its shape
// would have to be guessed from all of its lines first).
class ArrayAnswerReader {
public:
    ArrayAnswerReader(double* values, size_t wanted);
    // The next piece of the answer; after a failure the rest is only read past.
    void Feed(std::string_view block);
    // Values the header announces, -1 until the header has been read.
    int64_t Expected() const { return m_Expected; }
    // The end of the answer: null when every value is in, else the failure text.
    const char* Finish();

private:
    enum class State { Header, Data, Tail, Failed };
    void StartData();
    void FeedData(const char* p, const char* end);
    bool Take(bool ok, double v);
    void Fail(const char* text) {
        if (!m_Failure) m_Failure = text;
        m_State = State::Failed;
    }

    double* m_Values;
    size_t m_Wanted;
    size_t m_Got = 0;
    int64_t m_Expected = -1;
    State m_State = State::Header;
    const char* m_Failure = nullptr;
    bool m_SkipDelimiter = false;
    std::string m_Header;   // header lines so far
    std::string m_Line;     // the header line being assembled
    std::optional<qx::kel::ValueScanner> m_Scanner;
};

// The state of the asynchronous reading of one controller object.
class AsyncReadState {
public:
    AsyncReadState() = default;
    ~AsyncReadState();
    AsyncReadState(const AsyncReadState&) = delete;
    AsyncReadState& operator=(const AsyncReadState&) = delete;

    std::mutex requestLock;   // held by an asynchronous query while it sets the state up
    std::mutex indexLock;     // held while the reader publishes index (at line boundaries), and by readers

    // Under indexLock.
    double* buffer = nullptr;
    int64_t capacity = 0;     // values the buffer holds
    int index = 0;            // values stored (may pass capacity: extra data is counted)
    int columns = 0;
    int rows = 0;
    char separator = '\t';

    // Replaces the buffer by a zero-filled one of n values (n may be 0); false when out of
    // memory (the old buffer is gone then too).
    bool Replace(int64_t n, int newRows, int newColumns, char newSeparator);

    std::thread thread;                                      // running or last reader
    qx::platform::Event terminate{true};                     // m_heventTerminateAsynchronThread
    qx::platform::Event started{true};                       // the reader holds its locks
    qx::platform::Event finished{true};                      // the reader has ended
};

} // namespace qx::recorder

// The recorder reading of one controller object: the reading steps of the synchronous
// queries and of the asynchronous family, and the background reader. The controller drives
// it: it runs each step inside its own command frame (lock A, lock B, the error check) and
// owns the recorder; the recorder knows nothing of the controller and calls nothing in it.
// Its only ties are the command layer, lock B (the background reader holds it while it
// reads) and the controller's error slot, all handed to it at construction.
class CDataRecorder {
public:
    // lastError: the controller's error slot; it outlives the recorder (and its reader
    // thread, which the destructor joins).
    CDataRecorder(std::shared_ptr<CQxKel2Functions> functions, std::shared_ptr<std::recursive_mutex> lockB,
                  std::atomic<int>& lastError);
    ~CDataRecorder();
    CDataRecorder(const CDataRecorder&) = delete;
    CDataRecorder& operator=(const CDataRecorder&) = delete;

    // The body of a synchronous query ("<word> offset count table"), run by the caller under
    // both locks: the first count values into values (not null). False with the command
    // layer's error set when the link fails or the answer is not an array of the format.
    bool ReadTable(const char* word, int table, int offset, int count, double* values);

    // One asynchronous query, in three steps the controller runs in this order:
    //   Begin         under lock A: holds the recorder's request lock (for as long as the
    //                 request lives) and waits for the last reader to end;
    //   RequestHeader under locks A and B: writes the request line and reads the header;
    //   StartReader   under lock A: sizes the buffer and starts the reader.
    // A step that fails has set the error slot (RequestHeader's BadHeader: the caller runs
    // its error check, which reads past the rest of the answer).
    class AsyncRequest {
    public:
        explicit operator bool() const { return m_Lock.owns_lock(); }

    private:
        friend class CDataRecorder;
        std::unique_lock<std::mutex> m_Lock;
        const qx::recorder::AsyncQueryTraits* m_Traits = nullptr;
        qx::recorder::HeaderScan m_Scan;
    };
    enum class HeaderResult { Read, LinkFailed, BadHeader };
    // False (error slot: QX_INVALID_ARGUMENT) for arguments no asynchronous query takes.
    bool AsyncArgumentsUsable(qx::recorder::AsyncQuery kind, const int* ids, const int* ids2, int n,
                              double** buffer, const char* header, int headerSize);
    AsyncRequest Begin(qx::recorder::AsyncQuery kind);
    HeaderResult RequestHeader(AsyncRequest& request, const int* ids, const int* ids2, int n, int offset, int count);
    // *buffer stays valid until the next asynchronous query on this object or the object's end.
    bool StartReader(AsyncRequest& request, int count, double** buffer, char* header, int headerSize);

    // Values stored so far, -1 before the first asynchronous query.
    int GetAsyncBufferIndex();
    bool GetAsyncBuffer(double** buffer);
    // Asks a running reader to stop at the next line and waits for it (the controller's
    // close: the values stored stay where they are).
    void StopReader();

private:
    // Holds lock B from start to end.
    static void ReaderThread(std::shared_ptr<qx::recorder::AsyncReadState> state,
                             std::shared_ptr<CQxKel2Functions> functions,
                             std::shared_ptr<std::recursive_mutex> lockB, std::atomic<int>* lastError);
    bool Fail(int code) { m_LastError = code; return false; }

    std::shared_ptr<CQxKel2Functions> m_pFunctions;
    std::shared_ptr<std::recursive_mutex> m_LockB;
    std::atomic<int>& m_LastError;
    std::shared_ptr<qx::recorder::AsyncReadState> m_AsyncState;
};
