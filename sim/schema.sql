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
  SNMPSupport           INTEGER,
  SDSupport             INTEGER,
  Relay                 INTEGER,
  IPv6Support           INTEGER
);

-- Broadcaster. Network and SDConfig are read whole ("select *") by the
-- network and recording services: their columns stand in that order, and
-- the streaming columns fill places those services do not read.

CREATE TABLE Network (
  IPMode                 INTEGER,
  IPAddress              TEXT,
  SubnetMask             TEXT,
  Gateway                TEXT,
  DDNSEnable             INTEGER,
  DDNSHostname           TEXT,
  Reserved6              INTEGER,
  TimeMode               INTEGER,
  Reserved8              INTEGER,
  NTPServer              TEXT,
  NTPInterval            INTEGER,
  Reserved11             INTEGER,
  WebPort                INTEGER,
  WebProtocol            INTEGER,
  RTSPPort               INTEGER,
  TTL                    INTEGER,
  MaxViewer              INTEGER,
  IPFilteringBasicPolicy INTEGER,
  TimeZone               TEXT,
  AnonymousEnable        INTEGER,
  ONVIFMetadataStreaming INTEGER,
  Reserved21             INTEGER,
  Reserved22             INTEGER,
  Reserved23             INTEGER,
  Reserved24             INTEGER,
  WebServer25            INTEGER,
  WebServer26            INTEGER,
  WebServer27            INTEGER,
  Reserved28             INTEGER,
  IPv6Enable             INTEGER,
  IPv6Mode               INTEGER,
  IPv6Address            TEXT,
  IPv6Prefix             INTEGER
);

CREATE TABLE SDConfig (
  VideoEncoderID          INTEGER,
  RecordingType           INTEGER,
  TimeTable               TEXT,
  NetworkFailureRecording INTEGER,
  RecordingServerAddress  TEXT,
  OverWrite               INTEGER,
  FileFormat              INTEGER,
  SDRecording             INTEGER,
  FTPServerID             INTEGER,
  FTPInterval             INTEGER
);

CREATE TABLE Stream (
  VideoEncoderID         INTEGER,
  MulticastUsage         INTEGER,
  MulticastIPAddress     TEXT,
  VideoRTPPort           INTEGER,
  AudioRTPPort           INTEGER,
  DataRTPPort            INTEGER,
  EnableMCF              INTEGER,
  MulticastIPAddressAud  TEXT,
  MulticastIPAddressData TEXT,
  IPFragmentation        INTEGER
);

CREATE TABLE VideoEncoder (
  VideoEncoderID INTEGER,
  Enable         INTEGER,
  Codec          INTEGER,
  Resolution     INTEGER,
  FrameRate      INTEGER,
  GOPSize        INTEGER,
  QualityType    INTEGER,
  Quality        INTEGER,
  BitRate        INTEGER,
  ProfileIDC     INTEGER,
  Alias          TEXT
);

CREATE TABLE VideoSource (
  SensorFrameRate INTEGER
);

CREATE TABLE SensorRelay (
  DeviceType INTEGER,
  Alias      TEXT,
  Enable     INTEGER
);

CREATE TABLE System (
  ModelName TEXT,
  ModelID   TEXT,
  Version   TEXT
);

CREATE TABLE SIP (
  Enable        INTEGER,
  UserID        TEXT,
  Password      TEXT,
  ServerAddress TEXT,
  ServerPort    INTEGER,
  LocalPort     INTEGER
);

CREATE TABLE GBT (
  Enable            INTEGER,
  IDPart1           INTEGER,
  IDPart2           INTEGER,
  IDPart3           INTEGER,
  IDPart4           INTEGER,
  IDPart5           INTEGER,
  IDPart6           INTEGER,
  DeviceTypeCode    INTEGER,
  FurtherCode       INTEGER,
  AlarmSerialBase   INTEGER,
  MaxCamera         INTEGER,
  AlarmInputCount   INTEGER,
  SIPPort           INTEGER,
  RegisterExpiry    INTEGER,
  KeepAliveInterval INTEGER
);

CREATE TABLE QoS (
  Enable    INTEGER,
  VideoDSCP INTEGER,
  AudioDSCP INTEGER,
  DataDSCP  INTEGER
);

CREATE TABLE User (
  UserID   TEXT,
  Password TEXT,
  Level    INTEGER
);

-- Broadcaster's RTSP server: aliases of ROI encoders, the address filter,
-- and audio input 0's switch (Audio is shared with the encoding service,
-- which reads it by name).

CREATE TABLE VideoROIEncoder (
  VideoEncoderID INTEGER,
  Alias          TEXT
);

CREATE TABLE IPFiltering (
  FromAddress TEXT,
  ToAddress   TEXT
);

CREATE TABLE IF NOT EXISTS Audio (
  AudioID INTEGER,
  Type    INTEGER,
  Enable  INTEGER,
  Codec   INTEGER,
  Mic     INTEGER
);
