-- A working default configuration of the simulated camera.

INSERT INTO Spec VALUES (1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1);

-- Broadcaster: RTSP on 8554 (no privilege needed), multicast off, one user.
INSERT INTO Network VALUES (0, '192.168.0.100', '255.255.255.0', '192.168.0.1', 0, '', 0, 0, 0, 'pool.ntp.org', 1, 0,
  80, 0, 8554, 16, 10, 1, 'UTC', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, '', 64);
INSERT INTO SDConfig VALUES (0, 0, '', 0, '', 1, 1, 0, -1, 0);
INSERT INTO Stream VALUES (0, 0, '239.1.1.1', 5000, 5002, 5004, 0, '', '', 0);
INSERT INTO Stream VALUES (1, 0, '239.1.1.2', 5010, 5012, 5014, 0, '', '', 0);
INSERT INTO Stream VALUES (2, 0, '239.1.1.3', 5020, 5022, 5024, 0, '', '', 0);
INSERT INTO Stream VALUES (3, 0, '239.1.1.4', 5030, 5032, 5034, 0, '', '', 0);
INSERT INTO VideoEncoder VALUES (0, 1, 1, 0, 30, 30, 0, 3, 4000, 0, 'stream1');
INSERT INTO VideoEncoder VALUES (1, 1, 1, 0, 15, 15, 0, 3, 1000, 0, 'stream2');
INSERT INTO VideoSource VALUES (30);
INSERT INTO SensorRelay VALUES (0, 'Sensor1', 1);
INSERT INTO SensorRelay VALUES (1, 'Relay1', 1);
INSERT INTO System VALUES ('IPCAM', 'IPC100', '1.0.0');
INSERT INTO SIP VALUES (0, '', '', '', 5060, 5060);
INSERT INTO GBT VALUES (0, 34, 2, 0, 0, 0, 0, 132, 0, 1, 1, 1, 5060, 3600, 60);
INSERT INTO QoS VALUES (0, 0, 0, 0);
INSERT INTO User VALUES ('admin', 'admin', 0);

-- Broadcaster's RTSP server: no address filter rows; audio input on.
INSERT INTO Audio VALUES (0, 0, 1, 0, 1);
INSERT INTO Audio VALUES (1, 1, 0, 0, 0);
