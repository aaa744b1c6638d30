// The logger's array dump: the array in its text form, one log line per text line.
#include <sstream>
#include <string>

#include "data/KELArray.h"
#include "logging/QXLogger.h"

bool QXLogger::logKELArray(int priority, const CKELArray& array) {
    if (!IsEnabled(priority)) return false;
    log(priority, "QXLogger::logKELArray()");
    std::ostringstream text;
    text << array;
    const std::string s = text.str();
    size_t start = 0;
    while (start < s.size()) {
        size_t lf = s.find('\n', start);
        if (lf == std::string::npos) lf = s.size();
        log(priority, "%s", s.substr(start, lf - start).c_str());
        start = lf + 1;
    }
    return true;
}
