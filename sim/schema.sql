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
