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

-- Turret (PTZ and lens service). PTZConfig, PTZPROTOCOL and Preset are read
-- with "select *": their column order is part of the format.
CREATE TABLE PTZConfig (
  ProtocolName     TEXT,
  Enable           INTEGER,
  Address          INTEGER,
  PanSpeed         INTEGER,
  TiltSpeed        INTEGER,
  ZoomSpeed        INTEGER,
  FocusSpeed       INTEGER,
  Reserved1        INTEGER,
  BaudRate         INTEGER,
  DataBits         INTEGER,
  Parity           INTEGER,
  StopBits         INTEGER,
  IsRunningPattern INTEGER,
  Reserved2        INTEGER,
  Reserved3        INTEGER,
  Reserved4        INTEGER
);

CREATE TABLE PTZPROTOCOL (
  ProtocolName      TEXT,
  Checksum          TEXT,
  Reserved2         INTEGER,
  Reserved3         INTEGER,
  Reserved4         INTEGER,
  Reserved5         INTEGER,
  Reserved6         INTEGER,
  Reserved7         INTEGER,
  Reserved8         INTEGER,
  Reserved9         INTEGER,
  Reserved10        INTEGER,
  Reserved11        INTEGER,
  Reserved12        INTEGER,
  Reserved13        INTEGER,
  Reserved14        INTEGER,
  Reserved15        INTEGER,
  Reserved16        INTEGER,
  Reserved17        INTEGER,
  AddressFromZero   INTEGER,
  Reserved19        INTEGER,
  PresetSecondValue INTEGER,
  ZoomSpeedFixed    INTEGER,
  Reserved22        INTEGER,
  RecordSize        INTEGER,
  CommandCount      INTEGER,
  FileName          TEXT
);

CREATE TABLE Preset (
  PresetID  INTEGER,
  Name      TEXT,
  GroupID   INTEGER,
  DwellTime INTEGER,
  Speed     INTEGER,
  Value1    INTEGER,
  Value2    INTEGER
);

CREATE TABLE System (
  ModelName TEXT
);

CREATE TABLE SimpleConfig (
  Key   TEXT,
  Value TEXT
);

CREATE TABLE QuendaWebOSD (
  Key      TEXT,
  Value    TEXT,
  Category TEXT
);

CREATE TABLE VideoEncoder (
  VideoEncoderID INTEGER,
  Codec          INTEGER
);
