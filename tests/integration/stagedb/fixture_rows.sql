-- A few controllers, parameter definitions and systems for the stage database tests.
-- Controller 1 matches the simulator's "K-104" with firmware 3.2.x (two significant fields).
INSERT INTO CONTROLLERS VALUES (1, '3.2', 'K-104', NULL, 2);
INSERT INTO CONTROLLERS VALUES (2, '3.1', 'K-104', NULL, 2);
INSERT INTO CONTROLLERS VALUES (3, '2.1.0', 'K-102', 1, 3);

-- The simulator's parameters of command level 0; 0xE, 0xF, 0x0E000200 and 0x0D000700 are
-- left out on purpose (missing definitions).
INSERT INTO PAM_IDS VALUES (1, 1, 'P-Term', 'Servo', '', 1, 0, 1);
INSERT INTO PAM_IDS VALUES (2, 2, 'I-Term', 'Servo', '', 1, 0, 2);
INSERT INTO PAM_IDS VALUES (3, 3, 'D-Term', 'Servo', '', 1, 0, 3);
INSERT INTO PAM_IDS VALUES (4, 10, 'Maximum Closed-Loop Velocity', 'Motion', 'mm/s', 2, 0, 4);
INSERT INTO PAM_IDS VALUES (5, 21, 'Maximum Travel In Positive Direction', 'Stage', 'mm', 2, 0, 5);
INSERT INTO PAM_IDS VALUES (6, 48, 'Maximum Travel In Negative Direction', 'Stage', 'mm', 2, 0, 6);
INSERT INTO PAM_IDS VALUES (7, 60, 'Stage Name', 'Stage', '', 3, 0, 7);
INSERT INTO PAM_IDS VALUES (8, 90, 'Axis Unit', 'Stage', '', 3, 0, 8);

INSERT INTO SYSTEMS VALUES (1, 'STAGE-A', 'linear', 1, 'first stage', 1, NULL);
INSERT INTO SYSTEMS VALUES (2, 'STAGE "B"; x', 'rot;', 1, NULL, 2, NULL);
INSERT INTO SYSTEMS VALUES (3, 'OTHER', 'old firmware', 2, NULL, 1, NULL);

INSERT INTO PARAMETERS VALUES (1, 1, NULL, 1, 150, NULL, NULL);
INSERT INTO PARAMETERS VALUES (2, 1, NULL, 10, NULL, 12.5, NULL);
INSERT INTO PARAMETERS VALUES (3, 1, NULL, 60, NULL, NULL, 'STAGE-A');
INSERT INTO PARAMETERS VALUES (4, 2, NULL, 1, 90, NULL, NULL);

INSERT INTO "VERSION" VALUES (1, 1, 2, 3, 4, 'first', '2026-01-01 10:00:00', NULL, 'tests');
ALTER SEQUENCE GEN_SYSTEM_PK RESTART WITH 100;
ALTER SEQUENCE GEN_PARAMETER_ID RESTART WITH 1000;
ALTER SEQUENCE GEN_VERSION_PK RESTART WITH 10;
ALTER SEQUENCE GEN_PAM_ID_USER_PK RESTART WITH 100000;
COMMIT;
