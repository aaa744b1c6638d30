// From the identification answer to the controller object of the right class.
#pragma once
#include <memory>
#include <string>

#include "controller/QxGKel2Controller.h"

class CInterface;

// Maps an upper-cased "*IDN?" answer to a controller type number (0 = unknown). The
// firmware-dependent branch may ask the controller further questions over iface.
int IdentifyControllerType(CInterface* iface, const std::string& upperAnswer, int flags);
// Pure part of the identification: the substring table; -210 marks the branch that needs
// the firmware version, which IdentifyControllerType resolves.
int ControllerTypeFromText(const std::string& upperAnswer);

// The log text after "found " for a type, or null for a type without a class.
const char* ControllerTypeText(int type);
bool TypeNeedsRtsCts(int type);

// Makes the controller object of the type's class; null for a type without a class.
std::unique_ptr<CQxGKel2Controller> MakeControllerForType(int type, std::shared_ptr<CInterface> iface, int deviceNumber,
                                                          std::shared_ptr<ControllerLock> lockA,
                                                          std::shared_ptr<ControllerLock> lockB);
// Work done right after a connection is made (the error query of some models).
void AfterConnect(int type, CQxGKel2Controller& controller);
