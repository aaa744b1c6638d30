/*
 * QX_KEL2_DLL.h - C interface of the qx_kel2 controller-access library.
 *
 * Generated from the library's command table; do not edit by hand
 * (cmake --build <dir> --target update-header).
 *
 * Every function that talks to a controller takes the controller ID returned by a
 * connect function and returns TRUE (1) or FALSE (0); after FALSE, QX_GetError(ID)
 * gives the reason and QX_TranslateError its text. Axis strings hold identifiers
 * separated by blanks; NULL or "" means all axes where the command allows it.
 * Arrays hold one element per axis named (or iArraySize elements); string outputs
 * take the buffer size including the terminating NUL.
 */
#ifndef QX_KEL2_DLL_H
#define QX_KEL2_DLL_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QX_KEL2_BOOL_DEFINED
#define QX_KEL2_BOOL_DEFINED
typedef int BOOL;
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#if defined(_WIN32)
#define QX_STDCALL __stdcall
#define QX_FUNC __declspec(dllimport)
#else
#define QX_STDCALL
#define QX_FUNC __attribute__((visibility("default")))
#endif

/* Receives trace messages (QX_SetLogCallback): priority (0 for the KEL channel), text, user value. */
typedef void (*QX_LogCallback)(int iPriority, const char* szMessage, void* pUser);

/* Receives the session events of an ID (QX_SetConnectionCallback): ID, QX_EVENT_*, its error
   or count, user value. Called from the library's own thread, never under a library lock. */
typedef void (QX_STDCALL *QX_ConnectionEventFn)(int ID, int event, int error, void* user);

/* Session events, states and restore flags (long-running programs: see README). */
#define QX_EVENT_LINK_LOST           1 /* the link broke; a reconnect runs (error: the link's failure code) */
#define QX_EVENT_LINK_BACK           2 /* the same controller answers again and kept its state: nothing was written */
#define QX_EVENT_CONTROLLER_REBOOTED 3 /* the same controller answers after a reboot; the kept values were written again (error: how many failed, QX_GetRestoreCounts) */
#define QX_EVENT_OTHER_CONTROLLER    4 /* another controller answers at the link: not taken over, the ID stays disconnected (error -1116) */
#define QX_EVENT_GAVE_UP             5 /* the reconnect stopped without the link back while the ID stays open (switched off) */
#define QX_EVENT_MOVE_INTERRUPTED    6 /* a motion this session commanded may have run when the controller rebooted; it is not resumed */
#define QX_EVENT_REFERENCE_NEEDED    7 /* after a reboot axes are unreferenced (error: how many); the library does not reference them */
#define QX_SESSION_CONNECTED         1 /* the link serves calls */
#define QX_SESSION_RECONNECTING      2 /* the link is lost and being reopened */
#define QX_SESSION_RESTORING         3 /* the link is back; the controller is being identified and its kept values written */
#define QX_SESSION_DISCONNECTED      4 /* the link is lost and no reconnect runs (off, or another controller answered) */
#define QX_RESTORE_NONE              0 /* restore policy: write nothing after a reboot */
#define QX_RESTORE_SETTINGS          1 /* restore policy: write the kept settings (velocities, accelerations, volatile parameters, trigger and output settings) */
#define QX_RESTORE_SERVO             2 /* restore policy: switch the servo states back as they were set */

/* Connects to a controller over TCP/IP; returns the controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectTCPIP(const char* szHostname, int iPort);

/* Connects by a description holding '(host:port)'; returns the controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectTCPIPByDescription(const char* szDescription);

/* Connects over a serial port (COM n: env QX_COM<n>, else /dev/ttyS<n-1>), scanning the baud rates when the scan is on; returns the controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectRS232(int iComPort, int iBaudRate);

/* Connects over the serial device at this path, e.g. /dev/ttyUSB0, as ConnectRS232 does; returns the controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectRS232ByDevName(const char* szDevice, int iBaudRate);

/* Connects over COM iDetails at 57600 baud, 8 data bits, no parity, one stop bit, no handshake; returns the controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectRS232details(int iDetails);

/* Starts a serial connection attempt in the background; returns its thread ID. */
QX_FUNC int QX_STDCALL QX_TryConnectRS232(int iComPort, int iBaudRate);

/* Connects to a USB controller named by its description, its serial number or an entry of EnumerateUSB: through its own USB interface, the D2XX library, or (no D2XX library installed) the kernel's USB serial driver, trying the baud rates of its model; returns the controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectUSB(const char* szDescription);

/* Connects as ConnectUSB does, trying iBaudRate first; returns the controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectUSBWithBaudRate(const char* szDescription, int iBaudRate);

/* Starts a USB connection attempt in the background, connecting as ConnectUSB does; returns its thread ID. */
QX_FUNC int QX_STDCALL QX_TryConnectUSB(const char* szDescription);

/* Starts a USB connection attempt in the background, trying iBaudRate first as ConnectUSBWithBaudRate does (iBaudRate < 0: none given); returns its thread ID. */
QX_FUNC int QX_STDCALL QX_TryConnectUSBWithBaudRate(const char* szDescription, int iBaudRate);

/* Lists the USB controllers whose description contains szFilter (NULL: all). One line per device, '<description> SN <serial number>' and a line feed, the converter devices first; where devices of both kinds are listed, the last converter line ends with a blank before its line feed. Converter serial numbers are decimal where the device's serial string holds one. Returns the count of both kinds, -5 when the list with its NUL does not fit into iBufferSize, -34 when the D2XX library is present but unusable or no way to list USB devices works. */
QX_FUNC int QX_STDCALL QX_EnumerateUSB(char* szBuffer, int iBufferSize, const char* szFilter);

/* Whether a background connection attempt still runs; FALSE for an unknown thread ID. */
QX_FUNC BOOL QX_STDCALL QX_IsConnecting(int iThreadID, BOOL* pbConnecting);

/* The controller ID a finished background attempt produced; -1 while it runs, after a failure or for an unknown thread ID. After a failure it also hands the attempt's reason to QX_GetLastConnectError of the calling thread. */
QX_FUNC int QX_STDCALL QX_GetControllerID(int iThreadID);

/* Why the calling thread's last connect failed (per thread, as errno): returns the error code, 0 when that connect succeeded or none was made, and writes a text naming what failed, e.g. 'connection refused by 127.0.0.1:1', cut to fit szBuffer (NULL: the code alone). Every connect, chain-open and chain-device connect export sets it. Codes: -62 unknown host, -58 connection refused or unreachable, -7 no connection or no answer to the identification query in time, -1004 an answer that names no supported controller, -52 a port another process holds, -60 no such device, -6 a device that cannot be opened (e.g. no permission), -57 a peer that hung up, -1015 an unknown background attempt. */
QX_FUNC int QX_STDCALL QX_GetLastConnectError(char* szBuffer, int iBufferSize);

/* Cancels a background attempt before its next try, waits for it to end and forgets it; FALSE for an unknown thread ID. */
QX_FUNC BOOL QX_STDCALL QX_CancelConnect(int iThreadID);

/* Chooses what a network search asks (1 controllers, 2 XPort, 4 USR-K3 servers; default 7); returns the previous mask. */
QX_FUNC int QX_STDCALL QX_EnableTCPIPScan(int iMask);

/* Searches the local networks; writes one description per line (filter: text the description contains, any case); returns the count or -5. */
QX_FUNC int QX_STDCALL QX_EnumerateTCPIPDevices(char* szBuffer, int iBufferSize, const char* szFilter);

/* Connects to the controller at primary address iDevice on GPIB board iBoard through the GPIB driver library; returns the controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectNIgpib(int iBoard, int iDevice);

/* Connects to the controller on PCI/SPI card iCardNumber (0 = first) with the default card settings; returns the controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectPCI_SPI(int iCardNumber);

/* TRUE while the controller's link is open. */
QX_FUNC BOOL QX_STDCALL QX_IsConnected(int ID);

/* Ends the calls of other threads that wait for an answer on this ID: they return FALSE at once with error -1115 (Call cancelled); calls made afterwards are not affected and the link stays usable (on a daisy-chain device ID: that device's calls only, the chain's other devices go on). What a cancelled call's answer still brings is discarded as late input. FALSE for an unknown ID. */
QX_FUNC BOOL QX_STDCALL QX_CancelPendingCalls(int ID);

/* Closes the connection; the ID is never handed out again. */
QX_FUNC void QX_STDCALL QX_CloseConnection(int ID);

/* TRUE when the controller behind the ID takes a command now: the ID is open, its link is connected, and no command, background read or reconnect holds it (nothing is sent). */
QX_FUNC BOOL QX_STDCALL QX_IsAvailable(int ID);

/* Sends 'HPA?': the parameter IDs the controller lists, in its order, into puiParameterIds; *piNrParameters gets their number, also when they do not fit (then -5 and nothing written). */
QX_FUNC BOOL QX_STDCALL QX_GetSupportedParameters(int ID, unsigned int* puiParameterIds, int iArraySize, int* piNrParameters);

/* Sets the answer time-out of a connection and returns the previous one (0: no time limit; a multi-line answer is then bounded by its size alone); for an unknown ID sets the connect time-out and returns 0. */
QX_FUNC int QX_STDCALL QX_SetTimeout(int ID, int iTimeoutMs);

/* Sets the connect time-out of later TCP/IP connections (-1: 10000 ms; 0: no time limit of its own, the system's connect time-out still applies). */
QX_FUNC void QX_STDCALL QX_SetConnectTimeout(int iTimeoutMs);

/* Switches the baud-rate scan of later serial and USB connections. */
QX_FUNC void QX_STDCALL QX_EnableBaudRateScan(BOOL bEnable);

/* Switches automatic reconnection of a TCP/IP, serial or USB link, and of a daisy chain behind one (an attempt every second; a serial port is opened by its path again, so a symlink such as /dev/serial/by-id/... finds the adapter under its new tty; a USB device (D2XX, own USB interface, or a converter on the kernel's serial driver through its /dev/serial/by-id link) is found by its serial number wherever it is plugged in, at once when it arrives until it succeeds or the ID is closed; calls meanwhile fail with -4 or wait, see QX_SetOutageWait) and with it the session of the ID: switched on, the library identifies the controller and leaves a marker in its variables, so that when the link is back it knows the same controller from another one (never taken over, -1116) and a dropped link from a reboot (then the kept values are written again, see QX_SetRestorePolicy); switched off, a reconnect that runs stops. Returns the previous setting. */
QX_FUNC BOOL QX_STDCALL QX_EnableReconnect(int ID, BOOL bEnable);

/* Calls pfnCallback(ID, event, error, pUser) for each session event of the ID (QX_EVENT_*: link lost, link back, controller rebooted with the number of values that failed to restore, other controller, gave up, move interrupted, reference needed), in their order, from the library's own thread and never under a library lock; a callback may call any export, also close the ID. No call follows the return of QX_CloseConnection (events not delivered by then are dropped). NULL removes it; FALSE for an unknown ID. */
QX_FUNC BOOL QX_STDCALL QX_SetConnectionCallback(int ID, QX_ConnectionEventFn pfnCallback, void* pUser);

/* What the session writes again after the controller rebooted: QX_RESTORE_SETTINGS (the last values set with VEL, ACC, DEC, SPA, TRO, DIO, CTO per axis or item) and QX_RESTORE_SERVO (SVO), in the order they were set; QX_RESTORE_NONE nothing. Default both. Motion is never commanded and positions never written; FALSE for an unknown ID. */
QX_FUNC BOOL QX_STDCALL QX_SetRestorePolicy(int ID, int iFlags);

/* The session state at once, without asking the controller: QX_SESSION_CONNECTED, QX_SESSION_RECONNECTING, QX_SESSION_RESTORING or QX_SESSION_DISCONNECTED; 0 for an ID that is not open. */
QX_FUNC int QX_STDCALL QX_GetSessionState(int ID);

/* FALSE (default): a call while the link is reconnecting fails at once with -4; TRUE: it waits for the link up to the ID's time-out and then runs (or fails with -4). FALSE for an unknown ID. */
QX_FUNC BOOL QX_STDCALL QX_SetOutageWait(int ID, BOOL bWait);

/* How many kept values the last restore after a reboot wrote and how many failed (each failure is logged and the restore goes on). */
QX_FUNC BOOL QX_STDCALL QX_GetRestoreCounts(int ID, int* piRestored, int* piFailed);

/* Closes a TCP/IP link after this many answer time-outs in a row (0: never); returns the previous value. */
QX_FUNC int QX_STDCALL QX_SetNrTimeoutsBeforeClose(int ID, int iNrOfTimeouts);

/* Writes a one-line description of the connection's link. */
QX_FUNC BOOL QX_STDCALL QX_GetInterfaceDescription(int ID, char* szBuffer, int iBufferSize);

/* Writes the supported controller families, one per line. */
QX_FUNC BOOL QX_STDCALL QX_GetSupportedControllers(char* szBuffer, int iBufferSize);

/* Dialogs are not available in this library: always -1. */
QX_FUNC int QX_STDCALL QX_InterfaceSetupDlg(const char* szRegKeyName);

/* Opens a daisy chain behind a TCP/IP link and scans it: the identification of each device, one per line (a blank before each line feed but the last); returns the chain ID, -1 when the link cannot be opened, or the scan's error (-7: a device stopped answering, -5: list too small). */
QX_FUNC int QX_STDCALL QX_OpenTCPIPDaisyChain(const char* szHostname, int iPort, int* piNumberOfDevices, char* szDeviceList, int iBufferSize);

/* Opens a daisy chain on a serial port and scans it; with the baud-rate scan on, devices found at another rate are switched to iBaudRate; returns the chain ID or -1. */
QX_FUNC int QX_STDCALL QX_OpenRS232DaisyChain(int iPortNumber, int iBaudRate, int* piNumberOfDevices, char* szDeviceList, int iBufferSize);

/* Opens a daisy chain behind a USB controller (named as for ConnectUSB) and scans it; returns the chain ID, -1 when the link cannot be opened, or the scan's error. */
QX_FUNC int QX_STDCALL QX_OpenUSBDaisyChain(const char* szDescription, int* piNumberOfDevices, char* szDeviceList, int iBufferSize);

/* Connects the controller with this device number on an open chain; returns its controller ID or -1. */
QX_FUNC int QX_STDCALL QX_ConnectDaisyChainDevice(int iPortId, int iDeviceNumber);

/* Closes the chain's controllers and its link. */
QX_FUNC void QX_STDCALL QX_CloseDaisyChain(int iPortId);

/* Highest device number a chain scan asks when no device knows 'REG?' (default 17; negatives become 0); returns the previous value. */
QX_FUNC int QX_STDCALL QX_SetDaisyChainScanMaxDeviceID(int iMaxID);

/* Returns and clears the connection's error code (-9 for an unknown ID). */
QX_FUNC int QX_STDCALL QX_GetError(int ID);

/* Switches the automatic ERR? after each command; returns the previous setting (-9 for an unknown ID). */
QX_FUNC BOOL QX_STDCALL QX_SetErrorCheck(int ID, BOOL bErrorCheck);

/* Hands every trace message up to priority iMaxPriority (200 CRIT, 300 ERROR, 400 WARN, 500 NOTICE, 600 INFO, 700 DEBUG), and with bKelChannel every line of the KEL channel (priority 0), to pfnCallback(priority, message, pUser) besides the configured trace output; called on the thread that logs, never under a library lock held by that thread for logging. NULL removes it. Always TRUE. */
QX_FUNC BOOL QX_STDCALL QX_SetLogCallback(QX_LogCallback pfnCallback, void* pUser, int iMaxPriority, BOOL bKelChannel);

/* Writes the text of an error code. */
QX_FUNC BOOL QX_STDCALL QX_TranslateError(int iErrorNumber, char* szBuffer, int iBufferSize);

/* Sends 'ERR?': the controller's error code (or a pending library error). */
QX_FUNC BOOL QX_STDCALL QX_qERR(int ID, int* piError);

/* Identification string of the controller. Sends "*IDN?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qIDN(int ID, char* szBuffer, int iBufferSize);

/* Sends 'HLP?': the controller's help text. */
QX_FUNC BOOL QX_STDCALL QX_qHLP(int ID, char* szBuffer, int iBufferSize);

/* Help text of the parameters. Sends "HPA?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qHPA(int ID, char* szBuffer, int iBufferSize);

/* Help text of the parameter values. Sends "HPV?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qHPV(int ID, char* szBuffer, int iBufferSize);

/* Versions of the firmware and drivers. Sends "VER?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qVER(int ID, char* szBuffer, int iBufferSize);

/* Serial number. Sends "SSN?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qSSN(int ID, char* szBuffer, int iBufferSize);

/* Valid characters for axis identifiers. Sends "TVI?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qTVI(int ID, char* szBuffer, int iBufferSize);

/* Manual page of a command. Sends "MAN?" <argument> ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qMAN(int ID, const char* szArgument, char* szBuffer, int iBufferSize);

/* Echo of a text. Sends "ECO?" <argument> ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qECO(int ID, const char* szArgument, char* szBuffer, int iBufferSize);

/* Version of the command syntax. Sends "CSV?" ; answer one number. */
QX_FUNC BOOL QX_STDCALL QX_qCSV(int ID, double* pdValue);

/* Reboots the controller. Sends "RBT". */
QX_FUNC BOOL QX_STDCALL QX_RBT(int ID);

/* Restores the parameters of the power-on state. Sends "REP". */
QX_FUNC BOOL QX_STDCALL QX_REP(int ID);

/* Sets the baud rate. Sends "BDR" <value>. */
QX_FUNC BOOL QX_STDCALL QX_BDR(int ID, int iValue);

/* Baud rate. Sends "BDR?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qBDR(int ID, int* piValue);

/* Sets the daisy-chain baud rate. Sends "DBR" <value>. */
QX_FUNC BOOL QX_STDCALL QX_DBR(int ID, int iValue);

/* Daisy-chain baud rate. Sends "DBR?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qDBR(int ID, int* piValue);

/* Sets the command type. Sends "CCT" <value>. */
QX_FUNC BOOL QX_STDCALL QX_CCT(int ID, int iValue);

/* Command type. Sends "CCT?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qCCT(int ID, int* piValue);

/* Changes the command level; the password is never logged. Sends "CCL %d %s". */
QX_FUNC BOOL QX_STDCALL QX_CCL(int ID, int iCommandLevel, const char* szPassWord);

/* Command level. Sends "CCL?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qCCL(int ID, int* piValue);

/* Stages that can be connected. Sends "VST?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qVST(int ID, char* szBuffer, int iBufferSize);

/* Identifiers of all axes, also the unconnected ones. Sends "SAI? ALL" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qSAI_ALL(int ID, char* szBuffer, int iBufferSize);

/* Sends 'SAI?': the identifiers of the connected axes, one per line. */
QX_FUNC BOOL QX_STDCALL QX_qSAI(int ID, char* szAxes, int iBufferSize);

/* Renames axes: old and new identifiers. Sends "SAI" <first1> <second1> <first2> <second2> .... */
QX_FUNC BOOL QX_STDCALL QX_SAI(int ID, const char* szFirst, const char* szSecond);

/* Help text of the data recorder. Sends "HDR?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qHDR(int ID, char* szBuffer, int iBufferSize);

/* List of the stages the controller knows. Sends "LST?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qLST(int ID, char* szBuffer, int iBufferSize);

/* Macros running. Sends "RMC?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qRMC(int ID, char* szBuffer, int iBufferSize);

/* Number of data recorder tables. Sends "TNR?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qTNR(int ID, int* piValue);

/* Number of piezo channels. Sends "TPC?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qTPC(int ID, int* piValue);

/* Number of sensor channels. Sends "TSC?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qTSC(int ID, int* piValue);

/* Number of analog channels. Sends "TAC?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qTAC(int ID, int* piValue);

/* Number of wave generators. Sends "TWG?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qTWG(int ID, int* piValue);

/* Number of DDL tables. Sends "TLT?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qTLT(int ID, int* piValue);

/* Sends 'TIO?': numbers of digital inputs and outputs. */
QX_FUNC BOOL QX_STDCALL QX_qTIO(int ID, int* piNrInputs, int* piNrOutputs);

/* Sets the system velocity. Sends "VLS" <value>. */
QX_FUNC BOOL QX_STDCALL QX_VLS(int ID, double dValue);

/* System velocity. Sends "VLS?" ; answer one number. */
QX_FUNC BOOL QX_STDCALL QX_qVLS(int ID, double* pdValue);

/* Sets the timer. Sends "TIM" <value>. */
QX_FUNC BOOL QX_STDCALL QX_TIM(int ID, double dValue);

/* Timer. Sends "TIM?" ; answer one number. */
QX_FUNC BOOL QX_STDCALL QX_qTIM(int ID, double* pdValue);

/* Sets the number of averaged sensor readings. Sends "AVG" <value>. */
QX_FUNC BOOL QX_STDCALL QX_AVG(int ID, int iValue);

/* Number of averaged sensor readings. Sends "AVG?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qAVG(int ID, int* piValue);

/* Sets the cycle time. Sends "SCT T %.12g". */
QX_FUNC BOOL QX_STDCALL QX_SCT(int ID, double dCycleTime);

/* Cycle time, as 'T=<value>'. Sends "SCT?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qSCT(int ID, char* szBuffer, int iBufferSize);

/* Results of the last fit. Sends "GFL?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qGFL(int ID, char* szBuffer, int iBufferSize);

/* Help text of the fast alignment routines. Sends "FRH?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qFRH(int ID, char* szBuffer, int iBufferSize);

/* Help text of the human interface devices. Sends "HDI?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qHDI(int ID, char* szBuffer, int iBufferSize);

/* Configuration of the human interface devices. Sends "HIS?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qHIS(int ID, char* szBuffer, int iBufferSize);

/* Sets the trajectory timing. Sends "TGT" <value>. */
QX_FUNC BOOL QX_STDCALL QX_TGT(int ID, int iValue);

/* Trajectory timing. Sends "TGT?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qTGT(int ID, int* piValue);

/* Initializes the axes. Sends "INI" <axis> .... */
QX_FUNC BOOL QX_STDCALL QX_INI(int ID, const char* szAxes);

/* Halts the axes smoothly. Sends "HLT" <axis> ... (error 10 'stopped by command' is no failure). */
QX_FUNC BOOL QX_STDCALL QX_HLT(int ID, const char* szAxes);

/* Sends 'STP': stops all axes at once (not held up by a running command). */
QX_FUNC BOOL QX_STDCALL QX_STP(int ID);

/* Sends the stop character 0x18 (not held up by a running command). */
QX_FUNC BOOL QX_STDCALL QX_StopAll(int ID);

/* Finds the phase of the axes. Sends "FPH" <axis> ... (error 10 'stopped by command' is no failure). */
QX_FUNC BOOL QX_STDCALL QX_FPH(int ID, const char* szAxes);

/* Makes the axes ready to turn on. Sends "RTO" <axis> .... */
QX_FUNC BOOL QX_STDCALL QX_RTO(int ID, const char* szAxes);

/* Defines the current positions as home. Sends "DFH" <axis> .... */
QX_FUNC BOOL QX_STDCALL QX_DFH(int ID, const char* szAxes);

/* Moves the axes to home. Sends "GOH" <axis> .... */
QX_FUNC BOOL QX_STDCALL QX_GOH(int ID, const char* szAxes);

/* References the axes at the negative limit. Sends "FNL" <axis> .... */
QX_FUNC BOOL QX_STDCALL QX_FNL(int ID, const char* szAxes);

/* References the axes at the positive limit. Sends "FPL" <axis> .... */
QX_FUNC BOOL QX_STDCALL QX_FPL(int ID, const char* szAxes);

/* References the axes at the reference switch. Sends "FRF" <axis> .... */
QX_FUNC BOOL QX_STDCALL QX_FRF(int ID, const char* szAxes);

/* Optimizes the drift of the axes. Sends "DPO" <axis> .... */
QX_FUNC BOOL QX_STDCALL QX_DPO(int ID, const char* szAxes);

/* Stops the fast alignment routines. Sends "FRS" <axis> .... */
QX_FUNC BOOL QX_STDCALL QX_FRS(int ID, const char* szAxes);

/* Moves the axes to absolute targets. Sends "MOV" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_MOV(int ID, const char* szAxes, const double* pdValues);

/* Moves the axes relative to their targets. Sends "MVR" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_MVR(int ID, const char* szAxes, const double* pdValues);

/* Moves the axes on a vectorial path. Sends "MVE" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_MVE(int ID, const char* szAxes, const double* pdValues);

/* Sets the current positions. Sends "POS" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_POS(int ID, const char* szAxes, const double* pdValues);

/* Sets closed-loop targets. Sends "CTV" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_CTV(int ID, const char* szAxes, const double* pdValues);

/* Sets relative closed-loop targets. Sends "CTR" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_CTR(int ID, const char* szAxes, const double* pdValues);

/* Sets the analog offsets. Sends "AOS" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_AOS(int ID, const char* szAxes, const double* pdValues);

/* Sets open-loop amplitudes. Sends "SVA" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SVA(int ID, const char* szAxes, const double* pdValues);

/* Sets relative open-loop amplitudes. Sends "SVR" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SVR(int ID, const char* szAxes, const double* pdValues);

/* Sets the velocities. Sends "VEL" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_VEL(int ID, const char* szAxes, const double* pdValues);

/* Starts jogging at the velocities. Sends "JOG" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_JOG(int ID, const char* szAxes, const double* pdValues);

/* Sets the accelerations. Sends "ACC" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_ACC(int ID, const char* szAxes, const double* pdValues);

/* Sets the decelerations. Sends "DEC" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_DEC(int ID, const char* szAxes, const double* pdValues);

/* Starts step responses. Sends "STE" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_STE(int ID, const char* szAxes, const double* pdValues);

/* Sets the pivot point. Sends "SPI" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SPI(int ID, const char* szAxes, const double* pdValues);

/* Sets the step sizes. Sends "SST" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SST(int ID, const char* szAxes, const double* pdValues);

/* Sets the negative soft limits. Sends "NLM" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_NLM(int ID, const char* szAxes, const double* pdValues);

/* Sets the positive soft limits. Sends "PLM" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_PLM(int ID, const char* szAxes, const double* pdValues);

/* Open-loop steps of the axes. Sends "OSM" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_OSMstringIDs(int ID, const char* szAxes, const double* pdValues);

/* Open-loop absolute moves. Sends "OMA" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_OMA(int ID, const char* szAxes, const double* pdValues);

/* Open-loop relative moves. Sends "OMR" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_OMR(int ID, const char* szAxes, const double* pdValues);

/* Starts impulse responses. Sends "IMP" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_IMP(int ID, const char* szAxes, const double* pdValues);

/* Moves relative in the tool coordinate system. Sends "MRT" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_MRT(int ID, const char* szAxes, const double* pdValues);

/* Moves relative in the work coordinate system. Sends "MRW" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_MRW(int ID, const char* szAxes, const double* pdValues);

/* Sets the closed-loop operating modes. Sends "CMO" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_CMO(int ID, const char* szAxes, const int* piValues);

/* Sets the control values directly. Sends "SMO" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SMO(int ID, const char* szAxes, const int* piValues);

/* Stops, pauses or resumes fast alignment routines. Sends "FRP" <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_FRP(int ID, const char* szAxes, const int* piValues);

/* Sends 'ATZ': automatic zero-point calibration; a default low voltage sends 'NaN'. */
QX_FUNC BOOL QX_STDCALL QX_ATZ(int ID, const char* szAxes, const double* pdLowVoltage, const BOOL* pbUseDefault);

/* Starts an impulse of a given width. Sends "IMP %s %.12g %d". */
QX_FUNC BOOL QX_STDCALL QX_IMP_PulseWidth(int ID, const char* szAxis, double dImpulseSize, int iPulseWidth);

/* Switches the servo mode. Sends "SVO" <axis> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_SVO(int ID, const char* szAxes, const BOOL* pbValues);

/* Enables the axes. Sends "EAX" <axis> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_EAX(int ID, const char* szAxes, const BOOL* pbValues);

/* Switches drift compensation. Sends "DCO" <axis> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_DCO(int ID, const char* szAxes, const BOOL* pbValues);

/* Switches the brakes. Sends "BRA" <axis> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_BRA(int ID, const char* szAxes, const BOOL* pbValues);

/* Switches the reference mode. Sends "RON" <axis> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_RON(int ID, const char* szAxes, const BOOL* pbValues);

/* Switches velocity control. Sends "VCO" <axis> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_VCO(int ID, const char* szAxes, const BOOL* pbValues);

/* Switches the soft limits. Sends "SSL" <axis> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_SSL(int ID, const char* szAxes, const BOOL* pbValues);

/* Switches the human interface device control. Sends "HIN" <axis> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_HIN(int ID, const char* szAxes, const BOOL* pbValues);

/* Sets the polarity of the axes. Sends "POL" <axis> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_POL(int ID, const char* szAxes, const BOOL* pbValues);

/* Targets of the axes. Sends "MOV?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qMOV(int ID, const char* szAxes, double* pdValues);

/* Current positions of the axes. Sends "POS?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qPOS(int ID, const char* szAxes, double* pdValues);

/* Closed-loop targets. Sends "CTV?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qCTV(int ID, const char* szAxes, double* pdValues);

/* Current values of the controlled variables. Sends "CAV?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qCAV(int ID, const char* szAxes, double* pdValues);

/* Current control values. Sends "CCV?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qCCV(int ID, const char* szAxes, double* pdValues);

/* Minimum commandable positions. Sends "CMN?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qCMN(int ID, const char* szAxes, double* pdValues);

/* Maximum commandable positions. Sends "CMX?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qCMX(int ID, const char* szAxes, double* pdValues);

/* Results of the phase finding. Sends "FPH?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qFPH(int ID, const char* szAxes, double* pdValues);

/* Analog offsets. Sends "AOS?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qAOS(int ID, const char* szAxes, double* pdValues);

/* Open-loop amplitudes. Sends "SVA?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSVA(int ID, const char* szAxes, double* pdValues);

/* Home positions. Sends "DFH?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qDFH(int ID, const char* szAxes, double* pdValues);

/* Velocities. Sends "VEL?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qVEL(int ID, const char* szAxes, double* pdValues);

/* Jog velocities. Sends "JOG?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qJOG(int ID, const char* szAxes, double* pdValues);

/* Current velocities. Sends "TCV?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTCV(int ID, const char* szAxes, double* pdValues);

/* Accelerations. Sends "ACC?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qACC(int ID, const char* szAxes, double* pdValues);

/* Decelerations. Sends "DEC?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qDEC(int ID, const char* szAxes, double* pdValues);

/* Pivot point. Sends "SPI?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSPI(int ID, const char* szAxes, double* pdValues);

/* Step sizes. Sends "SST?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSST(int ID, const char* szAxes, double* pdValues);

/* Low ends of the travel ranges. Sends "TMN?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTMN(int ID, const char* szAxes, double* pdValues);

/* High ends of the travel ranges. Sends "TMX?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTMX(int ID, const char* szAxes, double* pdValues);

/* Negative soft limits. Sends "NLM?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qNLM(int ID, const char* szAxes, double* pdValues);

/* Positive soft limits. Sends "PLM?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qPLM(int ID, const char* szAxes, double* pdValues);

/* Open-loop steps still to go. Sends "OSM?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOSMstringIDs(int ID, const char* szAxes, double* pdValues);

/* Open-loop targets. Sends "OMA?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOMA(int ID, const char* szAxes, double* pdValues);

/* Step sizes of the last step responses. Sends "STE?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSTE(int ID, const char* szAxes, double* pdValues);

/* Sizes of the last impulses. Sends "IMP?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qIMP(int ID, const char* szAxes, double* pdValues);

/* Closed-loop operating modes. Sends "CMO?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qCMO(int ID, const char* szAxes, int* piValues);

/* Ready-to-turn-on states. Sends "RTO?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qRTO(int ID, const char* szAxes, int* piValues);

/* Results of the zero-point calibration. Sends "ATZ?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qATZ(int ID, const char* szAxes, int* piValues);

/* Control values. Sends "SMO?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSMO(int ID, const char* szAxes, int* piValues);

/* Open-loop steps left. Sends "OSN?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOSNstringIDs(int ID, const char* szAxes, int* piValues);

/* States of the fast alignment routines. Sends "FRP?" <axis> ... ; answer <axis>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qFRP(int ID, const char* szAxes, int* piValues);

/* Servo modes. Sends "SVO?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSVO(int ID, const char* szAxes, BOOL* pbValues);

/* Enabled states. Sends "EAX?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qEAX(int ID, const char* szAxes, BOOL* pbValues);

/* Drift compensation states. Sends "DCO?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qDCO(int ID, const char* szAxes, BOOL* pbValues);

/* Brake states. Sends "BRA?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qBRA(int ID, const char* szAxes, BOOL* pbValues);

/* Reference modes. Sends "RON?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qRON(int ID, const char* szAxes, BOOL* pbValues);

/* Velocity control states. Sends "VCO?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qVCO(int ID, const char* szAxes, BOOL* pbValues);

/* Overflow states. Sends "OVF?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOVF(int ID, const char* szAxes, BOOL* pbValues);

/* On-target states. Sends "ONT?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qONT(int ID, const char* szAxes, BOOL* pbValues);

/* Whether the axes have reference switches. Sends "HAR?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qHAR(int ID, const char* szAxes, BOOL* pbValues);

/* Whether the axes have limit switches. Sends "LIM?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qLIM(int ID, const char* szAxes, BOOL* pbValues);

/* Whether the axes have reference switches. Sends "TRS?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTRS(int ID, const char* szAxes, BOOL* pbValues);

/* Referenced states. Sends "FRF?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qFRF(int ID, const char* szAxes, BOOL* pbValues);

/* Soft-limit states. Sends "SSL?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSSL(int ID, const char* szAxes, BOOL* pbValues);

/* Human interface device control states. Sends "HIN?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qHIN(int ID, const char* szAxes, BOOL* pbValues);

/* Results of the surface detection. Sends "FSR?" <axis> ... ; answer <axis>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qFSR(int ID, const char* szAxes, BOOL* pbValues);

/* Sends character 0x05: motion of the axes (one summary value for no axes). */
QX_FUNC BOOL QX_STDCALL QX_IsMoving(int ID, const char* szAxes, BOOL* pbValues);

/* Sends character 0x06: whether positions changed since the last query. */
QX_FUNC BOOL QX_STDCALL QX_HasPosChanged(int ID, const char* szAxes, BOOL* pbValues);

/* Names of the stages assigned to the axes. Sends "CST?" <axis> ... ; answer lines copied as '<value> \n'. */
QX_FUNC BOOL QX_STDCALL QX_qCST(int ID, const char* szAxes, char* szBuffer, int iBufferSize);

/* Position units. Sends "PUN?" <axis> ... ; answer lines copied as '<value> \n'. */
QX_FUNC BOOL QX_STDCALL QX_qPUN(int ID, const char* szAxes, char* szBuffer, int iBufferSize);

/* Values of variables. Sends "VAR?" <axis> ... ; answer lines copied as '<value> \n'. */
QX_FUNC BOOL QX_STDCALL QX_qVAR(int ID, const char* szAxes, char* szBuffer, int iBufferSize);

/* Interface parameters in volatile memory. Sends "IFC?" <axis> ... ; answer lines copied as '<value> \n'. */
QX_FUNC BOOL QX_STDCALL QX_qIFC(int ID, const char* szAxes, char* szBuffer, int iBufferSize);

/* Interface parameters in non-volatile memory. Sends "IFS?" <axis> ... ; answer lines copied as '<value> \n'. */
QX_FUNC BOOL QX_STDCALL QX_qIFS(int ID, const char* szAxes, char* szBuffer, int iBufferSize);

/* Process and phase centres of gradient searches. Sends "FGC?" <axis> ... ; answer <axis>=<v1> <v2>. */
QX_FUNC BOOL QX_STDCALL QX_qFGC(int ID, const char* szAxes, double* pdValues1, double* pdValues2);

/* Force, offset and second force of the surface detection. Sends "FSF?" <axis> ... ; answer <axis>=<v1> <v2> <v3>. */
QX_FUNC BOOL QX_STDCALL QX_qFSF(int ID, const char* szAxes, double* pdValues1, double* pdValues2, double* pdValues3);

/* Assigns stages to axes. Sends "CST" <first1> <second1> <first2> <second2> .... */
QX_FUNC BOOL QX_STDCALL QX_CST(int ID, const char* szFirst, const char* szSecond);

/* Sets interface parameters in volatile memory. Sends "IFC" <first1> <second1> <first2> <second2> .... */
QX_FUNC BOOL QX_STDCALL QX_IFC(int ID, const char* szFirst, const char* szSecond);

/* Sets variables. Sends "VAR" <first1> <second1> <first2> <second2> .... */
QX_FUNC BOOL QX_STDCALL QX_VAR(int ID, const char* szFirst, const char* szSecond);

/* Saves interface parameters in non-volatile memory. Sends "IFS %s %s %s". */
QX_FUNC BOOL QX_STDCALL QX_IFS(int ID, const char* szPassword, const char* szParameters, const char* szValues);

/* Sets the centres of a gradient search. Sends "FGC %s %.12g %.12g". */
QX_FUNC BOOL QX_STDCALL QX_FGC(int ID, const char* szProcessIds, double dProcessCenter, double dPhaseCenter);

/* Sets up the surface detection. Sends "FSF %s %.12g %.12g %d %.12g". */
QX_FUNC BOOL QX_STDCALL QX_FSF(int ID, const char* szAxis, double dForceValue1, double dPositionOffset, BOOL bUseForceValue2, double dForceValue2);

/* Defines a coordinate system by its axes. Sends "KSD" <name> <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_KSD(int ID, const char* szName, const char* szAxes, const double* pdValues);

/* Defines a tool coordinate system. Sends "KST" <name> <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_KST(int ID, const char* szName, const char* szAxes, const double* pdValues);

/* Defines a work coordinate system. Sends "KSW" <name> <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_KSW(int ID, const char* szName, const char* szAxes, const double* pdValues);

/* Defines a levelling coordinate system. Sends "KLD" <name> <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_KLD(int ID, const char* szName, const char* szAxes, const double* pdValues);

/* Defines a base coordinate system. Sends "KSB" <name> <axis> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_KSB(int ID, const char* szName, const char* szAxes, const double* pdValues);

/* Fixes a coordinate system. Sends "KSF" <text>. */
QX_FUNC BOOL QX_STDCALL QX_KSF(int ID, const char* szText);

/* Enables a coordinate system. Sends "KEN" <text>. */
QX_FUNC BOOL QX_STDCALL QX_KEN(int ID, const char* szText);

/* Removes a coordinate system. Sends "KRM" <text>. */
QX_FUNC BOOL QX_STDCALL QX_KRM(int ID, const char* szText);

/* Links a coordinate system to the work piece. Sends "KLF" <text>. */
QX_FUNC BOOL QX_STDCALL QX_KLF(int ID, const char* szText);

/* Links coordinate systems: child and parent. Sends "KLN" <first1> <second1> <first2> <second2> .... */
QX_FUNC BOOL QX_STDCALL QX_KLN(int ID, const char* szFirst, const char* szSecond);

/* Copies a coordinate system: source and destination. Sends "KCP" <first1> <second1> <first2> <second2> .... */
QX_FUNC BOOL QX_STDCALL QX_KCP(int ID, const char* szFirst, const char* szSecond);

/* Enabled coordinate systems. Sends "KEN?" <argument> ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qKEN(int ID, const char* szArgument, char* szBuffer, int iBufferSize);

/* Types of coordinate systems. Sends "KET?" <argument> ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qKET(int ID, const char* szArgument, char* szBuffer, int iBufferSize);

/* Links of coordinate systems. Sends "KLN?" <argument> ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qKLN(int ID, const char* szArgument, char* szBuffer, int iBufferSize);

/* Transformation between two coordinate systems. Sends "KLT? %s %s"; the whole answer goes to szBuffer. */
QX_FUNC BOOL QX_STDCALL QX_qKLT(int ID, const char* szStartCoordSystem, const char* szEndCoordSystem, char* szBuffer, int iBufferSize);

/* Settings of a coordinate system. Sends "KLS? %s %s %s"; the whole answer goes to szBuffer. */
QX_FUNC BOOL QX_STDCALL QX_qKLS(int ID, const char* szNameOfCoordSystem, const char* szItem1, const char* szItem2, char* szBuffer, int iBufferSize);

/* Combinations of coordinate systems. Sends "KLC? %s %s %s %s"; the whole answer goes to szBuffer. */
QX_FUNC BOOL QX_STDCALL QX_qKLC(int ID, const char* szNameOfCoordSystem1, const char* szNameOfCoordSystem2, const char* szItem1, const char* szItem2, char* szBuffer, int iBufferSize);

/* Sends 'TRA? <axis> <component> ...': the travel possible along a vector. */
QX_FUNC BOOL QX_STDCALL QX_qTRA(int ID, const char* szAxes, const double* pdComponents, double* pdValues);

/* Sends 'VMO? <axis> <value> ...': whether the move is possible. */
QX_FUNC BOOL QX_STDCALL QX_qVMO(int ID, const char* szAxes, const double* pdValues, BOOL* pbMovePossible);

/* Sets parameters in volatile memory. Sends "SPA" <item> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SPA(int ID, const char* szItems, const unsigned int* puiParameterIDs, const double* pdValues);

/* Sets 64-bit integer parameters in volatile memory. Sends "SPA" <item> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SPA_int64(int ID, const char* szItems, const unsigned int* puiParameterIDs, const long long* pllValues);

/* Sets text parameters in volatile memory. Sends "SPA" <item> <parameter> <value> ... (values separated by LF). */
QX_FUNC BOOL QX_STDCALL QX_SPA_String(int ID, const char* szItems, const unsigned int* puiParameterIDs, const char* szValues);

/* Parameters in volatile memory. Sends "SPA?" <item> <parameter> ... ; answer '<item> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qSPA(int ID, const char* szItems, const unsigned int* puiParameterIDs, double* pdValues);

/* 64-bit integer parameters in volatile memory. Sends "SPA?" <item> <parameter> ... ; answer '<item> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qSPA_int64(int ID, const char* szItems, const unsigned int* puiParameterIDs, long long* pllValues);

/* Text parameters in volatile memory, one per line. Sends "SPA?" <item> <parameter> ... ; values copied one per line. */
QX_FUNC BOOL QX_STDCALL QX_qSPA_String(int ID, const char* szItems, const unsigned int* puiParameterIDs, char* szBuffer, int iBufferSize);

/* Sets parameters in non-volatile memory; the password is never logged. Sends "SEP" <password> <item> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SEP(int ID, const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs, const double* pdValues);

/* Sets 64-bit integer parameters in non-volatile memory. Sends "SEP" <password> <item> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SEP_int64(int ID, const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs, const long long* pllValues);

/* Sets text parameters in non-volatile memory. Sends "SEP" <password> <item> <parameter> <value> ... (values separated by LF). */
QX_FUNC BOOL QX_STDCALL QX_SEP_String(int ID, const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs, const char* szValues);

/* Parameters in non-volatile memory. Sends "SEP?" <item> <parameter> ... ; answer '<item> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qSEP(int ID, const char* szItems, const unsigned int* puiParameterIDs, double* pdValues);

/* 64-bit integer parameters in non-volatile memory. Sends "SEP?" <item> <parameter> ... ; answer '<item> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qSEP_int64(int ID, const char* szItems, const unsigned int* puiParameterIDs, long long* pllValues);

/* Text parameters in non-volatile memory, one per line. Sends "SEP?" <item> <parameter> ... ; values copied one per line. */
QX_FUNC BOOL QX_STDCALL QX_qSEP_String(int ID, const char* szItems, const unsigned int* puiParameterIDs, char* szBuffer, int iBufferSize);

/* Writes parameters from volatile to non-volatile memory. Sends "WPA" <password> <item> <parameter> .... */
QX_FUNC BOOL QX_STDCALL QX_WPA(int ID, const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs);

/* Resets parameters to their defaults. Sends "DPA" <password> <item> <parameter> .... */
QX_FUNC BOOL QX_STDCALL QX_DPA(int ID, const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs);

/* Restores parameters from non-volatile memory. Sends "RPA" <item> <parameter> .... */
QX_FUNC BOOL QX_STDCALL QX_RPA(int ID, const char* szItems, const unsigned int* puiParameterIDs);

/* Sets modes. Sends "MOD" <item> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_MOD(int ID, const char* szItems, const unsigned int* puiParameterIDs, const double* pdValues);

/* Modes. Sends "MOD?" <item> <parameter> ... ; answer '<item> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qMOD(int ID, const char* szItems, const unsigned int* puiParameterIDs, double* pdValues);

/* Axis control by human interface devices. Sends "HIA?" <item> <parameter> ... ; answer '<item> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qHIA(int ID, const char* szItems, const unsigned int* puiParameterIDs, int* piValues);

/* Status registers. Sends "SRG?" <item> <parameter> ... ; answer '<item> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qSRG(int ID, const char* szItems, const unsigned int* puiParameterIDs, int* piValues);

/* Diagnosis information. Sends "DIA?" <id> ... ; answer lines copied as text. */
QX_FUNC BOOL QX_STDCALL QX_qDIA(int ID, const int* piIDs, char* szBuffer, int iBufferSize, int iArraySize);

/* Sets the maximum output voltages. Sends "VMA" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_VMA(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Sets the minimum output voltages. Sends "VMI" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_VMI(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Sets output voltages. Sends "VOL" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_VOL(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Sets sensor positions. Sends "TSP" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_TSP(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Open-loop analog driving. Sends "OAD" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_OAD(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Sets the open-loop duty cycles. Sends "ODC" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_ODC(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Sets the open-loop drive currents. Sends "OCD" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_OCD(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Open-loop steps of the channels. Sends "OSM" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_OSMf(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Sets the open-loop velocities. Sends "OVL" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_OVL(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Sets the step amplitudes. Sends "SSA" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SSA(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Relaxes the piezo drives. Sends "RNP" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_RNP(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Sets the wave generator offsets. Sends "WOS" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_WOS(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Appends points to trajectories. Sends "TGA" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_TGA(int ID, const int* piIDs, const double* pdValues, int iArraySize);

/* Starts or stops wave generators. Sends "WGO" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_WGO(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Sets the numbers of wave generator cycles. Sends "WGC" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_WGC(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Connects wave tables to wave generators. Sends "WSL" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_WSL(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Switches online control. Sends "ONL" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_ONL(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Sets the sensor channels. Sends "SCN" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SCN(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Open-loop steps of the channels (integer). Sends "OSM" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_OSM(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Sets the gains. Sends "SGA" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_SGA(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Sets the numbers of averaged readings. Sends "NAV" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_NAV(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Enables joysticks. Sends "JON" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_JON(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Starts auto calibrations. Sends "ATC" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_ATC(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Sets the open-loop accelerations. Sends "OAC" <id> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_OAC(int ID, const int* piIDs, const int* piValues, int iArraySize);

/* Clears DDL tables. Sends "DTC" <id> .... */
QX_FUNC BOOL QX_STDCALL QX_DTC(int ID, const int* piIDs, int iArraySize);

/* Clears wave tables. Sends "WCL" <id> .... */
QX_FUNC BOOL QX_STDCALL QX_WCL(int ID, const int* piIDs, int iArraySize);

/* Starts profile generators. Sends "PGS" <id> .... */
QX_FUNC BOOL QX_STDCALL QX_PGS(int ID, const int* piIDs, int iArraySize);

/* Activates profile generators. Sends "APG" <id> .... */
QX_FUNC BOOL QX_STDCALL QX_APG(int ID, const int* piIDs, int iArraySize);

/* Clears trajectories. Sends "TGC" <id> .... */
QX_FUNC BOOL QX_STDCALL QX_TGC(int ID, const int* piIDs, int iArraySize);

/* Finishes trajectories. Sends "TGF" <id> .... */
QX_FUNC BOOL QX_STDCALL QX_TGF(int ID, const int* piIDs, int iArraySize);

/* Starts trajectories. Sends "TGS" <id> .... */
QX_FUNC BOOL QX_STDCALL QX_TGS(int ID, const int* piIDs, int iArraySize);

/* Maximum output voltages. Sends "VMA?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qVMA(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Minimum output voltages. Sends "VMI?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qVMI(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Output voltages. Sends "VOL?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qVOL(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Normalized sensor values. Sends "TNS?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTNS(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Sensor positions. Sends "TSP?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTSP(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Open-loop analog driving values. Sends "OAD?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOAD(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Open-loop duty cycles. Sends "ODC?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qODC(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Open-loop drive currents. Sends "OCD?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOCD(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Open-loop steps of the channels. Sends "OSM?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOSMf(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Open-loop velocities. Sends "OVL?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOVL(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Step amplitudes. Sends "SSA?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSSA(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Analog input voltages. Sends "TAV?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTAV(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Wave generator offsets. Sends "WOS?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qWOS(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Control output voltages. Sends "COV?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qCOV(int ID, const int* piIDs, double* pdValues, int iArraySize);

/* Auto calibration settings. Sends "ATC?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qATC(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Wave generator start modes. Sends "WGO?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qWGO(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Numbers of wave generator cycles. Sends "WGC?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qWGC(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Wave generator table indices. Sends "WGI?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qWGI(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Numbers of completed wave generator cycles. Sends "WGN?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qWGN(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Wave tables of the wave generators. Sends "WSL?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qWSL(int ID, const int* piIDs, int* piValues, int iArraySize);

/* DDL table lengths. Sends "DTL?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qDTL(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Maximum wave table sizes. Sends "WMS?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qWMS(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Numbers of recorded points. Sends "DRL?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qDRL(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Online control states. Sends "ONL?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qONL(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Analog-digital converter values. Sends "TAD?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTAD(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Sensor channels. Sends "SCN?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSCN(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Open-loop steps of the channels (integer). Sends "OSM?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOSM(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Open-loop steps left of the channels. Sends "OSN?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOSN(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Joystick states. Sends "JON?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qJON(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Gains. Sends "SGA?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qSGA(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Numbers of averaged readings. Sends "NAV?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qNAV(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Calculated input values. Sends "TCI?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTCI(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Active profile generators. Sends "APG?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qAPG(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Open-loop accelerations. Sends "OAC?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qOAC(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Lengths of trajectories. Sends "TGL?" <id> ... ; answer <id>=<value> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTGL(int ID, const int* piIDs, int* piValues, int iArraySize);

/* Switches trigger outputs. Sends "TRO" <id> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_TRO(int ID, const int* piIDs, const BOOL* pbValues, int iArraySize);

/* Trigger output states. Sends "TRO?" <id> ... ; answer <id>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTRO(int ID, const int* piIDs, BOOL* pbValues, int iArraySize);

/* Switches trigger inputs. Sends "TRI" <id> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_TRI(int ID, const int* piIDs, const BOOL* pbValues, int iArraySize);

/* Trigger input states. Sends "TRI?" <id> ... ; answer <id>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qTRI(int ID, const int* piIDs, BOOL* pbValues, int iArraySize);

/* Sets digital outputs. Sends "DIO" <id> <0|1> .... */
QX_FUNC BOOL QX_STDCALL QX_DIO(int ID, const int* piIDs, const BOOL* pbValues, int iArraySize);

/* Digital input states. Sends "DIO?" <id> ... ; answer <id>=<0|1> per line. */
QX_FUNC BOOL QX_STDCALL QX_qDIO(int ID, const int* piIDs, BOOL* pbValues, int iArraySize);

/* Configures trigger outputs. Sends "CTO" <id> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_CTO(int ID, const int* piIDs, const int* piParameters, const double* pdValues, int iArraySize);

/* Configures trigger outputs with text values. Sends "CTO" <id> <parameter> <value> ... (values: blank-separated words). */
QX_FUNC BOOL QX_STDCALL QX_CTOString(int ID, const int* piIDs, const int* piParameters, const char* szValues, int iArraySize);

/* Trigger output configuration. Sends "CTO?" <id> <parameter> ... ; answer '<id> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qCTO(int ID, const int* piIDs, const int* piParameters, double* pdValues, int iArraySize);

/* Trigger output configuration as text. Sends "CTO?" <id> <parameter> ... ; answer lines copied as text. */
QX_FUNC BOOL QX_STDCALL QX_qCTOString(int ID, const int* piIDs, const int* piParameters, char* szBuffer, int iBufferSize, int iArraySize);

/* Configures trigger inputs. Sends "CTI" <id> <parameter> <value> ... (values: blank-separated words). */
QX_FUNC BOOL QX_STDCALL QX_CTI(int ID, const int* piIDs, const int* piParameters, const char* szValues, int iArraySize);

/* Trigger input configuration. Sends "CTI?" <id> <parameter> ... ; answer lines copied as text. */
QX_FUNC BOOL QX_STDCALL QX_qCTI(int ID, const int* piIDs, const int* piParameters, char* szBuffer, int iBufferSize, int iArraySize);

/* Sets wave generator table rates and interpolation. Sends "WTR" <id> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_WTR(int ID, const int* piIDs, const int* piParameters, const int* piValues, int iArraySize);

/* Wave generator table rates and interpolation. Sends "WTR?" <id> ... ; answer <id>=<v1> <v2>. */
QX_FUNC BOOL QX_STDCALL QX_qWTR(int ID, const int* piIDs, int* piValues1, int* piValues2, int iArraySize);

/* Sets the edges of wave table segments. Sends "TWE" <id> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_TWE(int ID, const int* piIDs, const int* piParameters, const int* piValues, int iArraySize);

/* Edges of wave table segments. Sends "TWE?" <id> ... ; answer <id>=<v1> <v2>. */
QX_FUNC BOOL QX_STDCALL QX_qTWE(int ID, const int* piIDs, int* piValues1, int* piValues2, int iArraySize);

/* Sets trigger line actions of wave points. Sends "TWS" <id> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_TWS(int ID, const int* piIDs, const int* piParameters, const int* piValues, int iArraySize);

/* Sets joystick default tables. Sends "JDT" <id> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_JDT(int ID, const int* piIDs, const int* piParameters, const int* piValues, int iArraySize);

/* Sets human interface device default tables. Sends "HDT" <id> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_HDT(int ID, const int* piIDs, const int* piParameters, const int* piValues, int iArraySize);

/* Human interface device default tables. Sends "HDT?" <id> <parameter> ... ; answer '<id> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qHDT(int ID, const int* piIDs, const int* piParameters, int* piValues, int iArraySize);

/* Sets human interface device LEDs. Sends "HIL" <id> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_HIL(int ID, const int* piIDs, const int* piParameters, const int* piValues, int iArraySize);

/* Human interface device LED states. Sends "HIL?" <id> <parameter> ... ; answer '<id> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qHIL(int ID, const int* piIDs, const int* piParameters, int* piValues, int iArraySize);

/* Human interface device axis values. Sends "HIE?" <id> <parameter> ... ; answer '<id> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qHIE(int ID, const int* piIDs, const int* piParameters, double* pdValues, int iArraySize);

/* Human interface device button states. Sends "HIB?" <id> <parameter> ... ; answer '<id> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qHIB(int ID, const int* piIDs, const int* piParameters, int* piValues, int iArraySize);

/* Writes human interface device lookup tables. Sends "HIT" <id> <parameter> <value> .... */
QX_FUNC BOOL QX_STDCALL QX_HIT(int ID, const int* piIDs, const int* piParameters, const double* pdValues, int iArraySize);

/* Joystick axis values. Sends "JAS?" <id> <parameter> ... ; answer '<id> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qJAS(int ID, const int* piIDs, const int* piParameters, double* pdValues, int iArraySize);

/* Joystick button states. Sends "JBS?" <id> <parameter> ... ; answer '<id> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qJBS(int ID, const int* piIDs, const int* piParameters, int* piValues, int iArraySize);

/* Axes controlled by joysticks. Sends "JAX?" <id> <parameter> ... ; answer lines copied as text. */
QX_FUNC BOOL QX_STDCALL QX_qJAX(int ID, const int* piIDs, const int* piParameters, char* szBuffer, int iBufferSize, int iArraySize);

/* Sets the axes a joystick axis controls. Sends "JAX %d %d %s". */
QX_FUNC BOOL QX_STDCALL QX_JAX(int ID, int iJoystickID, int iJoystickAxis, const char* szAxesBuffer);

/* Auto calibration results. Sends "ATS?" <id> <parameter> ... ; answer '<id> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qATS(int ID, const int* piIDs, const int* piParameters, int* piValues, int iArraySize);

/* Wave table parameters. Sends "WAV?" <id> <parameter> ... ; answer '<id> <parameter>=<value>'. */
QX_FUNC BOOL QX_STDCALL QX_qWAV(int ID, const int* piIDs, const int* piParameters, double* pdValues, int iArraySize);

/* Sets the control of an axis by a human interface device. Sends "HIA %s %d %d %d". */
QX_FUNC BOOL QX_STDCALL QX_HIA(int ID, const char* szAxis, int iFunction, int iDeviceID, int iDeviceAxis);

/* Configures a human interface device. Sends "HIS %d %d %d %s". */
QX_FUNC BOOL QX_STDCALL QX_HIS(int ID, int iDeviceID, int iItemID, int iPropertyID, const char* szValue);

/* Sends 'FED <axis> <edge> <parameter> ...': moves to signal edges. */
QX_FUNC BOOL QX_STDCALL QX_FED(int ID, const char* szAxes, const int* piEdgeIDs, const int* piParameters);

/* Sends character 0x09: whether the wave generators run (one summary value for no IDs). */
QX_FUNC BOOL QX_STDCALL QX_IsGeneratorRunning(int ID, const int* piWaveGeneratorIDs, BOOL* pbValues, int iArraySize);

/* Data recorder configuration. Sends "DRC?" <id> ... ; answer lines copied as text. */
QX_FUNC BOOL QX_STDCALL QX_qDRC(int ID, const int* piIDs, char* szBuffer, int iBufferSize, int iArraySize);

/* Configures a data recorder table. Sends "DRC %d %s %d". */
QX_FUNC BOOL QX_STDCALL QX_DRC(int ID, int iRecordTableID, const char* szRecordSourceID, int iRecordOption);

/* Data recorder trigger sources. Sends "DRT?" <id> ... ; answer lines copied as text. */
QX_FUNC BOOL QX_STDCALL QX_qDRT(int ID, const int* piIDs, char* szBuffer, int iBufferSize, int iArraySize);

/* Sets the data recorder trigger source. Sends "DRT %d %d %s". */
QX_FUNC BOOL QX_STDCALL QX_DRT(int ID, int iRecordChannelID, int iTriggerSource, const char* szValue);

/* Sets the record table rate. Sends "RTR" <value>. */
QX_FUNC BOOL QX_STDCALL QX_RTR(int ID, int iValue);

/* Record table rate. Sends "RTR?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qRTR(int ID, int* piValue);

/* Restarts recording with the wave generators. Sends "WGR". */
QX_FUNC BOOL QX_STDCALL QX_WGR(int ID);

/* Clears all wave-related triggers. Sends "TWC". */
QX_FUNC BOOL QX_STDCALL QX_TWC(int ID);

/* Defines a sine wave (append mode 0 clear, 1 append, 2 add). Sends "WAV %d %s SIN_P %d %d %d %.12g %.12g %d". */
QX_FUNC BOOL QX_STDCALL QX_WAV_SIN_P(int ID, int iWaveTableID, int iOffsetOfFirstPointInWaveTable, int iNumberOfPoints, int iAddAppendWave, int iCenterPointOfWave, double dAmplitudeOfWave, double dOffsetOfWave, int iSegmentLength);

/* Defines a line wave. Sends "WAV %d %s LIN %d %d %d %.12g %.12g %d". */
QX_FUNC BOOL QX_STDCALL QX_WAV_LIN(int ID, int iWaveTableID, int iOffsetOfFirstPointInWaveTable, int iNumberOfPoints, int iAddAppendWave, int iNumberOfSpeedUpDownPointsInWave, double dAmplitudeOfWave, double dOffsetOfWave, int iSegmentLength);

/* Defines a noise wave. Sends "WAV %d %s NOISE %.12g %.12g %d". */
QX_FUNC BOOL QX_STDCALL QX_WAV_NOISE(int ID, int iWaveTableID, int iAddAppendWave, double dAmplitudeOfWave, double dOffsetOfWave, int iSegmentLength);

/* Defines a sweep wave. Sends "WAV %d %s SWEEP %d %d %d %.12g %.12g". */
QX_FUNC BOOL QX_STDCALL QX_WAV_SWEEP(int ID, int iWaveTableID, int iAddAppendWave, int iStarFequencytValueInPoints, int iStopFrequencyValueInPoints, int iLengthOfWave, double dAmplitudeOfWave, double dOffsetOfWave);

/* Defines a ramp wave. Sends "WAV %d %s RAMP %d %d %d %d %.12g %.12g %d". */
QX_FUNC BOOL QX_STDCALL QX_WAV_RAMP(int ID, int iWaveTableID, int iOffsetOfFirstPointInWaveTable, int iNumberOfPoints, int iAddAppendWave, int iCenterPointOfWave, int iNumberOfSpeedUpDownPointsInWave, double dAmplitudeOfWave, double dOffsetOfWave, int iSegmentLength);

/* Defines a wave point by point. Sends "WAV %d %s PNT %d %d" and " <value>" for each of the iNrValues values. */
QX_FUNC BOOL QX_STDCALL QX_WAV_PNT(int ID, int iWaveTableID, int iOffsetOfFirstPointInWaveTable, int iNumberOfPoints, int iAddAppendWave, const double* pdValues, int iNrValues);

/* Wave generator status. Sends "WGS? %d %s"; the whole answer goes to szBuffer. */
QX_FUNC BOOL QX_STDCALL QX_qWGS(int ID, int iWaveGenerator, const char* szItem, char* szBuffer, int iBufferSize);

/* Writes points of a DDL table. Sends "DDL %d %d" and " <value>" for each of the iNrValues values. */
QX_FUNC BOOL QX_STDCALL QX_DDL(int ID, int iDdlTableID, int iOffsetOfFirstPointInDdlTable, const double* pdValues, int iNrValues);

/* Writes a joystick lookup table. Sends "JLT %d %d %d" and " <value>" for each of the iNrValues values. */
QX_FUNC BOOL QX_STDCALL QX_JLT(int ID, int iJoystickID, int iJoystickAxis, int iStartAdress, const double* pdValues, int iNrValues);

/* Sets up a calculated input. Sends "SIC %d %d" and " <value>" for each of the iNrValues values. */
QX_FUNC BOOL QX_STDCALL QX_SIC(int ID, int iFunctionID, int iCalcType, const double* pdValues, int iNrValues);

/* Calculated input settings. Sends "SIC?" <id> ... ; answer lines copied as text. */
QX_FUNC BOOL QX_STDCALL QX_qSIC(int ID, const int* piIDs, char* szBuffer, int iBufferSize, int iArraySize);

/* Writes table data. Sends "STD %d %d %s". */
QX_FUNC BOOL QX_STDCALL QX_STD(int ID, int iTableType, int iTableID, const char* szData);

/* Sets a data item. Sends "RTD %d %s". */
QX_FUNC BOOL QX_STDCALL QX_RTD(int ID, int iID, const char* szName);

/* Reads a data item. Sends "RTD? %d %s"; the whole answer goes to szBuffer. */
QX_FUNC BOOL QX_STDCALL QX_qRTD(int ID, int iID, const char* szName, char* szBuffer, int iBufferSize);

/* Starts recording a macro. Sends "MAC BEG" <text>. */
QX_FUNC BOOL QX_STDCALL QX_MAC_BEG(int ID, const char* szText);

/* Ends recording a macro. Sends "MAC END". */
QX_FUNC BOOL QX_STDCALL QX_MAC_END(int ID);

/* Starts a macro. Sends "MAC START" <text>. */
QX_FUNC BOOL QX_STDCALL QX_MAC_START(int ID, const char* szText);

/* Starts a macro several times. Sends "MAC NSTART %s %d". */
QX_FUNC BOOL QX_STDCALL QX_MAC_NSTART(int ID, const char* szMacroName, int nrRuns);

/* Starts a macro with arguments. Sends "MAC START %s %s". */
QX_FUNC BOOL QX_STDCALL QX_MAC_START_Args(int ID, const char* szMacroName, const char* szArgs);

/* Starts a macro several times with arguments. Sends "MAC NSTART %s %d %s". */
QX_FUNC BOOL QX_STDCALL QX_MAC_NSTART_Args(int ID, const char* szMacroName, int nrRuns, const char* szArgs);

/* Deletes a macro. Sends "MAC DEL" <text>. */
QX_FUNC BOOL QX_STDCALL QX_MAC_DEL(int ID, const char* szText);

/* Sets the start-up macro. Sends "MAC DEF" <text>. */
QX_FUNC BOOL QX_STDCALL QX_MAC_DEF(int ID, const char* szText);

/* Start-up macro. Sends "MAC DEF?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_MAC_qDEF(int ID, char* szBuffer, int iBufferSize);

/* Last macro error. Sends "MAC ERR?" ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_MAC_qERR(int ID, char* szBuffer, int iBufferSize);

/* Free macro memory. Sends "MAC FREE?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_MAC_qFREE(int ID, int* piValue);

/* Macros, or the content of one macro. Sends "MAC?" <argument> ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qMAC(int ID, const char* szArgument, char* szBuffer, int iBufferSize);

/* Waits in a macro until a condition holds. Sends "WAC" <text>. */
QX_FUNC BOOL QX_STDCALL QX_WAC(int ID, const char* szText);

/* Stops a macro when a condition holds. Sends "MEX" <text>. */
QX_FUNC BOOL QX_STDCALL QX_MEX(int ID, const char* szText);

/* Delays a macro by milliseconds. Sends "DEL" <value>. */
QX_FUNC BOOL QX_STDCALL QX_DEL(int ID, int iValue);

/* Adds two values into a variable. Sends "ADD %s %.12g %.12g". */
QX_FUNC BOOL QX_STDCALL QX_ADD(int ID, const char* szVariable, double dValue1, double dValue2);

/* Copies a command's answer into a variable. Sends "CPY %s %s". */
QX_FUNC BOOL QX_STDCALL QX_CPY(int ID, const char* szVariable, const char* szCommand);

/* Sends character 0x08: whether a macro runs. */
QX_FUNC BOOL QX_STDCALL QX_IsRunningMacro(int ID, BOOL* pbRunningMacro);

/* Starts an area scan with refinement. Sends "AAP %s %.12g %s %.12g SA %.12g N %d A %d". */
QX_FUNC BOOL QX_STDCALL QX_AAP(int ID, const char* szAxis1, double dLength1, const char* szAxis2, double dLength2, double dAlignStep, int iNrRepeatedPositions, int iAnalogInput);

/* Starts an input-output alignment. Sends "FIO %s %.12g %s %.12g S %.12g AR %.12g L %.12g A %d". */
QX_FUNC BOOL QX_STDCALL QX_FIO(int ID, const char* szAxis1, double dLength1, const char* szAxis2, double dLength2, double dThreshold, double dLinearStep, double dAngleScan, int iAnalogInput);

/* Starts a scan for the maximum. Sends "FLM %s %.12g L %.12g A %d D %d". */
QX_FUNC BOOL QX_STDCALL QX_FLM(int ID, const char* szAxis, double dLength, double dThreshold, int iAnalogInput, int iDirection);

/* Starts a scan for a signal level. Sends "FLS %s %.12g L %.12g A %d D %d". */
QX_FUNC BOOL QX_STDCALL QX_FLS(int ID, const char* szAxis, double dLength, double dThreshold, int iAnalogInput, int iDirection);

/* Starts an area scan with alignment. Sends "FSA %s %.12g %s %.12g L %.12g S %.12g SA %.12g A %d". */
QX_FUNC BOOL QX_STDCALL QX_FSA(int ID, const char* szAxis1, double dLength1, const char* szAxis2, double dLength2, double dThreshold, double dDistance, double dAlignStep, int iAnalogInput);

/* Starts an area scan stopping at a threshold. Sends "FSC %s %.12g %s %.12g L %.12g S %.12g A %d". */
QX_FUNC BOOL QX_STDCALL QX_FSC(int ID, const char* szAxis1, double dLength1, const char* szAxis2, double dLength2, double dThreshold, double dDistance, int iAnalogInput);

/* Starts an area scan for the maximum. Sends "FSM %s %.12g %s %.12g L %.12g S %.12g A %d". */
QX_FUNC BOOL QX_STDCALL QX_FSM(int ID, const char* szAxis1, double dLength1, const char* szAxis2, double dLength2, double dThreshold, double dDistance, int iAnalogInput);

/* Result of the last area scan. Sends "FSS?" ; answer one integer. */
QX_FUNC BOOL QX_STDCALL QX_qFSS(int ID, int* piValue);

/* Defines a raster scan routine. Sends "FDR %s %s %.12g %s %.12g". */
QX_FUNC BOOL QX_STDCALL QX_FDR(int ID, const char* szScanRoutineName, const char* szScanAxis, double dScanAxisRange, const char* szStepAxis, double dStepAxisRange);

/* Defines a gradient search routine. Sends "FDG %s %s %s". */
QX_FUNC BOOL QX_STDCALL QX_FDG(int ID, const char* szScanRoutineName, const char* szScanAxis, const char* szStepAxis);

/* Couples fast alignment routines: base and coupled routines. Sends "FRC" <first1> <second1> <first2> <second2> .... */
QX_FUNC BOOL QX_STDCALL QX_FRC(int ID, const char* szFirst, const char* szSecond);

/* Coupled fast alignment routines. Sends "FRC?" <argument> ; whole answer copied. */
QX_FUNC BOOL QX_STDCALL QX_qFRC(int ID, const char* szArgument, char* szBuffer, int iBufferSize);

/* Results of fast alignment routines. Sends "FRR? %s %d"; the whole answer goes to szBuffer. */
QX_FUNC BOOL QX_STDCALL QX_qFRR(int ID, const char* szScanRoutineNames, int iResultID, char* szBuffer, int iBufferSize);

/* Several results of fast alignment routines. Sends "FRR? %s %s"; the whole answer goes to szBuffer. */
QX_FUNC BOOL QX_STDCALL QX_qFRRArray(int ID, const char* szScanRoutineNames, const char* szResultIDs, char* szBuffer, int iBufferSize);

/* Starts a frequency response measurement. Sends "WFR %s %.12g %d %.12g %.12g %.12g %d %d %.12g". */
QX_FUNC BOOL QX_STDCALL QX_WFR(int ID, const char* szAxis, double dAmplitude, int iMode, double dLowFrequency, double dHighFrequency, double dFrequencyStep, int iNumberOfCycles, int iSweepMode, double dSettlingTime);

/* Result of a frequency response measurement. Sends "WFR? %s %d"; the whole answer goes to szBuffer. */
QX_FUNC BOOL QX_STDCALL QX_qWFR(int ID, const char* szAxis, int iMode, char* szBuffer, int iBufferSize);

/* Sends character 0x07: 1 when the controller is ready. */
QX_FUNC BOOL QX_STDCALL QX_IsControllerReady(int ID, int* piControllerReady);

/* Sends character 0x0B: free room of the move buffer. */
QX_FUNC BOOL QX_STDCALL QX_GetDynamicMoveBufferSize(int ID, int* piBufferSize);

/* Sends character 0x04 and decodes the status word into 8, 1, 8 and 8 flags. */
QX_FUNC BOOL QX_STDCALL QX_GetErrorStatus(int ID, BOOL* pbIsReferencedAxis, BOOL* pbIsReferencing, BOOL* pbIsMovingAxis, BOOL* pbIsMoving);

/* Sends one raw command line. */
QX_FUNC BOOL QX_STDCALL QX_KelCommandset(int ID, const char* szCommand);

/* Fetches the next raw answer line. */
QX_FUNC BOOL QX_STDCALL QX_KelGetAnswer(int ID, char* szAnswer, int iBufferSize);

/* Size the next raw answer line needs (0 when none waits). */
QX_FUNC BOOL QX_STDCALL QX_KelGetAnswerSize(int ID, int* piAnswerSize);

/* Sends 'DRR?' offset count table and waits for the whole answer: the first iNumberOfValues recorded values. */
QX_FUNC BOOL QX_STDCALL QX_qDRR_SYNC(int ID, int iRecTableId, int iOffset, int iNumberOfValues, double* pdValueArray);

/* Sends 'GWD?' offset count table and waits for the whole answer: the first iNumberOfValues wave table values. */
QX_FUNC BOOL QX_STDCALL QX_qGWD_SYNC(int ID, int iWaveTableId, int iOffset, int iNumberOfValues, double* pdValueArray);

/* Sends 'DDL?' offset count table and waits for the whole answer: the first iNumberOfValues DDL table values. */
QX_FUNC BOOL QX_STDCALL QX_qDDL_SYNC(int ID, int iDdlTableId, int iOffset, int iNumberOfValues, double* pdValueArray);

/* Sends 'DRR?', reads the answer header into szHeader and fills the buffer in the background (watch QX_GetAsyncBufferIndex); the buffer stays valid until the next background query on this ID. */
QX_FUNC BOOL QX_STDCALL QX_qDRR(int ID, const int* piRecTableIds, int iNumberOfRecTables, int iOffset, int iNumberOfValues, double** ppdValueArray, char* szHeader, int iHeaderMaxSize);

/* Sends 'GFR?' and reads the results in the background like QX_qDRR. */
QX_FUNC BOOL QX_STDCALL QX_qGFR(int ID, const int* piTableIds, int iNumberOfTables, int iOffset, int iNumberOfValues, double** ppdValueArray, char* szHeader, int iHeaderMaxSize);

/* Sends 'HIT?' and reads the lookup tables in the background like QX_qDRR. */
QX_FUNC BOOL QX_STDCALL QX_qHIT(int ID, const int* piTableIds, int iNumberOfTables, int iOffset, int iNumberOfValues, double** ppdValueArray, char* szHeader, int iHeaderMaxSize);

/* Sends 'TWS?' and reads the trigger line actions in the background like QX_qDRR. */
QX_FUNC BOOL QX_STDCALL QX_qTWS(int ID, const int* piTriggerLineIds, int iNumberOfTriggerLines, int iOffset, int iNumberOfValues, double** ppdValueArray, char* szHeader, int iHeaderMaxSize);

/* Sends 'GWD?' and reads the wave tables in the background like QX_qDRR. */
QX_FUNC BOOL QX_STDCALL QX_qGWD(int ID, const int* piWaveTableIds, int iNumberOfWaveTables, int iOffset, int iNumberOfValues, double** ppdValueArray, char* szHeader, int iHeaderMaxSize);

/* Sends 'DDL?' and reads the DDL tables in the background like QX_qDRR. */
QX_FUNC BOOL QX_STDCALL QX_qDDL(int ID, const int* piDdlTableIds, int iNumberOfDdlTables, int iOffset, int iNumberOfValues, double** ppdValueArray, char* szHeader, int iHeaderMaxSize);

/* Sends 'JLT?' for joystick and axis pairs and reads the lookup tables in the background like QX_qDRR. */
QX_FUNC BOOL QX_STDCALL QX_qJLT(int ID, const int* piJoystickIDs, const int* piJoystickAxes, int iNumberOfTables, int iOffset, int iNumberOfValues, double** ppdValueArray, char* szHeader, int iHeaderMaxSize);

/* Number of values the background reading has stored so far; -1 before any background query (and for an unknown ID). */
QX_FUNC int QX_STDCALL QX_GetAsyncBufferIndex(int ID);

/* The buffer of the last background query (error -1015 when there is none). */
QX_FUNC BOOL QX_STDCALL QX_GetAsyncBuffer(int ID, double** ppdValueArray);

/* Systems the stage database stores for this controller type and firmware, one per line: name, short description and type separated by tabs. */
QX_FUNC BOOL QX_STDCALL QX_GetAvailableControllerConfigurationsFromDatabase(int ID, char* szBuffer, int iBufferSize);

/* The same list restricted to one system type. */
QX_FUNC BOOL QX_STDCALL QX_GetAvailableControllerConfigurationsFromDatabaseByType(int ID, char* szBuffer, int iBufferSize, int iType);

/* Stores the parameters of the first filtered axis as a new system under the configuration name; the report of skipped parameters goes to szWarnings. */
QX_FUNC BOOL QX_STDCALL QX_ReadConfigurationFromControllerToDatabase(int ID, const char* szFilter, const char* szConfigurationName, char* szWarnings, int iWarningsBufferSize);

/* Writes a stored system to the filtered axes in volatile memory; the report of skipped parameters goes to szWarnings. */
QX_FUNC BOOL QX_STDCALL QX_WriteConfigurationFromDatabaseToController(int ID, const char* szFilter, const char* szConfigurationName, char* szWarnings, int iWarningsBufferSize);

/* Writes a stored system to the filtered axes and stores it in the controller's non-volatile memory the way its model does (save, or non-volatile writes with or without a reboot); the report of skipped parameters goes to szWarnings. */
QX_FUNC BOOL QX_STDCALL QX_WriteConfigurationFromDatabaseToControllerAndSave(int ID, const char* szFilter, const char* szConfigurationName, char* szWarnings, int iWarningsBufferSize);

/* Adds the stages of a stage file to the user stage file of its version (controllers served from the stage files; error 16 when a stage of that name exists). */
QX_FUNC BOOL QX_STDCALL QX_AddStage(int ID, const char* szStageFile);

/* Removes a stage from the user stage files (controllers served from the stage files). */
QX_FUNC BOOL QX_STDCALL QX_RemoveStage(int ID, const char* szStageName);

/* Dialogs are not available in this library: error -11, FALSE. */
QX_FUNC BOOL QX_STDCALL QX_OpenUserStagesEditDialog(int ID);

/* Dialogs are not available in this library: error -11, FALSE. */
QX_FUNC BOOL QX_STDCALL QX_OpenQxStagesEditDialog(int ID);

#ifdef __cplusplus
}
#endif

#endif /* QX_KEL2_DLL_H */
