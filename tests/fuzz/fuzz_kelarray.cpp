// The array text reader on arbitrary text: header keys, shape guessing (table and grid
// forms), value reading, the one-dimensional reader of the command layer, and a write /
// read-back of whatever loaded.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "commands/QxKel2Functions.h"
#include "data/KELArray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<double> values;
    std::string failure;
    ParseOneDimKelArray(text, values, failure);

    int count = -1;
    std::vector<double> out(8);
    int rc = CQxKel2Functions::GetDoubleValues1DimKelArray(text, out.data(), static_cast<int>(out.size()), &count);
    if (rc == 0 && (count < 0 || count > static_cast<int>(out.size()))) __builtin_trap();

    try {
        CKELArray array;
        std::istringstream in(text);
        in >> array;
        if (array.IsLoadOK()) {
            std::vector<double> column;
            array.GetColumn(0, column);
            array.GetMaxIndexInColumn(0);
            std::ostringstream os;
            os << array;
            CKELArray again;
            std::istringstream back(os.str());
            back >> again;
        }
    } catch (const EKELArrayException&) {
    }

    try {
        CKELArrayHeader header;
        std::istringstream in(text);
        header.GuessTableDataFormat(in);
        CKELArrayHeader grid;
        std::istringstream in2(text);
        grid.GuessGridDataFormat(in2);
    } catch (const EKELArrayException&) {
    }
    return 0;
}
