// COM numbers on this platform: QX_COM<n> names the device of COM n; else /dev/ttyS<k> is
// COM k+1; other serial devices (USB adapters) get the numbers after the highest in use.
#include <boost/regex.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "common/ErrorCodes.h"
#include "interfaces/RS232.h"
#include "logging/QXLogger.h"
#include "platform/SerialDevices.h"

extern char** environ;

namespace {

// One COM number bound to a device path; friendly is filled from the enumerated device, so it
// stays empty for an environment port whose device was not found.
struct NumberedPort {
    int number;
    std::string devnode;
    std::string friendly;   // "<vendor> <model>", empty when unknown
};

// COM numbers the user gave through the environment: number -> device.
std::map<int, std::string> EnvironmentPorts() {
    std::map<int, std::string> ports;
    // Only well-formed entries count: 1 to 6 digits and a non-empty value, e.g.
    // "QX_COM3=/dev/ttyUSB1" maps 3 to "/dev/ttyUSB1"; a later entry with the same number
    // overwrites an earlier one.
    static const boost::regex pattern("QX_COM([0-9]{1,6})=(.+)");
    for (char** e = environ; e && *e; ++e) {
        boost::cmatch m;
        if (boost::regex_match(*e, m, pattern)) ports[std::atoi(m[1].str().c_str())] = m[2].str();
    }
    return ports;
}

// Environment ports claim their numbers first, then /dev/ttyS<k> takes k+1 if free, then the rest
// are numbered after the highest. Example: QX_COM5 set, devices ttyS0, ttyUSB0, ttyUSB1 give COM1,
// COM5, COM6, COM7. Nullopt when the platform enumeration fails.
std::optional<std::vector<NumberedPort>> NumberPorts() {
    auto devices = qx::platform::EnumerateSerialDevices();
    if (!devices) return std::nullopt;
    std::map<int, NumberedPort> byNumber;
    std::vector<const qx::platform::SerialDeviceInfo*> rest;
    const std::map<int, std::string> env = EnvironmentPorts();
    for (const auto& [n, path] : env) byNumber[n] = {n, path, {}};
    static const boost::regex ttyS("/dev/ttyS([0-9]+)");
    for (const auto& d : *devices) {
        std::string friendly = d.vendor.empty() ? d.model : d.model.empty() ? d.vendor : d.vendor + " " + d.model;
        auto mapped = std::find_if(byNumber.begin(), byNumber.end(),
                                   [&](const auto& p) { return p.second.devnode == d.devnode; });
        // A device already named by an environment entry only lends its friendly name; it gets no
        // second number.
        if (mapped != byNumber.end()) {
            mapped->second.friendly = friendly;
            continue;
        }
        boost::smatch m;
        if (boost::regex_match(d.devnode, m, ttyS)) {
            int n = std::atoi(m[1].str().c_str()) + 1;
            // A ttyS whose number an environment entry took is numbered with the rest instead.
            if (!byNumber.count(n)) {
                byNumber[n] = {n, d.devnode, friendly};
                continue;
            }
        }
        rest.push_back(&d);
    }
    // E.g. numbers {1, 5} make the first leftover device COM6; with nothing numbered yet it starts
    // at COM1.
    int next = byNumber.empty() ? 1 : byNumber.rbegin()->first + 1;
    for (const auto* d : rest) {
        std::string friendly = d->vendor.empty() ? d->model : d->model.empty() ? d->vendor : d->vendor + " " + d->model;
        byNumber[next] = {next, d->devnode, friendly};
        ++next;
    }
    std::vector<NumberedPort> result;
    // The map yields the ports in ascending number order.
    for (auto& [n, p] : byNumber) result.push_back(std::move(p));
    return result;
}

struct Cache {
    std::mutex mutex;
    std::optional<std::vector<NumberedPort>> ports;
};

Cache& TheCache() {
    // Allocated once and never deleted, so the cache is never destroyed.
    static Cache* cache = new Cache();
    return *cache;
}

// Runs at static initialisation: RS232 counts as available when the cached enumeration lists at
// least one port.
[[maybe_unused]] const bool g_ProbeRegistered = [] {
    SetInterfaceAvailabilityProbe(IF_TYPE_RS232, [] {
        std::vector<std::string> list;
        return C_RS232::EnumerateCOMPorts(list, false) > 0;
    });
    return true;
}();

} // namespace

// Resolution order: a non-empty QX_COM<n> variable, then a fresh numbering (not the cache), then
// the platform's default path for the number. Numbers below 1 give an empty path.
std::string C_RS232::DevicePathOfPort(int port) {
    if (port < 1) return {};
    if (const char* env = std::getenv(("QX_COM" + std::to_string(port)).c_str()); env && *env) return env;
    // Numbers above the ttyS range belong to the devices the enumeration numbered.
    if (auto ports = NumberPorts()) {
        for (const NumberedPort& p : *ports)
            if (p.number == port) return p.devnode;
    }
    return qx::platform::SerialPort::PathForComPort(port);
}

// The first successful numbering is kept until ForgetCOMPortEnumeration; a failed one is not kept,
// so the next call tries again. With friendlyNames an entry reads "<vendor> <model> (COM6)", else
// "COM6".
int C_RS232::EnumerateCOMPorts(std::vector<std::string>& list, bool friendlyNames) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lk(c.mutex);
    if (c.ports) {
        QXLOG_DEBUG("C_RS232::EnumerateCOMPorts() returning result from previus run: %d", static_cast<int>(c.ports->size()));
    } else {
        c.ports = NumberPorts();
        if (!c.ports) {
            QXLOG_WARN("C_RS232::EnumerateCOMPorts()  return COM_ERROR");
            return qx::COM_ERROR;
        }
        for (const NumberedPort& p : *c.ports)
            QXLOG_DEBUG("C_RS232::EnumerateCOMPorts()  found \"COM%d\" (%s)", p.number, p.devnode.c_str());
    }
    list.clear();
    for (const NumberedPort& p : *c.ports) {
        std::string name = "COM" + std::to_string(p.number);
        list.push_back(friendlyNames && !p.friendly.empty() ? p.friendly + " (" + name + ")" : name);
    }
    return static_cast<int>(list.size());
}

void C_RS232::ForgetCOMPortEnumeration() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lk(c.mutex);
    // The next enumeration numbers the devices anew.
    c.ports.reset();
}

int C_RS232::GetCOMPortNumber(const char* name) {
    if (name == nullptr) return -1;
    static const boost::regex withBrackets("\\(COM([0-9]+)\\)");
    static const boost::regex bare("COM([0-9]+)");
    boost::cmatch m;
    // The bracketed form wins, so "COM2 adapter (COM6)" gives 6, not 2; -1 when neither form is
    // found.
    if (boost::regex_search(name, m, withBrackets)) {
        int n = std::atoi(m[1].str().c_str());
        QXLOG_DEBUG("C_RS232::GetCOMPortNumber() match with brackets, return %d", n);
        return n;
    }
    if (boost::regex_search(name, m, bare)) return std::atoi(m[1].str().c_str());
    QXLOG_DEBUG("C_RS232::GetCOMPortNumber() no match without brackets -> return -1");
    return -1;
}

std::string C_RS232::GetCOMPortName(const char* friendlyName) {
    if (friendlyName == nullptr) return {};
    static const boost::regex withBrackets("\\((COM[0-9]+)\\)");
    static const boost::regex bare("(COM[0-9]+)");
    boost::cmatch m;
    std::string name;
    // Same precedence as GetCOMPortNumber, returning the text "COM6" instead of the number; empty
    // when none is found.
    if (boost::regex_search(friendlyName, m, withBrackets) || boost::regex_search(friendlyName, m, bare))
        name = m[1].str();
    QXLOG_DEBUG("C_RS232::GetCOMPortName() returning %s", name.c_str());
    return name;
}

bool C_RS232::check_port(const char* name, bool strict) {
    if (name == nullptr || *name == 0) return false;
    // An absolute path is probed as given; a name with no COM number gives -1 and thus an empty
    // path to probe.
    const int n = name[0] == '/' ? -1 : GetCOMPortNumber(name);
    const std::string path = name[0] == '/' ? std::string(name) : DevicePathOfPort(n);
    int rc = qx::platform::SerialPort::Probe(path);
    // strict rejects a port that is already open; otherwise already-open still counts as present.
    if (rc == 0 || (!strict && rc == qx::COM_PORT_ALREADY_OPEN)) {
        QXLOG_DEBUG("check_port() com port OK");
        return true;
    }
    QXLOG_DEBUG("check_port() no com port");
    return false;
}

int C_RS232::get_nr_open_rsports() {
    std::vector<std::string> list;
    // Counts the listed ports whose strict probe succeeds; an enumeration error counts as none.
    if (EnumerateCOMPorts(list, false) < 0) return 0;
    int n = 0;
    for (const std::string& name : list) n += check_port(name.c_str(), true) ? 1 : 0;
    return n;
}
