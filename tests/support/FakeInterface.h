// In-memory link for tests of the layers above the interfaces: records what was sent and
// answers through a responder, feeding the answer bytes through the real line assembler.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/Interface.h"

class FakeInterface : public CInterface {
public:
    using Responder = std::function<std::optional<std::string>(const std::string& sent)>;

    explicit FakeInterface(int timeoutMs = IF_DEFAULT_TIMEOUT_MS);
    ~FakeInterface() override;

    // Every sent line (termination stripped) and every single character, in order.
    std::vector<std::string> Sent() const;
    void ClearSent();

    // The answer to each send, fed synchronously after it; nullopt = no answer.
    void SetResponder(Responder responder);
    // Exact-match table; commands not in it get no answer.
    void Script(std::vector<std::pair<std::string, std::string>> commandToAnswer);
    // Bytes arriving from the "controller" (may be called from any thread).
    void Feed(const std::string& bytes);

    void SetConnected(bool connected);
    int CloseCount() const;

    // CInterface
    bool GetConnectParameters(InterfaceParameterRecord& record) override;
    int GetInterfaceType() override { return IF_TYPE_TCPIP; }
    bool SendString(const char* s) override;
    bool SendChar(char c) override;
    bool SendBinData(const unsigned char* data, int count) override;
    bool ReceiveString(char* buffer, bool wait) override;
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override;
    int GetDescription(char* buffer, int size) override;
    void CloseInterface() override;

private:
    bool Transmit(const std::string& recorded);

    mutable std::mutex m_fakeMutex;   // sent list, responder, flags
    std::mutex m_exchangeMutex;       // one send-and-answer at a time
    std::vector<std::string> m_sent;
    Responder m_responder;
    bool m_connected = true;
    int m_closeCount = 0;
};
