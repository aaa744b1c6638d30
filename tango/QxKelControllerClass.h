// The controller device class: its attributes, commands and device factory.
#pragma once

#include <tango.h>

#include "DeviceSupport.h"
#include "QxKelController.h"

namespace QxKelController_ns {

// Each macro defines an attribute class named after the attribute with Attrib appended, the names
// attribute_factory uses; the last argument is the Tango data type.
QX_READ_ATTR(QxKelController, Identification, Tango::DEV_STRING)
QX_READ_ATTR(QxKelController, Connected, Tango::DEV_BOOLEAN)
QX_READ_ATTR(QxKelController, SessionState, Tango::DEV_STRING)
QX_READ_ATTR(QxKelController, LastSessionEvent, Tango::DEV_STRING)
QX_READ_ATTR(QxKelController, LastError, Tango::DEV_STRING)

class CommandClass : public Tango::Command {
public:
    // OPERATOR is Tango's display level for the command, not an access check.
    CommandClass() : Command("Command", Tango::DEV_STRING, Tango::DEV_VOID, "a raw KEL2 command line", "", Tango::OPERATOR) {}
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any& in) override;
    // The command is allowed in every state, so it can be tried even in FAULT; Link() then rejects
    // it with the configuration problem.
    bool is_allowed(Tango::DeviceImpl*, const CORBA::Any&) override { return true; }
};

class QueryClass : public Tango::Command {
public:
    QueryClass() : Command("Query", Tango::DEV_STRING, Tango::DEV_STRING, "a raw KEL2 query line", "its whole answer", Tango::OPERATOR) {}
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any& in) override;
    bool is_allowed(Tango::DeviceImpl*, const CORBA::Any&) override { return true; }
};

// These define StopClass and ReconnectClass, the names that command_factory registers.
QX_VOID_CMD(QxKelController, Stop, stop)
QX_VOID_CMD(QxKelController, Reconnect, reconnect)

class QxKelControllerClass : public Tango::DeviceClass {
public:
    // init creates the single instance on the first call and returns the same one afterwards.
    static QxKelControllerClass* init(const char* name);
    static QxKelControllerClass* instance();

protected:
    explicit QxKelControllerClass(std::string& name);
    void command_factory() override;
    void attribute_factory(std::vector<Tango::Attr*>& att_list) override;
    void device_factory(const Tango::DevVarStringArray* devlist_ptr) override;

private:
    static QxKelControllerClass* _instance;
};

}  // namespace QxKelController_ns
