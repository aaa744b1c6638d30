// The logger's configuration reader on arbitrary text: line reading with the length limit,
// key matching, decimal and name values. Only the settings change; nothing is written.
#include <cstdint>
#include <sstream>
#include <string>

#include "logging/CnLogger.h"
#include "logging/ConfigLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    QX::Logger::CnLogger logger;
    std::istringstream in(text);
    logger.ApplyConfiguration(in);
    logger.Settings();
    logger.EffectiveThreshold();

    std::istringstream lines(text);
    std::string line;
    bool tooLong = false;
    for (int i = 0; i < 100000 && QX::Logger::ReadConfigLine(lines, line, 64, tooLong); ++i) {
        if (!tooLong && line.size() > 64) __builtin_trap();
        int value = 0;
        QX::Logger::ParseDecimal(line, value);
        QX::Logger::WithoutLineEnds(line);
    }
    return 0;
}
