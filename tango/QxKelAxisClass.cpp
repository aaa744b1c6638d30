/*
 * Tango class singleton for the axis devices: it registers the Stop, Reference and MoveRelative
 * commands and nine attributes, and creates and exports one QxKelAxis per configured device name.
 */
#include "QxKelAxisClass.h"

namespace QxKelAxis_ns {

QxKelAxisClass* QxKelAxisClass::_instance = nullptr;

QxKelAxisClass* QxKelAxisClass::init(const char* name) {
    // Only the first call creates the instance; later calls return it and ignore their name.
    if (!_instance) {
        std::string s(name);
        _instance = new QxKelAxisClass(s);
    }
    return _instance;
}

void QxKelAxisClass::command_factory() {
    command_list.push_back(new StopClass());
    command_list.push_back(new ReferenceClass());
    command_list.push_back(new MoveRelativeClass());
}

void QxKelAxisClass::attribute_factory(std::vector<Tango::Attr*>& att_list) {
    att_list.push_back(new PositionAttrib());
    att_list.push_back(new TargetAttrib());
    att_list.push_back(new VelocityAttrib());
    att_list.push_back(new AccelerationAttrib());
    att_list.push_back(new ServoAttrib());
    att_list.push_back(new OnTargetAttrib());
    att_list.push_back(new ReferencedAttrib());
    att_list.push_back(new LimitsAttrib());
    att_list.push_back(new UnitAttrib());
}

void QxKelAxisClass::device_factory(const Tango::DevVarStringArray* devlist_ptr) {
    for (unsigned long i = 0; i < devlist_ptr->length(); i++)
        device_list.push_back(new QxKelAxis(this, (*devlist_ptr)[i]));
    // Export runs only after all devices exist; index size()-i walks the entries just appended,
    // last to first, passing the name explicitly when there is no database or a file database.
    for (unsigned long i = 1; i <= devlist_ptr->length(); i++) {
        QxKelAxis* dev = static_cast<QxKelAxis*>(device_list[device_list.size() - i]);
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb) export_device(dev);
        else export_device(dev, dev->get_name().c_str());
    }
}

}  // namespace QxKelAxis_ns
