-- Schema of "vuzedi.db" as the camera's set-up creates it. Columns stand in
-- the order in which the services take values by position.

CREATE TABLE SpecialFeature (
  Key   TEXT,
  Value TEXT
);

CREATE TABLE Spec (
  Sensor                INTEGER,
  SmartAnalyticsSupport INTEGER,
  DynamicProfileSupport INTEGER,
  HighProfileSupport    INTEGER,
  VideoSourceFeature    INTEGER,
  AudioInput            INTEGER,
  AudioOutput           INTEGER,
  VCASupport            INTEGER,
  OSDSupport            INTEGER,
  PTZSupport            INTEGER,
  SNMPSupport           INTEGER
);

-- Switchboard (network configuration service). Network is read with
-- "select *": columns 0-32 stand in the order the service takes them by
-- position; the names of the other services' reads fill the columns that
-- Switchboard does not use, and the SNMP columns, read by name, follow.
CREATE TABLE Network (
  IPMode                 INTEGER,
  IPAddress              TEXT,
  SubnetMask             TEXT,
  Gateway                TEXT,
  DDNSEnable             INTEGER,
  DDNSHostname           TEXT,
  RTSPPort               INTEGER,
  TimeMode               INTEGER,
  TTL                    INTEGER,
  NTPServer              TEXT,
  NTPInterval            INTEGER,
  MaxViewer              INTEGER,
  WebPort                INTEGER,
  WebProtocol            INTEGER,
  IPFilteringBasicPolicy INTEGER,
  AnonymousEnable        INTEGER,
  ONVIFMetadataStreaming INTEGER,
  IPFragmentation        INTEGER,
  TimeZone               TEXT,
  Reserved19             TEXT,
  Reserved20             TEXT,
  Reserved21             TEXT,
  Reserved22             TEXT,
  Reserved23             TEXT,
  Reserved24             TEXT,
  WebOption1             INTEGER,
  WebOption2             INTEGER,
  WebOption3             INTEGER,
  Reserved28             INTEGER,
  IPv6Enable             INTEGER,
  IPv6Mode               INTEGER,
  IPv6Address            TEXT,
  IPv6Prefix             INTEGER,
  SNMPVersion            INTEGER,
  SNMPv1Enable           INTEGER,
  SNMPv2Enable           INTEGER,
  SNMPReadCommunity      TEXT,
  SNMPWriteCommunity     TEXT,
  SNMPv3Enable           INTEGER,
  SNMPSecurityName       TEXT,
  SNMPPassword           TEXT
);

CREATE TABLE System (
  ModelName TEXT,
  ModelID   TEXT,
  Version   TEXT
);

CREATE TABLE IEEE802 (
  Enable            INTEGER,
  EAPOLVersion      INTEGER,
  ID                TEXT,
  Password          TEXT,
  CACertificate     INTEGER,
  ClientCertificate INTEGER,
  ClientPrivateKey  INTEGER,
  AuthStatus        INTEGER
);
