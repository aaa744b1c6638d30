// What the finders read from the wire and write for the caller: the answers of the three
// kinds of network endpoints, the text of a tested serial-device server, description lines.
// Pure functions of their input, so that every answer handler can be fed anything.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QX::generic_i {

// One found endpoint. Its description line carries address and port in round brackets, the
// form that a TCP/IP connection by description reads back; identifications made from a
// peer's text hold no round brackets and no control characters.
struct ControllerEntry {
    std::string identification;
    std::string address;
    uint16_t port = 0;

    std::string Description() const;
    bool operator==(const ControllerEntry&) const = default;
};

// Request ports and payloads of the three kinds.
inline constexpr uint16_t kUDPFinderPort = 50000;
inline constexpr uint16_t kXPortFinderPort = 30718;
inline constexpr uint16_t kUSRK3FinderPort = 1901;
std::vector<unsigned char> UDPRequest();
std::vector<unsigned char> XPortRequest();
std::vector<unsigned char> USRK3Request();

// Controller answer to the UDP request: "--" separated fields taken in pairs; each pair is one
// controller, its TCP port the number after the word "port" (requestPort when there is none).
// Pairs naming a port outside 1..65535 are dropped.
std::vector<ControllerEntry> ParseUDPAnswer(const std::string& sender, const std::string& answer,
                                            uint16_t requestPort = kUDPFinderPort);
// The answer with every run of three or more '-' made "--".
std::string CollapseDashes(const std::string& text);

// XPort answer: false for the 4-byte echo of the request, for an answer too short to hold the
// port, and for port 0.
bool ParseXPortAnswer(const std::string& sender, const unsigned char* data, size_t length, ControllerEntry& entry);

// USR-K3 module answer (at least 34 bytes):
//   [0] 0xFF  [1] 0x01  [2..7] MAC  [8..11] module IPv4 address  [12..31] name  [32..33] firmware
// The data port is asked for separately: USRK3PortQuery is sent to the module (port 1901),
//   query  [0] 0xFF  [1] 0x01  [2] 0x02  [3..8] MAC
//   answer [0] 0xFF  [1] 0x02  [2..7] MAC  [8..9] data port, big-endian (at least 10 bytes)
inline constexpr size_t kUSRK3AnswerMin = 34;
inline constexpr size_t kUSRK3PortAnswerMin = 10;
struct USRK3Module {
    ControllerEntry entry;         // identification "USR-K3: IP :a.b.c.d", the sender's address
    unsigned char mac[6] = {};
};
bool ParseUSRK3Answer(const std::string& sender, const unsigned char* data, size_t length, USRK3Module& module);
std::vector<unsigned char> USRK3PortQuery(const USRK3Module& module);
// The data port from an answer to USRK3PortQuery of this module; 0 when it is none.
uint16_t ParseUSRK3PortAnswer(const USRK3Module& module, const unsigned char* data, size_t length);

// Identification of a serial-device server whose controller answered "*IDN?": four
// comma-separated fields give "QX <model> SN <serial> -- listening on port <port> --";
// anything else is used as it came.
std::string IdentificationFromIDN(const std::string& idn, int port);

// The description lines joined by " \n" and ended by "\n"; empty for no entry.
std::string JoinDescriptions(const std::vector<ControllerEntry>& entries);

// Entries in their order, each description only once.
std::vector<ControllerEntry> RemoveDuplicates(const std::vector<ControllerEntry>& entries);

}  // namespace QX::generic_i
