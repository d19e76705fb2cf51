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

-- Archiver: the event rules that record (read by VideoEncoderID,
-- SDRecording and FTPServerID) and the still names (read with "select *":
-- prefix, then naming mode 0 date and time or 1 seconds).
CREATE TABLE FTPFileConfig (
  FilePrefix TEXT,
  FileNaming INTEGER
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

-- Compressor: video encoders 0..3 and the snapshot encoder 4, the capture
-- source, the streams of the encoders and the audio input and output.
-- VideoEncoder is also read with "select *": its first ten columns stand in
-- that order. Stream and Audio carry the columns Broadcaster reads as well.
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

CREATE TABLE VideoEncoderExt (
  VideoEncoderID INTEGER,
  CBRPriority    INTEGER,
  SmartCodecType INTEGER,
  EnabledRegions INTEGER,
  SRC1X          INTEGER,
  SRC1Y          INTEGER,
  SRC1W          INTEGER,
  SRC1H          INTEGER,
  SRC1Q          INTEGER,
  SRC2X          INTEGER,
  SRC2Y          INTEGER,
  SRC2W          INTEGER,
  SRC2H          INTEGER,
  SRC2Q          INTEGER
);

CREATE TABLE VideoSource (
  Brightness      INTEGER,
  Contrast        INTEGER,
  VideoStandard   INTEGER,
  CapTureMode     INTEGER,
  SensorFramerate INTEGER,
  Hue             INTEGER
);

CREATE TABLE Stream (
  VideoEncoderID         INTEGER,
  EnableMCF              INTEGER,
  IPFragmentation        INTEGER,
  MulticastUsage         INTEGER,
  MulticastIPAddress     TEXT,
  VideoRTPPort           INTEGER,
  AudioRTPPort           INTEGER,
  DataRTPPort            INTEGER,
  MulticastIPAddressAud  TEXT,
  MulticastIPAddressData TEXT
);

CREATE TABLE Audio (
  AudioID INTEGER,
  Type    INTEGER,
  Enable  INTEGER,
  Codec   INTEGER,
  Mic     INTEGER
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

CREATE TABLE SimpleConfig (
  Key   TEXT,
  Value TEXT
);

CREATE TABLE QuendaWebOSD (
  Key      TEXT,
  Value    TEXT,
  Category TEXT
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

-- Broadcaster's RTSP server: aliases of ROI encoders and the address filter.
CREATE TABLE VideoROIEncoder (
  VideoEncoderID INTEGER,
  Alias          TEXT
);

CREATE TABLE IPFiltering (
  FromAddress TEXT,
  ToAddress   TEXT
);

-- Compressor (encoding service): the analytics switch read with the feature
-- byte, the overlay add-on, and the event settings that decide which
-- profiles the recorder receives.
CREATE TABLE VCA (
  Enable INTEGER
);

CREATE TABLE AddOn (
  ID    INTEGER,
  Alias TEXT
);

CREATE TABLE Event (
  Trigger         INTEGER,
  VideoEncoderID  INTEGER,
  SDRecording     INTEGER,
  FTPServerID     INTEGER,
  FTPJPEGServerID INTEGER
);

-- Compressor's audio detection: on or off, and the window of levels above
-- the input's floor that counts as sound.
CREATE TABLE AudioDetect (
  Enable         INTEGER,
  MinSensitivity INTEGER,
  MaxSensitivity INTEGER
);

-- Compressor's text overlay: one row, read with "select *", so the column
-- order is the one the service takes values by. Positions are
-- column << 8 | row. The Reserved columns are not read.
CREATE TABLE VQIOverlay (
  EnableDateTime    INTEGER,
  EnableUserTitle   INTEGER,
  EnableUserString1 INTEGER,
  EnableUserString2 INTEGER,
  Reserved4         INTEGER,
  Reserved5         INTEGER,
  UserTitle         TEXT,
  UserString1       TEXT,
  UserString2       TEXT,
  Reserved9         INTEGER,
  Reserved10        INTEGER,
  UserTextFontColor INTEGER,
  UserTextFontSize  INTEGER,
  UserStringPos1    INTEGER,
  UserStringPos2    INTEGER,
  Reserved15        INTEGER,
  Reserved16        INTEGER,
  UserText          TEXT,
  TextMode          INTEGER
);

-- Compressor's analytics thread: engine settings, rule settings (key and
-- value), and the motion windows in the 352x240 window space.
CREATE TABLE QuendaSVAConfig (
  MDSensitivity INTEGER,
  TAEnable      INTEGER,
  FDEnable      INTEGER,
  FDSensitivity INTEGER
);

CREATE TABLE SVAConfig (
  Key   TEXT,
  Value TEXT
);

CREATE TABLE motiondetect (
  WindowID INTEGER,
  X        INTEGER,
  Y        INTEGER,
  Width    INTEGER,
  Height   INTEGER
);
