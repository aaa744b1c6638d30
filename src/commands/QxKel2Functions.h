// CQxKel2Functions: the command layer of one connection. It owns the connection's
// interface and is the only code that writes command lines to it and reads answer
// lines from it. On top of the line protocol sit the query frames (clear, write, read,
// parse), the answer parsers, the command formatting and the single-character
// status commands.
//
// Parsers are static and pure: (answer, requested identifiers, outputs) -> code
// (0 or QX_UNEXPECTED_RESPONSE / COM_BUFFER_OVERFLOW). They never write past the
// outputs they are given: keyed parsers write one element per requested identifier,
// ordered parsers (all-axes marker, no identifiers) at most `capacity` elements.
//
// Everything that goes onto the wire from a caller's text is checked: identifiers are
// split into tokens and joined with single blanks, and any control character in an
// identifier or a free text fails with QX_INVALID_ARGUMENT before anything is sent,
// so an argument can never carry a second command line.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "interfaces/Exchange.h"

class CInterface;

// First byte of an axis buffer that means "no axes given": the query goes out without
// identifiers and the identifiers of the answer are written back into the buffer.
constexpr char AllAxesMarker = 0x7F;
// Size of the axis buffer the export frame provides with the marker (129 x 16).
constexpr int kAllAxesBufferSize = 2064;
// Largest number of values an ordered (all-axes / no identifiers) parse writes unless the
// caller says otherwise; the export frame stages 129 elements for that form.
constexpr int kMaxOrderedValues = 128;

// Failure markers left in output arrays.
constexpr double kDoubleMarker = -3.402823e38;
constexpr int kIntMarker = static_cast<int>(0x80000001u);
constexpr int64_t kInt64Marker = static_cast<int64_t>(0x8000000000000001ull);

// Hook for the commands that the command-library client runs. The built-in one does
// nothing: Log ignores its text, IsDisabled is true, GetText is empty. The slot order is
// part of the contract with hooks built elsewhere: keep it.
class CommandLogger {
public:
    virtual ~CommandLogger();
    virtual void Log(const std::string& text);
    virtual bool IsDisabled();
    // A slot that only keeps the order of the slots after it: the library never asks it
    // (the built-in hook answers false).
    virtual bool ReservedQuery();
    virtual std::string GetText();
};

class CQxKel2Functions {
public:
    // Holds a share of the link for its whole life.
    explicit CQxKel2Functions(std::shared_ptr<CInterface> iface);
    virtual ~CQxKel2Functions();
    CQxKel2Functions(const CQxKel2Functions&) = delete;
    CQxKel2Functions& operator=(const CQxKel2Functions&) = delete;

    CInterface* Interface() const { return m_pInterface.get(); }
    bool IsConnected() const;
    // The link's chain lock with this object as its owner: while it holds it, commands of
    // every other controller on the link fail with -1076 and its own go through.
    bool LockChain();
    bool UnlockChain();
    // What arrives on the link belongs to whoever holds the input lock: the controller shares
    // its lock B here, held by the command frame and by the background reader. Only its holder
    // reads or clears received input (reads wait for it); a command that passes a running
    // reader (a stop, under lock A alone) writes and leaves the reader's input alone.
    void ShareInputLock(std::shared_ptr<std::recursive_mutex> lock);

    // ---- error state ----
    virtual int GetError();   // take and clear
    void SetError(int code) { m_LastError = code; }
    int PeekError() const { return m_LastError; }

    // ---- line protocol ----
    virtual int SetTimeout(int ms);   // interface SetLongWait; returns the previous time-out
    virtual bool WriteStringCommand(const std::string& command);
    virtual bool ReadLine(std::string& line);
    // The lines of the rest of an answer, up to its last, each handed to sink with its line
    // feed trimmed (true: the last line of the answer). Lines come in batches of what has
    // arrived; the link is free for other writers between batches. sink returning false stops
    // the reading at that line (the rest stays unread). False on a read failure (GetError).
    // The answer keeps its bounds (AnswerBounds; with bounds null, those of a text answer
    // under the link's time-out). betweenBatches, when given, runs after each batch that did
    // not end the answer, before the wait for the next one.
    using AnswerLineSink = qx::link::AnswerLineSink;
    bool ReadAnswerLines(const AnswerLineSink& sink, AnswerBounds* bounds = nullptr,
                         const std::function<void()>& betweenBatches = {});
    // The same for answers of many lines, in the blocks the link received them in (see
    // CInterface::ReadAnswerBlocks): whole and partial lines, each line with its line feed.
    // sink returning false ends the reading after that block.
    using AnswerBlockSink = qx::link::AnswerBlockSink;
    bool ReadAnswerBlocks(const AnswerBlockSink& sink, AnswerBounds* bounds = nullptr,
                          const std::function<void()>& betweenBatches = {});
    // Bounds of an answer that starts now, under the link's time-out.
    AnswerBounds NewAnswerBounds(size_t capBytes = AnswerBounds::kTextCapBytes) const;
    bool ReadStringCommand(std::string& answer);
    bool KelGetAnswer(char* buffer, int size);
    bool KelGetAnswerSize(int* size);
    // Before a command: reads owed answers away and drops received input (the link's
    // PrepareForCommand); does nothing unless this thread may have the input lock now. False
    // with GetError when the link could not get back in step: the command must not go out.
    bool ClearFIFOs();
    // The link's clearing exchange ("XXX", "ERR?") under the input lock; *error receives the
    // controller's error it found. False with GetError on a link failure.
    bool ClearLink(int* error);
    // A controller error read (and so cleared on the controller) with nobody to hand it to yet,
    // such as the one the link's clearing reads before a command: kept on the link (see
    // CInterface::KeepControllerError), taken once.
    void KeepControllerError(int code);
    int TakeKeptControllerError();

    void SetItemsPerCommandLimit(int n) { m_ItemsPerCommandLimit = n; }
    int GetItemsPerCommandLimit() const { return m_ItemsPerCommandLimit; }
    void SetMacroRecording(int on) { m_MacroRecording = on ? 1 : 0; }
    int IsMacroRecording() const { return m_MacroRecording; }
    void SetCommandLogger(std::shared_ptr<CommandLogger> logger);
    std::shared_ptr<CommandLogger> GetCommandLogger() const;

    // ---- generic frames ----
    // Every frame: NULL outputs / required inputs -> QX_INVALID_ARGUMENT before sending;
    // identifiers split at " \t\r\n" and joined with single blanks.
    bool SendCommand(const std::string& line);   // ClearFIFOs + WriteStringCommand
    // After a query `line` whose answer timed out with nothing of it received: a controller
    // that refuses a query answers nothing and keeps an error. Asked now, once and bounded,
    // that error becomes the failure (the time-out stays when there is none), and the next
    // call starts clean. Every reader of a query's answer calls it (Exchange does).
    void AskWhyUnanswered(const std::string& line);
    // While set, every command line written goes to tap as well (the caller's locks held).
    void SetSentLineTap(std::vector<std::string>* tap) { m_pSentLineTap = tap; }
    bool SetAxes(const char* cmd, const char* axes);   // "INI 1 2"; NULL/empty axes -> "INI"
    bool SetStringPairs(const char* cmd, const char* first, const char* second);   // "SAI a1 b1 a2 b2"
    bool SetAxesDoubles(const char* cmd, const char* axes, const double* v);   // "MOV A 1.5 B 2"
    bool SetAxesInts(const char* cmd, const char* axes, const int* v);
    bool SetAxesBools(const char* cmd, const char* axes, const unsigned char* v);   // 1/0
    // Axis queries: axes is a writable buffer; with the all-axes marker it receives the
    // identifiers of the answer (kAllAxesBufferSize bytes).
    // Long lists go out in groups of the items-per-command limit (one query per group).
    bool QueryAxesDoubles(const char* cmd, char* axes, double* v, bool logToMessageLog = false);
    bool QueryAxesInts(const char* cmd, char* axes, int* v);
    bool QueryAxesBools(const char* cmd, char* axes, unsigned char* v);
    bool QueryAxesStrings(const char* cmd, char* axes, char* out, int outSize);
    bool QueryAxesDoubleDouble(const char* cmd, char* axes, double* v1, double* v2);
    bool QueryAxesDoubleDoubleDouble(const char* cmd, char* axes, double* v1, double* v2,
                                     double* v3);
    // Integer identifiers: "DTC 1 2", "VMA 1 2.5 2 3".
    bool SetIds(const char* cmd, const int* ids, int n);
    bool SetIdsDoubles(const char* cmd, const int* ids, const double* v, int n);
    bool SetIdsInts(const char* cmd, const int* ids, const int* v, int n);
    // n == 0: sent without identifiers, values taken in line order (at most capacity).
    bool QueryIdsDoubles(const char* cmd, const int* ids, double* v, int n,
                         int capacity = kMaxOrderedValues);
    // Integer values read as doubles and rounded (GetIntValues from doubles).
    bool QueryIdsInts(const char* cmd, const int* ids, int* v, int n,
                      int capacity = kMaxOrderedValues);
    // Integer values read exactly (validity test and base-0 conversion).
    bool QueryIdsIntsExact(const char* cmd, const int* ids, int* v, int n,
                           int capacity = kMaxOrderedValues);
    bool QueryIdsStrings(const char* cmd, const int* ids, int n, char* out, int outSize);
    // Text query: the whole answer, or COM_BUFFER_OVERFLOW with the buffer untouched.
    bool QueryString(const char* cmd, char* buffer, int size);
    bool QueryString(const char* cmd, std::string& answer);
    bool Do_Query_CmdIntValue(const char* cmd, int* value);
    bool Do_Query_CmdHexIntValue(const char* cmd, int* value);
    bool QueryDouble(const char* cmd, double* value);
    // Answer in the array text format, one dimension: at most capacity values, *count read.
    bool QueryDoubles1DimKelArray(const char* cmd, double* values, int capacity, int* count);

    // ---- parameter family: item + parameter keys ("A 0x1=2.5") ----
    bool SetItemParamDoubles(const char* cmd, const char* items, const unsigned* params,
                             const double* v);   // "SPA A 1 2.5 B 2 3"
    bool SetItemParamInt64(const char* cmd, const char* items, const unsigned* params,
                           const int64_t* v);
    // strings: one per item, separated by LF
    bool SetItemParamStrings(const char* cmd, const char* items, const unsigned* params,
                             const char* strings);
    // items: identifiers, or a writable buffer with AllAxesMarker that receives the keys
    // of the answer ("A 0x1 \nB 0x2\n"); the const forms never write back.
    bool QueryItemParamDoubles(const char* cmd, char* items, const unsigned* params, double* v);
    bool QueryItemParamInt64(const char* cmd, char* items, const unsigned* params, int64_t* v);
    bool QueryItemParamStrings(const char* cmd, char* items, const unsigned* params, char* out,
                               int size);
    bool QueryItemParamDoubles(const char* cmd, const char* items, const unsigned* params,
                               double* v) {
        return QueryItemParamDoubles(cmd, ReadOnlyItems(items), params, v);
    }
    bool QueryItemParamInt64(const char* cmd, const char* items, const unsigned* params,
                             int64_t* v) {
        return QueryItemParamInt64(cmd, ReadOnlyItems(items), params, v);
    }
    bool QueryItemParamStrings(const char* cmd, const char* items, const unsigned* params,
                               char* out, int size) {
        return QueryItemParamStrings(cmd, ReadOnlyItems(items), params, out, size);
    }

    bool qTIO(int* inputs, int* outputs);
    virtual bool qERR(int* code);   // "ERR?"

    // ---- single characters ----
    bool QueryAxisMask(char c, int* mask);   // 0x05 / 0x06 / 0x09, hexadecimal answers
    bool QueryCharInt(char c, int* value);   // 0x08 / 0x0B, decimal answers
    virtual bool GetDynamicMoveBufferSize(int* size);   // 0x0B
    bool IsControllerReady(int* ready);      // 0x07
    bool GetErrorStatus(int* a8, int* b1, int* c8, int* d8);   // 0x04 into BOOL arrays
    bool GetStatus(int* status);             // 0x04, controller-internal
    bool StopAll();                          // 0x18, nothing read

    // ---- number forms ----
    // The validity test on a working copy (trailing white space cut, upper case). With
    // replace, "-INF"/"+INF" become the text of -/+3.402823e38 and "0x.." its decimal
    // value; *out (when given) receives the text to convert.
    static bool IsValidNumber(const std::string& value, bool replace, std::string* out = nullptr);
    // Validity test plus base-0 conversion of the whole text into 32 / 64 bits.
    static bool ToIntChecked(const std::string& value, int& result);
    static bool ToInt64Checked(const std::string& value, int64_t& result);
    // Number formatting for command lines ("%.12g", C locale).
    static std::string FormatDouble(double v);
    // Tokens of an identifier text; false when a token carries a control character.
    static bool SplitIdentifiers(const char* text, std::vector<std::string>& tokens);
    // The same tokens appended to line, each after one blank (NULL text: none); *count, when
    // given, receives their number. False (line as it was) when a token carries a control
    // character.
    static bool AppendIdentifiers(std::string& line, const char* text, size_t* count = nullptr);
    // True when text holds no control character (free text safe for the wire).
    static bool IsWireSafeText(std::string_view text);

    // ---- parsers: answer in, values out; return 0 or the error code ----
    // axes: requested identifiers, or a buffer beginning with AllAxesMarker (ordered
    // mode; the found keys are written back, the buffer holds axesSize bytes), or NULL
    // (ordered mode, nothing written back).
    static int GetDoubleValues(const std::string& answer, char* axes, double* values,
                               int capacity = kMaxOrderedValues,
                               int axesSize = kAllAxesBufferSize);
    static int GetIntValues(const std::string& answer, char* axes, int* values,
                            int capacity = kMaxOrderedValues, int axesSize = kAllAxesBufferSize);
    static int GetBoolValues(const std::string& answer, char* axes, unsigned char* values,
                             int capacity = kMaxOrderedValues,
                             int axesSize = kAllAxesBufferSize);
    static int GetStringValues(const std::string& answer, char* axes, char* out, int outSize,
                               int axesSize = kAllAxesBufferSize);
    static int GetDoubleDoubleValues(const std::string& answer, char* axes, double* v1,
                                     double* v2, int capacity = kMaxOrderedValues,
                                     int axesSize = kAllAxesBufferSize);
    static int GetDoubleDoubleDoubleValues(const std::string& answer, char* axes, double* v1,
                                           double* v2, double* v3,
                                           int capacity = kMaxOrderedValues,
                                           int axesSize = kAllAxesBufferSize);
    // Integer identifiers as keys; n == 0 means ordered mode with at most capacity values.
    static int GetDoubleValues(const std::string& answer, const int* ids, int n, double* values,
                               int capacity = kMaxOrderedValues);
    // "from doubles": each value read as a double, range-checked, rounded half away from 0.
    static int GetIntValues(const std::string& answer, const int* ids, int n, int* values,
                            int capacity = kMaxOrderedValues);
    static int GetIntAxesAndIntValues(const std::string& answer, const int* ids, int n,
                                      int* values, int capacity = kMaxOrderedValues);
    static int GetIntStringValues(const std::string& answer, const int* ids, int n, char* out,
                                  int outSize);
    // Two-part integer keys "item param" (both through the validity test and base 0).
    static int GetLongDoubleValues(const std::string& answer, const int* items,
                                   const int* params, int n, double* values);
    static int GetLongLongValues(const std::string& answer, const int* items, const int* params,
                                 int n, int* values);
    static int GetLongInt64Values(const std::string& answer, const int* items,
                                  const int* params, int n, int64_t* values);
    static int GetLongStringValues(const std::string& answer, const int* items,
                                   const int* params, int n, char* out, int outSize);
    // Ordered read-outs: the keys of the answer go into items/params (at most capacity).
    static int GetLongLongLongValues(const std::string& answer, int* items, int* params,
                                     int* values, int capacity, int* count);
    static int GetLongLongDoubleValues(const std::string& answer, int* items, int* params,
                                       double* values, int capacity, int* count);
    // Items requested, parameters read from the answer (first line per item).
    static int GetLongLongLongValues2(const std::string& answer, const int* items, int n,
                                      int* params, int* values);
    // Numbers where they are numbers (marker elsewhere), every value text joined into out.
    static int GetLongDoubleStringValues(const std::string& answer, const int* items,
                                         const int* params, int n, double* values, char* out,
                                         int outSize);
    // Item text + parameter number keys ("A 0x1=2.5"); items may carry the marker.
    static int GetItemParamDoubleValues(const std::string& answer, char* items,
                                        const unsigned* params, double* values,
                                        int capacity = kMaxOrderedValues,
                                        int itemsSize = kAllAxesBufferSize);
    static int GetItemParamInt64Values(const std::string& answer, char* items,
                                       const unsigned* params, int64_t* values,
                                       int capacity = kMaxOrderedValues,
                                       int itemsSize = kAllAxesBufferSize);
    static int GetItemParamStringValues(const std::string& answer, char* items,
                                        const unsigned* params, char* out, int outSize,
                                        int itemsSize = kAllAxesBufferSize);
    // Array text with one dimension into values (at most capacity); *count gets the number.
    static int GetDoubleValues1DimKelArray(const std::string& answer, double* values,
                                           int capacity, int* count);

    // The message-log record of a query exchange.
    static std::string MessageLogRecord(const std::string& command, const std::string& answer);

private:
    std::vector<std::string>* m_pSentLineTap = nullptr;
    // ReadAnswerLines and ReadAnswerBlocks: the exchange's read under the input lock and the
    // answer's bounds; read(bounds) gives 0 or the failure, which is logged and kept here.
    template <class Read>
    bool ReadBatches(const char* name, AnswerBounds* bounds, Read&& read);
    // Keyed parses never write into the identifier text; the marker form would, so a
    // read-only text with the marker is treated as "no identifiers".
    static char* ReadOnlyItems(const char* items) {
        return (!items || items[0] == AllAxesMarker) ? nullptr : const_cast<char*>(items);
    }
    static bool ParseHexWord(const std::string& answer, int& value);
    // Values an axis query may write: one per identifier asked for, or, in the all-axes form
    // (axes carrying the marker), one per line of the answer, however many axes report.
    static int AxisQueryCapacity(const char* axes, const std::string& answer);
    // The line of an axis query: cmd (checked once per query, by QueryAxesChunked) and the
    // identifiers of axes (none for NULL or the marker form).
    bool BuildQueryLine(const char* cmd, const char* axes, std::string& line);
    bool BuildIdQueryLine(const char* cmd, const int* ids, int n, std::string& line);
    bool BuildItemParamQueryLine(const char* cmd, const char* items, const unsigned* params,
                                 std::string& line);
    bool ItemParamArgs(const char* items, const unsigned* params, std::vector<std::string>& tokens);
    bool QueryStatusWord(int& word);
    template <class Parse>
    bool RunQuery(const char* cmd, const char* axes, Parse parse);
    template <class Parse>
    bool RunIdQuery(const char* cmd, const int* ids, int n, Parse parse);
    template <class Parse>
    bool RunItemParamQuery(const char* cmd, const char* items, const unsigned* params, Parse parse);
    template <class Fmt, class T>
    bool SetItemParamValues(const char* cmd, const char* items, const unsigned* params, const T* v,
                            Fmt fmt);
    bool CheckedSend(const std::string& line);   // ClearFIFOs + write
    void ReleaseLargeBuffers();
    // clear, write, read; a query that timed out asks the controller's error (see .cpp)
    bool Exchange(const std::string& line, std::string& answer);
    bool Fail(int code);
    bool Finish(int code) { return code == 0 ? true : Fail(code); }
    bool IsChainLocked() const;   // held by another owner
    bool ValidCommand(const char* cmd);
    // Splits axes (a chunking plan); false + error when the text is unusable.
    bool ChunkAxes(const char* axes, bool forSet, std::vector<std::string>& groups,
                   std::vector<size_t>& offsets);
    void FeedMessageLog(const std::string& command, const std::string& answer);

    template <class T, class Fmt>
    bool SetAxesValues(const char* cmd, const char* axes, const T* v, Fmt fmt);
    // Checks cmd (the only check of it in an axis query), then runs `single` per group.
    template <class Single>
    bool QueryAxesChunked(const char* cmd, char* axes, Single single);
    // The query of one group of axes; QueryAxes* run it per group (cmd checked already).
    bool QueryAxesDoublesGroup(const char* cmd, char* axes, double* v, bool logToMessageLog);
    bool QueryAxesDoubleDoubleGroup(const char* cmd, char* axes, double* v1, double* v2);
    bool QueryAxesDoubleDoubleDoubleGroup(const char* cmd, char* axes, double* v1, double* v2,
                                          double* v3);

    const std::shared_ptr<CInterface> m_pInterface;
    std::shared_ptr<std::recursive_mutex> m_InputLock = std::make_shared<std::recursive_mutex>();
    std::atomic<int> m_LastError{0};   // also set by a background reader's thread
    int m_ItemsPerCommandLimit = -1;
    int m_MacroRecording = 0;
    // Reads are guarded by the input lock alone (its holder is the only reader); writes have
    // a lock of their own, so that a stop command written while a background reader holds
    // the input lock (lock B) never waits behind the reader.
    std::mutex m_WriteLock;
    // The command line and the answer of the query frames, kept from call to call so that a
    // command needs no heap. Only the command frame uses them, under the input lock; a stop
    // that passes a background reader formats its line on its own.
    std::string m_LineBuffer;
    std::string m_AnswerBuffer;
    std::mutex m_AnswerLock;
    mutable std::mutex m_LoggerLock;
    std::shared_ptr<CommandLogger> m_CommandLogger;
    std::atomic<bool> m_bCustomLogger{false};   // a hook was set (the built-in one logs nothing)
};
