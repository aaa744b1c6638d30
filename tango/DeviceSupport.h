// Small helpers both device classes share: exceptions, string attributes, state events.
#pragma once

#include <tango.h>

#include <mutex>
#include <string>

#include "ControllerLink.h"

namespace qxtango_device {

[[noreturn]] inline void Throw(const std::string& reason, const std::string& desc, const std::string& origin) {
    Tango::Except::throw_exception(reason, desc, origin);
    throw;   // not reached
}

// Runs an operation; a LinkError becomes a Tango exception that names the cause.
template <class F>
void Guard(const char* what, F&& f) {
    try {
        f();
    } catch (const qxtango::LinkError& e) {
        Throw(std::string("QxKel_") + what + "Failed", e.what(), what);
    }
}

// Sets a string attribute from a buffer the device keeps until the next read.
inline void SetString(Tango::Attribute& attr, Tango::DevString& buffer, const std::string& value) {
    if (buffer) Tango::string_free(buffer);
    buffer = Tango::string_dup(value.c_str());
    attr.set_value(&buffer);
}

// Pushes a State change event when the state differs from the one pushed last. Called from
// the link thread: takes the device's monitor, which also guards client reads.
inline void PushState(Tango::DeviceImpl* dev, Tango::DevState& pushed, Tango::DevState now, const std::string& status) {
    if (now == pushed) return;
    try {
        Tango::AutoTangoMonitor sync(dev, true);
        dev->set_state(now);   // the State event carries the device's state
        dev->set_status(status);
        Tango::DevState s = now;
        dev->push_change_event("State", &s);
        pushed = now;
    } catch (...) {
        // pushed again at the next cycle
    }
}

// Pushes a change event of a string attribute (declared with set_change_event(name, true,
// false)). Called from the link thread, outside the link's locks: takes the device's monitor.
// False when it could not be pushed.
inline bool PushString(Tango::DeviceImpl* dev, const char* attribute, const std::string& value) {
    try {
        Tango::AutoTangoMonitor sync(dev, true);
        Tango::DevString s = const_cast<char*>(value.c_str());   // copied by the push
        dev->push_change_event(attribute, &s);
        return true;
    } catch (...) {
        return false;
    }
}

// dev_state() and dev_status() of a device whose Evaluate(state, status) tells both; the status
// text is kept in `buffer` (under `lock`) until the next read.
template <class Evaluate>
Tango::DevState SetEvaluatedState(Tango::DeviceImpl* dev, Evaluate&& evaluate) {
    Tango::DevState s;
    std::string text;
    evaluate(s, text);
    dev->set_state(s);
    dev->set_status(text);
    return s;
}

inline Tango::ConstDevString KeptStatus(Tango::DeviceImpl* dev, std::mutex& lock, std::string& buffer) {
    std::lock_guard<std::mutex> lk(lock);
    buffer = dev->get_status();
    return buffer.c_str();
}

}  // namespace qxtango_device

// A read-only attribute class that calls the device's read_<Name>.
#define QX_READ_ATTR(Cls, Name, Type)                                                            \
    class Name##Attrib : public Tango::Attr {                                                    \
    public:                                                                                      \
        Name##Attrib() : Attr(#Name, Type, Tango::READ) {}                                       \
        void read(Tango::DeviceImpl* dev, Tango::Attribute& att) override {                      \
            static_cast<Cls*>(dev)->read_##Name(att);                                            \
        }                                                                                        \
        bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }         \
    };


// A read-write attribute class that calls read_<Name> and write_<Name>.
#define QX_RW_ATTR(Cls, Name, Type)                                                              \
    class Name##Attrib : public Tango::Attr {                                                    \
    public:                                                                                      \
        Name##Attrib() : Attr(#Name, Type, Tango::READ_WRITE) {}                                 \
        void read(Tango::DeviceImpl* dev, Tango::Attribute& att) override {                      \
            static_cast<Cls*>(dev)->read_##Name(att);                                            \
        }                                                                                        \
        void write(Tango::DeviceImpl* dev, Tango::WAttribute& att) override {                    \
            static_cast<Cls*>(dev)->write_##Name(att);                                           \
        }                                                                                        \
        bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }         \
    };

// A command class without argument and result that calls the device's method.
#define QX_VOID_CMD(Cls, Name, method)                                                           \
    class Name##Class : public Tango::Command {                                                  \
    public:                                                                                      \
        Name##Class() : Command(#Name, Tango::DEV_VOID, Tango::DEV_VOID, "", "", Tango::OPERATOR) {} \
        CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any&) override {                \
            static_cast<Cls*>(dev)->method();                                                    \
            return new CORBA::Any();                                                             \
        }                                                                                        \
        bool is_allowed(Tango::DeviceImpl*, const CORBA::Any&) override { return true; }         \
    };
