/*
 * Serves one controller axis as a Tango device over a ControllerLink that it shares with the
 * controller device and finds by name in LinkRegistry during init_device. After each polling cycle
 * the link thread calls OnCycle through a listener. OnCycle evaluates the state again and pushes
 * State, Position and OnTarget change events only when they differ from what was pushed last.
 * Position, OnTarget and Limits are read from the link's cached AxisStatus, while the other
 * attributes and commands each run one library call as a link transaction. Every operation except
 * Stop first passes Usable, and Guard turns a LinkError into a Tango exception.
 */
#include "QxKelAxis.h"

#include <cmath>

#include "DeviceSupport.h"
#include "QX_KEL2_DLL.h"

namespace QxKelAxis_ns {

using qxtango::LinkState;
using qxtango_device::Guard;
using qxtango_device::Throw;

QxKelAxis::QxKelAxis(Tango::DeviceClass* cl, std::string& s) : Tango::Device_5Impl(cl, s.c_str()) { init_device(); }
QxKelAxis::QxKelAxis(Tango::DeviceClass* cl, const char* s) : Tango::Device_5Impl(cl, s) { init_device(); }
QxKelAxis::QxKelAxis(Tango::DeviceClass* cl, const char* s, const char* d) : Tango::Device_5Impl(cl, s, d) {
    init_device();
}

// The listener is removed before the link is released, so OnCycle is not called on a device being
// torn down; m_String is nulled so a later delete_device or SetString does not free it again.
void QxKelAxis::delete_device() {
    if (m_Link) {
        m_Link->RemoveListener(m_Listener);
        m_Link->UnwatchAxis(axis);
        m_Link.reset();
    }
    if (m_String) Tango::string_free(m_String);
    m_String = nullptr;
}

void QxKelAxis::get_device_property() {
    Tango::DbData prop;
    prop.push_back(Tango::DbDatum("Controller"));
    prop.push_back(Tango::DbDatum("Axis"));
    // Without a database nothing is read, and a missing property leaves the value that init_device
    // cleared.
    if (Tango::Util::instance()->_UseDb) get_db_device()->get_property(prop);
    if (!prop[0].is_empty()) prop[0] >> controller;
    if (!prop[1].is_empty()) prop[1] >> axis;
}

void QxKelAxis::init_device() {
    controller.clear();
    axis.clear();
    m_Problem.clear();
    // Resetting what was pushed last makes the first cycle after Init push State, Position and
    // OnTarget again.
    m_PushedState = Tango::UNKNOWN;
    m_PushedValid = false;
    try {
        get_device_property();
    } catch (Tango::DevFailed& e) {
        m_Problem = "cannot read the device properties: " + std::string(e.errors[0].desc.in());
    }
    // Only the first failing check sets m_Problem; an axis such as "1 2" is refused because it is
    // passed whole to each library call as one identifier.
    if (m_Problem.empty() && axis.empty())
        m_Problem = "axis device " + get_name() + ": property Axis (the axis identifier) is missing";
    else if (m_Problem.empty() && axis.find_first_of(" \t\r\n") != std::string::npos)
        m_Problem = "axis device " + get_name() + ": property Axis '" + axis + "' is no single identifier";
    else if (m_Problem.empty() && controller.empty())
        m_Problem = "axis " + axis + ": property Controller (the controller device's name) is missing";
    if (m_Problem.empty()) {
        m_Link = qxtango::LinkRegistry::Get(controller);
        // Get returns null when no controller device of that name is registered in this process.
        if (!m_Link)
            m_Problem = "axis " + axis + ": controller device '" + controller +
                        "' is not served by this server or cannot run (see its Status)";
    }
    // Declared before the FAULT return so clients can subscribe even to a device that cannot run;
    // the events are pushed by hand, without a criteria check.
    for (const char* name : {"Position", "OnTarget", "State"}) set_change_event(name, true, false);
    if (!m_Problem.empty()) {
        set_state(Tango::FAULT);
        set_status(m_Problem);
        return;
    }
    // DISABLE until the first polling cycle has read the axis; the listener is added only after
    // WatchAxis has put the axis into the polling.
    set_state(Tango::DISABLE);
    set_status("axis " + axis + ": waiting for controller " + controller);
    m_Link->WatchAxis(axis);
    m_Listener = m_Link->AddListener([this] { OnCycle(); });
    ConfigureEvents(m_Link->PeriodMs());
}

// Periodic events come from Tango's polling of the cached values (no controller traffic):
// polling period and event period are the controller's EventPeriod.
void QxKelAxis::ConfigureEvents(int periodMs) {
    // A failure is printed and skipped, so the other attributes still get polled.
    for (const char* name : {"Position", "OnTarget", "State"}) {
        try {
            poll_attribute(name, periodMs);
        } catch (Tango::DevFailed& e) {
            Tango::Except::print_exception(e);
        }
    }
    try {
        // Giving the periodic events the same period as the polling makes them arrive at the
        // controller's pace.
        Tango::Attribute& pos = get_device_attr()->get_attr_by_name("Position");
        Tango::MultiAttrProp<Tango::DevDouble> p;
        pos.get_properties(p);
        p.event_period = periodMs;
        pos.set_properties(p);
        Tango::Attribute& ont = get_device_attr()->get_attr_by_name("OnTarget");
        Tango::MultiAttrProp<Tango::DevBoolean> b;
        ont.get_properties(b);
        b.event_period = periodMs;
        ont.set_properties(b);
    } catch (Tango::DevFailed& e) {
        Tango::Except::print_exception(e);
    }
}

// The checks set precedence: no link, then link down, unknown axis, controller fault, no reading
// yet, travel end, moving, standing. With travelMax 10, a position of exactly 10 gives ALARM even
// while the axis moves.
void QxKelAxis::Evaluate(Tango::DevState& state, std::string& status) {
    if (!m_Link) {
        state = Tango::FAULT;
        status = m_Problem;
        return;
    }
    const std::string who = "axis " + axis + " of " + controller;
    std::string fault;
    if (m_Link->State() != LinkState::Up) {
        state = Tango::DISABLE;
        status = who + ": " + m_Link->Cause();
        return;
    }
    const qxtango::AxisStatus a = m_Link->Axis(axis);
    if (!a.known) {
        std::string list;
        // Lists the controller's axes in the status, e.g. "(it has: 1 2)", so a wrong Axis
        // property can be corrected.
        for (const std::string& x : m_Link->ControllerAxes()) list += " " + x;
        state = Tango::FAULT;
        status = "axis " + axis + " is not an axis of controller " + controller + " (it has:" + list + ")";
    } else if (m_Link->ControllerFault(&fault)) {
        state = Tango::FAULT;
        status = who + ": " + fault;
    } else if (!a.valid) {
        state = Tango::DISABLE;
        status = who + ": waiting for the first reading";
    } else if (a.hasTravelRange && (a.position <= a.travelMin || a.position >= a.travelMax)) {
        state = Tango::ALARM;
        status = who + ": at the end of its travel range";
    } else if (a.moving) {
        state = Tango::MOVING;
        status = who + ": moving";
    } else {
        state = Tango::ON;
        status = who + (a.onTarget ? ": on target" : ": standing, not on target");
    }
}

Tango::DevState QxKelAxis::dev_state() {
    // Each call sets both state and status, so dev_status reflects the same fresh evaluation.
    return qxtango_device::SetEvaluatedState(this, [this](Tango::DevState& s, std::string& t) { Evaluate(s, t); });
}

Tango::ConstDevString QxKelAxis::dev_status() {
    // dev_state runs first so the status is current; KeptStatus copies it under m_ReadLock so the
    // returned pointer stays valid until the next read.
    dev_state();
    return qxtango_device::KeptStatus(this, m_ReadLock, m_Status);
}

void QxKelAxis::OnCycle() {
    Tango::DevState s;
    std::string text;
    Evaluate(s, text);
    // State is pushed even when the axis has no valid reading; clearing m_PushedValid then makes
    // both values push unconditionally once a reading comes back.
    qxtango_device::PushState(this, m_PushedState, s, text);
    const qxtango::AxisStatus a = m_Link->Axis(axis);
    if (!a.valid) {
        m_PushedValid = false;
        return;
    }
    try {
        // The monitor also guards client reads, which share the device's attribute handling with
        // these pushes.
        Tango::AutoTangoMonitor sync(this, true);
        if (!m_PushedValid || a.position != m_PushedPosition) {
            Tango::DevDouble v = a.position;
            push_change_event("Position", &v);
            m_PushedPosition = a.position;
        }
        if (!m_PushedValid || a.onTarget != static_cast<bool>(m_PushedOnTarget)) {
            Tango::DevBoolean b = a.onTarget;
            push_change_event("OnTarget", &b);
            m_PushedOnTarget = b;
        }
        m_PushedValid = true;
    } catch (...) {
        m_PushedValid = false;   // all pushed again at the next cycle
    }
}

// Any state other than FAULT or DISABLE passes, so ALARM and MOVING still allow commands; the
// exception carries the same text the Status would show.
qxtango::ControllerLink& QxKelAxis::Usable(const char* what) {
    Tango::DevState s;
    std::string text;
    Evaluate(s, text);
    if (s == Tango::FAULT || s == Tango::DISABLE) Throw("QxKelAxis_NotAvailable", text, what);
    return *m_Link;
}

double QxKelAxis::ReadDouble(const char* what, BOOL (*query)(int, const char*, double*)) {
    double v = 0;
    const std::string a = axis;
    // A FALSE from the query makes Run raise a LinkError; Guard then throws "QxKel_VelocityFailed"
    // for the what "Velocity".
    Guard(what, [&] { Usable(what).Run(std::string("reading ") + what + " of axis " + a, [&](int id) { return query(id, a.c_str(), &v); }); });
    return v;
}

bool QxKelAxis::ReadBool(const char* what, BOOL (*query)(int, const char*, BOOL*)) {
    BOOL v = FALSE;
    const std::string a = axis;
    Guard(what, [&] { Usable(what).Run(std::string("reading ") + what + " of axis " + a, [&](int id) { return query(id, a.c_str(), &v); }); });
    // Any BOOL other than FALSE counts as true.
    return v != FALSE;
}

void QxKelAxis::WriteDouble(Tango::WAttribute& attr, const char* what, BOOL (*command)(int, const char*, const double*)) {
    Tango::DevDouble v = 0;
    attr.get_write_value(v);
    // NaN or infinity is refused before any controller traffic.
    if (!std::isfinite(v))
        Throw("QxKelAxis_BadValue", std::string(what) + " of axis " + axis + ": not a finite number", what);
    const std::string a = axis;
    Guard(what, [&] { Usable(what).Run(std::string("setting ") + what + " of axis " + a, [&](int id) { return command(id, a.c_str(), &v); }); });
}

void QxKelAxis::read_Position(Tango::Attribute& attr) {
    // Served from the last polling cycle without a controller call, though Usable still refuses a
    // FAULT or DISABLE axis.
    const qxtango::AxisStatus a = Usable("Position").Axis(axis);
    m_Double = a.position;
    attr.set_value(&m_Double);
}

void QxKelAxis::write_Position(Tango::WAttribute& attr) { WriteDouble(attr, "Position", QX_MOV); }
void QxKelAxis::read_Target(Tango::Attribute& attr) {
    m_Double = ReadDouble("Target", QX_qMOV);
    attr.set_value(&m_Double);
}
void QxKelAxis::read_Velocity(Tango::Attribute& attr) {
    m_Double = ReadDouble("Velocity", QX_qVEL);
    attr.set_value(&m_Double);
}
void QxKelAxis::write_Velocity(Tango::WAttribute& attr) { WriteDouble(attr, "Velocity", QX_VEL); }
void QxKelAxis::read_Acceleration(Tango::Attribute& attr) {
    m_Double = ReadDouble("Acceleration", QX_qACC);
    attr.set_value(&m_Double);
}
void QxKelAxis::write_Acceleration(Tango::WAttribute& attr) { WriteDouble(attr, "Acceleration", QX_ACC); }
void QxKelAxis::read_Servo(Tango::Attribute& attr) {
    m_Bool = ReadBool("Servo", QX_qSVO);
    attr.set_value(&m_Bool);
}
void QxKelAxis::write_Servo(Tango::WAttribute& attr) {
    Tango::DevBoolean v = false;
    attr.get_write_value(v);
    const BOOL on = v ? TRUE : FALSE;
    const std::string a = axis;
    Guard("Servo", [&] { Usable("Servo").Run("switching the servo of axis " + a, [&](int id) { return QX_SVO(id, a.c_str(), &on); }); });
}
void QxKelAxis::read_OnTarget(Tango::Attribute& attr) {
    m_Bool = Usable("OnTarget").Axis(axis).onTarget;
    attr.set_value(&m_Bool);
}
void QxKelAxis::read_Referenced(Tango::Attribute& attr) {
    m_Bool = ReadBool("Referenced", QX_qFRF);
    attr.set_value(&m_Bool);
}
void QxKelAxis::read_Limits(Tango::Attribute& attr) {
    const qxtango::AxisStatus a = Usable("Limits").Axis(axis);
    // Throws instead of returning zeros, which would look like a real range.
    if (!a.hasTravelRange)
        Throw("QxKelAxis_NoLimits", "controller " + controller + " reports no travel range for axis " + axis, "Limits");
    m_Limits[0] = a.travelMin;
    m_Limits[1] = a.travelMax;
    attr.set_value(m_Limits, 2);
}
void QxKelAxis::read_Unit(Tango::Attribute& attr) {
    std::string unit;   // empty where the controller reports no units
    char buf[256] = "";
    const std::string a = axis;
    qxtango::ControllerLink& link = Usable("Unit");
    // The controller is asked only when it knows units; otherwise the attribute reads as an empty
    // string.
    if (link.HasUnits()) {
        Guard("Unit", [&] { link.Run("reading the unit of axis " + a, [&](int id) { return QX_qPUN(id, a.c_str(), buf, sizeof buf); }); });
        unit = buf;
        // The text after the first '=' is kept and trailing blanks are dropped, so an answer "1=MM
        // \n" gives "MM"; an answer without '=' is kept whole.
        const size_t eq = unit.find('=');
        if (eq != std::string::npos) unit.erase(0, eq + 1);
        while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.back()))) unit.pop_back();
    }
    qxtango_device::SetString(attr, m_String, unit);
}

void QxKelAxis::stop() {
    // Stop skips Usable so it also works while the link is down or the axis is in FAULT; only a
    // device without a link is refused.
    Guard("Stop", [&] {
        if (!m_Link) Throw("QxKelAxis_NotAvailable", m_Problem, "Stop");
        m_Link->Stop(axis);
    });
}

void QxKelAxis::reference() {
    const std::string a = axis;
    Guard("Reference", [&] { Usable("Reference").Run("referencing axis " + a, [&](int id) { return QX_FRF(id, a.c_str()); }); });
}

void QxKelAxis::move_relative(Tango::DevDouble argin) {
    if (!std::isfinite(argin)) Throw("QxKelAxis_BadValue", "MoveRelative of axis " + axis + ": not a finite number", "MoveRelative");
    const std::string a = axis;
    // std::to_string writes six decimals, so 0.5 appears as "moving axis 1 by 0.500000" in the
    // failure message.
    Guard("MoveRelative", [&] { Usable("MoveRelative").Run("moving axis " + a + " by " + std::to_string(argin), [&](int id) { return QX_MVR(id, a.c_str(), &argin); }); });
}

}  // namespace QxKelAxis_ns
