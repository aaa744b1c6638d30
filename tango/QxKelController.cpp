/*
 * Runs one controller device over a shared ControllerLink. init_device reads and checks the
 * Connection, EventPeriod and Timeout properties. On a problem, the device stays in FAULT with the
 * reason as its status and no link. Otherwise it creates the link, adds two listeners, registers
 * the link in LinkRegistry under the device name and starts it. The link's thread calls OnCycle
 * and OnSessionEvent, which push change events. Client reads and commands go through Evaluate and
 * Link(), which fall back to m_Problem or throw when there is no link; delete_device undoes
 * init_device in reverse.
 */
#include "QxKelController.h"

#include "DeviceSupport.h"

namespace QxKelController_ns {

using qxtango::LinkError;
using qxtango::LinkState;

QxKelController::QxKelController(Tango::DeviceClass* cl, std::string& s) : Tango::Device_5Impl(cl, s.c_str()) {
    init_device();
}
QxKelController::QxKelController(Tango::DeviceClass* cl, const char* s) : Tango::Device_5Impl(cl, s) { init_device(); }
QxKelController::QxKelController(Tango::DeviceClass* cl, const char* s, const char* d)
    : Tango::Device_5Impl(cl, s, d) {
    init_device();
}

// The listeners, whose lambdas capture this, are removed first, then the registry entry under the
// device name.
void QxKelController::delete_device() {
    if (m_Link) {
        m_Link->RemoveListener(m_Listener);
        m_Link->RemoveListener(m_SessionListener);
        qxtango::LinkRegistry::Remove(get_name(), m_Link.get());
        m_Link.reset();   // axis devices may keep it a moment longer; the last owner closes it
    }
    // m_String is freed and nulled here so that a second delete_device, from the destructor after
    // an Init, does not free it twice.
    if (m_String) Tango::string_free(m_String);
    m_String = nullptr;
}

void QxKelController::get_device_property() {
    Tango::DbData prop;
    prop.push_back(Tango::DbDatum("Connection"));
    prop.push_back(Tango::DbDatum("EventPeriod"));
    prop.push_back(Tango::DbDatum("Timeout"));
    // Each property is taken only when it holds a value, so an absent one keeps the default set in
    // init_device, for example EventPeriod 100 ms and Timeout 3000 ms.
    if (Tango::Util::instance()->_UseDb) get_db_device()->get_property(prop);
    if (!prop[0].is_empty()) prop[0] >> connection;
    if (!prop[1].is_empty()) prop[1] >> eventPeriodMs;
    if (!prop[2].is_empty()) prop[2] >> timeoutMs;
}

// Defaults are restored first because init_device runs again after delete_device on a Tango Init,
// and values from the previous configuration would otherwise remain.
void QxKelController::init_device() {
    connection.clear();
    eventPeriodMs = 100;
    timeoutMs = 3000;
    m_Problem.clear();
    m_PushedState = Tango::UNKNOWN;
    // A failing property read does not leave init_device; it becomes m_Problem. The checks below
    // only fill m_Problem while it is still empty, so the first problem found is the one reported.
    try {
        get_device_property();
    } catch (Tango::DevFailed& e) {
        m_Problem = "cannot read the device properties: " + std::string(e.errors[0].desc.in());
    }
    qxtango::Connection c;
    std::string why;
    if (m_Problem.empty() && connection.empty())
        m_Problem = "property Connection is missing (tcp:HOST:PORT, serial:PATH[:BAUD] or usb:SERIAL-OR-DESCRIPTION)";
    else if (m_Problem.empty() && !qxtango::ParseConnection(connection, c, why))
        m_Problem = "property Connection: " + why;
    else if (m_Problem.empty() && (eventPeriodMs < 10 || eventPeriodMs > 60000))
        m_Problem = "property EventPeriod must lie between 10 and 60000 ms";
    m_PushedSession.clear();
    // This declares that the device pushes change events for these attributes itself, with no
    // criteria check by Tango. It is done before the early return, so a faulty device declares
    // them as well.
    for (const char* name : {"State", "SessionState", "LastSessionEvent"}) set_change_event(name, true, false);
    if (!m_Problem.empty()) {
        set_state(Tango::FAULT);
        set_status(m_Problem);
        return;
    }
    // The device shows DISABLE until the link is up; Evaluate maps Connecting and Lost to DISABLE
    // too.
    set_state(Tango::DISABLE);
    set_status("connecting to " + connection);
    m_Link = std::make_shared<qxtango::ControllerLink>(c, eventPeriodMs, timeoutMs);
    m_Listener = m_Link->AddListener([this] { OnCycle(); });
    m_SessionListener = m_Link->AddSessionListener([this](const qxtango::SessionEvent& e) { OnSessionEvent(e); });
    // The link is registered under the device name before it starts, so axis devices can look it
    // up.
    qxtango::LinkRegistry::Put(get_name(), m_Link);
    m_Link->Start();
}

qxtango::ControllerLink& QxKelController::Link() {
    // Calls made when init_device left no link fail with a Tango error carrying m_Problem instead
    // of dereferencing null.
    if (!m_Link) qxtango_device::Throw("QxKelController_NotReady", m_Problem, "QxKelController");
    return *m_Link;
}

// Checks in order: no link gives FAULT with m_Problem, a connecting or lost link gives DISABLE
// with the link's cause, a controller fault gives FAULT, any moving axis gives MOVING, and
// otherwise the state is ON with the identification.
void QxKelController::Evaluate(Tango::DevState& state, std::string& status) {
    if (!m_Link) {
        state = Tango::FAULT;
        status = m_Problem;
        return;
    }
    std::string fault;
    switch (m_Link->State()) {
    case LinkState::Connecting:
    case LinkState::Lost:
        state = Tango::DISABLE;
        status = m_Link->Cause();
        return;
    case LinkState::Up: break;
    }
    if (m_Link->ControllerFault(&fault)) {
        state = Tango::FAULT;
        status = fault;
    } else if (m_Link->AnyMoving()) {
        state = Tango::MOVING;
        status = "an axis is moving";
    } else {
        state = Tango::ON;
        status = "connected to " + connection + ": " + m_Link->Identification();
    }
}

Tango::DevState QxKelController::dev_state() {
    return qxtango_device::SetEvaluatedState(this, [this](Tango::DevState& s, std::string& t) { Evaluate(s, t); });
}

Tango::ConstDevString QxKelController::dev_status() {
    // The state is evaluated first so the status text matches it; KeptStatus returns the text from
    // m_Status under m_ReadLock.
    dev_state();
    return qxtango_device::KeptStatus(this, m_ReadLock, m_Status);
}

// Runs on the link's thread after each cycle. The new state and text are passed to PushState
// together with m_PushedState.
void QxKelController::OnCycle() {
    Tango::DevState s;
    std::string text;
    Evaluate(s, text);
    qxtango_device::PushState(this, m_PushedState, s, text);
    PushSessionState(m_Link->SessionState());
}

// Each event is pushed, and with it the state it left: a short outage shows as reconnecting
// and back even when no reading cycle fell into it.
void QxKelController::OnSessionEvent(const qxtango::SessionEvent& e) {
    if (!e.state.empty()) PushSessionState(e.state);
    qxtango_device::PushString(this, "LastSessionEvent", e.text);
}

void QxKelController::PushSessionState(const std::string& state) {
    // m_PushedSession is updated only after a successful push, so a failed push is tried again on
    // the next call with the same state.
    if (state == m_PushedSession) return;
    if (qxtango_device::PushString(this, "SessionState", state)) m_PushedSession = state;
}

void QxKelController::read_Identification(Tango::Attribute& attr) {
    std::string ident = Link().Identification();
    // Identification can still be read while the link is down, as long as one was obtained
    // earlier. The read fails, with the link's cause, only when the link is not up and no
    // identification is known.
    if (m_Link->State() != LinkState::Up && ident.empty())
        qxtango_device::Throw("QxKelController_NotConnected", m_Link->Cause(), "read_Identification");
    qxtango_device::SetString(attr, m_String, ident);
}

void QxKelController::read_Connected(Tango::Attribute& attr) {
    // This is false both without a link and with a link that is not up, so the read never throws.
    m_Bool = m_Link && m_Link->State() == LinkState::Up;
    attr.set_value(&m_Bool);
}

void QxKelController::read_SessionState(Tango::Attribute& attr) {
    // Without a link these string attributes still read: SessionState as "unconfigured",
    // LastSessionEvent as empty and LastError as m_Problem.
    qxtango_device::SetString(attr, m_String, m_Link ? m_Link->SessionState() : std::string("unconfigured"));
}

void QxKelController::read_LastSessionEvent(Tango::Attribute& attr) {
    qxtango_device::SetString(attr, m_String, m_Link ? m_Link->LastSessionEvent() : std::string());
}

void QxKelController::read_LastError(Tango::Attribute& attr) {
    qxtango_device::SetString(attr, m_String, m_Link ? m_Link->LastError() : m_Problem);
}

void QxKelController::command(Tango::DevString argin) {
    // A null argument is sent as an empty line, and the call runs inside Guard under the command
    // name.
    qxtango_device::Guard("Command", [&] { Link().Command(argin ? argin : ""); });
}

Tango::DevString QxKelController::query(Tango::DevString argin) {
    std::string answer;
    qxtango_device::Guard("Query", [&] { answer = Link().Query(argin ? argin : ""); });
    // The answer is copied into a fresh CORBA string, which QueryClass::execute passes to insert.
    return CORBA::string_dup(answer.c_str());
}

void QxKelController::stop() {
    qxtango_device::Guard("Stop", [&] { Link().Stop(""); });
}

void QxKelController::reconnect() {
    qxtango_device::Guard("Reconnect", [&] { Link().Reconnect(); });
}

}  // namespace QxKelController_ns
