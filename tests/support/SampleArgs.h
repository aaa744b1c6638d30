// Sample arguments for calling an export knowing only its prototype: one text, pointers into
// one scratch area (which a test may inspect afterwards) and ones for the numbers.
#pragma once

#include <cstddef>
#include <type_traits>

namespace sample_args {

alignas(16) inline unsigned char gScratch[1 << 16];
inline double* gScratchPtr = nullptr;

template <class T>
T Sample(const char* text = "1") {
    if constexpr (std::is_same_v<T, const char*>) return text;
    else if constexpr (std::is_pointer_v<T> && std::is_pointer_v<std::remove_pointer_t<T>>) {
        return reinterpret_cast<T>(&gScratchPtr);
    } else if constexpr (std::is_pointer_v<T>) return reinterpret_cast<T>(gScratch);
    else return static_cast<T>(1);
}

}  // namespace sample_args
