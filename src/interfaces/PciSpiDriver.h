// The PCI/SPI card library's C interface, defined by this library: the link and the test
// double of the card library both use these prototypes. The card takes whole commands and
// returns whole answers; every function returns 0 or an error number of the card library
// (SPI_GetError tells the last one of a connection, or of the library for -1).
#pragma once
#include <cstdint>

extern "C" {

// The card settings of a connection, in the order of the parameter record's PCI group
// (which holds the structure version first).
struct SPI_CardSettings {
    int32_t CardNo;                      // card number, 0 = first card
    int32_t Speed;                       // bus clock setting
    int32_t TriggerTime;
    int32_t AxisCount;
    int32_t MODE_CS;                     // chip-select mode
    int32_t Autonegotiation;
    int32_t MODE_LatchOnFallingEdge;
    int32_t MODE_OutputOnFallingEdge;
    int32_t MODE_UseDCLK;
};

// Number of cards in the system (0 or more), or a negative error number.
using SPI_GetCardCount_t = int (*)();
// The description of card cardNo, NUL-terminated, cut to size.
using SPI_GetCardDescription_t = int (*)(int cardNo, char* buffer, int size);
using SPI_ConnectSPI_t = int (*)(const SPI_CardSettings* settings, int* connectionId);
using SPI_CloseConnection_t = int (*)(int connectionId);
// One command, passed to the controller as it is (a line with its line feed, or one character).
using SPI_KelCommandset_t = int (*)(int connectionId, const char* command);
// Characters of the answer waiting (0: none yet). An answer is complete when it is reported.
using SPI_KelGetAnswerSize_t = int (*)(int connectionId, int* size);
// Moves up to size - 1 characters of the waiting answer into buffer (NUL-terminated); what
// does not fit stays for the next call.
using SPI_KelGetAnswer_t = int (*)(int connectionId, char* buffer, int size);
using SPI_GetError_t = int (*)(int connectionId);

} // extern "C"

namespace pcispi {

#define QX_PCI_SPI_FUNCTIONS(X)                                                               \
    X(SPI_KelCommandset) X(SPI_KelGetAnswer) X(SPI_KelGetAnswerSize) X(SPI_GetCardCount)      \
    X(SPI_GetCardDescription) X(SPI_ConnectSPI) X(SPI_CloseConnection) X(SPI_GetError)

enum Function : int {
#define QX_PCI_SPI_ENUM(name) fn_##name,
    QX_PCI_SPI_FUNCTIONS(QX_PCI_SPI_ENUM)
#undef QX_PCI_SPI_ENUM
    kFunctionCount
};

// Error numbers of the card library.
constexpr int SPI_OK = 0;
constexpr int SPI_ERR_NO_CARD = 1;         // no card with this number
constexpr int SPI_ERR_CONNECTION = 2;      // unknown or closed connection
constexpr int SPI_ERR_IO = 3;              // the card did not take or give the data
constexpr int SPI_ERR_ARGUMENT = 4;

} // namespace pcispi
