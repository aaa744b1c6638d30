// Daisy chains: several controllers on one link. Device n on the chain gets every command
// as "n 0 <command>" and answers "0 n <answer>"; the link routes answer lines to the FIFO of
// the device they come from (the first line of an answer by its prefix, its further lines
// because the line before ended with a blank; see CInterface::EndDaisyChainAnswer for where
// such an answer ends). CDaisyChainDevice is one controller's view of
// the link: its sends carry the prefix, its reads take from its own FIFO and, while that is
// empty, pump the link so that lines for other devices never end its wait.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/Interface.h"

// Highest device number asked when no device knows "REG?": default 17, negatives become 0.
int SetDaisyChainScanMaxDeviceID(int maxId);   // returns the previous value
int GetDaisyChainScanMaxDeviceID();

// Identification answers of a scanned list, by device number (entries "<device n not
// connected>" left out).
std::vector<std::pair<int, std::string>> ConnectedDevicesOfList(const std::string& list);

class CDaisyChainDevice : public CInterface {
public:
    // Registers with the link; a null link leaves -4 in the port error, a number that is
    // open on the link already -52 (the device stays unusable).
    CDaisyChainDevice(std::shared_ptr<CInterface> link, int deviceNumber);
    ~CDaisyChainDevice() override;

    bool GetConnectParameters(InterfaceParameterRecord& record) override;
    int GetInterfaceType() override { return IF_TYPE_DAISYCHAIN; }
    bool SendString(const char* s) override;
    bool SendChar(char c) override;
    bool ReceiveString(char* buffer, bool wait) override;
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override;
    int GetDescription(char* buffer, int size) override;
    int getNrMessagesInFIFO(bool sleepIfEmpty) override;
    int getLengthOfNextMessageInFIFO() override;
    bool ReadWithTimeout(int milliseconds, bool countTimeouts) override;
    void BeginWriteBatch() override;
    bool EndWriteBatch() override;
    bool TryLockDaisyChain() override;
    void UnlockDaisyChain() override;
    bool IsDaisyChainLocked() override;
    bool TryLockDaisyChain(const void* owner) override;
    bool UnlockDaisyChain(const void* owner) override;
    bool IsDaisyChainLockedAgainst(const void* who) override;
    bool EnableReconnect(bool enable) override;
    // The link reconnects for all its devices: their sessions register with it.
    bool IsReconnecting() override;
    void AddReconnectObserver(std::shared_ptr<ReconnectObserver> observer) override;
    void RemoveReconnectObserver(const ReconnectObserver* observer) override;
    int SetNrTimeoutsBeforeClose(int count) override;
    void CloseInterface() override;
    void CancelPendingReads() override;
    bool IsDaisyChainDevice() override { return true; }

    int DeviceNumber() const { return m_DaisyDeviceNumber; }

protected:
    // Raw bytes (binary data) go to the link as they are.
    bool PortWrite(const unsigned char* data, int count) override;

private:
    std::shared_ptr<CInterface> Link() const;
    // Pumps the link until this device's FIFO satisfies have(), at most timeoutMs; a cancel of
    // this device's reads ends it with -1115.
    bool PumpLink(CInterface& link, const std::function<bool()>& have, int timeoutMs, bool countTimeouts);
    // A count of this device's FIFO (under its lock), looked at again after one short read
    // of the link when it is 0.
    int CountAfterLinkRead(const std::function<int()>& count);

    mutable std::mutex m_LinkMutex;
    std::shared_ptr<CInterface> m_Link;   // null once closed
    std::string m_Prefix;                 // "%d 0 "
    int m_LinkID = -1;
};
