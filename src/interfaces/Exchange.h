// The exchange: the one way anything talks to a controller. Send a line, read one answer
// within its bounds. The command layer, the registry's identification, the chain scans and
// set-up, discovery's checks and the converter probes all read answers here, so that the
// bounds of an answer and the "more lines follow" rule (AnnouncesMoreLines) are applied in
// one place.
//
// The deadline, EINTR, wake-up and cancel rules are the link's (CInterface::Pump): each part
// of an answer comes within the link's time-out, a wake-up or signal resumes the wait for the
// time left, a cancel or an abort ends it with its code. Lines reach the sink as views of the
// received text; nothing is copied for the reader.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/FunctionRef.h"

class CInterface;

// The bounds of one answer, the same for every path that reads one (decided here only):
// an answer may not grow past its size cap (-5), and with a time-out set it must keep an
// average pace of at least 1 KiB/s after a grace of ten time-outs, counted from the answer's
// first part (the wait for that part has its own time-out; an answer of one part, the usual
// one, reads no clock) (-7 below it; a 9600-baud line carries 960 B/s, any faster link far
// more). A controller that keeps announcing or dribbling lines can neither grow an answer
// without end nor hold its caller for ever. A time-out of 0 means no time limit: no grace
// limit and no pace either, only the size cap.
class AnswerBounds {
public:
    static constexpr size_t kTextCapBytes = 64u * 1024u * 1024u;
    // Cap of an answer read for its first line alone (an identification, an error query, a
    // probe): such answers are short, and one that keeps coming at the pace ends here.
    static constexpr size_t kFirstLineCapBytes = 64u * 1024u;
    // Cap of an answer in the array text format that announces `values` values: room for
    // 64 characters per value (a value with its separator needs fewer than 30) beyond the text cap.
    static size_t ArrayCapBytes(int64_t values);

    explicit AnswerBounds(int timeoutMs, size_t capBytes = kTextCapBytes);
    void SetCap(size_t capBytes) { m_CapBytes = capBytes; }
    // Counts bytes of the answer: 0, or COM_BUFFER_OVERFLOW beyond the cap.
    int Take(size_t bytes);
    // 0, or COM_TIMEOUT when the answer has fallen below the pace.
    int CheckPace();

private:
    int m_TimeoutMs;
    size_t m_CapBytes;
    size_t m_Bytes = 0;
    std::chrono::steady_clock::time_point m_Start{};
    bool m_bStarted = false;
};

// Whether an answer line (its end of message still on) announces further lines of the same
// answer: a blank before its end of message. The one rule for readers and for chain routing.
inline bool AnnouncesMoreLines(std::string_view line, std::string_view endOfMessage) {
    return line.size() > endOfMessage.size() && line[line.size() - endOfMessage.size() - 1] == ' ';
}

namespace qx::link {

// The same rule over received text whose lines end with a line feed: the end of the answer's
// last line in [p, end), that is the first line feed no blank precedes (before: the byte in
// front of p), or end when the answer goes on past end. Sixteen bytes a step where the
// processor allows: long answers are mostly short lines that end with " \n".
const char* FindAnswerEnd(const char* p, const char* end, char before);

// Each line of an answer as the link delivers it (its end of message kept unless the link
// trims it); last: the answer ends with it. Returning false stops the reading at that line.
using AnswerLineSink = qx::FunctionRef<bool(std::string_view line, bool last)>;
// The answer's text in the blocks it was received in (see CInterface::ReadAnswerBlocks).
using AnswerBlockSink = qx::FunctionRef<bool(std::string_view block)>;

// Reads the rest of the answer being received, up to its last line, within bounds. Lines
// come in batches of what has arrived; betweenBatches, when given, runs after each batch
// that did not end the answer. 0, or the code of the failure: the time-out, the link's
// failure, -5 beyond the cap, -7 below the pace; the answer's rest is then owed (the link
// reads it away before its next command).
int ReadAnswer(CInterface& link, AnswerBounds& bounds, const AnswerLineSink& sink,
               const std::function<void()>& betweenBatches = {});
int ReadAnswerBlocks(CInterface& link, AnswerBounds& bounds, const AnswerBlockSink& sink,
                     const std::function<void()>& betweenBatches = {});
// ReadAnswer for a reader with a deadline of its own (a TickMs value; negative: none): each
// wait for a part of the answer ends at the link's time-out or at the deadline, whichever
// comes first (a part that has come already is taken at the deadline too).
int ReadAnswerBy(CInterface& link, AnswerBounds& bounds, long long deadlineMs, const AnswerLineSink& sink);

// One answer read whole (bounded by the link's time-out and capBytes); its first line goes
// to line (size bytes, end of message kept unless the link trims it). 0; -5 when the first
// line does not fit (the answer is read all the same); else the failure of the read.
int ReadFirstLine(CInterface& link, char* line, int size, size_t capBytes = AnswerBounds::kFirstLineCapBytes);
// Sends question, then ReadFirstLine. The send's failure code when it cannot go out.
int AskFirstLine(CInterface& link, const char* question, char* line, int size,
                 size_t capBytes = AnswerBounds::kFirstLineCapBytes);

} // namespace qx::link
