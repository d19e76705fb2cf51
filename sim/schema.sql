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
