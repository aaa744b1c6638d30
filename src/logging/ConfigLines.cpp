/*
 * Reads configuration lines byte by byte from the stream buffer and checks values for the settings
 * parser. ReadConfigLine caps what it keeps but consumes the whole line, so the next call starts
 * on the next line.
 */
#include "logging/ConfigLines.h"
#include <algorithm>
#include <charconv>

namespace QX::Logger {

bool ReadConfigLine(std::istream& in, std::string& line, size_t maxLength, bool& tooLong) {
    line.clear();
    tooLong = false;
    std::streambuf* buffer = in.rdbuf();
    if (!buffer) return false;
    bool any = false;
    for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
        any = true;
        // The line feed ends the line and is not stored; a CR is left for the caller.
        if (c == '\n') return true;
        if (line.size() < maxLength)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
    }
    // A last line without a line feed still counts; an empty input gives false.
    return any;
}

bool ParseDecimal(const std::string& text, int& value) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    int parsed = 0;
    // from_chars takes a leading '-' but no '+' or spaces, and reports out of range for values
    // past int.
    auto [end, ec] = std::from_chars(first, last, parsed, 10);
    if (ec != std::errc() || end != last) return false;
    value = parsed;
    return true;
}

std::string WithoutLineEnds(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
               text.end());
    return text;
}

} // namespace QX::Logger
