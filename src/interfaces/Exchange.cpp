// The exchange: one bounded answer, read in batches from the link.
#include "interfaces/Exchange.h"

#include <algorithm>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "interfaces/Interface.h"
#include "platform/Thread.h"

namespace {

// With a 1000 ms time-out, an answer of 2048 bytes may take 10 + 2048/1024 = 12 s from its first
// part before CheckPace fails it.
constexpr int kAnswerGraceTimeouts = 10;
constexpr double kMinAnswerBytesPerSecond = 1024.0;

// The batch loop every answer goes through: batch(beyond, done) reads what has arrived
// (0 or the read's failure) and leaves in beyond the bounds' verdict on it.
template <class Batch>
QX_HOT int ReadBatches(CInterface& link, AnswerBounds& bounds, const std::function<void()>& betweenBatches, Batch&& batch) {
    bool done = false;
    while (!done) {
        int beyond = 0;
        int rc = batch(beyond, done);
        // The read's own failure takes precedence over the bounds' verdict.
        if (rc == 0) rc = beyond;
        // Pace is checked only after a batch that left the answer open, so an answer that ends in
        // its first batch never starts the clock.
        if (rc == 0 && !done) rc = bounds.CheckPace();
        if (rc != 0) {
            link.EndAnswerBlocks();   // an answer given up on: its rest is owed
            return rc;
        }
        // Runs only between batches, never after the one that ends the answer.
        if (!done && betweenBatches) betweenBatches();
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------- AnswerBounds

size_t AnswerBounds::ArrayCapBytes(int64_t values) {
    // Negative counts give room 0, that is the text cap alone. 1000 values give 64 MiB + 64000
    // bytes.
    constexpr int64_t kBytesPerValue = 64;
    const int64_t room = std::max<int64_t>(values, 0);
    // Returns SIZE_MAX when room * 64 would push the sum past size_t.
    if (room > static_cast<int64_t>((SIZE_MAX - kTextCapBytes) / kBytesPerValue)) return SIZE_MAX;
    return kTextCapBytes + static_cast<size_t>(room * kBytesPerValue);
}

AnswerBounds::AnswerBounds(int timeoutMs, size_t capBytes) : m_TimeoutMs(timeoutMs), m_CapBytes(capBytes) {}

int AnswerBounds::Take(size_t bytes) {
    m_Bytes += bytes;
    // Strictly above the cap fails, so an answer of exactly m_CapBytes is accepted.
    return m_Bytes > m_CapBytes ? qx::COM_BUFFER_OVERFLOW : 0;
}

int AnswerBounds::CheckPace() {
    if (m_TimeoutMs <= 0) return 0;
    // The first call starts the clock and never fails, so the pace counts from the end of the
    // answer's first batch.
    if (!m_bStarted) {
        m_bStarted = true;
        m_Start = std::chrono::steady_clock::now();
        return 0;
    }
    const double allowed =
        kAnswerGraceTimeouts * m_TimeoutMs / 1000.0 + static_cast<double>(m_Bytes) / kMinAnswerBytesPerSecond;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    return elapsed > allowed ? qx::COM_TIMEOUT : 0;
}

// ---------------------------------------------------------------- reading one answer

namespace qx::link {

QX_HOT const char* FindAnswerEnd(const char* p, const char* end, char before) {
    if (p == end) return end;
    // The first byte is checked against before, because the vector and tail loops read the byte at
    // q - 1, which must lie inside the range.
    if (*p == '\n' && before != ' ') return p;
    const char* q = p + 1;
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n'), blank = _mm_set1_epi8(' ');
    for (; end - q >= 16; q += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // Loads the 16 bytes one behind here, so bit i of hits is set when byte q+i is a line feed
        // and byte q+i-1 is not a blank; the lowest bit is the first match.
        const __m128i ahead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1));
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, lf))) &
                              ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(ahead, blank)));
        if (hits != 0) return q + __builtin_ctz(hits);
    }
#endif
    // Finishes the fewer than 16 bytes left after the vector loop, or the whole range without
    // SSE2.
    for (; q < end; ++q)
        if (*q == '\n' && q[-1] != ' ') return q;
    return end;
}

QX_HOT int ReadAnswer(CInterface& link, AnswerBounds& bounds, const AnswerLineSink& sink,
               const std::function<void()>& betweenBatches) {
    return ReadBatches(link, bounds, betweenBatches, [&](int& beyond, bool& done) {
        return link.ReadLineBatch([&](std::string_view text, bool more) {
            // Each line counts one byte more than its view, so even empty lines move towards the
            // cap; a non-zero verdict returns false to stop the batch and becomes the result in
            // ReadBatches.
            if ((beyond = bounds.Take(text.size() + 1)) != 0) return false;
            return sink(text, !more);
        }, done);
    });
}

int ReadAnswerBy(CInterface& link, AnswerBounds& bounds, long long deadlineMs, const AnswerLineSink& sink) {
    return ReadBatches(link, bounds, {}, [&](int& beyond, bool& done) {
        int wait = CInterface::kLinkWait;
        if (deadlineMs >= 0) {
            const int timeout = link.GetLongWait();
            // Clamped at 0, so a deadline already passed still takes what has arrived with a zero
            // wait.
            const long long left = std::max(0LL, deadlineMs - qx::platform::TickMs());
            // A link time-out of 0 or less leaves the deadline alone to bound the wait. Time-out
            // 500 with 200 ms left waits 200.
            wait = static_cast<int>(timeout > 0 ? std::min<long long>(left, timeout) : left);
        }
        return link.ReadLineBatch([&](std::string_view text, bool more) {
            if ((beyond = bounds.Take(text.size() + 1)) != 0) return false;
            return sink(text, !more);
        }, done, wait);
    });
}

int ReadAnswerBlocks(CInterface& link, AnswerBounds& bounds, const AnswerBlockSink& sink,
                     const std::function<void()>& betweenBatches) {
    return ReadBatches(link, bounds, betweenBatches, [&](int& beyond, bool& done) {
        return link.ReadAnswerBlocks([&](std::string_view block) {
            // Blocks count their exact size, with no byte added per line as in the line readers.
            if ((beyond = bounds.Take(block.size())) != 0) return false;
            return sink(block);
        }, done);
    });
}

int ReadFirstLine(CInterface& link, char* line, int size, size_t capBytes) {
    // The line is emptied first, so every failure leaves an empty string rather than old content.
    if (line != nullptr && size > 0) line[0] = '\0';
    AnswerBounds bounds(link.GetLongWait(), capBytes);
    bool first = true, fits = true;
    // The sink always returns true, so the whole answer is read and none of it is owed, even after
    // the first line is copied.
    const int rc = ReadAnswer(link, bounds, [&](std::string_view text, bool) {
        if (first) {
            first = false;
            // The terminator needs one byte more than the text: size 8 holds at most 7 characters.
            fits = line != nullptr && size > 0 && text.size() < static_cast<size_t>(size);
            if (fits) {
                std::memcpy(line, text.data(), text.size());
                line[text.size()] = '\0';
            }
        }
        return true;
    });
    // A read failure takes precedence over a first line that did not fit.
    if (rc != 0) return rc;
    return fits ? 0 : qx::COM_BUFFER_OVERFLOW;
}

int AskFirstLine(CInterface& link, const char* question, char* line, int size, size_t capBytes) {
    if (line != nullptr && size > 0) line[0] = '\0';
    // The port error is preferred; COM_ERROR is returned when the link records none.
    if (!link.SendString(question)) return link.GetPortError() != 0 ? link.GetPortError() : qx::COM_ERROR;
    return ReadFirstLine(link, line, size, capBytes);
}

} // namespace qx::link
