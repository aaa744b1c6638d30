// Answers in the array text format with one dimension.
#include <algorithm>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "data/KELArray.h"
#include "logging/QXLogger.h"

// Parses an answer in the one-dimensional array text format into values and returns 0 or an error
// code instead of a bool, so QueryDoubles1DimKelArray passes it to Finish.
int CQxKel2Functions::GetDoubleValues1DimKelArray(const std::string& answer, double* values,
                                                  int capacity, int* count) {
    if (!values || !count || capacity < 0) return qx::QX_INVALID_ARGUMENT;
    *count = 0;
    std::vector<double> parsed;
    std::string failure;
    if (!ParseOneDimKelArray(answer, parsed, failure)) {
        QXLOG_ERROR("CQxKel2Functions::GetDoubleValues1DimKelArray FAILED with exception \"%s\" - "
                    "set QX_UNEXPECTED_RESPONSE",
                    failure.c_str());
        return qx::QX_UNEXPECTED_RESPONSE;
    }
    // Checked before anything is copied, so on overflow values is untouched: 5 parsed values with
    // capacity 4 return COM_BUFFER_OVERFLOW and count stays 0. Capacity 0 accepts only an answer
    // with no elements.
    if (parsed.size() > static_cast<size_t>(capacity)) {
        QXLOG_ERROR("CQxKel2Functions::GetDoubleValues1DimKelArray(\"%s\")   ERROR:  %d = %s",
                    answer.c_str(), qx::COM_BUFFER_OVERFLOW,
                    qx::ErrorText(qx::COM_BUFFER_OVERFLOW).c_str());
        return qx::COM_BUFFER_OVERFLOW;
    }
    std::copy(parsed.begin(), parsed.end(), values);
    *count = static_cast<int>(parsed.size());
    return 0;
}

bool CQxKel2Functions::QueryDoubles1DimKelArray(const char* cmd, double* values, int capacity,
                                                int* count) {
    if (!values || !count || capacity < 0) return Fail(qx::QX_INVALID_ARGUMENT);
    std::string answer;
    if (!QueryString(cmd, answer)) return false;
    return Finish(GetDoubleValues1DimKelArray(answer, values, capacity, count));
}
