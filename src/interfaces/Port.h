// A port: what a link needs from its device, and nothing else. The link's engine
// (CInterface: line assembly, answers, bounds, chain routing, traffic log) drives one port;
// a new kind of link is one port file, one factory line and its tests (docs/links.md).
//
// Every slot may be called from any thread; Read is called by one thread at a time, and
// Close and Wake may come from another thread while it waits. Codes are the library's
// (0, -7 time-out, -4 not connected, ...).
#pragma once
#include "common/FunctionRef.h"

struct InterfaceParameterRecord;

class LinkPort {
public:
    // Received bytes, handed over in the order they came (valid for the call only).
    using InputSink = qx::FunctionRef<void(const unsigned char* data, int count)>;

    virtual ~LinkPort() = default;
    // open: opens the device from the port's parameters; 0, or the failure code (the port
    // stays closed). Opening an open port opens it anew (a reopen after the device went).
    virtual int Open() = 0;
    // close: closes the device; a Read or Write waiting on it ends now. Idempotent.
    virtual void Close() = 0;
    // write: writes all count bytes, within timeoutMs (negative: no bound); 0 or the failure.
    virtual int Write(const unsigned char* data, int count, int timeoutMs) = 0;
    // read with a deadline: waits up to timeoutMs (negative: no bound) for input and hands
    // what came to sink: 0 when input came, -7 when nothing did (also when woken), or the
    // failure. A signal (EINTR) never ends the wait early; returning early with -7 is allowed.
    virtual int Read(int timeoutMs, const InputSink& sink) = 0;
    // wake a waiting read: the Read waiting now (or the next one to start) returns -7 at
    // once. False for a port that cannot be woken: its reader waits in short slices instead.
    virtual bool Wake() = 0;
    // usable: 0 while the port can be used, else why not (-4 closed).
    virtual int Usable() = 0;
    // description: the text the user sees for the port ("TCP/IP server on "host:port"").
    virtual int Describe(char* buffer, int size) = 0;
    // parameters for reopening: the record that opens the same port again (a reconnect, a
    // stored connection).
    virtual bool ReopenParameters(InterfaceParameterRecord& record) = 0;
};
