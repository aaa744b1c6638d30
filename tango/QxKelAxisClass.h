// The axis device class: its attributes, commands and device factory.
#pragma once

#include <tango.h>

#include "DeviceSupport.h"
#include "QxKelAxis.h"

namespace QxKelAxis_ns {

// Each macro defines an attribute class for QxKelAxis, given the device class, the attribute name
// and the attribute's Tango data type.
QX_RW_ATTR(QxKelAxis, Position, Tango::DEV_DOUBLE)
QX_READ_ATTR(QxKelAxis, Target, Tango::DEV_DOUBLE)
QX_RW_ATTR(QxKelAxis, Velocity, Tango::DEV_DOUBLE)
QX_RW_ATTR(QxKelAxis, Acceleration, Tango::DEV_DOUBLE)
QX_RW_ATTR(QxKelAxis, Servo, Tango::DEV_BOOLEAN)
QX_READ_ATTR(QxKelAxis, OnTarget, Tango::DEV_BOOLEAN)
QX_READ_ATTR(QxKelAxis, Referenced, Tango::DEV_BOOLEAN)
QX_READ_ATTR(QxKelAxis, Unit, Tango::DEV_STRING)

// The travel range [minimum, maximum], where the controller reports one.
class LimitsAttrib : public Tango::SpectrumAttr {
public:
    // Limits is a read-only spectrum of at most two doubles, minimum then maximum; reading it
    // hands the Tango attribute to the device's read_Limits, which fills it.
    LimitsAttrib() : SpectrumAttr("Limits", Tango::DEV_DOUBLE, Tango::READ, 2) {}
    void read(Tango::DeviceImpl* dev, Tango::Attribute& att) override { static_cast<QxKelAxis*>(dev)->read_Limits(att); }
    // Always allowed, so read_Limits is reached in every device state.
    bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }
};

QX_VOID_CMD(QxKelAxis, Stop, stop)
QX_VOID_CMD(QxKelAxis, Reference, reference)

class MoveRelativeClass : public Tango::Command {
public:
    MoveRelativeClass()
        : Command("MoveRelative", Tango::DEV_DOUBLE, Tango::DEV_VOID, "distance from the current target", "", Tango::OPERATOR) {}
    // extract reads the double from the CORBA Any. An empty Any is returned because the command's
    // output type is DEV_VOID.
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any& in) override {
        Tango::DevDouble argin;
        extract(in, argin);
        static_cast<QxKelAxis*>(dev)->move_relative(argin);
        return new CORBA::Any();
    }
    bool is_allowed(Tango::DeviceImpl*, const CORBA::Any&) override { return true; }
};

// Singleton DeviceClass: init creates the one instance, and Tango then calls the three factories
// to build the command list, the attribute list and the axis devices.
class QxKelAxisClass : public Tango::DeviceClass {
public:
    static QxKelAxisClass* init(const char* name);

protected:
    explicit QxKelAxisClass(std::string& name) : Tango::DeviceClass(name) {}
    void command_factory() override;
    void attribute_factory(std::vector<Tango::Attr*>& att_list) override;
    void device_factory(const Tango::DevVarStringArray* devlist_ptr) override;

private:
    static QxKelAxisClass* _instance;
};

}  // namespace QxKelAxis_ns
