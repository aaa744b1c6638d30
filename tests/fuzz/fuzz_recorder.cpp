// The background reader's view of an answer: header lines until END_HEADER (the keys that
// size the buffer), then data lines split into fields and converted. Whatever the header
// says, the sizes it lets through stay within the buffer bound; no field crashes the
// conversion.
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/DataRecorder.h"

namespace R = qx::recorder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    R::HeaderScan scan;
    size_t pos = 0;
    R::HeaderLine state = R::HeaderLine::More;
    while (pos < text.size() && state == R::HeaderLine::More) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        state = R::ScanHeaderLine(scan, std::string(text.substr(pos, end - pos)));
        pos = end;
    }
    if (state != R::HeaderLine::End || !R::HeaderSizesUsable(scan)) return 0;
    if (scan.rows <= 0 || scan.columns <= 0 ||
        static_cast<int64_t>(scan.rows) * scan.columns > R::kMaxAsyncValues)
        __builtin_trap();   // a usable header never sizes a buffer beyond the bound

    // Data lines: fields between the separator and blanks, as the reader splits them.
    const std::string delimiters = std::string(1, scan.separator) + " \n";
    int lines = 0;
    while (pos < text.size() && lines++ < 100000) {
        size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, (lf == std::string_view::npos ? text.size() : lf) - pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        size_t f = 0;
        for (int j = 0; j < scan.columns && f <= line.size(); ++j) {
            size_t e = line.find_first_of(delimiters, f);
            if (e == std::string_view::npos) e = line.size();
            double value = 0;
            R::ParseField(line.substr(f, e - f), value);
            f = e + 1;
        }
    }
    return 0;
}
