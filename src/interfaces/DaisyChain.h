// Daisy chains: several controllers on one link. Device n on the chain gets every command
// as "n 0 <command>" and answers "0 n <answer>"; the link's chain router hands answer lines to
// the device they come from (the first line of an answer by its prefix, its further lines
// because the line before ended with a blank; see ChainRouter.h for where such an answer
// ends). CDaisyChainDevice is one controller's view of the link: a CPortLink over its chain
// device port (ChainDevicePort.h), the router's client.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/ChainDevicePort.h"
#include "interfaces/Interface.h"
#include "interfaces/PortLink.h"

// Highest device number asked when no device knows "REG?": default 17, negatives become 0.
int SetDaisyChainScanMaxDeviceID(int maxId);   // returns the previous value
int GetDaisyChainScanMaxDeviceID();

// Identification answers of a scanned list, by device number (entries "<device n not
// connected>" left out).
std::vector<std::pair<int, std::string>> ConnectedDevicesOfList(const std::string& list);

class CDaisyChainDevice : public CPortLink {
public:
    // A device on link (a port of its own, registered with the link's router); a null link
    // leaves -4 in the port error, a number that is open on the link already -52 (the device
    // stays unusable).
    CDaisyChainDevice(std::shared_ptr<CInterface> link, int deviceNumber);
    ~CDaisyChainDevice() override;

    int DeviceNumber() const { return m_DaisyDeviceNumber; }
    bool IsDaisyChainDevice() override { return true; }

    // What is not a slot of its port: the link's services, shared by all devices of the chain.
    // Nothing goes onto the wire to clear a device: a clearing command would take another
    // device's error state. Late lines of this device are read away and dropped.
    bool ClearBuffers(int* pError) override;
    // A device reopens with its link, never alone.
    bool Reopen() override { return false; }
    // Raw bytes (binary data) go to the link as they are, without the device's prefix.
    bool SendBinData(const unsigned char* data, int count) override;
    // The link batches the writes of a command frame (a device's writes are the link's).
    void BeginWriteBatch() override;
    bool EndWriteBatch() override;
    // The chain lock is the link's.
    bool TryLockDaisyChain() override;
    void UnlockDaisyChain() override;
    bool IsDaisyChainLocked() override;
    bool TryLockDaisyChain(const void* owner) override;
    bool UnlockDaisyChain(const void* owner) override;
    bool IsDaisyChainLockedAgainst(const void* who) override;
    // The link reconnects once for all its devices: their sessions register with it.
    bool EnableReconnect(bool enable) override;
    bool IsReconnecting() override;
    void AddReconnectObserver(std::shared_ptr<ReconnectObserver> observer) override;
    void RemoveReconnectObserver(const ReconnectObserver* observer) override;
    int SetNrTimeoutsBeforeClose(int count) override;

protected:
    // The wait for an answer is over: lines without prefix that come later are no longer
    // this device's.
    bool OnReceiveTimeout() override;
    // Lines delivered to the port and not read yet are dropped with the device's input.
    void DiscardPendingInput() override;
    // The link counts the time-outs of its devices' reads (SetNrTimeoutsBeforeClose).
    void OnReadOutcome(int code, bool countTimeouts) override;

private:
    CChainDevicePort& ChainPort() { return static_cast<CChainDevicePort&>(Port()); }
    std::shared_ptr<CInterface> Link() { return ChainPort().Link(); }
};
