// qx-kel2-tango: Tango device server for controllers reached through libqx_kel2.
//   qx-kel2-tango INSTANCE                         (devices and properties from the Tango database)
//   qx-kel2-tango INSTANCE -ORBendPoint giop:tcp:HOST:PORT -file=FILE   (no database)
#include <tango.h>

#include "QxKelAxisClass.h"
#include "QxKelControllerClass.h"

// The controller class first: axis devices find their controller's link when they start.
void Tango::DServer::class_factory() {
    add_class(QxKelController_ns::QxKelControllerClass::init("QxKelController"));
    add_class(QxKelAxis_ns::QxKelAxisClass::init("QxKelAxis"));
}

int main(int argc, char* argv[]) {
    Tango::Util* tg = nullptr;
    try {
        tg = Tango::Util::init(argc, argv);
        // Commands run side by side (Stop must not wait behind a long query); attribute
        // access, state and status stay serialised per device by Tango. The links do their
        // own locking.
        tg->set_serial_model(Tango::NO_SYNC);
        tg->server_init(false);
        std::cout << "Ready to accept request" << std::endl;
        tg->server_run();
    } catch (std::bad_alloc&) {
        std::cerr << "Can't allocate memory to store device object" << std::endl;
        return 1;
    } catch (CORBA::Exception& e) {
        Tango::Except::print_exception(e);
        std::cerr << "Received a CORBA_Exception, exiting" << std::endl;
        return 1;
    }
    if (tg) tg->server_cleanup();
    return 0;
}
