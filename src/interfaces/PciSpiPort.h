// The PCI/SPI port: a controller card on the PCI bus, through the card library (loaded at run
// time, once per process; its calls in PciSpiDriver.h). The card takes whole commands and
// returns whole answers: a write is one command, a read waits until the card holds an answer
// and fetches a piece of it. The port cannot be woken: its reader waits in short slices.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "interfaces/PciSpiDriver.h"
#include "interfaces/Port.h"

class CPciSpiPort : public LinkPort {
public:
    explicit CPciSpiPort(const SPI_CardSettings& settings) : m_Settings(settings) {}
    ~CPciSpiPort() override { Close(); }

    // Loads the card library (once per process); false when it or one of its functions is
    // missing. Also the availability probe of the PCI/SPI type.
    static bool LoadDLL();
    // The cards as a device list (descriptions, " \n" between them, "\n" at the end); the
    // number of cards, or a negative error code (-5: the list does not fit).
    static int EnumerateDevices(char* buffer, int size);
    // The settings of the parameter record's PCI group (version, then the settings in order).
    static SPI_CardSettings SettingsFromRecord(const InterfaceParameterRecord& record);

    // Connects to the card: 0, -33 without the card library, -1014 when the card refuses.
    int Open() override;
    void Close() override;
    // One command; the card takes text (a NUL in it: -1).
    int Write(const unsigned char* data, int count, int timeoutMs) override;
    // Waits until the card holds an answer, then fetches a piece of it. A card that no longer
    // tells what it holds is closed (-4): answers could only be lost or mixed up.
    int Read(int timeoutMs, const InputSink& sink) override;
    bool Wake() override { return false; }
    int Usable() override;
    int Describe(char* buffer, int size) override;
    bool ReopenParameters(InterfaceParameterRecord& record) override;

    // Fetches and drops the answers the card holds (stale ones never feed a later command).
    void DiscardAnswers();

private:
    // The size of the answer waiting; false (and the port closed) when the card cannot tell.
    bool AnswerSize(int& size);

    SPI_CardSettings m_Settings{};
    std::atomic<int> m_Connection{-1};
    std::string m_CardDescription;
};
