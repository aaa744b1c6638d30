// The array dump to the library log: the array in its text form, one log line per text line.
// The array code writes through the logger; the logger knows nothing of arrays.
#include <sstream>
#include <string>

#include "data/KELArray.h"
#include "logging/QXLogger.h"

bool LogKELArray(int priority, const CKELArray& array) {
    if (!QXLogger::IsEnabled(priority)) return false;
    QXLogger& logger = QXLogger::Instance();
    // The first line keeps the text log readers know.
    logger.log(priority, "QXLogger::logKELArray()");
    std::ostringstream text;
    text << array;
    const std::string s = text.str();
    size_t start = 0;
    while (start < s.size()) {
        size_t lf = s.find('\n', start);
        if (lf == std::string::npos) lf = s.size();
        logger.log(priority, "%s", s.substr(start, lf - start).c_str());
        start = lf + 1;
    }
    return true;
}
