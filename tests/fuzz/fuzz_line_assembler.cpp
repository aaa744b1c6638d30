// Arbitrary byte streams in arbitrary chunks through the line assembler of the interface
// base, then out again through readLine and the multi-line reader of the command layer.
// Checks: every line read is terminated inside its buffer and no longer than the buffer,
// the reader stops (time-out 1 ms), nothing is left half-taken.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzInterface.h"
#include "commands/QxKel2Functions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const uint8_t flags = fdp.ConsumeIntegral<uint8_t>();
    const int bufferSize = fdp.ConsumeIntegralInRange<int>(1, IF_MAX_NUMBER_OF_BYTES + 8);

    auto iface = std::make_shared<FuzzInterface>();
    if (flags & 1) iface->SetEndOfMessage("\r\n");
    if (flags & 2) iface->TrimEndOfMsg(true);
    if (flags & 4) iface->CheckForMultilineMessages(false);
    if (flags & 8) iface->SetBinaryMode(1);

    // Chunks: a length byte from the end, the bytes from the front.
    for (int guard = 0; fdp.remaining_bytes() > 0 && guard < 4096; ++guard) {
        size_t chunk = fdp.ConsumeIntegralInRange<size_t>(1, 64);
        std::string bytes = fdp.ConsumeBytesAsString(chunk);
        iface->Feed(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }

    if (flags & 16) {
        // The command layer reads whole (multi-line) answers until none is left.
        CQxKel2Functions functions(iface);
        std::string answer;
        for (int i = 0; i < 10000 && functions.ReadStringCommand(answer); ++i) {
        }
        return 0;
    }

    std::string buffer(static_cast<size_t>(bufferSize) + 16, '\xA5');
    for (int i = 0; i < 10000; ++i) {
        int rc = iface->readLine(buffer.data(), bufferSize);
        for (size_t k = static_cast<size_t>(bufferSize); k < buffer.size(); ++k)
            if (buffer[k] != '\xA5') __builtin_trap();   // written past the given size
        if (rc != 0 && rc != qx::COM_MULTILINE_RESPONSE && rc != qx::COM_BUFFER_OVERFLOW) break;
        if (rc != qx::COM_BUFFER_OVERFLOW && std::memchr(buffer.data(), '\0', bufferSize) == nullptr)
            __builtin_trap();
    }
    unsigned char bin[64];
    iface->ReceiveBinData(bin, 1);
    iface->ClearFIFOs();
    return 0;
}
