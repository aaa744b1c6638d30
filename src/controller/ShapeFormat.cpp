/*
 * Formats printf-style text under the C locale, which is set on the calling thread only for this
 * call and then restored, so numbers always use '.' as the decimal point.
 */
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

#include "controller/ShapeOps.h"

namespace qx::shapes {

std::string FormatC(const char* pattern, ...) {
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    locale_t old = uselocale(cLocale);
    va_list ap;
    va_start(ap, pattern);
    va_list ap2;
    va_copy(ap2, ap);
    char small[512];
    // Output longer than 511 characters is formatted a second time from the copy ap2 into a string
    // of exactly n characters; an encoding error (n < 0) gives an empty string.
    int n = vsnprintf(small, sizeof small, pattern, ap);
    std::string out;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        out.resize(static_cast<size_t>(n));
        vsnprintf(out.data(), out.size() + 1, pattern, ap2);
    }
    va_end(ap2);
    va_end(ap);
    uselocale(old);
    return out;
}

} // namespace qx::shapes
