/*
 * Implements the benchmark helpers: paired timing that reports medians and swaps which side runs
 * first each round, result rows printed in a pipe-separated format and flushed at once, the
 * resident set read from /proc/self/statm, a blocking loopback TCP client that buffers what it
 * receives and splits it into answers, and generators plus std::from_chars baselines for position
 * answers and array texts. Interleave builds on NsPerOp from the header and on Median. ReadAnswer
 * returns views into the client's own buffer, so each view is only good until the next read.
 */
#include "BenchUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qxbench {

// v is taken by value, so sorting leaves the caller's vector as it was. An even count averages the
// two middle values: {4,1,3,2} sorts to {1,2,3,4} and gives (2+3)/2 = 2.5. An empty vector gives
// 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Paired Interleave(const std::function<void()>& lib, const std::function<void()>& base, int rounds,
                  int perRound) {
    std::vector<double> l, b, r;
    for (int i = 0; i < rounds; ++i) {
        double tl, tb;
        // Even rounds time the library first and odd rounds the baseline first, so neither side
        // always runs on the warmer machine.
        if (i % 2 == 0) {
            tl = NsPerOp(lib, perRound);
            tb = NsPerOp(base, perRound);
        } else {
            tb = NsPerOp(base, perRound);
            tl = NsPerOp(lib, perRound);
        }
        l.push_back(tl);
        b.push_back(tb);
        // The ratio is taken per round and its median is returned on its own, so it can differ
        // from Median(l) / Median(b).
        r.push_back(tl / tb);
    }
    return {Median(l), Median(b), Median(r)};
}

// fmt must consume exactly one double. Output longer than 63 characters is cut off by snprintf.
std::string Fmt(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

void Row(const std::string& item, const std::string& what, const std::string& lib,
         const std::string& base, double ratio, double target, bool higherIsBetter) {
    // With higherIsBetter false the target is a maximum: ratio 1.03 against target 1.05 is met,
    // and 1.07 is MISSED.
    const bool met = higherIsBetter ? ratio >= target : ratio <= target;
    std::printf("ROW|%s|%s|%s|%s|%.3f|%s %.2f|%s\n", item.c_str(), what.c_str(), lib.c_str(),
                base.c_str(), ratio, higherIsBetter ? ">=" : "<=", target, met ? "met" : "MISSED");
    // Flushing at once lets a reader on a pipe see each row as soon as it is printed.
    std::fflush(stdout);
}

void InfoRow(const std::string& item, const std::string& what, const std::string& lib,
             const std::string& base, const std::string& note) {
    // Keeps the eight fields of Row, with "-" as the ratio, the note in the target field and
    // "info" as the verdict.
    std::printf("ROW|%s|%s|%s|%s|-|%s|info\n", item.c_str(), what.c_str(), lib.c_str(),
                base.c_str(), note.c_str());
    std::fflush(stdout);
}

long ResidentBytes() {
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The second field of statm is the resident page count. An unreadable file or a failed
        // parse gives 0 bytes.
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

RawClient::RawClient(int port) {
    m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is closed before throwing, because the destructor does not run when a
    // constructor throws.
    if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(m_Fd);
        throw std::runtime_error("connect");
    }
    int one = 1;  // as the library does by default
    ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The buffer starts at 64 KiB, and ReadAnswer doubles it whenever a partial answer fills it.
    m_Buf.resize(1 << 16);
}

void RawClient::SetTimeouts(int ms) {
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes {2, 500000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(m_Fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() {
    if (m_Fd >= 0) ::close(m_Fd);
}

void RawClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. Partial
        // sends loop over the rest, and an error or a time-out throws.
        ssize_t n = ::send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string_view RawClient::ReadAnswer() {
    // scan marks where the search for a line feed resumes, so bytes already checked are not
    // searched again.
    size_t scan = m_Begin;
    for (;;) {
        const char* base = m_Buf.data();
        const void* nl = scan < m_End ? std::memchr(base + scan, '\n', m_End - scan) : nullptr;
        if (nl) {
            const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
            // An answer ends at a line feed that has no blank before it. In "1=0.5 \n2=0.7\n" the
            // first feed follows a blank, so the scan goes on, and the second feed ends the
            // answer. A line feed at m_Begin ends an empty answer.
            if (at == m_Begin || base[at - 1] != ' ') {
                std::string_view answer(base + m_Begin, at + 1 - m_Begin);
                m_Begin = at + 1;
                m_Total += answer.size();
                return answer;
            }
            scan = at + 1;
            continue;
        }
        scan = m_End;
        // Once everything has been consumed, both marks return to the front so the data does not
        // creep toward the buffer's end.
        if (m_Begin == m_End) {
            m_Begin = m_End = scan = 0;
        } else if (m_End == m_Buf.size()) {
            if (m_Begin > 0) {  // keep the partial answer at the front
                std::memmove(m_Buf.data(), m_Buf.data() + m_Begin, m_End - m_Begin);
                m_End -= m_Begin;
                scan -= m_Begin;
                m_Begin = 0;
            }
            // The buffer is doubled only when a single partial answer fills all of it. A resize
            // may move the data, which is why base is reread on every pass.
            if (m_End == m_Buf.size()) m_Buf.resize(m_Buf.size() * 2);
        }
        ssize_t n = ::recv(m_Fd, m_Buf.data() + m_End, m_Buf.size() - m_End, 0);
        // A closed peer (0), an error, or a time-out set by SetTimeouts throws.
        if (n <= 0) throw std::runtime_error("recv");
        m_End += static_cast<size_t>(n);
    }
}

// "\\" becomes one backslash and "\x" plus two hex digits becomes that byte, for example "\x0a"
// gives a line feed. Any other character, including a trailing lone backslash, is copied as it is.
// std::stoi throws if no hex digit follows.
std::string UnescapeRecv(std::string_view line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            if (line[i + 1] == '\\') {
                out += '\\';
                ++i;
                continue;
            }
            if (line[i + 1] == 'x' && i + 3 < line.size()) {
                out += static_cast<char>(std::stoi(std::string(line.substr(i + 2, 2)), nullptr, 16));
                i += 3;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

// Baseline: every "<key>=<value>" of an answer through std::from_chars.
size_t FromCharsKeyValues(std::string_view text, double* out) {
    size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        if (!eq) break;
        // out needs one slot per pair, with no bounds check. If from_chars fails, r.ptr stays at
        // eq + 1 and the search for the next line feed goes on from there.
        auto r = std::from_chars(eq + 1, end, out[n++]);
        p = static_cast<const char*>(std::memchr(r.ptr, '\n', static_cast<size_t>(end - r.ptr)));
        if (!p) break;
        ++p;
    }
    return n;
}

// Baseline: every number after the header line "# END_HEADER" through std::from_chars.
size_t FromCharsArray(std::string_view text, std::vector<double>& out) {
    size_t at = text.find("# END_HEADER");
    // Adding 1 steps past the line feed that ends the header line.
    at = text.find('\n', at) + 1;
    const char* p = text.data() + at;
    const char* end = text.data() + text.size();
    size_t n = 0;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\n')) ++p;
        if (p == end) break;
        auto r = std::from_chars(p, end, out[n]);
        if (r.ec != std::errc()) break;
        ++n;
        p = r.ptr;
    }
    return n;
}

std::string ArrayText(size_t bytes, int columns) {
    // NDATA holds twelve '@' as a placeholder, later replaced by the row count padded to the same
    // width, so the header length never changes.
    std::string t = "# VERSION = 1 \n# TYPE = 1 \n# SEPARATOR = 32 \n# DIM = " + std::to_string(columns) +
                    " \n# SAMPLE_TIME = 0.0001 \n# NDATA = @@@@@@@@@@@@ \n# \n";
    for (int c = 0; c < columns; ++c)
        t += "# NAME" + std::to_string(c) + " = Current Position of axis " + std::to_string(c + 1) + " \n";
    t += "# END_HEADER \n";
    size_t rows = 0;
    char buf[32];
    // Whole rows are appended until the size reaches bytes, so the text can overshoot by up to one
    // row.
    while (t.size() < bytes) {
        for (int c = 0; c < columns; ++c) {
            // The values are fixed by the formula and lie in [-1000, 1000.002]: row 0, column 0
            // gives -1000.000000, and row 1, column 0 gives 7.919 - 1000 = -992.081000.
            double v = static_cast<double>((rows * 7919 + static_cast<size_t>(c) * 104729) % 2000003) / 1000.0 - 1000.0;
            auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
            t.append(buf, r.ptr);
            t += ' ';
        }
        t += '\n';
        ++rows;
    }
    // Position size - 2 holds the blank written before the final line feed.
    t.erase(t.size() - 2, 1);  // the last line has no blank before its line feed
    std::string n = std::to_string(rows);
    n.resize(12, ' ');
    t.replace(t.find("@@@@@@@@@@@@"), 12, n);
    return t;
}

void PosAnswer(int axes, std::string& answer, std::string& names) {
    answer.clear();
    names.clear();
    char buf[32];
    for (int i = 1; i <= axes; ++i) {
        // Axis i gets i * 1.0371 - 40.5, so axis 1 is -39.462900. Every line but the last ends in
        // " \n", which makes the text a single multi-line answer.
        auto r = std::to_chars(buf, buf + sizeof buf, i * 1.0371 - 40.5, std::chars_format::fixed, 6);
        answer += std::to_string(i) + "=" + std::string(buf, r.ptr) + (i < axes ? " \n" : "\n");
        names += std::to_string(i) + (i < axes ? " " : "");
    }
}

}  // namespace qxbench
