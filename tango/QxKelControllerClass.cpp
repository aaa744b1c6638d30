/*
 * Singleton DeviceClass for the controller devices. init makes the one instance, and Tango then
 * calls command_factory, attribute_factory and device_factory. These register four commands, five
 * attributes and one QxKelController per configured name. CommandClass and QueryClass unwrap their
 * string argument and call the device.
 */
#include "QxKelControllerClass.h"

namespace QxKelController_ns {

QxKelControllerClass* QxKelControllerClass::_instance = nullptr;

QxKelControllerClass::QxKelControllerClass(std::string& name) : Tango::DeviceClass(name) {}

QxKelControllerClass* QxKelControllerClass::init(const char* name) {
    if (!_instance) {
        std::string s(name);
        _instance = new QxKelControllerClass(s);
    }
    return _instance;
}

// If init has not run, this ends the process instead of returning null.
QxKelControllerClass* QxKelControllerClass::instance() {
    if (!_instance) {
        std::cerr << "QxKelControllerClass is not initialised" << std::endl;
        std::exit(-1);
    }
    return _instance;
}

// The extracted string is passed on as it is; command treats a null pointer as an empty line.
CORBA::Any* CommandClass::execute(Tango::DeviceImpl* dev, const CORBA::Any& in) {
    Tango::DevString argin;
    extract(in, argin);
    static_cast<QxKelController*>(dev)->command(argin);
    return new CORBA::Any();
}

CORBA::Any* QueryClass::execute(Tango::DeviceImpl* dev, const CORBA::Any& in) {
    Tango::DevString argin;
    extract(in, argin);
    return insert(static_cast<QxKelController*>(dev)->query(argin));
}

void QxKelControllerClass::command_factory() {
    command_list.push_back(new CommandClass());
    command_list.push_back(new QueryClass());
    command_list.push_back(new StopClass());
    command_list.push_back(new ReconnectClass());
}

void QxKelControllerClass::attribute_factory(std::vector<Tango::Attr*>& att_list) {
    att_list.push_back(new IdentificationAttrib());
    att_list.push_back(new ConnectedAttrib());
    att_list.push_back(new SessionStateAttrib());
    att_list.push_back(new LastSessionEventAttrib());
    att_list.push_back(new LastErrorAttrib());
}

void QxKelControllerClass::device_factory(const Tango::DevVarStringArray* devlist_ptr) {
    for (unsigned long i = 0; i < devlist_ptr->length(); i++)
        device_list.push_back(new QxKelController(this, (*devlist_ptr)[i]));
    // This walks back over the devices just appended: i from 1 to n picks device_list[size-i],
    // covering exactly the n new ones. With size 5 and 2 new devices, it picks indices 4 and 3.
    // Without a database, or with a file database, the name is given to export_device explicitly.
    for (unsigned long i = 1; i <= devlist_ptr->length(); i++) {
        QxKelController* dev = static_cast<QxKelController*>(device_list[device_list.size() - i]);
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb) export_device(dev);
        else export_device(dev, dev->get_name().c_str());
    }
}

}  // namespace QxKelController_ns
