// Stored systems of the stage database and a connected controller: writing one to axes
// through the stage configurator, and reading the controller's parameters so that they can
// be stored as a new system. Both drive the controller through the library's exports.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "stages/config/StageConfigurator.h"

namespace QX::StageConfigurator {

// A controller as the stage database knows it.
struct DatabaseController {
    int id = -1;                    // the controller ID the exports take
    std::string type;               // controller type of the database rows
    std::string identification;     // "*IDN?" answer; its firmware version selects the row
    std::function<bool()> reopen;   // opens the link again after a reboot
};

// The controller type named by an identification line: the first word of its model field
// ("maker,K-306 Hexapod,serial,1.2" gives "K-306"); "" when there is none.
std::string ControllerTypeFromIdentification(const std::string& idn);

// The stage database connection, opened at first use; false with the error code.
bool StageDatabaseAvailable(int& error);
// Something is at the stage database's path (usable or not).
bool StageDatabasePresent();

// Writes the stored system `name` to the axes; with `save` it is stored the way the model
// stores a configuration. Returns 0 or the library error code (-10013, some parameters
// ignored, counts as success and is not returned); `report` gets the text for the caller.
int WriteStoredSystem(const DatabaseController& c, const std::string& name, const std::vector<std::string>& axes,
                      bool save, std::string& report);

// Reads the values of `axis` of every controller parameter whose definition the stage
// database holds with the same data type; the others are listed in `report`.
int ReadControllerParameters(IControllerWrapperForStageConfiguration& wrapper, const std::string& axis,
                             const std::vector<QX::ParameterLib::QXStages3::ParameterInfo>& known,
                             std::vector<QX::ParameterLib::QXStages3::ParameterValue>& values, std::string& report);

} // namespace QX::StageConfigurator
