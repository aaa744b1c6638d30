// The IEEE-488 driver library's C interface as the GPIB link uses it: the ib* functions,
// the thread status functions, their status bits and error numbers. Written here from the
// calls the link makes; the library is loaded at run time (never linked).
#pragma once

extern "C" {

using Addr4882_t = unsigned short;
using GpibNotifyCallback_t = int (*)(int ud, int ibsta, int iberr, long ibcntl, void* refData);

using ibclr_t = int (*)(int ud);
using ibconfig_t = int (*)(int ud, int option, int value);
using ibdev_t = int (*)(int boardIndex, int pad, int sad, int timo, int sendEoi, int eosMode);
using ibeos_t = int (*)(int ud, int eosMode);
using ibsre_t = int (*)(int ud, int enable);
using ibonl_t = int (*)(int ud, int online);
using ibrd_t = int (*)(int ud, void* buffer, long count);
using ibrsp_t = int (*)(int ud, char* statusByte);
using ibwrt_t = int (*)(int ud, const void* buffer, long count);
using ibtmo_t = int (*)(int ud, int timeoutCode);
using ReadStatusByte_t = void (*)(int board, Addr4882_t address, short* result);
using SendIFC_t = void (*)(int board);
using TestSRQ_t = void (*)(int board, short* result);
using FindLstn_t = void (*)(int board, const Addr4882_t* padList, Addr4882_t* resultList, int maxResults);
using ibnotify_t = int (*)(int ud, int mask, GpibNotifyCallback_t callback, void* refData);
using ibwait_t = int (*)(int ud, int mask);
using ThreadIbsta_t = int (*)();
using ThreadIberr_t = int (*)();
using ThreadIbcnt_t = int (*)();
using ThreadIbcntl_t = long (*)();

} // extern "C"

namespace gpib {

// The functions in the order they are resolved; the index of each in the table.
#define QX_GPIB_FUNCTIONS(X)                                                                  \
    X(ibclr) X(ibconfig) X(ibdev) X(ibeos) X(ibsre) X(ibonl) X(ibrd) X(ibrsp) X(ibwrt) X(ibtmo) \
    X(ReadStatusByte) X(SendIFC) X(TestSRQ) X(FindLstn) X(ibnotify) X(ibwait) X(ThreadIbsta)   \
    X(ThreadIberr) X(ThreadIbcnt) X(ThreadIbcntl)

enum Function : int {
#define QX_GPIB_ENUM(name) fn_##name,
    QX_GPIB_FUNCTIONS(QX_GPIB_ENUM)
#undef QX_GPIB_ENUM
    kFunctionCount
};

// ibsta bits
constexpr int ERR = 0x8000;
constexpr int TIMO = 0x4000;
constexpr int END = 0x2000;
constexpr int SRQI = 0x1000;
constexpr int RQS = 0x0800;
constexpr int CMPL = 0x0100;

// iberr numbers
constexpr int EDVR = 0;
constexpr int ECIC = 1;
constexpr int ENOL = 2;
constexpr int EADR = 3;
constexpr int EARG = 4;
constexpr int ESAC = 5;
constexpr int EABO = 6;
constexpr int ENEB = 7;
constexpr int EDMA = 8;
constexpr int EOIP = 10;
constexpr int ECAP = 11;
constexpr int EFSO = 12;
constexpr int EBUS = 14;
constexpr int ESTB = 15;
constexpr int ESRQ = 16;
constexpr int ETAB = 20;
constexpr int ELCK = 21;

// ibeos mode bits (the low byte is the end-of-string character)
constexpr int REOS = 0x0400;   // a read ends at the character
constexpr int XEOS = 0x0800;   // EOI is sent with the character
constexpr int BIN = 0x1000;    // all eight bits are compared

// The board option the link sets to 0 when it opens a board.
constexpr int IbcBoardOption = 7;

// The serial-poll status byte: message available.
constexpr int MAV = 0x10;

// NOADDR ends the address lists of FindLstn.
constexpr Addr4882_t NOADDR = 0xFFFF;

} // namespace gpib
