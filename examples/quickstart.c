/*
 * quickstart: connect to a controller (or kelsim), identify it, switch the servo on,
 * reference, move two axes, wait until they stop, read the positions.
 *
 *   quickstart [host] [port]      (defaults: 127.0.0.1 50000)
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "QX_KEL2_DLL.h"

static int report(int id, const char* what) {
    char text[256];
    int code = QX_GetError(id);
    if (!QX_TranslateError(code, text, (int)sizeof text)) text[0] = '\0';
    fprintf(stderr, "%s failed: error %d: %s\n", what, code, text);
    return 1;
}

static void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

/* Waits until no axis moves, at most about 10 s; FALSE with the library's error, or when the
 * axes still move at the end. */
static int wait_still(int id) {
    BOOL moving[1] = {TRUE};
    int polls;
    for (polls = 0; polls < 1000; ++polls) {
        if (!QX_IsMoving(id, NULL, moving)) return 0;
        if (!moving[0]) return 1;
        sleep_ms(10);
    }
    fprintf(stderr, "the axes still move after 10 s\n");
    return 0;
}

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 50000;
    const char* axes = "1 2";
    const BOOL on[2] = {TRUE, TRUE};
    const double targets[2] = {1.5, -0.25};
    double positions[2] = {0.0, 0.0};
    char idn[256];
    int id;

    id = QX_ConnectTCPIP(host, port);
    if (id < 0) {
        fprintf(stderr, "could not connect to %s:%d\n", host, port);
        return 1;
    }
    if (!QX_qIDN(id, idn, (int)sizeof idn)) return report(id, "*IDN?");
    printf("connected as ID %d to: %s", id, idn);

    if (!QX_SVO(id, axes, on)) return report(id, "SVO");
    if (!QX_FRF(id, axes)) return report(id, "FRF");
    if (!wait_still(id)) return report(id, "waiting for the reference moves");
    printf("axes %s referenced\n", axes);

    if (!QX_MOV(id, axes, targets)) return report(id, "MOV");
    if (!wait_still(id)) return report(id, "waiting for the move");
    if (!QX_qPOS(id, axes, positions)) return report(id, "POS?");
    printf("positions: 1=%g 2=%g\n", positions[0], positions[1]);

    /* A move outside the travel range: the controller refuses it. */
    {
        const double far_away[1] = {1e9};
        if (!QX_MOV(id, "1", far_away)) report(id, "MOV 1 1e9 (expected)");
    }
    QX_CloseConnection(id);
    return 0;
}
