// The axis device: one axis of a controller device of the same server.
#pragma once

#include <tango.h>

#include <memory>
#include <mutex>
#include <string>

#include "ControllerLink.h"
#include "QX_KEL2_DLL.h"

namespace QxKelAxis_ns {

class QxKelAxis : public Tango::Device_5Impl {
public:
    QxKelAxis(Tango::DeviceClass* cl, std::string& s);
    QxKelAxis(Tango::DeviceClass* cl, const char* s);
    QxKelAxis(Tango::DeviceClass* cl, const char* s, const char* d);
    ~QxKelAxis() override { delete_device(); }

    void delete_device() override;
    void init_device() override;
    void get_device_property();
    void always_executed_hook() override {}

    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;

    void read_Position(Tango::Attribute& attr);
    void write_Position(Tango::WAttribute& attr);
    void read_Target(Tango::Attribute& attr);
    void read_Velocity(Tango::Attribute& attr);
    void write_Velocity(Tango::WAttribute& attr);
    void read_Acceleration(Tango::Attribute& attr);
    void write_Acceleration(Tango::WAttribute& attr);
    void read_Servo(Tango::Attribute& attr);
    void write_Servo(Tango::WAttribute& attr);
    void read_OnTarget(Tango::Attribute& attr);
    void read_Referenced(Tango::Attribute& attr);
    void read_Limits(Tango::Attribute& attr);
    void read_Unit(Tango::Attribute& attr);

    void stop();
    void reference();
    void move_relative(Tango::DevDouble argin);

    // Device properties.
    std::string controller;
    std::string axis;

private:
    void Evaluate(Tango::DevState& state, std::string& status);
    void OnCycle();
    // The link, or a Tango exception naming why the axis cannot be used now.
    qxtango::ControllerLink& Usable(const char* what);
    double ReadDouble(const char* what, BOOL (*query)(int, const char*, double*));
    void WriteDouble(Tango::WAttribute& attr, const char* what, BOOL (*command)(int, const char*, const double*));
    bool ReadBool(const char* what, BOOL (*query)(int, const char*, BOOL*));
    void ConfigureEvents(int periodMs);

    std::shared_ptr<qxtango::ControllerLink> m_Link;
    std::string m_Problem;   // why the axis cannot run at all (its properties)
    int m_Listener = 0;
    std::mutex m_ReadLock;
    std::string m_Status;

    Tango::DevDouble m_Double = 0;
    Tango::DevDouble m_Limits[2] = {0, 0};
    Tango::DevBoolean m_Bool = false;
    Tango::DevString m_String = nullptr;

    // What the last events carried (link thread only).
    Tango::DevState m_PushedState = Tango::UNKNOWN;
    bool m_PushedValid = false;
    Tango::DevDouble m_PushedPosition = 0;
    Tango::DevBoolean m_PushedOnTarget = false;
};

}  // namespace QxKelAxis_ns
