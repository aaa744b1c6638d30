// Line reading and value checks shared by the two configuration files of the logging code.
#pragma once
#include <istream>
#include <string>

namespace QX::Logger {

// Reads one line without its line feed; false at the end of the input. A line longer than
// maxLength is consumed to its end, kept cut and flagged in tooLong.
bool ReadConfigLine(std::istream& in, std::string& line, size_t maxLength, bool& tooLong);

// Strict decimal integer: optional '-', digits, nothing else, fits 32 bits.
bool ParseDecimal(const std::string& text, int& value);

// Removes every CR and LF character.
std::string WithoutLineEnds(std::string text);

} // namespace QX::Logger
