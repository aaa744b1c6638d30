// QX_HOT marks the functions that every exchange runs through: the registry look-up, the line's
// building and sending, the answer's reading and parsing. The compiler places them side by
// side (in .text.hot), so that one call touches a few pages of code, not pages spread over
// the whole library; after each switch to and from the controller's side those pages are cold,
// and their number, more than the instructions run, sets what a call costs.
#pragma once
#define QX_HOT __attribute__((hot))
