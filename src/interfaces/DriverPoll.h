// The pace at which the GPIB and PCI/SPI links look at a driver that has nothing for them yet
// (a serial poll of the device, the card's answer size).
#pragma once

// Short at first for a quick answer, then longer so that a long wait does not keep the bus or
// the card busy.
inline int DriverPollPauseMs(int pollsSoFar) { return pollsSoFar < 20 ? 1 : 5; }
