// Test double of the PCI/SPI card library, backed by kelsim: QX_TEST_PCI_CARDS cards (default
// 1), each connection a socket to 127.0.0.1:QX_TEST_PCI_PORT. Commands go to kelsim as they
// are; an answer is reported once it is whole (its last line ends without a blank before the
// line feed). Tests reach the pcidouble_* functions through dlopen of the same file. Built a
// second time without SPI_GetError (QX_DOUBLE_INCOMPLETE).
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "DoubleSupport.h"
#include "interfaces/PciSpiDriver.h"

using double_support::Recorder;

namespace {

// One SPI_ConnectSPI connection. error holds its last failure, which SPI_GetError returns.
struct Connection {
    int fd = -1;
    std::string input;    // from kelsim, not yet part of a whole answer
    std::string answer;   // the whole answer being fetched
    int error = 0;
};

std::mutex g_mutex;
std::map<int, Connection> g_connections;
int g_nextId = 1;
// Failures that belong to no connection, namely those of SPI_ConnectSPI. SPI_GetError returns this
// value for an unknown id, and a later successful connect does not reset it.
int g_libraryError = 0;
// Copied before the card number is checked, so even a connect refused with SPI_ERR_NO_CARD shows
// up here.
SPI_CardSettings g_lastSettings{};
Recorder g_recorder;

int Cards() {
    const char* c = std::getenv("QX_TEST_PCI_CARDS");
    return c ? std::atoi(c) : 1;
}

// The length of the first whole answer in text, 0 when none is whole yet.
size_t WholeAnswer(const std::string& text) {
    // A line feed preceded by a blank continues the answer. For "A \nB\nC", the line feed at 2
    // follows a blank and the one at 4 follows 'B', so the result is 5. A lone "\n" gives 1.
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', lf + 1))
        if (lf == 0 || text[lf - 1] != ' ') return lf + 1;
    return 0;
}

// Returns the injected error code, or -1 when none was asked for, and consumes the request.
int Injected(const char* function) { return g_recorder.TakeFailure(function); }

} // namespace

extern "C" {

__attribute__((visibility("default"))) void pcidouble_FailNext(const char* function, int error) {
    g_recorder.FailNext(function, error);
}
__attribute__((visibility("default"))) int pcidouble_TakeCalls(char* buffer, int size) {
    return g_recorder.TakeCalls(buffer, size);
}
__attribute__((visibility("default"))) void pcidouble_LastSettings(SPI_CardSettings* settings) {
    std::lock_guard<std::mutex> lk(g_mutex);
    *settings = g_lastSettings;
}

__attribute__((visibility("default"))) int SPI_GetCardCount() {
    g_recorder.Call("SPI_GetCardCount()");
    return Cards();
}

__attribute__((visibility("default"))) int SPI_GetCardDescription(int cardNo, char* buffer, int size) {
    g_recorder.Call("SPI_GetCardDescription(" + std::to_string(cardNo) + ")");
    if (cardNo < 0 || cardNo >= Cards()) return pcispi::SPI_ERR_NO_CARD;
    if (buffer == nullptr || size < 1) return pcispi::SPI_ERR_ARGUMENT;
    // snprintf truncates the text to size - 1 characters and always terminates it.
    std::snprintf(buffer, static_cast<size_t>(size), "SPI test card %d", cardNo);
    return pcispi::SPI_OK;
}

__attribute__((visibility("default"))) int SPI_ConnectSPI(const SPI_CardSettings* settings, int* connectionId) {
    g_recorder.Call("SPI_ConnectSPI(" + std::to_string(settings ? settings->CardNo : -1) + ")");
    std::lock_guard<std::mutex> lk(g_mutex);
    // Injected failures and the checks below all land in g_libraryError, since no connection
    // exists yet.
    if (int e = Injected("SPI_ConnectSPI"); e >= 0) return g_libraryError = e;
    if (settings == nullptr || connectionId == nullptr) return g_libraryError = pcispi::SPI_ERR_ARGUMENT;
    g_lastSettings = *settings;
    if (settings->CardNo < 0 || settings->CardNo >= Cards()) return g_libraryError = pcispi::SPI_ERR_NO_CARD;
    Connection c;
    c.fd = double_support::ConnectSim("QX_TEST_PCI_PORT");
    if (c.fd < 0) return g_libraryError = pcispi::SPI_ERR_IO;
    *connectionId = g_nextId++;
    g_connections[*connectionId] = c;
    return pcispi::SPI_OK;
}

__attribute__((visibility("default"))) int SPI_CloseConnection(int id) {
    g_recorder.Call("SPI_CloseConnection(" + std::to_string(id) + ")");
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_connections.find(id);
    // An unknown id does not change any stored error.
    if (it == g_connections.end()) return pcispi::SPI_ERR_CONNECTION;
    ::close(it->second.fd);
    g_connections.erase(it);
    return pcispi::SPI_OK;
}

__attribute__((visibility("default"))) int SPI_KelCommandset(int id, const char* command) {
    g_recorder.Call("SPI_KelCommandset(" + std::to_string(id) + ", \"" + (command ? command : "") + "\")");
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_connections.find(id);
    if (it == g_connections.end()) return pcispi::SPI_ERR_CONNECTION;
    // A failure is injected only once the id is known. It is stored in the connection's error.
    if (int e = Injected("SPI_KelCommandset"); e >= 0) return it->second.error = e;
    // The command is sent exactly as given, with no line end added.
    if (command == nullptr || !double_support::SendAll(it->second.fd, command, std::strlen(command)))
        return it->second.error = pcispi::SPI_ERR_IO;
    return pcispi::SPI_OK;
}

__attribute__((visibility("default"))) int SPI_KelGetAnswerSize(int id, int* size) {
    g_recorder.Call("SPI_KelGetAnswerSize(" + std::to_string(id) + ")");
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_connections.find(id);
    if (it == g_connections.end()) return pcispi::SPI_ERR_CONNECTION;
    Connection& c = it->second;
    if (int e = Injected("SPI_KelGetAnswerSize"); e >= 0) return c.error = e;
    // Drains whatever kelsim has sent so far, without waiting.
    while (double_support::ReadSome(c.fd, c.input, 0)) {
    }
    // A new answer is taken only once the previous one has been fetched completely. Until then the
    // size of the rest is reported again. If nothing is whole yet, the size is 0 and the partial
    // text stays in input.
    if (c.answer.empty()) {
        const size_t n = WholeAnswer(c.input);
        c.answer = c.input.substr(0, n);
        c.input.erase(0, n);
    }
    *size = static_cast<int>(c.answer.size());
    return pcispi::SPI_OK;
}

__attribute__((visibility("default"))) int SPI_KelGetAnswer(int id, char* buffer, int size) {
    g_recorder.Call("SPI_KelGetAnswer(" + std::to_string(id) + ", " + std::to_string(size) + ")");
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_connections.find(id);
    if (it == g_connections.end()) return pcispi::SPI_ERR_CONNECTION;
    Connection& c = it->second;
    if (int e = Injected("SPI_KelGetAnswer"); e >= 0) return c.error = e;
    if (buffer == nullptr || size < 1) return c.error = pcispi::SPI_ERR_ARGUMENT;
    // At most size - 1 bytes are copied. With a 10-byte answer and size 4, 3 bytes go out and 7
    // wait for the next call.
    const size_t n = std::min(c.answer.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, c.answer.data(), n);
    buffer[n] = 0;
    c.answer.erase(0, n);
    return pcispi::SPI_OK;
}

#ifndef QX_DOUBLE_INCOMPLETE
__attribute__((visibility("default"))) int SPI_GetError(int id) {
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_connections.find(id);
    // Reading the error does not clear it.
    return it == g_connections.end() ? g_libraryError : it->second.error;
}
#endif

} // extern "C"
