-- A working default configuration of the simulated camera.

INSERT INTO Spec VALUES (1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1);

-- Switchboard: static 192.168.0.100/24 through 192.168.0.1, manual time in
-- UTC, HTTP on 80, IPv6 link-local, SNMP v2c, 802.1X and dynamic DNS off.
INSERT INTO Network VALUES (
  0, '192.168.0.100', '255.255.255.0', '192.168.0.1',
  0, '', 8554, 0, 16, 'pool.ntp.org', 1, 10, 80, 0, 0, 1, 0, 0, 'UTC',
  '', '', '', '', '', '', 0, 0, 0, 0,
  1, 1, '', 64,
  0, 0, 1, 'public', 'private', 0, '', '');
INSERT INTO System VALUES ('ORVIX-IPC', '1', '1.0.0');
INSERT INTO IEEE802 VALUES (0, 2, '', '', 0, 0, 0, 0);
-- Words the service would otherwise carry built in: the SNMPv3 template's
-- community words and the dynamic-DNS service, key and IV.
INSERT INTO SpecialFeature VALUES ('SNMPv3ReadWord', 'public');
INSERT INTO SpecialFeature VALUES ('SNMPv3WriteWord', 'private');
INSERT INTO SpecialFeature VALUES ('DDNSServer', 'ddns.orvix.example');
INSERT INTO SpecialFeature VALUES ('DDNSDomain', '.orvix.example');
INSERT INTO SpecialFeature VALUES ('DDNSKey', 'Orv1x7k');
INSERT INTO SpecialFeature VALUES ('DDNSIV', 'iv0rvx1');
