-- A working default configuration of the simulated camera.

-- A sensor whose frame rate is set (VideoSourceFeature bit 6, 30 frames per
-- second in VideoSource), with the 16:9 sizes (bit 5 clear).
INSERT INTO Spec VALUES (1, 0, 1, 1, 64, 1, 1, 0, 1, 0, 1, 1, 1, 1);

-- Archiver: profile 0 recorded continuously to the card in AVI files,
-- the oldest deleted when it fills; stills named by date and time.
INSERT INTO SDConfig VALUES (0, 1, '', 0, '', 1, 1, 1, -1, 0);
INSERT INTO FTPFileConfig VALUES ('snapshot', 0);

-- Broadcaster: RTSP on 8554 (no privilege needed), multicast off, one user.
INSERT INTO SensorRelay VALUES (0, 'Sensor1', 1);
INSERT INTO SensorRelay VALUES (1, 'Relay1', 1);
INSERT INTO System VALUES ('QDV4300R', 'IPC100', '1.0.0');
INSERT INTO SIP VALUES (0, '', '', '', 5060, 5060);
INSERT INTO GBT VALUES (0, 34, 2, 0, 0, 0, 0, 132, 0, 1, 1, 1, 5060, 3600, 60);
INSERT INTO QoS VALUES (0, 0, 0, 0);
INSERT INTO User VALUES ('admin', 'admin', 0);

-- Compressor: H.264 1280x720 at 30 frames per second (2 Mbit/s constant),
-- Motion JPEG 720x576 at 15, H.264 352x240 at 15 (512 kbit/s), the fourth
-- profile off; snapshot quality 2; multicast off; G.711 mu-law from the
-- microphone, audio output on for two-way audio.
INSERT INTO VideoEncoder VALUES (0, 1, 1, 4, 30, 30, 0, 2, 2048, 0, 'Master-0');
INSERT INTO VideoEncoder VALUES (1, 1, 0, 0, 15, 15, 1, 2, 0, 0, 'Slave-0');
INSERT INTO VideoEncoder VALUES (2, 1, 1, 2, 15, 15, 0, 2, 512, 0, 'Third-0');
INSERT INTO VideoEncoder VALUES (3, 0, 1, 2, 10, 10, 0, 2, 256, 0, 'Fourth-0');
INSERT INTO VideoEncoder VALUES (4, 1, 0, 0, 1, 1, 1, 2, 0, 0, NULL);

INSERT INTO VideoEncoderExt VALUES (0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
INSERT INTO VideoEncoderExt VALUES (1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
INSERT INTO VideoEncoderExt VALUES (2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
INSERT INTO VideoEncoderExt VALUES (3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
INSERT INTO VideoEncoderExt VALUES (4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

INSERT INTO VideoSource VALUES (50, 50, 0, 2, 30, 50);

INSERT INTO Stream VALUES (0, 0, 0, 0, '239.128.1.100', 5560, 5562, 5564, '', '');
INSERT INTO Stream VALUES (1, 0, 0, 0, '239.128.1.101', 5570, 5572, 5574, '', '');
INSERT INTO Stream VALUES (2, 0, 0, 0, '239.128.1.102', 5580, 5582, 5584, '', '');
INSERT INTO Stream VALUES (3, 0, 0, 0, '239.128.1.103', 5590, 5592, 5594, '', '');
INSERT INTO Stream VALUES (4, 0, 0, 0, '', 0, 0, 0, '', '');

INSERT INTO Audio VALUES (0, 0, 1, 0, 1);
INSERT INTO Audio VALUES (1, 1, 1, 0, 0);

-- Audio detection on: the half second of the microphone tone that holds
-- the beep measures 25 to 31 above the floor, the rest 22 to 24.
INSERT INTO AudioDetect VALUES (1, 25, -1);

-- Turret: camera-module path without an RS-485 head.
INSERT INTO PTZConfig VALUES ('', 1, 1, 5, 5, 3, 3, 0, 9600, 8, 0, 1, -1, 0, 0, 0);
INSERT INTO QuendaWebOSD VALUES ('MIRROR', 'OFF', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('VFLIP', 'OFF', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('PIVOT', 'OFF', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('DEFOG', 'OFF', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('FOCUSMODE', 'ZOOMTRIG', 'FOCUS');
INSERT INTO QuendaWebOSD VALUES ('DNABFMODE', 'LOW', 'FOCUS');
INSERT INTO QuendaWebOSD VALUES ('DAYNIGHT', 'AUTO', 'DAYNIGHT');
INSERT INTO QuendaWebOSD VALUES ('DNLEVEL', 'MIDDLE', 'DAYNIGHT');
INSERT INTO QuendaWebOSD VALUES ('DWELLTIME', '10', 'DAYNIGHT');
INSERT INTO QuendaWebOSD VALUES ('SMARTIR', 'AUTO', 'SMARTIR');
INSERT INTO QuendaWebOSD VALUES ('AGC', 'MIDDLE', 'EXPOSURE');
INSERT INTO QuendaWebOSD VALUES ('MAXSHUTTER', '1/30', 'EXPOSURE');
INSERT INTO QuendaWebOSD VALUES ('MINSHUTTER', '1/10000', 'EXPOSURE');
INSERT INTO QuendaWebOSD VALUES ('FLICKERLESS', 'OFF', 'EXPOSURE');
-- Compressor's image settings: choice labels of the image-setting table
-- "/usr/local/orvix/ImageSetting_CIS.csv", levels from 0 to 100 (0 to 200
-- for the manual white-balance gains), switches; no privacy zone.
INSERT INTO QuendaWebOSD VALUES ('IRIS', 'OFF', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('BLC', 'OFF', 'EXPOSURE');
INSERT INTO QuendaWebOSD VALUES ('DYNAMICRANGE', 'OFF', 'EXPOSURE');
INSERT INTO QuendaWebOSD VALUES ('EXPOSURECONTROL', '50', 'EXPOSURE');
INSERT INTO QuendaWebOSD VALUES ('WHITEBALANCE', 'AUTO', 'WHITEBALANCE');
INSERT INTO QuendaWebOSD VALUES ('ATWINOUTSET', 'AUTO', 'WHITEBALANCE');
INSERT INTO QuendaWebOSD VALUES ('WBMANUAL_RED', '100', 'WHITEBALANCE');
INSERT INTO QuendaWebOSD VALUES ('WBMANUAL_BLUE', '100', 'WHITEBALANCE');
INSERT INTO QuendaWebOSD VALUES ('THREEDDNR', 'MIDDLE', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('SHARPNESS', '50', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('COLORSATURATION', '50', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('CONTRAST', '50', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('BRIGHTNESS', '50', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('WDR', 'OFF', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('EIS', 'OFF', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('PRESET', '', 'IMAGE');
INSERT INTO QuendaWebOSD VALUES ('PMZone', '0', 'PRIVACY');


-- Switchboard: static 192.168.0.100/24 through 192.168.0.1, manual time in
-- UTC, HTTP on 80, IPv6 link-local, SNMP v2c, 802.1X and dynamic DNS off.
INSERT INTO Network VALUES (
  0, '192.168.0.100', '255.255.255.0', '192.168.0.1',
  0, '', 8554, 0, 16, 'pool.ntp.org', 1, 10, 80, 0, 1, 0, 0, 0, 'UTC',
  '', '', '', '', '', '', 0, 0, 0, 0,
  1, 1, '', 64,
  0, 0, 1, 'public', 'private', 0, '', '');
INSERT INTO IEEE802 VALUES (0, 2, '', '', 0, 0, 0, 0);
-- Words the service would otherwise carry built in: the SNMPv3 template's
-- community words and the dynamic-DNS service, key and IV.
INSERT INTO SpecialFeature VALUES ('SNMPv3ReadWord', 'public');
INSERT INTO SpecialFeature VALUES ('SNMPv3WriteWord', 'private');
INSERT INTO SpecialFeature VALUES ('DDNSServer', 'ddns.orvix.example');
INSERT INTO SpecialFeature VALUES ('DDNSDomain', '.orvix.example');
INSERT INTO SpecialFeature VALUES ('DDNSKey', 'Orv1x7k');
INSERT INTO SpecialFeature VALUES ('DDNSIV', 'iv0rvx1');
INSERT INTO SpecialFeature VALUES ('SIPGBTSupport', '0');

INSERT INTO VCA VALUES (0);

-- The on-screen text: the clock at the top left, the title at the bottom
-- right, white on a half-dark box (alpha code 1), font size 3.
INSERT INTO VQIOverlay VALUES (1, 1, 0, 0, 0, 0, 'Orvix Camera', '', '', 0, 0, 33554431, 3, 0, 0, 0, 0, '', 0);

-- Analytics: motion detection at the middle sensitivity, tamper and face
-- detection on, one motion window and one intrusion zone across the test
-- picture's moving box.
UPDATE Spec SET SmartAnalyticsSupport = 2;
INSERT INTO QuendaSVAConfig VALUES (128, 1, 1, 3);
INSERT INTO motiondetect VALUES (0, 120, 40, 110, 80);
INSERT INTO SVAConfig VALUES ('Intrusion', '1');
INSERT INTO SVAConfig VALUES ('Intrusion_Zone', '1&4&300&60&480&60&480&200&300&200');
INSERT INTO SVAConfig VALUES ('CrossingLine', '0');
INSERT INTO SVAConfig VALUES ('CrossingLine_Line', '');
INSERT INTO SVAConfig VALUES ('CrossingLine_Direction', '0');
INSERT INTO SVAConfig VALUES ('ObjectRemoval', '0');
INSERT INTO SVAConfig VALUES ('ObjectRemoval_Zone', '');
INSERT INTO SVAConfig VALUES ('ObjectDesertion', '0');
INSERT INTO SVAConfig VALUES ('ObjectDesertion_Zone', '');
INSERT INTO SVAConfig VALUES ('ObjectCounting', '0');
INSERT INTO SVAConfig VALUES ('ObjectCounting_Line', '');
INSERT INTO SVAConfig VALUES ('ObjectCounting_Direction', '0');
