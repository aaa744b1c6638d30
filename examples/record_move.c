/* Records a move on the controller and reads the recorded positions twice: synchronously,
 * and in the background while polling how far the reading has got.
 * Usage: record_move [host] [port]   (kelsim: build/sim/kelsim --port 0) */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include "QX_KEL2_DLL.h"

#define ROWS 200

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static int fail(int id, const char* what) {
    char text[256];
    int code = QX_GetError(id);
    QX_TranslateError(code, text, sizeof text);
    fprintf(stderr, "%s failed: %d %s\n", what, code, text);
    QX_CloseConnection(id);
    return 1;
}

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 50000;
    int id = QX_ConnectTCPIP(host, port);
    if (id < 0) {
        fprintf(stderr, "no controller at %s:%d\n", host, port);
        return 1;
    }
    BOOL servo[1] = {TRUE};
    double velocity[1] = {50.0}, target[1] = {0.5};
    /* Record table 1 holds the position of axis 1; one sample every 100 servo cycles. */
    if (!QX_SVO(id, "1", servo) || !QX_RTR(id, 100) || !QX_VEL(id, "1", velocity) ||
        !QX_MOV(id, "1", target))
        return fail(id, "move");
    /* MOV returns once the move has started: the recording is complete when the axis is on
     * target (polled at most 10 s). */
    BOOL ont[1] = {FALSE};
    for (int i = 0; i < 1000 && !ont[0]; ++i) {
        if (i > 0) pause_ms(10);
        if (!QX_qONT(id, "1", ont)) return fail(id, "ONT?");
    }
    if (!ont[0]) {
        fprintf(stderr, "axis 1 not on target after 10 s\n");
        QX_CloseConnection(id);
        return 1;
    }

    /* 1. Synchronously: the call returns when all values are in. */
    double values[ROWS];
    if (!QX_qDRR_SYNC(id, 1, 1, ROWS, values)) return fail(id, "QX_qDRR_SYNC");
    printf("synchronous: first %g, last %g\n", values[0], values[ROWS - 1]);

    /* 2. In the background: the call returns after the header; the buffer fills meanwhile. */
    int table = 1;
    double* buffer = NULL;
    char header[4096];
    if (!QX_qDRR(id, &table, 1, 1, ROWS, &buffer, header, sizeof header)) return fail(id, "QX_qDRR");
    int index = 0;
    for (int i = 0; i < 1000 && index < ROWS; ++i) { /* at most 10 s */
        index = QX_GetAsyncBufferIndex(id);
        pause_ms(10);
    }
    printf("background: %d values, last %g\n", index, index > 0 ? buffer[index - 1] : 0.0);
    /* The buffer stays valid until the next background query on this ID or the close. */
    QX_CloseConnection(id);
    return index == ROWS ? 0 : 1;
}
