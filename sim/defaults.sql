-- A working default configuration of the simulated camera.

INSERT INTO Spec VALUES (1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1);
