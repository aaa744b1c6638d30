/*
 * Decodes the finders' datagrams into ControllerEntry values and formats entries for the caller;
 * every function works only on its arguments, apart from one static regex and logging. UDP text
 * answers go through CollapseDashes and ParseUDPAnswer, XPort and USR-K3 binary answers are read
 * at fixed offsets, and IdentificationFromIDN rewrites a "*IDN?" reply. OneLine cleans peer text
 * so that the last round brackets of Description still hold address and port, and JoinDescriptions
 * and RemoveDuplicates both work on those description lines.
 */
#include "discovery/DiscoveryAnswers.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "logging/QXLogger.h"

namespace QX::generic_i {

namespace {

// A description is one line of the list, and its last round brackets hold address and port:
// control characters of a peer's text become blanks, its round brackets square ones.
std::string OneLine(std::string text) {
    // Example: "A(1)\n" becomes "A[1] ".
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        else if (c == '(') c = '[';
        else if (c == ')') c = ']';
    }
    return text;
}

std::string Trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    // Text made only of blanks gives an empty string.
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string DottedQuad(const unsigned char* b) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

// The number after "port" in a pair's text: requestPort when there is none, -1 when it names
// no TCP port.
long PortOfPair(const std::string& text, uint16_t requestPort) {
    // The greedy ".*" makes the last "port" after the first "--" count. Example: "C-863--listening
    // on port 50001--" gives 50001; "port" followed by no digits gives requestPort.
    static const boost::regex pattern("--.*port[ \t\n\r\f\v]*([0-9]*)");
    boost::smatch m;
    try {
        if (!boost::regex_search(text, m, pattern) || m[1].length() == 0) return requestPort;
    } catch (const std::exception&) {   // the matcher's own limits
        return -1;
    }
    const std::string digits = m[1].str();
    // More than five digits is rejected before std::stol, so the conversion cannot overflow.
    if (digits.size() > 5) return -1;
    long port = std::stol(digits);
    // "0" and "70000" both give -1, and the caller drops the pair.
    return (port >= 1 && port <= 65535) ? port : -1;
}

}  // namespace

std::string ControllerEntry::Description() const {
    return identification + " (" + address + ":" + std::to_string(port) + ")";
}

std::vector<unsigned char> UDPRequest() { return {'Q', 'X'}; }
std::vector<unsigned char> XPortRequest() { return {0x00, 0x00, 0x00, 0xF8}; }
std::vector<unsigned char> USRK3Request() { return {0xFF, 0x01, 0x01, 0x02}; }

std::string CollapseDashes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '-') {
            out += text[i++];
            continue;
        }
        size_t run = 0;
        while (i < text.size() && text[i] == '-') ++i, ++run;
        // Runs of one or two dashes stay as they are: "a---b-c" becomes "a--b-c".
        out.append(run >= 3 ? 2 : run, '-');
    }
    return out;
}

std::vector<ControllerEntry> ParseUDPAnswer(const std::string& sender, const std::string& answer, uint16_t requestPort) {
    const std::string text = CollapseDashes(answer);
    std::vector<std::string> fields;
    // Empty fields between separators are skipped, so the pairing below counts only non-empty
    // fields.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find("--", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) fields.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    std::vector<ControllerEntry> entries;
    // Fields go in pairs; an odd last field is dropped. Example: "C-863--port 50000--E-873--port
    // 50001--" gives two entries.
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        // The pair is rejoined with "--" so PortOfPair finds the "--" its pattern needs before
        // "port".
        const std::string identification = fields[i] + "--" + fields[i + 1] + "--";
        const long port = PortOfPair(identification, requestPort);
        QXLOG_DEBUG("CnUDPFinderThread::CreateControllerVector(\"%s\", %s)", identification.c_str(), sender.c_str());
        if (port < 0) {
            QXLOG_WARN("CnUDPFinderThread::CreateControllerVector() no TCP port in \"%s\": dropped", identification.c_str());
            continue;
        }
        // The sender's address is used, not any address the text names.
        entries.push_back({OneLine(identification), sender, static_cast<uint16_t>(port)});
    }
    return entries;
}

bool ParseXPortAnswer(const std::string& sender, const unsigned char* data, size_t length, ControllerEntry& entry) {
    if (length == 4) return false;   // our own request, seen again
    // 26 bytes are needed to read data[25].
    if (length < 26) {
        QXLOG_DEBUG("CnXPortFinderThread: answer of %d bytes ignored", static_cast<int>(length));
        return false;
    }
    // Little-endian: bytes 0x10, 0x27 give 0x2710 = 10000.
    const uint16_t port = static_cast<uint16_t>(data[24] + 256 * data[25]);
    if (port == 0) return false;
    // The IPv4 address the answer carries goes only into the identification; the entry connects to
    // the sender.
    entry.identification = "XPort: IP :" + DottedQuad(data + 4);
    entry.address = sender;
    entry.port = port;
    return true;
}

bool ParseUSRK3Answer(const std::string& sender, const unsigned char* data, size_t length, USRK3Module& module) {
    // The minimum length guarantees the MAC at 2..7 and the address at 8..11 can be read.
    if (length < kUSRK3AnswerMin || data[0] != 0xFF || data[1] != 0x01) return false;
    std::memcpy(module.mac, data + 2, sizeof module.mac);
    module.entry.identification = "USR-K3: IP :" + DottedQuad(data + 8);
    module.entry.address = sender;
    // The data port is unknown until FindPort asks for it.
    module.entry.port = 0;
    return true;
}

std::vector<unsigned char> USRK3PortQuery(const USRK3Module& module) {
    // Three header bytes plus the six MAC bytes, nine in all.
    std::vector<unsigned char> query(3 + sizeof module.mac);
    query[0] = 0xFF;
    query[1] = 0x01;
    query[2] = 0x02;
    std::memcpy(query.data() + 3, module.mac, sizeof module.mac);
    return query;
}

uint16_t ParseUSRK3PortAnswer(const USRK3Module& module, const unsigned char* data, size_t length) {
    if (length < kUSRK3PortAnswerMin || data[0] != 0xFF || data[1] != 0x02) return 0;
    if (std::memcmp(data + 2, module.mac, sizeof module.mac) != 0) return 0;
    // Big-endian: bytes 0x10, 0x27 give 0x1027 = 4135.
    return static_cast<uint16_t>(data[8] << 8 | data[9]);
}

std::string IdentificationFromIDN(const std::string& idn, int port) {
    const std::string text = Trim(idn);
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        size_t end = text.find(',', start);
        // Each field is trimmed. Example: "QX,E-873, 012345 ,1.0" with port 23 gives "QX E-873 SN
        // 012345 -- listening on port 23 --".
        fields.push_back(Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Any other number of fields, including an answer without commas, keeps the whole trimmed
    // text.
    if (fields.size() != 4) return OneLine(text);
    return OneLine("QX " + fields[1] + " SN " + fields[2] + " -- listening on port " + std::to_string(port) + " --");
}

std::string JoinDescriptions(const std::vector<ControllerEntry>& entries) {
    std::string list;
    for (const ControllerEntry& e : entries) {
        // The separator goes before every line but the first.
        if (!list.empty()) list += " \n";
        list += e.Description();
    }
    if (!list.empty()) list += "\n";
    return list;
}

std::vector<ControllerEntry> RemoveDuplicates(const std::vector<ControllerEntry>& entries) {
    std::vector<ControllerEntry> unique;
    std::unordered_set<std::string> seen;
    for (const ControllerEntry& e : entries)
        if (seen.insert(e.Description()).second) unique.push_back(e);
    return unique;
}

}  // namespace QX::generic_i
