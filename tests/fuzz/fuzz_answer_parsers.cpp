// Every answer parser of the command layer on arbitrary answers, with the identifier forms a
// caller can pass (keyed text, all-axes marker buffer of 2064 bytes, NULL, integer keys, two-part
// keys) and outputs allocated to exactly the size the contract names, so that ASan sees any write
// past them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commands/QxKel2Functions.h"
#include "common/QXString.h"

namespace {

using F = CQxKel2Functions;

// An exactly sized heap buffer that holds text (so a write past it is a heap overflow).
struct TextBuffer {
    // Holds the text plus its terminating NUL and nothing more, so the vector's size is the whole
    // allocation ASan guards.
    std::vector<char> bytes;
    // Copies the text and appends one NUL, so "ab" gives a buffer of 3 bytes.
    explicit TextBuffer(const std::string& text) : bytes(text.begin(), text.end()) { bytes.push_back('\0'); }
    // Zero-filled buffer whose first byte is set to first; a size of 0 leaves it empty and sets
    // nothing.
    TextBuffer(size_t size, char first) : bytes(size, '\0') {
        if (size) bytes[0] = first;
    }
    char* data() { return bytes.data(); }
    int size() const { return static_cast<int>(bytes.size()); }
    // Traps when no byte of the buffer is NUL, that is when a parser writing back into it filled
    // every byte.
    void CheckTerminated() const {
        if (std::memchr(bytes.data(), '\0', bytes.size()) == nullptr) __builtin_trap();
    }
};

// Returns n value-initialized outputs; for n of 0 the vector is empty, so its data() gives no
// usable storage and any write through it shows up.
template <class T>
std::vector<T> Outputs(size_t n) { return std::vector<T>(n == 0 ? 0 : n); }

} // namespace

// The input is consumed in a fixed order: selector, mode, capacity, output size, identifier text,
// and then the answer as the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const uint8_t selector = fdp.ConsumeIntegral<uint8_t>();
    const uint8_t mode = fdp.ConsumeIntegral<uint8_t>();
    // Capacity runs from 0 to 140 and the text output size from 1 to 600, so both empty and large
    // capacities are reached.
    const int capacity = fdp.ConsumeIntegralInRange<int>(0, 140);
    const int outSize = fdp.ConsumeIntegralInRange<int>(1, 600);
    std::string ids = fdp.ConsumeRandomLengthString(64);
    // Keyed text never begins with the marker byte: the export frames refuse such text.
    if (!ids.empty() && ids[0] == AllAxesMarker) ids[0] = 'A';
    const std::string answer = fdp.ConsumeRemainingBytesAsString();

    // Axis-text forms: 0 keyed, 1 marker buffer, 2 NULL (ordered, nothing written back).
    const int axisForm = mode % 3;
    // Token count of the identifier text, which sizes the outputs when keyed text is passed.
    const size_t keyedCount = QXTokenList(ids.c_str()).Count();
    TextBuffer keyed(ids);
    TextBuffer marker(static_cast<size_t>(kAllAxesBufferSize), AllAxesMarker);
    char* axes = axisForm == 0 ? keyed.data() : axisForm == 1 ? marker.data() : nullptr;
    // Keyed form sizes outputs by tokens, the other two forms by capacity: mode 4 gives axisForm
    // 1, so capacity 7 yields 7 outputs.
    const size_t n = axisForm == 0 ? keyedCount : static_cast<size_t>(capacity);

    // Integer keys from the identifier bytes (n == 0: ordered form).
    std::vector<int> intIds;
    // Going through signed char makes bytes above 127 negative keys, so 0xFF becomes -1.
    for (unsigned char c : ids) intIds.push_back(static_cast<signed char>(c));
    const int nIds = static_cast<int>(intIds.size());
    std::vector<int> params;
    // Only the low nibble is kept, so each parameter lies in 0..15; 'A' (0x41) gives 1.
    for (unsigned char c : ids) params.push_back(c & 0x0F);
    // One more entry than there are keyed tokens; positions past the end of the identifier text
    // are 0.
    std::vector<unsigned> uparams(keyedCount + 1);
    for (size_t i = 0; i < uparams.size(); ++i) uparams[i] = i < ids.size() ? static_cast<unsigned char>(ids[i]) : 0;

    // The remainder picks one of the twenty cases; the axis-text cases take axes, which is NULL
    // for axisForm 2.
    switch (selector % 20) {
    case 0: { auto v = Outputs<double>(n); F::GetDoubleValues(answer, axes, v.data(), capacity); break; }
    case 1: { auto v = Outputs<int>(n); F::GetIntValues(answer, axes, v.data(), capacity); break; }
    case 2: { auto v = Outputs<unsigned char>(n); F::GetBoolValues(answer, axes, v.data(), capacity); break; }
    case 3: { std::vector<char> out(outSize); F::GetStringValues(answer, axes, out.data(), outSize); break; }
    case 4: {
        auto a = Outputs<double>(n), b = Outputs<double>(n);
        F::GetDoubleDoubleValues(answer, axes, a.data(), b.data(), capacity);
        break;
    }
    case 5: {
        auto a = Outputs<double>(n), b = Outputs<double>(n), c = Outputs<double>(n);
        F::GetDoubleDoubleDoubleValues(answer, axes, a.data(), b.data(), c.data(), capacity);
        break;
    }
    case 6: {
        // Without integer keys the ordered form is used, so capacity outputs are given instead of
        // one per key.
        auto v = Outputs<double>(nIds ? nIds : capacity);
        F::GetDoubleValues(answer, intIds.data(), nIds, v.data(), capacity);
        break;
    }
    case 7: {
        auto v = Outputs<int>(nIds ? nIds : capacity);
        F::GetIntValues(answer, intIds.data(), nIds, v.data(), capacity);
        break;
    }
    case 8: {
        auto v = Outputs<int>(nIds ? nIds : capacity);
        F::GetIntAxesAndIntValues(answer, intIds.data(), nIds, v.data(), capacity);
        break;
    }
    case 9: { std::vector<char> out(outSize); F::GetIntStringValues(answer, intIds.data(), nIds, out.data(), outSize); break; }
    // These parsers take no capacity, so exactly one output per key is given; with no keys the
    // outputs are empty.
    case 10: { auto v = Outputs<double>(nIds); F::GetLongDoubleValues(answer, intIds.data(), params.data(), nIds, v.data()); break; }
    case 11: { auto v = Outputs<int>(nIds); F::GetLongLongValues(answer, intIds.data(), params.data(), nIds, v.data()); break; }
    case 12: { auto v = Outputs<int64_t>(nIds); F::GetLongInt64Values(answer, intIds.data(), params.data(), nIds, v.data()); break; }
    case 13: { std::vector<char> out(outSize); F::GetLongStringValues(answer, intIds.data(), params.data(), nIds, out.data(), outSize); break; }
    case 14: {
        auto it = Outputs<int>(capacity), pa = Outputs<int>(capacity), v = Outputs<int>(capacity);
        int count = -1;
        int rc = F::GetLongLongLongValues(answer, it.data(), pa.data(), v.data(), capacity, &count);
        // count starts at -1, so a success that never sets it, or sets it outside 0..capacity,
        // traps.
        if (rc == 0 && (count < 0 || count > capacity)) __builtin_trap();
        break;
    }
    case 15: {
        auto it = Outputs<int>(capacity), pa = Outputs<int>(capacity);
        auto v = Outputs<double>(capacity);
        int count = -1;
        int rc = F::GetLongLongDoubleValues(answer, it.data(), pa.data(), v.data(), capacity, &count);
        if (rc == 0 && (count < 0 || count > capacity)) __builtin_trap();
        break;
    }
    case 16: {
        auto pa = Outputs<int>(nIds), v = Outputs<int>(nIds);
        F::GetLongLongLongValues2(answer, intIds.data(), nIds, pa.data(), v.data());
        break;
    }
    case 17: {
        auto v = Outputs<double>(nIds);
        std::vector<char> out(outSize);
        F::GetLongDoubleStringValues(answer, intIds.data(), params.data(), nIds, v.data(), out.data(), outSize);
        break;
    }
    case 18: {
        char* items = axes;
        // Uses mode/3, independent of mode%3, so both variants meet all three axis forms; mode 4
        // gives axisForm 1 and the double variant.
        if ((mode / 3) % 2) {
            auto v = Outputs<double>(n);
            F::GetItemParamDoubleValues(answer, items, uparams.data(), v.data(), capacity);
        } else {
            auto v = Outputs<int64_t>(n);
            F::GetItemParamInt64Values(answer, items, uparams.data(), v.data(), capacity);
        }
        break;
    }
    case 19: {
        std::vector<char> out(outSize);
        F::GetItemParamStringValues(answer, axes, uparams.data(), out.data(), outSize);
        break;
    }
    }
    // A marker buffer the parser wrote back into stays a terminated text.
    if (axisForm == 1) marker.CheckTerminated();
    // Checked whatever the form, since a parser given keyed text may write back into it.
    keyed.CheckTerminated();
    return 0;
}
