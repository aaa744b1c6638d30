// The controller device: one link, its identification and state, raw commands and queries,
// stop and reconnect.
#pragma once

#include <tango.h>

#include <memory>
#include <mutex>
#include <string>

#include "ControllerLink.h"

namespace QxKelController_ns {

// One Tango device per controller. The three constructors differ only in how the name and
// description are given, and each runs init_device.
class QxKelController : public Tango::Device_5Impl {
public:
    QxKelController(Tango::DeviceClass* cl, std::string& s);
    QxKelController(Tango::DeviceClass* cl, const char* s);
    QxKelController(Tango::DeviceClass* cl, const char* s, const char* d);
    // The destructor releases the link and the string buffer through delete_device, the same path
    // a Tango Init takes before init_device.
    ~QxKelController() override { delete_device(); }

    void delete_device() override;
    void init_device() override;
    void get_device_property();
    void always_executed_hook() override {}

    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;

    void read_Identification(Tango::Attribute& attr);
    void read_Connected(Tango::Attribute& attr);
    void read_SessionState(Tango::Attribute& attr);
    void read_LastSessionEvent(Tango::Attribute& attr);
    void read_LastError(Tango::Attribute& attr);

    void command(Tango::DevString argin);
    Tango::DevString query(Tango::DevString argin);
    void stop();
    void reconnect();

    // Device properties.
    std::string connection;
    // These defaults are restored by init_device before the properties are read; EventPeriod must
    // lie between 10 and 60000 ms.
    Tango::DevLong eventPeriodMs = 100;
    Tango::DevLong timeoutMs = 3000;

private:
    void Evaluate(Tango::DevState& state, std::string& status);
    void OnCycle();
    void OnSessionEvent(const qxtango::SessionEvent& e);
    void PushSessionState(const std::string& state);
    qxtango::ControllerLink& Link();

    // The link is shared with LinkRegistry, so axis devices can still hold it after this pointer
    // is reset. It is null whenever m_Problem stopped the start.
    std::shared_ptr<qxtango::ControllerLink> m_Link;
    std::string m_Problem;   // why the device cannot run at all (its properties)
    // Handles returned by AddListener and AddSessionListener, which delete_device needs to remove
    // the listeners again.
    int m_Listener = 0;
    int m_SessionListener = 0;
    std::string m_PushedSession;   // the SessionState pushed last (link thread only)
    // Both are handed to KeptStatus, which keeps the text that dev_status returns.
    std::mutex m_ReadLock;
    std::string m_Status;
    // Buffers reused by the read methods: an attribute is set from them, so they must outlive the
    // read call.
    Tango::DevString m_String = nullptr;
    Tango::DevBoolean m_Bool = false;
    Tango::DevState m_PushedState = Tango::UNKNOWN;
};

}  // namespace QxKelController_ns
