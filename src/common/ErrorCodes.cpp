/*
 * Maps each error code to its text through a table compiled from ErrorCodes.def; compile-time
 * checks keep the codes strictly increasing, which the binary search in Find relies on.
 */
#include "common/ErrorCodes.h"
#include <algorithm>
#include <array>
#include <iterator>

namespace qx {
namespace {

struct Row {
    int code;
    const char* text;
};

constexpr Row kRows[] = {
#define QX_ERROR_ROW(code, text) {code, text},
#include "common/ErrorCodes.def"
#undef QX_ERROR_ROW
};

constexpr bool Sorted() {
    for (size_t i = 1; i < std::size(kRows); ++i)
        if (kRows[i - 1].code >= kRows[i].code) return false;
    return true;
}
static_assert(Sorted(), "ErrorCodes.def must list each code once, in increasing order");
static_assert(std::size(kRows) == 458, "the error table has 458 rows");

const Row* Find(int code) {
    // lower_bound stops at the first row whose code is not below the one sought; only an exact
    // match is accepted, so a code absent from the table gives null.
    auto it = std::lower_bound(std::begin(kRows), std::end(kRows), code,
                               [](const Row& r, int c) { return r.code < c; });
    return (it != std::end(kRows) && it->code == code) ? it : nullptr;
}

} // namespace

std::string ErrorText(int code) {
    if (const Row* r = Find(code)) return r->text;
    return "Unknown Error - number " + std::to_string(code);
}

bool IsKnownErrorCode(int code) { return Find(code) != nullptr; }

int ErrorTableSize() { return static_cast<int>(std::size(kRows)); }

} // namespace qx
